/*
 * Wraps OpenSSL for random bytes, SHA-256, lowercase hex, length-checked constant-time comparison
 * and AES-256-GCM. Sealing returns the ciphertext with the 16-byte tag appended. Opening splits
 * that tag off the end, sets it before finalizing, and returns the plaintext only when
 * finalization verifies it. Argument and OpenSSL failures come back as Result errors, except a
 * random-source failure, which ends the process.
 */
#include "base/crypto.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace velmo {

Bytes randomBytes(size_t n) {
  Bytes b(n);
  // RAND_bytes is skipped for n=0, and an empty vector is returned.
  if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    std::fputs("velmo: secure random source failed\n", stderr);
    std::abort();
  }
  return b;
}

Bytes sha256(const uint8_t* data, size_t n) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data, n, out.data());
  return out;
}

std::string hexEncode(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    // Each byte becomes two lowercase digits, high nibble first, for example 171 gives "ab".
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

bool equalConstantTime(const Bytes& a, const Bytes& b) {
  // Vectors of different lengths return false before any byte is compared; only equal-length
  // contents go through CRYPTO_memcmp.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
}

Result<Bytes> aesGcmSeal(const Bytes& key, const Bytes& nonce, std::string_view plain,
                         std::string_view aad) {
  if (key.size() != 32 || nonce.size() != 12) return fail("aes-gcm: bad key or nonce size");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // GCM ciphertext is as long as the plaintext, so the buffer is plain.size() plus 16 tag bytes,
  // for example 5 bytes in and 21 out.
  Bytes out(plain.size() + 16);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return fail("aes-gcm: init failed");
  // Associated data is fed with a null output buffer: it is authenticated but never written to the
  // output.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                                        reinterpret_cast<const uint8_t*>(aad.data()),
                                        static_cast<int>(aad.size())) != 1)
    return fail("aes-gcm: aad failed");
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return fail("aes-gcm: encrypt failed");
  int fin = 0;
  // Final writes no further bytes for GCM; it is called so the tag can then be read into the last
  // 16 bytes.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1)
    return fail("aes-gcm: encrypt failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) != 1)
    return fail("aes-gcm: tag failed");
  return out;
}

Result<Bytes> aesGcmOpen(const Bytes& key, const Bytes& nonce, const uint8_t* sealed, size_t n,
                         std::string_view aad) {
  if (key.size() != 32 || nonce.size() != 12) return fail("aes-gcm: bad key or nonce size");
  // Anything shorter than a tag cannot be a sealed message and fails before any cipher context is
  // made.
  if (n < 16) return fail("message authentication failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  size_t clen = n - 16;
  Bytes out(clen);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return fail("aes-gcm: init failed");
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                                        reinterpret_cast<const uint8_t*>(aad.data()),
                                        static_cast<int>(aad.size())) != 1)
    return fail("aes-gcm: aad failed");
  if (clen && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed, static_cast<int>(clen)) != 1)
    return fail("message authentication failed");
  // The expected tag must be set before DecryptFinal_ex, which is where the tag is checked.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<uint8_t*>(sealed + clen)) != 1)
    return fail("message authentication failed");
  int fin = 0;
  // A wrong key, nonce, aad or tampered bytes all end here with the same message, and the buffer
  // is not returned.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1)
    return fail("message authentication failed");
  return out;
}

}  // namespace velmo
