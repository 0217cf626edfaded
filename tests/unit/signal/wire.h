// A protocol-buffer reader and writer written for the tests alone, independent of the engine's
// own code, to look inside the messages on the wire.
#pragma once

#include <map>

#include <gtest/gtest.h>

#include "base/base64.h"

namespace velmo::signal::testing {

// Field number -> every value seen (varints as numbers, length-delimited as bytes).
struct Decoded {
  std::multimap<int, uint64_t> numbers;
  std::multimap<int, Bytes> blobs;
  bool ok = true;
};

inline Decoded decodeProto(const uint8_t* p, size_t n) {
  Decoded d;
  size_t i = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; i < n && shift < 64; shift += 7) {
      uint8_t b = p[i++];
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (i < n) {
    uint64_t key = 0, v = 0;
    if (!varint(key)) return d.ok = false, d;
    int field = int(key >> 3);
    switch (key & 7) {
      case 0:
        if (!varint(v)) return d.ok = false, d;
        d.numbers.emplace(field, v);
        break;
      case 2:
        if (!varint(v) || v > n - i) return d.ok = false, d;
        d.blobs.emplace(field, Bytes(p + i, p + i + v));
        i += v;
        break;
      default:
        return d.ok = false, d;
    }
  }
  return d;
}

inline uint64_t number(const Decoded& d, int f) {
  EXPECT_EQ(d.numbers.count(f), 1u) << "field " << f;
  auto it = d.numbers.find(f);
  return it == d.numbers.end() ? ~0ull : it->second;
}
inline Bytes blob(const Decoded& d, int f) {
  EXPECT_EQ(d.blobs.count(f), 1u) << "field " << f;
  auto it = d.blobs.find(f);
  return it == d.blobs.end() ? Bytes() : it->second;
}

// SignalMessage: version byte, protobuf {1 ratchetKey, 2 counter, 3 previousCounter,
// 4 ciphertext}, 8-byte MAC.
struct SignalMessageView {
  uint8_t version = 0;
  Bytes ratchetKey, ciphertext, mac;
  uint64_t counter = 0, previousCounter = 0;
};

inline SignalMessageView readSignalMessage(const Bytes& m) {
  SignalMessageView v;
  EXPECT_GT(m.size(), 9u);
  if (m.size() <= 9) return v;
  v.version = m[0];
  Decoded d = decodeProto(m.data() + 1, m.size() - 9);
  EXPECT_TRUE(d.ok);
  v.ratchetKey = blob(d, 1);
  v.counter = number(d, 2);
  v.previousCounter = number(d, 3);
  v.ciphertext = blob(d, 4);
  v.mac = Bytes(m.end() - 8, m.end());
  return v;
}

// Writes varint and length-delimited fields.
struct ProtoWriter {
  Bytes out;
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out.push_back(uint8_t(v | 0x80));
      v >>= 7;
    }
    out.push_back(uint8_t(v));
  }
  void number(int field, uint64_t v) {
    varint(uint64_t(field) << 3);
    varint(v);
  }
  void blob(int field, const Bytes& b) {
    varint(uint64_t(field) << 3 | 2);
    varint(b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
};

}  // namespace velmo::signal::testing
