// The program's settings (file, flags, generated application key) and the real executable.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "base/file.h"
#include "harness.h"

namespace velmo::server::test {
namespace {

// Checks the program's settings layer and the built executable. parseProgramOptions merges
// built-in defaults, an optional JSON config file and command-line flags, with flags winning over
// the file, and returns each mistake as an error with a message. ensureAppKey creates an
// application key and stores it in the data directory only when none is given, and reuses the
// stored key on later runs. Server::start refuses settings it cannot use. The last test forks the
// real binary on port 0, reads its combined output until it announces the address it serves,
// queries the config endpoint with the generated key, and expects a clean exit on SIGTERM.
TEST(server_program_options, DefaultsForALocalDeployment) {
  auto p = parseProgramOptions({});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->server.host, "127.0.0.1");
  EXPECT_EQ(p->server.port, 8787);
  EXPECT_TRUE(p->server.dataDir.ends_with("velmo-server"));
  EXPECT_TRUE(p->server.appKeys.empty());
  EXPECT_EQ(p->server.publicConfig.PasswordMinLength, 10);
  EXPECT_EQ(p->server.publicConfig.Uploads_.MaxPhotosPerMessage, 4);
}

TEST(server_program_options, FlagsOverrideTheFile) {
  TempDir dir;
  std::string cfg = dir.path + "/server.json";
  ASSERT_TRUE(writeFileAtomic(cfg, R"({
    "listen": "0.0.0.0:9000", "data_dir": "/srv/velmo", "app_keys": ["from-file"],
    "name": "Файл", "invite_code_required": true, "invite_codes": ["c1"],
    "uploads": {"max_file_size_mb": 10, "photo_mimes": ["image/png"]},
    "inactivity_months": 12, "livekit": {"url": "wss://lk", "api_key": "k", "api_secret": "s"},
    "turn": {"urls": ["turn:t"], "secret": "x"}, "stun_urls": ["stun:s"]
  })").has_value());
  // Both the "--flag=value" and the "--flag value" forms are accepted. Repeated --app-key flags
  // build the list and replace the file's keys, and "off" is read as false.
  auto p = parseProgramOptions({"--config", cfg, "--listen=127.0.0.1:9100", "--app-key", "a1",
                                "--app-key", "a2", "--max-file-size-mb", "5",
                                "--registration-enabled", "off"});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const Options& o = p->server;
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 9100);
  EXPECT_EQ(o.dataDir, "/srv/velmo");
  // Only the flag keys remain; "from-file" is gone.
  EXPECT_EQ(o.appKeys, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(o.publicConfig.Name, "Файл");
  EXPECT_TRUE(o.publicConfig.InviteCodeRequired);
  EXPECT_FALSE(o.publicConfig.RegistrationEnabled);
  EXPECT_EQ(o.inviteCodes, std::vector<std::string>{"c1"});
  EXPECT_EQ(o.publicConfig.Uploads_.MaxFileSizeMB, 5);
  EXPECT_EQ(o.publicConfig.Uploads_.PhotoMimes, std::vector<std::string>{"image/png"});
  EXPECT_EQ(o.publicConfig.Uploads_.MaxRequestSizeMB, 30);  // untouched default
  EXPECT_EQ(o.publicConfig.InactivityMonths, 12);
  EXPECT_EQ(o.livekit.apiSecret, "s");
  EXPECT_EQ(o.turn.secret, "x");
  EXPECT_EQ(o.stunURLs, std::vector<std::string>{"stun:s"});
}

TEST(server_program_options, MistakesAreReported) {
  TempDir dir;
  std::string cfg = dir.path + "/bad.json";
  // The misspelled key must be reported with its dotted path rather than ignored.
  ASSERT_TRUE(writeFileAtomic(cfg, R"({"uploads": {"max_file_sise_mb": 3}})").has_value());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"--config", cfg}, "файл конфігурації " + cfg + ": невідомий параметр \"uploads.max_file_sise_mb\""},
      {{"--lisen", "x"}, "невідомий прапорець --lisen (див. --help)"},
      {{"--listen", "localhost"}, "listen: очікується HOST:PORT, а не \"localhost\""},
      {{"--listen", "127.0.0.1:70000"}, "listen: некоректний порт у \"127.0.0.1:70000\""},
      {{"--login-enabled", "maybe"}, "--login-enabled: очікується true або false, а не \"maybe\""},
      {{"--password-min-length", "ten"}, "--password-min-length: очікується ціле число, а не \"ten\""},
      {{"--max-photos-per-message", "99"}, "uploads.max_photos_per_message: значення має бути від 1 до 16"},
      {{"--data"}, "--data: не вказано значення"},
      {{"stray"}, "невідомий аргумент \"stray\""},
      {{"--config", dir.path + "/missing.json"}, ""},
  };
  for (const auto& c : cases) {
    auto p = parseProgramOptions(c.args);
    ASSERT_FALSE(p.has_value()) << c.args[0];
    if (!c.message.empty()) {
      EXPECT_EQ(p.error().message(), c.message);
    }
  }
  // --help parses successfully and sets help.
  EXPECT_TRUE(parseProgramOptions({"--help"})->help);
  std::string help = helpText();
  // The help text must also mention the config-file spelling of the secret, not only flags.
  for (const char* flag : {"--listen", "--data", "--app-key", "--tls-cert", "--invite-code",
                           "--max-file-size-mb", "--livekit-url", "livekit.api_secret"})
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
}

