/*
 * Encodes and decodes protocol-buffer fields on a byte vector. Writer appends each field as a
 * varint key (field number shifted left by 3, plus the wire type) followed by its payload. Reader
 * walks a borrowed buffer one field at a time and turns any truncation or unknown wire type into a
 * Decode-kind error.
 */
#include "signal/protobuf.h"

namespace velmo::signal::pb {

namespace {
Error malformed() { return Error("пошкоджений запис сесії: некоректний protobuf", ErrorKind::Decode); }
}  // namespace

// Emits 7 bits per byte, least significant group first, with the high bit meaning more bytes
// follow; 300 becomes 0xAC 0x02.
void Writer::rawVarint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<uint8_t>(v));
}

void Writer::varint(uint32_t field, uint64_t v) {
  rawVarint(uint64_t(field) << 3 | kVarint);
  rawVarint(v);
}

void Writer::fixed64(uint32_t field, uint64_t v) {
  rawVarint(uint64_t(field) << 3 | kFixed64);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::bytes(uint32_t field, const uint8_t* data, size_t n) {
  rawVarint(uint64_t(field) << 3 | kLen);
  rawVarint(n);
  out_.insert(out_.end(), data, data + n);
}

Result<uint64_t> Reader::rawVarint() {
  uint64_t v = 0;
  // Accepts at most ten bytes (shifts 0 to 63); an eleventh continuation byte, or input that ends
  // mid-varint, is rejected as malformed.
  for (int shift = 0; shift < 64; shift += 7) {
    if (p_ == end_) return fail(malformed());
    uint8_t b = *p_++;
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  return fail(malformed());
}

Result<std::optional<Field>> Reader::next() {
  if (p_ == end_) return std::optional<Field>{};
  auto key = rawVarint();
  if (!key) return std::unexpected(key.error());
  Field f;
  f.number = static_cast<uint32_t>(*key >> 3);
  // Field number 0 is invalid on the wire, so a zero key is rejected as well.
  if (f.number == 0) return fail(malformed());
  switch (*key & 7) {
    case kVarint: {
      f.type = kVarint;
      auto v = rawVarint();
      if (!v) return std::unexpected(v.error());
      f.value = *v;
      break;
    }
    case kFixed64: {
      f.type = kFixed64;
      if (end_ - p_ < 8) return fail(malformed());
      for (int i = 0; i < 8; ++i) f.value |= uint64_t(p_[i]) << (8 * i);
      p_ += 8;
      break;
    }
    case kLen: {
      f.type = kLen;
      auto n = rawVarint();
      if (!n) return std::unexpected(n.error());
      // The length is checked against the remaining input before `data` is pointed into it, so the
      // Field borrows the caller's buffer and is valid only while that buffer lives.
      if (*n > uint64_t(end_ - p_)) return fail(malformed());
      f.data = p_;
      f.size = static_cast<size_t>(*n);
      p_ += f.size;
      break;
    }
    case kFixed32: {
      f.type = kFixed32;
      if (end_ - p_ < 4) return fail(malformed());
      for (int i = 0; i < 4; ++i) f.value |= uint64_t(p_[i]) << (8 * i);
      p_ += 4;
      break;
    }
    default:
      return fail(malformed());
  }
  return std::optional<Field>(f);
}

}  // namespace velmo::signal::pb
