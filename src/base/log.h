// The diagnostic log: one file, appended, each line "YYYY/MM/DD hh:mm:ss message" in local time.
//
// Safe to use from any thread; a line is written with one write call under a lock, so lines
// never interleave. When the file passes `maxBytes` it is renamed to name + ".1" (replacing the
// previous one) and a new file is started, so a long outage cannot fill the disk.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/format.h"

namespace velmo {

class Logger {
 public:
  static constexpr size_t kDefaultMaxBytes = 4 * 1024 * 1024;

  // Opens (creates, permissions 0600) `path` for appending.
  static Result<std::unique_ptr<Logger>> open(const std::string& path,
                                              size_t maxBytes = kDefaultMaxBytes);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void line(std::string_view message);
  template <class... Args>
  void printf(std::string_view fmt, const Args&... args) {
    line(format(fmt, args...));
  }
  void close();

 private:
  Logger(std::string path, int fd, size_t size, size_t maxBytes)
      : path_(std::move(path)), fd_(fd), size_(size), maxBytes_(maxBytes) {}
  void rotateLocked();

  std::mutex mu_;
  std::string path_;
  int fd_ = -1;
  size_t size_ = 0;
  size_t maxBytes_;
};

// "YYYY/MM/DD hh:mm:ss " for the current local time.
std::string logStamp();

}  // namespace velmo
