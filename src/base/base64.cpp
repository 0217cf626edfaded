/*
 * Encodes bytes into base64 text with padding and decodes it back strictly. The encoder packs each
 * group of three bytes into a 24-bit value and emits four 6-bit indices into kAlphabet, then pads
 * the tail. The decoder accepts only input whose length is a multiple of four, with '=' only at
 * the end, and reports the byte offset of the first bad character.
 */
#include "base/base64.h"

namespace velmo {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit index in kAlphabet, or -1 for anything outside it, which the
// decoder treats as an error.
int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(const uint8_t* data, size_t n) {
  std::string out;
  // Output is four characters per started group of three bytes, for example n=4 reserves 8.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters plus "==". Two leftover bytes give three characters
  // plus "=".
  if (n - i == 1) {
    uint32_t v = data[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text) {
  auto bad = [&](size_t at) {
    return fail("illegal base64 data at input byte " + std::to_string(at), ErrorKind::Decode);
  };
  // For a bad length, the reported offset is where the incomplete last group starts, for example
  // 10 characters give 8.
  if (text.size() % 4 != 0) return bad(text.size() - text.size() % 4);
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' is allowed only in the final group at positions 2 or 3, and a '=' at position 2 must
      // be followed by another. Any real character after padding fails.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        if (k == 2 && text[i + 3] != '=') return bad(i + k);
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return bad(i + k);
      v[k] = value(c);
      if (v[k] < 0) return bad(i + k);
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(n >> 16);
    // Each '=' drops one output byte: "xx==" yields 1 byte and "xxx=" yields 2.
    if (pad < 2) out.push_back((n >> 8) & 0xff);
    if (pad < 1) out.push_back(n & 0xff);
  }
  return out;
}

}  // namespace velmo
