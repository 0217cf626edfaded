// velmo-cli as a user runs it: single calls and the line-by-line stdio host.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

// The test process's environment, copied into the child's after the variables the test sets.
extern char** environ;

namespace velmo::itest {
namespace {

// Built path of the binary from the VELMO_BINARY_DIR define; CliTest::SetUp fails the test when
// the file is missing.
const std::string kCli = VELMO_BINARY_DIR "/velmo-cli";

// One velmo-cli process with pipes on its standard input, output and error.
class CliProcess {
 public:
  // Creates three close-on-exec pipes, maps their child ends onto descriptors 0, 1 and 2, and
  // keeps the parent ends. If a pipe cannot be made the object stays unspawned, with every
  // descriptor -1.
  CliProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 leaves the new descriptor without close-on-exec, so only 0, 1 and 2 survive the exec;
    // the original pipe ends close in the child.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    // The test's variables come first, and inherited entries with the same key are dropped, so
    // each key appears once and the child sees the test's value.
    std::vector<std::string> envCopy = env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      // The key is the text before the first '='; an entry without '=' counts as all key.
      std::string key(kv.substr(0, kv.find('=')));
      bool overridden = std::any_of(env.begin(), env.end(), [&](const std::string& s) {
        return s.starts_with(key + "=");
      });
      if (!overridden) envCopy.emplace_back(kv);
    }
    for (auto& e : envCopy) ev.push_back(e.data());
    ev.push_back(nullptr);
    // On failure spawned_ stays false and the destructor neither kills nor waits.
    spawned_ = posix_spawn(&pid_, kCli.c_str(), &fa, nullptr, av.data(), ev.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the child's ends closed in the parent just above, end of file on out_ and err_ comes
    // when the child closes them, and closing in_ gives the child end of input.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // Input is closed first. A process never reaped by finish() is killed and waited for, so none
  // outlives the test.
  ~CliProcess() {
    closeInput();
    if (spawned_ && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  bool spawned() const { return spawned_; }

  // Line and newline go out in one write; a short write fails the current test.
  void writeLine(const std::string& line) {
    std::string s = line + "\n";
    ASSERT_EQ(::write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Safe to call more than once; the descriptor is closed only the first time.
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output, or nothing at end of output or after the deadline.
  std::optional<std::string> readLine() {
    // The deadline is per call: each line gets up to kWait.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      // Whole lines already buffered are returned before the end of file is checked, so lines
      // written just before the process exits are not lost.
      if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      if (outEOF_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pump(static_cast<int>(left.count()));
    }
  }
  // Reads output lines until the "rpc" event of request `id`; every line read is kept.
  Json replyTo(int64_t id) {
    // Replies come in any order: one may already have been read while waiting for another.
    for (const auto& l : lines_)
      if (l["event"] == "rpc" && l["payload"]["id"] == id) return l["payload"];
    // Unparsable lines fail the test but are skipped; every parsed line is kept in lines_ for
    // later replyTo calls and lines().
    while (auto line = readLine()) {
      auto j = parseJson(*line);
      EXPECT_TRUE(j) << *line;
      if (!j) continue;
      lines_.push_back(*j);
      if ((*j)["event"] == "rpc" && (*j)["payload"]["id"] == id) return (*j)["payload"];
    }
    ADD_FAILURE() << "no reply to " << id;
    return Json();
  }
  // Closes the input, reads everything left and returns the exit status (-1: none in time).
  int finish() {
    // Closing input tells the host that no more requests will come; everything it still prints is
    // drained into lines_, with unparsable lines dropped.
    closeInput();
    while (auto line = readLine()) {
      auto j = parseJson(*line);
      if (j) lines_.push_back(*j);
    }
    // A fresh deadline after the output is drained; standard error is read until end of file or
    // the deadline, in 100 ms polls.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!errEOF_ && std::chrono::steady_clock::now() < deadline) pump(100);
    int status = 0;
    // The process has closed its output; it ends right after.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      // Polls without blocking every 10 ms. Returning -1 here leaves reaped_ false, so the
      // destructor kills the process.
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      ::poll(nullptr, 0, 10);
    }
    reaped_ = true;
    // A process ended by a signal also reports -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::vector<Json>& lines() const { return lines_; }
  const std::string& errText() const { return errBuf_; }
  // Everything the process wrote on standard output.
  const std::string& outText() const { return outAll_; }

 private:
  // Reads at most 4096 bytes from each ready stream per call; larger output drains over the
  // callers' loops. Hang-up and error also lead to a read, whose zero or negative result marks
  // that stream at end of file.
  void pump(int timeoutMs) {
    std::vector<pollfd> fds;
    if (!outEOF_) fds.push_back({out_, POLLIN, 0});
    if (!errEOF_) fds.push_back({err_, POLLIN, 0});
    // A timeout or poll error changes nothing; callers retry until their own deadline.
    if (fds.empty() || ::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
    for (auto& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      bool isOut = p.fd == out_;
      if (n <= 0) {
        (isOut ? outEOF_ : errEOF_) = true;
      } else if (isOut) {
        outBuf_.append(buf, static_cast<size_t>(n));
        outAll_.append(buf, static_cast<size_t>(n));
      } else {
        errBuf_.append(buf, static_cast<size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  bool spawned_ = false, reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  // outBuf_ holds output not yet returned as lines, outAll_ all output, and errBuf_ all of
  // standard error.
  std::string outBuf_, outAll_, errBuf_;
  bool outEOF_ = false, errEOF_ = false;
  std::vector<Json> lines_;
};

struct CallResult {
  // Stays -1 when finish() found no normal exit in time.
  int status = -1;
  std::string out, err;
};

class CliTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ASSERT_TRUE(std::filesystem::exists(kCli)) << kCli << " is not built";
  }
  // A data directory set up for the relay, as a user's would be.
  std::string dataDir() {
    // Each directory is owned by the fixture and lives until the test ends, so later calls can
    // reuse it.
    dirs_.push_back(std::make_unique<TempDir>());
    writeText(dirs_.back()->file("settings.json"),
              encodeJson(Json{{"api_base", relay().apiBase()}, {"app_key", kAppKey}}));
    return dirs_.back()->path();
  }
  std::vector<std::string> env(const std::string& dir) {
    // The file key store and key file are shared by every process of one test, each with its own
    // data directory.
    return {"VELMO_DATA=" + dir, "VELMO_KEYSTORE=file", "VELMO_KEYFILE=" + keyFile_.file("key")};
  }
  CallResult call(const std::string& dir, const std::vector<std::string>& args) {
    // One process per call: its input is closed at once by finish(), then its output and exit
    // status are collected.
    CliProcess p(args, env(dir));
    EXPECT_TRUE(p.spawned());
    CallResult r;
    r.status = p.finish();
    r.out = p.outText();
    r.err = p.errText();
    return r;
  }

  TempDir keyFile_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
};

TEST_F(CliTest, CallRegistersSearchesAndSignsOut) {
  std::string one = dataDir(), two = dataDir();
  struct Step {
    std::string dir;
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output when not empty
    std::string err;  // exact standard error
  };
  auto reg = [](const std::string& name) {
    return encodeJson(Json{{"username", name}, {"display_name", "Name " + name},
                           {"password", "0123456789"}});
  };
  CallResult first = call(one, {"call", "register", reg("alice")});
  ASSERT_EQ(first.status, 0) << first.err;
  auto st = parseJson(first.out);
  ASSERT_TRUE(st) << first.out;
  EXPECT_EQ((*st)["auth"], true);
  EXPECT_EQ((*st)["user"]["username"], "alice");
  EXPECT_EQ(first.err, "");

  ASSERT_EQ(call(two, {"call", "register", reg("bob")}).status, 0);

  // The empty expected error of "{bad" means standard error is not compared here; the check below
  // uses only its prefix, since the rest of the message comes from the parser.
  const std::vector<Step> steps = {
      {two, {"call", "search", R"({"query":"@ab"})"}, 0, "[]\n", ""},
      {two, {"call", "register", reg("ab")}, 1, "", "username: 3-32 символи, лише a-z, 0-9 та _\n"},
      {two, {"call", "nope"}, 1, "", "невідома дія: nope\n"},
      {two, {"call", "search", "{bad"}, 1, "", ""},
      {one, {"call", "deleteDevice"}, 1, "", "не вказано пристрій\n"},
  };
  for (const auto& s : steps) {
    CallResult r = call(s.dir, s.args);
    EXPECT_EQ(r.status, s.status) << s.args[1] << ": " << r.err;
    // A failing call must print nothing on standard output; a successful one is compared only when
    // its expected output is given.
    if (!s.out.empty() || s.status != 0) {
      EXPECT_EQ(r.out, s.out) << s.args[1];
    }
    if (!s.err.empty()) {
      EXPECT_EQ(r.err, s.err) << s.args[1];
    }
  }
  CallResult bad = call(two, {"call", "search", "{bad"});
  EXPECT_TRUE(bad.err.starts_with("некоректні дані запиту: ")) << bad.err;

  CallResult found = call(two, {"call", "search", R"({"query":"@alice"})"});
  ASSERT_EQ(found.status, 0) << found.err;
  auto users = parseJson(found.out);
  ASSERT_TRUE(users && users->size() == 1u) << found.out;
  EXPECT_EQ((*users)[0]["username"], "alice");
  EXPECT_EQ((*users)[0]["display_name"], "Name alice");

  CallResult out = call(one, {"call", "logout"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ((*parseJson(out.out))["auth"], false);
  // The state command sees what the calls left behind.
  CallResult state = call(one, {"state"});
  ASSERT_EQ(state.status, 0) << state.err;
  auto sj = parseJson(state.out);
  ASSERT_TRUE(sj);
  EXPECT_EQ((*sj)["auth"], false);
  EXPECT_EQ((*sj)["user"]["username"], "alice");
  CallResult stillIn = call(two, {"state"});
  EXPECT_EQ((*parseJson(stillIn.out))["auth"], true);
}

TEST_F(CliTest, StdioHostAnswersEveryLine) {
  std::string dir = dataDir();
  // With no arguments the process runs the stdio host: one JSON request per input line, and
  // replies as "rpc" event lines.
  CliProcess p({}, env(dir));
  ASSERT_TRUE(p.spawned());

  p.writeLine(R"({"id":1,"action":"register","args":{"username":"alice","display_name":"Alice","password":"0123456789"}})");
  Json reg = p.replyTo(1);
  ASSERT_EQ(reg["ok"], true) << reg;
  EXPECT_EQ(reg["data"]["user"]["username"], "alice");

  // Bad lines are answered on standard error and skipped.
  p.writeLine("not json");
  p.writeLine(R"({"id":"x","action":"about"})");
  p.writeLine(R"({"id":2})");
  // "args" absent means "{}"; a string "args" is the argument text itself.
  p.writeLine(R"({"id":3,"action":"search"})");
  // A string "args" is passed as the argument text; the theme is trimmed and lowercased to "dark".
  p.writeLine(R"({"id":4,"action":"setTheme","args":"{\"theme\":\" Dark \"}"})");
  Json search = p.replyTo(3);
  // The whole payload is compared, so a success carries only data, id and ok.
  EXPECT_EQ(search, (Json{{"data", Json::array()}, {"id", 3}, {"ok", true}}));
  Json theme = p.replyTo(4);
  EXPECT_EQ(theme["data"], (Json{{"theme", "dark"}}));

  // Requests sent together all come back, each under its own identifier.
  for (int i = 10; i < 16; ++i)
    p.writeLine(encodeJson(Json{{"id", i}, {"action", i % 2 ? "about" : "devices"}}));
  // Waits in id order; replyTo also searches lines already read, so replies arriving in another
  // order still match.
  for (int i = 10; i < 16; ++i) p.replyTo(i);
  // finish() closes input right after the sign-out request is written.
  p.writeLine(R"({"id":20,"action":"logout"})");
  ASSERT_EQ(p.finish(), 0) << p.errText();

  std::map<int64_t, Json> replies;
  std::vector<std::string> names;
  for (const auto& l : p.lines()) {
    names.push_back(l["event"]);
    if (l["event"] == "rpc") {
      int64_t id = l["payload"]["id"];
      // No request may be answered twice.
      EXPECT_FALSE(replies.count(id)) << "two replies to " << id;
      replies[id] = l["payload"];
    }
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "theme"), names.end());
  for (int i = 10; i < 16; ++i) {
    ASSERT_TRUE(replies.count(i)) << i;
    ASSERT_EQ(replies[i]["ok"], true) << replies[i];
    // Odd ids were "about" and even ids "devices"; the single registered device makes each device
    // list one entry long.
    if (i % 2) {
      EXPECT_EQ(replies[i]["data"]["name"], "Velmo");
    } else {
      EXPECT_EQ(replies[i]["data"].size(), 1u);
    }
  }
  // Input ended before the sign-out was answered; the host waited for it.
  ASSERT_TRUE(replies.count(20));
  EXPECT_EQ(replies[20]["data"]["auth"], false);
  // The line with id 2 and no action got no reply.
  EXPECT_FALSE(replies.count(2));
  std::string err = p.errText();
  EXPECT_NE(err.find("line 2: not JSON"), std::string::npos) << err;
  EXPECT_NE(err.find("line 3: \"id\" must be a whole number"), std::string::npos) << err;
  EXPECT_NE(err.find("line 4: "), std::string::npos) << err;

  // The session ended on the server as well.
  EXPECT_EQ(relay().count("POST /api/v1/auth/logout"), 1u);
}

}  // namespace
}  // namespace velmo::itest
