/*
 * Provides POSIX file helpers behind Result: path joining, whole-file reads, atomic replacement
 * through a ".tmp" sibling, recursive directory creation and removal that tolerates a missing
 * file. System-call failures become errno-based errors naming the operation and path, and
 * interrupted reads and writes are retried.
 */
#include "base/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {

namespace {
// With no '/' the whole string is returned; "a/b" gives "b".
std::string baseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}
// "a/b" gives "a", "/x" gives "/" and "x" gives ".", so the directory open below always has a
// path.
std::string dirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}
}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // A slash is added only when dir is non-empty and lacks one: ("a","b") and ("a/","b") both give
  // "a/b", and ("","b") gives "b".
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close(), which may overwrite it.
      int e = errno;
      ::close(fd);
      return fail(errnoError("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errnoError("open " + tmp, errno));
  // An existing .tmp keeps its old mode through O_CREAT; make sure it is private.
  ::fchmod(fd, mode);
  auto abort = [&](const char* what) {
    // errno is captured first because close() and unlink() can change it.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errnoError(std::string(what) + " " + tmp, e));
  };
  size_t off = 0;
  while (off < data.size()) {
    // write() may write fewer bytes than asked, so the loop continues from off until everything is
    // written.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abort("write");
    }
    off += static_cast<size_t>(n);
  }
  // The data reaches disk before the rename, so the name never points at unflushed contents.
  if (::fsync(fd) != 0) return abort("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError("close " + tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError("rename " + baseName(tmp), e));
  }
  // Make the rename itself durable.
  int dfd = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // If the directory cannot be opened or synced, the call still succeeds.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<> makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  std::string cur;
  size_t i = 0;
  // Each prefix ending at a '/' is created in turn. For "/a/b" the prefixes are "", "/a" and
  // "/a/b", and the empty one is skipped.
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    // EEXIST is ignored for every prefix, including one that is a regular file.
    if (!cur.empty() && ::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return fail(errnoError("mkdir " + cur, errno));
    i = next + 1;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(errnoError("stat " + path, errno));
  // The final stat catches the case where path itself already existed as a non-directory.
  if (!S_ISDIR(st.st_mode)) return fail("mkdir " + path + ": not a directory");
  return {};
}

Result<> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(errnoError("remove " + path, errno));
  return {};
}

}  // namespace velmo
