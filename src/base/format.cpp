/*
 * Each argument is first rendered to text by a toArg overload. formatArgs then walks the format
 * once and hands arguments to the verbs in order. %q quotes its argument through quote, any other
 * verb inserts the argument's text as it is, and arguments left over are dropped.
 */
#include "base/format.h"

#include <cstdio>

namespace velmo {

namespace detail {

FormatArg toArg(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return {buf, false};
}

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone trailing percent sign is copied as literal text.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      // When the arguments run out, a marker is written instead, e.g. format("%d %s", 1) gives "1
      // %!s(MISSING)".
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    out += verb == 'q' ? quote(a.text) : a.text;
  }
  return out;
}

}  // namespace detail

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace velmo
