// printf-like formatting with the verbs the log and error texts use: %v (default form), %s, %d,
// %q (double-quoted text) and %w (an error's text); %% prints a percent sign.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo {

namespace detail {
struct FormatArg {
  std::string text;
  bool isText = false;
};
inline FormatArg toArg(std::string_view s) { return {std::string(s), true}; }
inline FormatArg toArg(const std::string& s) { return {s, true}; }
inline FormatArg toArg(const char* s) { return {s ? s : "", true}; }
inline FormatArg toArg(const Error& e) { return {e.message(), true}; }
inline FormatArg toArg(bool b) { return {b ? "true" : "false", false}; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
FormatArg toArg(T v) {
  return {std::to_string(v), false};
}
FormatArg toArg(double v);
std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args);
}  // namespace detail

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return detail::formatArgs(fmt, {detail::toArg(args)...});
}

// Go-style double-quoted text: escapes quotes, backslashes and control characters.
std::string quote(std::string_view s);

}  // namespace velmo
