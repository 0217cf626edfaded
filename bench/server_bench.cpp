// velmo-server throughput: inbox polls (empty, and with 100 waiting envelopes) and message sends
// with 10 recipient devices, from many concurrent clients on keep-alive connections. The server
// runs in-process on loopback with its real SQLite storage in a temporary directory.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "api/records.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "server.h"

namespace {

using velmo::Json;
namespace api = velmo::api;

// Each account pool holds this many accounts, and benchmark threads pick an account by thread
// index modulo the pool size, so up to 32 concurrent threads each get their own account and inbox.
constexpr int kMaxClients = 32;
// Must equal the one entry in `o.appKeys` below; every request sends it as X-App-Key.
const std::string kKey = "bench-key";

// `token` goes into the Bearer header; `deviceID` is the device that envelopes are addressed to;
// `username` is what group creation and login refer to.
struct Acct {
  std::string token, deviceID, username;
};

// 33 random bytes with the first forced to 0x05, then base64, which is exactly what the server's
// checkPublicKey accepts for registration keys.
std::string randomKey() {
  velmo::Bytes k = velmo::randomBytes(33);
  k[0] = 0x05;
  return velmo::base64Encode(k);
}

// Built on the first Env::get() from any benchmark: that call starts the server and creates every
// account, so the first run pays the setup. A function-local static is initialised once even when
// several threads call get() together. It is destroyed at exit.
class Env {
 public:
  static Env& get() {
    static Env env;
    return env;
  }
  int port = 0;
  std::vector<Acct> idle;      // empty inboxes
  std::vector<Acct> loaded;    // 100 envelopes waiting each
  std::vector<Acct> senders;   // members of `group`
  std::vector<std::string> recipientDevices;  // 10 devices in `group`
  std::string group;

