/*
 * Percent-encodes text for use in URL paths and query strings, one byte at a time, so a multi-byte
 * UTF-8 character becomes several "%XX" groups. pathEscape keeps unreserved characters plus
 * "$&+:=@", while queryEscape keeps only unreserved characters and writes a space as "+".
 */
#include "api/client.h"

namespace velmo::api {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void percent(std::string& out, unsigned char c) {
  // The high nibble picks the first hex digit and the low nibble the second, so the byte 0x2F
  // ('/') is written as "%2F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string pathEscape(std::string_view s) {
  std::string out;
  // Escaping never shortens the text, so the input size is a lower bound for the output.
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A '/' is not in the kept set, so it is encoded and a value always stays one path segment:
    // "a/b" becomes "a%2Fb".
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')
      out += static_cast<char>(c);
    else
      percent(out, c);
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      percent(out, c);
  }
  return out;
}

}  // namespace velmo::api