TEST(server_program_options, AppKeyIsGeneratedOnceAndKept) {
  TempDir dir;
  ProgramOptions p;
  p.server.dataDir = dir.path + "/data";
  // The first call creates a 48-character key and reports that it generated one.
  ASSERT_TRUE(ensureAppKey(p).has_value());
  EXPECT_TRUE(p.appKeyGenerated);
  ASSERT_EQ(p.server.appKeys.size(), 1u);
  EXPECT_EQ(p.server.appKeys[0].size(), 48u);
  ProgramOptions again;
  again.server.dataDir = p.server.dataDir;
  // A second call on the same data directory reads the stored key back instead of generating a new
  // one.
  ASSERT_TRUE(ensureAppKey(again).has_value());
  EXPECT_FALSE(again.appKeyGenerated);
  EXPECT_EQ(again.server.appKeys, p.server.appKeys);
  ProgramOptions given;
  given.server.dataDir = dir.path + "/other";
  given.server.appKeys = {"mine"};
  ASSERT_TRUE(ensureAppKey(given).has_value());
  // When keys are given, no key file is written.
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/other/app-key"));
}

TEST(server_start, RefusesUnusableSettings) {
  TempDir dir;
  Options o;
  o.dataDir = dir.path;
  // The checks run in order: first a missing app key, then a certificate without a key, then files
  // that cannot be loaded.
  EXPECT_EQ(Server(o).start().error().message(),
            "не задано жодного ключа застосунку (--app-key)");
  o.appKeys = {"k"};
  o.tlsCert = dir.path + "/missing.pem";
  EXPECT_EQ(Server(o).start().error().message(),
            "для TLS потрібні і сертифікат, і ключ (--tls-cert, --tls-key)");
  o.tlsKey = dir.path + "/missing.key";
  EXPECT_EQ(Server(o).start().error().message(), "не вдалося завантажити TLS-сертифікат або ключ");
}

// Runs the built program, reads its output until it serves, asks it for the configuration and
// stops it with SIGTERM.
TEST(server_program, StartsWithDefaultsAndAGeneratedKey) {
  TempDir dir;
  std::string exe = std::string(VELMO_BINARY_DIR) + "/server/velmo-server";
  ASSERT_TRUE(std::filesystem::exists(exe));
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child sends both stdout and stderr into the pipe. Port 0 lets the system pick the port,
  // and _exit(127) ends the child if execl fails.
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    execl(exe.c_str(), exe.c_str(), "--data", dir.path.c_str(), "--listen", "127.0.0.1:0",
          (char*)nullptr);
    _exit(127);
  }
  // The parent closes its write end so that read returns 0 once the child's output is closed.
  close(out[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop polls in 200 ms steps until "serving " appears or 20 seconds pass.
  while (text.find("serving ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  auto at = text.find("serving http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << text;
  int port = std::stoi(text.substr(at + 25));
  std::ifstream keyFile(dir.path + "/app-key");
  std::string key;
  // The key is read from the file the child wrote into the data directory, and it must also appear
  // in the child's output.
  keyFile >> key;
  EXPECT_NE(text.find("new application key"), std::string::npos);
  EXPECT_NE(text.find(key), std::string::npos);

  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Get("/api/v1/config", {{"X-App-Key", key}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // SIGTERM is expected to end the program normally with exit status 0.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmo::server::test
