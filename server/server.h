// velmo-server: the deployment's REST server, usable in-process.
//
// A `Server` serves the whole REST contract under "/api/v1" on cpp-httplib, keeps users, devices,
// pre-keys, conversations, messages and inbox envelopes in SQLite (WAL) inside `Options::dataDir`,
// and keeps attachment blobs as files there, sealed with a server key (AES-256-GCM). Every request
// must carry a configured `X-App-Key`; everything but the public configuration and sign-up/sign-in
// needs `Authorization: Bearer <token>` of a live device session.
//
// Use from tests and other programs:
//
//   velmo::server::Options o;
//   o.dataDir = tmpDir;            // created if missing
//   o.appKeys = {"test-key"};
//   o.kdfLogN = 10;                // cheap password hashing for tests (default 15)
//   velmo::server::Server srv(o);
//   auto port = srv.start();       // binds 127.0.0.1 on a system-chosen port (o.port == 0)
//   if (!port) ... port.error().message() ...
//   // base URL: "http://127.0.0.1:" + std::to_string(*port) + "/api/v1"
//   srv.stop();                    // also done by the destructor
//
// `start` returns once the socket accepts connections; requests are served on the server's own
// thread pool. `stop` waits for requests in flight and the purge task. A `Server` may be started
// once; make a new one to start again on the same data directory. All methods are safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/time.h"

namespace velmo::server {

struct LiveKitOptions {
  std::string url;        // ws:// or wss:// address given to clients; empty: calls disabled
  std::string apiKey;     // key and secret the LiveKit server was given
  std::string apiSecret;
  int64_t tokenTTLSeconds = 3600;
  // Address of the room service (http/https); empty: derived from `url` (ws→http, wss→https).
  std::string serviceURL;
};

struct TURNOptions {
  std::vector<std::string> urls;
  std::string username, credential;  // static credentials, or:
  std::string secret;                // shared secret: time-limited credentials per request
  int64_t ttlSeconds = 86400;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system chooses (tests); the program's default is 8787
  std::string dataDir;
  std::string tlsCert, tlsKey;         // both set: HTTPS
  std::vector<std::string> appKeys;    // accepted X-App-Key values; must not be empty
  std::vector<std::string> inviteCodes;  // single-use sign-up codes

  // The public configuration (GET /config). `UsernamePattern` is fixed by the server.
  api::PublicConfig publicConfig = defaultPublicConfig();
  int64_t prekeysRecommendedMin = 20;
  LiveKitOptions livekit;
  std::vector<std::string> stunURLs;
  TURNOptions turn;

  // Sign-in throttling: after `loginMaxFailures` failures for one user name within
  // `loginWindowSeconds`, further attempts answer 429 until the window has passed.
  int loginMaxFailures = 5;
  int64_t loginWindowSeconds = 900;

  int kdfLogN = 15;  // scrypt cost: N = 2^kdfLogN, r = 8, p = 1
  int threads = 32;  // request threads (one per open connection)
  int64_t purgeIntervalSeconds = 3600;

  // Receives one line per request and the server's notices; null: standard error.
  std::function<void(std::string_view)> log;

  static api::PublicConfig defaultPublicConfig();
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the data directory (database, blob key) and starts listening. Returns the bound port,
  // or an error when the data directory, the TLS files or the address cannot be used.
  Result<int> start();
  void stop();
  int port() const;
  // "http(s)://host:port/api/v1" once started.
  std::string baseURL() const;

  // Removes envelopes, messages and attachments older than the retention period as of `now`,
  // and (when configured) accounts inactive for `inactivity_months`. Runs by itself every
  // `purgeIntervalSeconds`; exposed so tests can run it at a chosen time.
  Result<> purgeExpired(Time now);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The program's command line and configuration file (velmo-server --help lists every setting).
struct ProgramOptions {
  Options server;
  bool help = false;
  bool appKeyGenerated = false;  // set by ensureAppKey when it created the key file
  std::string appKeyFile;        // where the generated key lives
};
// Parses the arguments (without argv[0]); the configuration file named by --config is read
// first and flags override it. Program defaults: 127.0.0.1:8787, data directory
// $XDG_DATA_HOME/velmo-server (else ~/.local/share/velmo-server).
Result<ProgramOptions> parseProgramOptions(const std::vector<std::string>& args);
std::string helpText();
// When no application key is configured, reads "app-key" from the data directory or creates it
// with a fresh random key (0600).
Result<> ensureAppKey(ProgramOptions& p);

}  // namespace velmo::server
