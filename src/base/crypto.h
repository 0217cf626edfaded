// Small cryptographic helpers on OpenSSL.
#pragma once

#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"

namespace velmo {

// Bytes from the operating system's secure random source (aborts the process if it fails, as
// continuing with weak randomness would be worse).
Bytes randomBytes(size_t n);
Bytes sha256(const uint8_t* data, size_t n);
inline Bytes sha256(std::string_view s) {
  return sha256(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
std::string hexEncode(const Bytes& b);
// Constant-time comparison.
bool equalConstantTime(const Bytes& a, const Bytes& b);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
Result<Bytes> aesGcmSeal(const Bytes& key, const Bytes& nonce, std::string_view plain,
                         std::string_view aad = {});
Result<Bytes> aesGcmOpen(const Bytes& key, const Bytes& nonce, const uint8_t* sealed, size_t n,
                         std::string_view aad = {});

}  // namespace velmo
