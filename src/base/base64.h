// Standard base64 (RFC 4648 alphabet) with padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo {

using Bytes = std::vector<uint8_t>;

std::string base64Encode(const uint8_t* data, size_t n);
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }
inline std::string base64Encode(std::string_view s) {
  return base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Padding required; no white space or other alphabet.
Result<Bytes> base64Decode(std::string_view text);

inline std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace velmo
