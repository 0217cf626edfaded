/*
 * Tests writeFileAtomic, readFile and Logger. The atomic write replaces a file through a
 * "<path>.tmp" sibling and a rename. The checks are mode 0600, no temp file left behind, the old
 * content kept on failure, a stale temp file overwritten, and one whole version surviving a writer
 * killed at random moments. For the logger the checks are timestamped lines appended to existing
 * text, owner-only new files, lines from many threads never mixed, and size rotation keeping one
 * ".1" file.
 */
#include <csignal>
#include <regex>
#include <sys/wait.h>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace velmo {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

// Masks off the file-type bits so only the permission bits are compared, for example 0600.
unsigned modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(AtomicWrite, ReplacesContentWithPrivateFileAndNoLeftovers) {
  TempDir dir;
  std::string path = dir.file("a.json");
  writeText(path, "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(writeFileAtomic(path, "new"));
  EXPECT_EQ(readText(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(AtomicWrite, FailedWriteLeavesOldFileUntouched) {
  TempDir dir;
  std::string path = dir.file("a.json");
  writeText(path, "old");
  // A directory in the way of the temporary file makes the write fail before the rename.
  std::filesystem::create_directory(path + ".tmp");
  auto r = writeFileAtomic(path, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(readText(path), "old");

  // A target that cannot be replaced (a non-empty directory) fails at the rename.
  std::filesystem::remove(path + ".tmp");
  // A target path that is a non-empty directory cannot be replaced by rename. The later checks
  // show its contents survive and the temp file is cleaned up after the failed rename.
  std::string target = dir.file("b");
  std::filesystem::create_directories(target + "/x");
  ASSERT_FALSE(writeFileAtomic(target, "new"));
  EXPECT_TRUE(std::filesystem::is_directory(target + "/x"));
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
}

TEST(AtomicWrite, StrayTempFileFromACrashIsOverwritten) {
  TempDir dir;
  std::string path = dir.file("a.json");
  writeText(path, "old");
  // Simulates a temp file left by an earlier crash; the write must replace it, not trip over it.
  writeText(path + ".tmp", "half-writ");
  ASSERT_TRUE(writeFileAtomic(path, "new"));
  EXPECT_EQ(readText(path), "new");
}

TEST(ReadFile, MissingFileIsNotFound) {
  TempDir dir;
  auto r = readFile(dir.file("none"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
}

TEST(Log, WritesDatedLinesAppendedAndPrivate) {
  TempDir dir;
  std::string path = dir.file("velmo.log");
  writeText(path, "earlier line\n");
  auto log = Logger::open(path);
  ASSERT_TRUE(log);
  (*log)->printf("inbox: %v", Error("boom"));
  (*log)->printf("envelope %d: %v", 7, "bad");
  (*log)->close();
  // Each line is a "YYYY/MM/DD HH:MM:SS " prefix followed by the formatted message, with %v
  // accepting both an Error and a string. The new lines must follow the text that was already in
  // the file.
  std::string text = readText(path);
  std::regex line(R"(earlier line\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d inbox: boom\n)"
                  R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d envelope 7: bad\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(Log, NewFileIsOwnerOnly) {
  TempDir dir;
  auto log = Logger::open(dir.file("velmo.log"));
  ASSERT_TRUE(log);
  EXPECT_EQ(modeOf(dir.file("velmo.log")), 0600u);
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  auto log = Logger::open(dir.file("velmo.log"));
  ASSERT_TRUE(log);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each of the 8 threads writes 200 lines of 100 copies of its own letter, so 8 × 200 = 1600
      // lines are expected.
      for (int i = 0; i < 200; ++i) (*log)->line(std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  (*log)->close();
  std::istringstream in(readText(dir.file("velmo.log")));
  std::string l;
  int count = 0;
  // The backreference \1{99} requires all 100 characters after the timestamp to be the same
  // letter, so any mixing of two threads' text fails the match.
  std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([a-h])\1{99})");
  while (std::getline(in, l)) {
    ++count;
    ASSERT_TRUE(std::regex_match(l, whole)) << l;
  }
  EXPECT_EQ(count, 1600);
}

TEST(Log, RotatesWhenTooLargeKeepingOnePreviousFile) {
  TempDir dir;
  std::string path = dir.file("velmo.log");
  auto log = Logger::open(path, 1000);
  ASSERT_TRUE(log);
  for (int i = 0; i < 100; ++i) (*log)->printf("line %d %s", i, std::string(50, 'x'));
  (*log)->close();
  EXPECT_LE(std::filesystem::file_size(path), 1000u);
  EXPECT_LE(std::filesystem::file_size(path + ".1"), 1000u);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  EXPECT_NE(readText(path).find("line 99 "), std::string::npos);
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

// A writer killed at arbitrary moments must leave either the old or the new file, whole.
TEST(AtomicWrite, KillDuringWritesLeavesAWholeFile) {
  testing::TempDir dir;
  std::string path = dir.file("record.json");
  // The two versions differ in both size and letter, so a truncated or mixed file matches neither.
  const std::string a(256 * 1024, 'a'), b(128 * 1024, 'b');
  ASSERT_TRUE(writeFileAtomic(path, a));
  for (int round = 0; round < 10; ++round) {
    // The child rewrites the file forever, alternating versions, and never reaches the rest of the
    // test; SIGKILL is the only way it ends.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)writeFileAtomic(path, i % 2 ? a : b);
    }
    ::usleep(2000 + round * 1500);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The wait before the kill grows by 1.5 ms each round, from 2 ms, so the kill lands at
    // different points of a write.
    std::string text = testing::readText(path);
    EXPECT_TRUE(text == a || text == b) << "round " << round << ": " << text.size() << " bytes";
  }
}

}  // namespace
}  // namespace velmo
