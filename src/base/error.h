// Error values that carry a user-facing text.
//
// Failures travel as values (`Result<T>`), never as exceptions across modules. An `Error` holds
// the text the user sees, an optional wrapped cause ("prefix: inner" wrapping keeps the inner
// error for inspection), a kind that callers branch on without parsing text, and — only when the
// error *is* a server answer — the server's status, code and message. Errors are immutable values
// and safe to copy between threads.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

enum class ErrorKind {
  Generic,
  Canceled,          // the operation's context was cancelled
  DeadlineExceeded,  // the operation's context ran out of time
  Transport,         // no answer from the server (connection, TLS, time-out on the wire)
  NotFound,          // a file or folder that does not exist
  Decode,            // malformed JSON or a JSON value of the wrong type
};

// The server's error answer. Present on an `Error` only when that error is the answer itself.
struct APIError {
  int status = 0;
  std::string code;
  std::string message;
  std::map<std::string, std::vector<std::string>> fields;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}

  // An error whose text is `text` and which is the server answer `api`.
  static Error fromAPI(std::string text, APIError api);
  // "prefix: inner", keeping `inner` as the cause; the kind is inherited from the cause.
  static Error wrap(std::string_view prefix, const Error& inner);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // True when this error or any error it wraps has `kind`.
  bool is(ErrorKind kind) const;
  const Error* cause() const { return cause_.get(); }
  // The server answer of this error itself (not of a wrapped cause), or null.
  const APIError* api() const { return api_ ? &*api_ : nullptr; }
  // The first server answer along the chain of causes, or null.
  const APIError* findAPI() const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
  std::shared_ptr<const Error> cause_;
  std::optional<APIError> api_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string_view prefix, const Error& inner) {
  return std::unexpected(Error::wrap(prefix, inner));
}

// Error from errno, e.g. "open settings.json: No such file or directory" (kind NotFound for ENOENT).
Error errnoError(std::string_view what, int err);

}  // namespace velmo
