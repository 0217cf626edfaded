/*
 * UTF-8 text helpers that work on bytes without building decoded strings. A private matcher
 * recognises one white-space character at a byte position and returns its byte length. trimSpace
 * uses that length to strip from the front, and from the back after stepping to the start of the
 * last character. The other two helpers scan bytes independently of it.
 */
#include "base/text.h"

namespace velmo {

namespace {

// Length of the white-space character at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  // Reads past the end yield 0, which no branch accepts, so a multi-byte sequence cut short at the
  // end of s never counts as space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = at(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = spaceAt(s, 0);
    if (!n) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last character.
    size_t start = s.size() - 1;
    // Steps back over continuation bytes (10xxxxxx) to at most three bytes before the end, since a
    // UTF-8 character is at most four bytes long.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4)
      --start;
    size_t n = spaceAt(s, start);
    // A match must end exactly at the end of s; a space followed by stray continuation bytes stops
    // the loop.
    if (!n || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

size_t codePointCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace velmo
