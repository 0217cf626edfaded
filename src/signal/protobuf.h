// Minimal protocol-buffer wire format: enough to read and write the library's stored records
// (varints, fixed64 and length-delimited fields). Unknown fields are skipped on reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"

namespace velmo::signal::pb {

enum WireType : uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

class Writer {
 public:
  void varint(uint32_t field, uint64_t v);
  void fixed64(uint32_t field, uint64_t v);
  void bytes(uint32_t field, const uint8_t* data, size_t n);
  void bytes(uint32_t field, const velmo::Bytes& b) { bytes(field, b.data(), b.size()); }
  void optBytes(uint32_t field, const std::optional<velmo::Bytes>& b) {
    if (b) bytes(field, *b);
  }
  // A nested message.
  void message(uint32_t field, const Writer& inner) { bytes(field, inner.out_); }
  const velmo::Bytes& data() const { return out_; }
  velmo::Bytes take() { return std::move(out_); }

 private:
  void rawVarint(uint64_t v);
  velmo::Bytes out_;
};

// One field as read: its number, wire type and value (number or bytes).
struct Field {
  uint32_t number = 0;
  WireType type = kVarint;
  uint64_t value = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;

  velmo::Bytes bytes() const { return velmo::Bytes(data, data + size); }
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t n) : p_(data), end_(data + n) {}
  explicit Reader(const velmo::Bytes& b) : Reader(b.data(), b.size()) {}

  // The next field, nothing at the end of the input, or an error for malformed input.
  Result<std::optional<Field>> next();

 private:
  Result<uint64_t> rawVarint();
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace velmo::signal::pb