  ~Env() {
    // The server is stopped before its data directory is deleted; the error_code overload keeps a
    // failed removal from throwing during exit.
    server_->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  Env() {
    dir_ = (std::filesystem::temp_directory_path() / "velmo-server-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place in the string's own buffer and returns the same path.
    dir_ = mkdtemp(dir_.data());
    velmo::server::Options o;
    o.dataDir = dir_;
    o.appKeys = {kKey};
    o.kdfLogN = 10;
    // Gives the server enough worker threads for 32 keep-alive clients at once, plus spare ones.
    o.threads = kMaxClients + 8;
    // App::log uses opt.log in place of its stderr output, so this empty writer silences the
    // server unless the variable is set.
    if (!std::getenv("VELMO_BENCH_SERVER_LOG")) o.log = [](std::string_view) {};
    server_ = std::make_unique<velmo::server::Server>(o);
    port = *server_->start();
    httplib::Client c("127.0.0.1", port);
    // One counter for every prefix keeps usernames unique: idle0 to idle31, loaded32 to loaded63,
    // feeder64, and so on. Each name passes validUsername.
    int n = 0;
    auto signUp = [&](const std::string& prefix) {
      Acct a;
      a.username = prefix + std::to_string(n++);
      api::DeviceRegistration d;
      d.Name = "bench";
      d.RegistrationID = 1;
      d.IdentityKey = randomKey();
      d.SignedPreKey_ = {1, randomKey(), velmo::base64Encode(velmo::randomBytes(64))};
      api::RegisterRequest req{a.username, "Bench", "bench password 123", "", d};
      auto r = c.Post("/api/v1/auth/register", {{"X-App-Key", kKey}}, velmo::encodeJson(api::toJson(req)),
                      "application/json");
      auto j = *velmo::parseJson(r->body);
      a.token = j["token"];
      a.deviceID = j["device_id"];
      return a;
    };
    // Logs in as an existing user with a second device registration; only the new device_id is
    // kept.
    auto addDevice = [&](const Acct& a) {
      api::DeviceRegistration d;
      d.Name = "bench 2";
      d.RegistrationID = 2;
      d.IdentityKey = randomKey();
      d.SignedPreKey_ = {1, randomKey(), velmo::base64Encode(velmo::randomBytes(64))};
      api::LoginRequest req{a.username, "bench password 123", d};
      auto r = c.Post("/api/v1/auth/login", {{"X-App-Key", kKey}}, velmo::encodeJson(api::toJson(req)),
                      "application/json");
      return std::string((*velmo::parseJson(r->body))["device_id"]);
    };
    auto auth = [&](const Acct& a) {
      return httplib::Headers{{"X-App-Key", kKey}, {"Authorization", "Bearer " + a.token}};
    };
    auto makeGroup = [&](const Acct& owner, const std::vector<Acct>& members) {
      Json names = Json::array();
      for (const auto& m : members) names.push_back(m.username);
      Json body = {{"type", "group"}, {"title", "bench"}, {"usernames", names}};
      auto r = c.Post("/api/v1/conversations", auth(owner), velmo::encodeJson(body), "application/json");
      return std::string((*velmo::parseJson(r->body))["conversation"]["id"]);
    };
    // 300 random bytes encode to 300 / 3 × 4 = 400 base64 characters. The poll check relies on
    // this size.
    const std::string ciphertext = velmo::base64Encode(velmo::randomBytes(300));

    for (int i = 0; i < kMaxClients; i++) idle.push_back(signUp("idle"));

    // 100 messages waiting in each loaded inbox.
    for (int i = 0; i < kMaxClients; i++) loaded.push_back(signUp("loaded"));
    // The feeder sends 100 messages, each with one envelope per loaded account, so every loaded
    // inbox receives 100 envelopes. The responses are not checked.
    Acct feeder = signUp("feeder");
    std::string feed = makeGroup(feeder, loaded);
    Json envs = Json::array();
    for (const auto& a : loaded)
      envs.push_back({{"recipient_device_id", a.deviceID}, {"ciphertext", ciphertext}, {"type", "message"}});
    Json msg = {{"kind", "text"}, {"envelopes", envs}};
    for (int i = 0; i < 100; i++)
      c.Post("/api/v1/conversations/" + feed + "/messages", auth(feeder), velmo::encodeJson(msg),
             "application/json");

    // Five recipients with two devices each; the senders are members too.
    std::vector<Acct> members;
    // 5 users × 2 devices gives the 10 recipient devices of the send benchmark.
    for (int i = 0; i < 5; i++) {
      Acct r = signUp("rcpt");
      recipientDevices.push_back(r.deviceID);
      recipientDevices.push_back(addDevice(r));
      members.push_back(r);
    }
    for (int i = 0; i < kMaxClients; i++) senders.push_back(signUp("sender"));
    // senders[0] creates the group, and every other sender is added as a member, so all 32 senders
    // can post to it.
    members.insert(members.end(), senders.begin() + 1, senders.end());
    group = makeGroup(senders[0], members);
  }

  std::string dir_;
  std::unique_ptr<velmo::server::Server> server_;
};

httplib::Headers authHeaders(const Acct& a) {
  return {{"X-App-Key", kKey}, {"Authorization", "Bearer " + a.token}};
}

// Opens the keep-alive connection before timing starts. A burst of simultaneous connects can
// lose a few first requests (the library's listen backlog is 5), so the first one is retried.
bool warmUp(httplib::Client& c, const httplib::Headers& h) {
  // Keep-alive lets the timed loop reuse the connection opened here. The long read timeout allows
  // for slow answers when 32 threads are busy.
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  c.set_read_timeout(60);
  // Up to five attempts; if none answers 200, the caller skips the benchmark.
  for (int i = 0; i < 5; i++) {
    auto r = c.Get("/api/v1/me", h);
    if (r && r->status == 200) return true;
  }
  return false;
}

// Each thread has its own client and connection. `expect` is a minimum body length in bytes, and 0
// turns the check off.
void pollLoop(benchmark::State& state, const std::vector<Acct>& accounts, size_t expect) {
  Env& env = Env::get();
  const Acct& a = accounts[size_t(state.thread_index()) % accounts.size()];
  httplib::Client c("127.0.0.1", env.port);
  auto h = authHeaders(a);
  if (!warmUp(c, h)) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    auto r = c.Get("/api/v1/inbox?limit=100", h);
    // Either the HTTP status or the transport error is reported, and the loop stops at the first
    // failure.
    if (!r || r->status != 200) {
      std::string why = r ? "inbox: status " + std::to_string(r->status)
                          : "inbox: " + httplib::to_string(r.error());
      state.SkipWithError(why.c_str());
      break;
    }
    // 100 envelopes of 400 characters each give at least 40000 body bytes when every envelope is
    // returned.
    if (expect && r->body.size() < expect) {
      state.SkipWithError("inbox shorter than expected");
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ServerInboxPollEmpty(benchmark::State& state) { pollLoop(state, Env::get().idle, 0); }

void BM_ServerInboxPoll100Waiting(benchmark::State& state) {
  // 100 envelopes of 400 base64 characters each.
  pollLoop(state, Env::get().loaded, 100 * 400);
}

// The request body is built once, outside the timed loop, so each iteration is only one POST that
// must answer 201.
void BM_ServerSendTo10Devices(benchmark::State& state) {
  Env& env = Env::get();
  const Acct& a = env.senders[size_t(state.thread_index()) % env.senders.size()];
  httplib::Client c("127.0.0.1", env.port);
  auto h = authHeaders(a);
  if (!warmUp(c, h)) {
    state.SkipWithError("cannot connect");
    return;
  }
  const std::string ciphertext = velmo::base64Encode(velmo::randomBytes(300));
  Json envs = Json::array();
  for (const auto& d : env.recipientDevices)
    envs.push_back({{"recipient_device_id", d}, {"ciphertext", ciphertext}, {"type", "message"}});
  const std::string body = velmo::encodeJson(Json{{"kind", "text"}, {"envelopes", envs}});
  const std::string path = "/api/v1/conversations/" + env.group + "/messages";
  for (auto _ : state) {
    auto r = c.Post(path, h, body, "application/json");
    if (!r || r->status != 201) {
      std::string why = r ? "send: status " + std::to_string(r->status) + " " + r->body
                          : "send: " + httplib::to_string(r.error());
      state.SkipWithError(why.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One run each at 1, 8 and 32 threads; 32 equals kMaxClients, so no two threads share an account.
// Real time is used because threads mostly wait on the network.
BENCHMARK(BM_ServerInboxPollEmpty)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_ServerInboxPoll100Waiting)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_ServerSendTo10Devices)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace
