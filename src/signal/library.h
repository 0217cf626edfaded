// One libsignal-protocol-c global context: our OpenSSL crypto provider, the recursive lock the
// library asks for, and a log sink that keeps the library's warnings so that a failure code can
// be worded precisely afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

struct signal_context;

namespace velmo::signal {

class LibraryContext {
 public:
  static Result<std::unique_ptr<LibraryContext>> create();
  ~LibraryContext();
  LibraryContext(const LibraryContext&) = delete;
  LibraryContext& operator=(const LibraryContext&) = delete;

  signal_context* get() const { return ctx_; }

  // Warnings the library logged since the last `clearLog`, oldest first.
  std::vector<std::string> log() const;
  void clearLog();

 private:
  LibraryContext() = default;
  static void lock(void* self);
  static void unlock(void* self);
  static void logLine(int level, const char* message, size_t len, void* self);

  signal_context* ctx_ = nullptr;
  std::recursive_mutex libMu_;  // the library's own lock; it re-enters, so recursive
  mutable std::mutex logMu_;
  std::vector<std::string> log_;
};

}  // namespace velmo::signal
