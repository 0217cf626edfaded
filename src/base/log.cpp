/*
 * Appends timestamped lines to one file under a mutex and tracks the file's size in size_, so line
 * can rotate before a write would pass maxBytes_. open seeds size_ from the existing file. After
 * close, lines are dropped.
 */
#include "base/log.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

std::string logStamp() {
  time_t now = ::time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &t);
  return buf;
}

Result<std::unique_ptr<Logger>> Logger::open(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  struct stat st;
  // If fstat fails, the size starts at zero.
  size_t size = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  return std::unique_ptr<Logger>(new Logger(path, fd, size, maxBytes));
}

Logger::~Logger() { close(); }

void Logger::close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Logger::rotateLocked() {
  std::string old = path_ + ".1";
  // If the rename fails nothing changes, and writing goes on into the oversized file.
  if (::rename(path_.c_str(), old.c_str()) != 0) return;
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // keep writing to the renamed file rather than lose lines
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
}

void Logger::line(std::string_view message) {
  std::string text = logStamp();
  text += message;
  if (text.empty() || text.back() != '\n') text += '\n';
  std::lock_guard lk(mu_);
  if (fd_ < 0) return;
  // The size_ > 0 test keeps an empty file from rotating when one line alone exceeds maxBytes_.
  if (size_ + text.size() > maxBytes_ && size_ > 0) rotateLocked();
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
  size_ += text.size();
}

}  // namespace velmo
