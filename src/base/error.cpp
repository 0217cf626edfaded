/*
 * Builds Error values: wrapping that keeps a shared cause, a server-answer attachment, and errno
 * conversion. is() and findAPI() walk the cause chain from the outermost error inward.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace velmo {

Error Error::fromAPI(std::string text, APIError api) {
  Error e(std::move(text));
  e.api_ = std::move(api);
  return e;
}

Error Error::wrap(std::string_view prefix, const Error& inner) {
  // The prefix is joined to the inner message and the inner kind is kept. The inner error is
  // copied into a shared, immutable cause, so copies of the wrapper share the chain.
  Error e(std::string(prefix) + ": " + inner.message_, inner.kind_);
  e.cause_ = std::make_shared<const Error>(inner);
  return e;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == kind) return true;
  return false;
}

const APIError* Error::findAPI() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->api_) return &*e->api_;
  return nullptr;
}

Error errnoError(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  // Only ENOENT maps to NotFound; every other errno is Generic.
  return Error(std::move(text), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

}  // namespace velmo
