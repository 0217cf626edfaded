// Services against a real velmo-server on loopback.
//
// `Relay` sits between the services and the server: it records every request it receives before
// passing it on (so a test can tell exactly what reached the server), can hold requests of one
// kind until told to let them go, and can be stopped to play an unreachable server.
// `Device` is one service in its own data directory, driven only through `Handle` and its
// emitter, as the page drives it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/platform.h"
#include "base/seal.h"
#include "core/service.h"
#include "server.h"
#include "support/temp_dir.h"

namespace velmo::itest {

using velmo::testing::readText;
using velmo::testing::TempDir;
using velmo::testing::writeText;

inline const std::string kAppKey = "integration-app-key";
// Long enough for a loaded machine, short enough that a broken test fails quickly.
inline constexpr auto kWait = std::chrono::seconds(30);

class Relay {
 public:
  explicit Relay(int upstreamPort) : upstream_(upstreamPort) {
    // Held requests and keep-alive connections each occupy a thread.
    http_.new_task_queue = [] { return new httplib::ThreadPool(48); };
    // One request per connection, so that stop() need not wait out idle keep-alive connections.
    http_.set_keep_alive_max_count(1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      forward(req, res);
    };
    http_.Get(".*", handler);
    http_.Post(".*", handler);
    http_.Patch(".*", handler);
    http_.Put(".*", handler);
    http_.Delete(".*", handler);
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    // A stop() before the accept loop runs would be lost and leave the loop running for good.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!http_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
  }
  ~Relay() { stop(); }

  int port() const { return port_; }
  std::string apiBase() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }

  // Closes the listening socket: later requests find nothing listening.
  void stop() {
    release();
    if (thread_.joinable()) {
      http_.stop();
      thread_.join();
    }
  }

  // "METHOD /api/v1/path?query" of every request received so far.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // How many received requests begin with `prefix` ("GET /api/v1/users/search").
  size_t count(const std::string& prefix) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& s : seen_)
      if (s.starts_with(prefix)) ++n;
    return n;
  }

  // Requests beginning with `prefix` wait (before reaching the server) until `release`.
  void hold(const std::string& prefix) {
    std::lock_guard lk(mu_);
    holdPrefix_ = prefix;
  }
  void release() {
    std::lock_guard lk(mu_);
    holdPrefix_.clear();
    cv_.notify_all();
  }
  // Waits until `n` requests are being held.
  bool waitHeld(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return held_ >= n; });
  }
  // Waits until every request received so far has been answered.
  bool waitIdle() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return active_ == 0; });
  }

 private:
  void forward(const httplib::Request& req, httplib::Response& res) {
    std::string line = req.method + " " + req.target;
    {
      std::unique_lock lk(mu_);
      seen_.push_back(line);
      ++active_;
      if (!holdPrefix_.empty() && line.starts_with(holdPrefix_)) {
        ++held_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return holdPrefix_.empty() || !line.starts_with(holdPrefix_); });
        --held_;
      }
    }
    httplib::Client up("127.0.0.1", upstream_);
    up.set_read_timeout(30);
    httplib::Request out;
    out.method = req.method;
    out.path = req.target;
    for (const auto& [k, v] : req.headers) {
      std::string key = k;
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == "host" || key == "content-length" || key == "connection" ||
          key == "accept-encoding" || key.starts_with("remote_") || key.starts_with("local_"))
        continue;
      out.headers.emplace(k, v);
    }
    out.body = req.body;
    auto r = up.send(out);
    if (!r) {
      res.status = 502;
    } else {
      res.status = r->status;
      std::string type = r->get_header_value("Content-Type");
      if (!r->body.empty() || !type.empty())
        res.set_content(r->body, type.empty() ? "application/octet-stream" : type.c_str());
    }
    std::lock_guard lk(mu_);
    --active_;
    cv_.notify_all();
  }

  int upstream_;
  int port_ = 0;
  httplib::Server http_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::string holdPrefix_;
  size_t held_ = 0, active_ = 0;
};

struct Reply {
  bool ok = false;
  Json data;           // "data" of a successful reply
  std::string error;   // "error" of a failed one
  std::string text;    // the reply exactly as emitted
};

struct Event {
  std::string name;
  std::string payload;
  Json json() const {
    auto j = parseJson(payload);
    return j ? *j : Json();
  }
};

// One service with its own data directory.
class Device {
 public:
  Device(const std::string& apiBase, const std::string& appKey = kAppKey) {
    writeText(dir_.file("settings.json"),
              encodeJson(Json{{"api_base", apiBase}, {"app_key", appKey}}));
    start();
  }
  ~Device() { close(); }

  void start() {
    auto st = store::Store::Open(dir_.path());
    ASSERT_TRUE(st) << st.error().message();
    auto svc = core::Service::NewService(std::move(*st));
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = std::move(*svc);
    svc_->SetEmitter([this](const std::string& name, const std::string& payload) {
      std::lock_guard lk(mu_);
      events_.push_back({name, payload});
      cv_.notify_all();
    });
  }
  void close() {
    if (svc_) svc_->Close();
  }
  void restart() {
    close();
    svc_.reset();
    start();
  }

  core::Service& service() { return *svc_; }

  // Sends a request and returns its identifier without waiting.
  int64_t send(const std::string& action, const std::string& args = "{}") {
    int64_t id = nextID_++;
    svc_->Handle(action, args, id);
    return id;
  }
  int64_t send(const std::string& action, const char* args) {
    return send(action, std::string(args));
  }
  int64_t send(const std::string& action, const Json& args) {
    return send(action, encodeJson(args));
  }
  // Waits for the reply to request `id`.
  Reply reply(int64_t id) {
    std::unique_lock lk(mu_);
    Reply out;
    bool got = cv_.wait_for(lk, kWait, [&] { return findReply(id, out); });
    EXPECT_TRUE(got) << "no reply to request " << id;
    return out;
  }
  Reply call(const std::string& action, const std::string& args = "{}") {
    return reply(send(action, args));
  }
  Reply call(const std::string& action, const char* args) { return reply(send(action, args)); }
  Reply call(const std::string& action, const Json& args) { return reply(send(action, args)); }

  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Event> events(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }

  Json state() { return core::toJson(svc_->GetState()); }
  const std::string& dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
  Json readJson(const std::string& name) const {
    auto j = parseJson(readText(file(name)));
    return j ? *j : Json();
  }

 private:
  bool findReply(int64_t id, Reply& out) {
    for (const auto& e : events_) {
      if (e.name != "rpc") continue;
      Json j = e.json();
      if (!j.is_object() || j.value("id", int64_t(-1)) != id) continue;
      out.ok = j.value("ok", false);
      if (j.contains("data")) out.data = j["data"];
      out.error = j.value("error", "");
      out.text = e.payload;
      return true;
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<core::Service> svc_;
  int64_t nextID_ = 1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A server in a fresh directory, a relay in front of it and any number of devices.
class ServiceFixture : public ::testing::Test {
 protected:
  // Tests may change the options before the first device starts the server.
  server::Options options = [] {
    server::Options o;
    o.appKeys = {kAppKey};
    o.kdfLogN = 10;
    o.threads = 16;
    o.log = [](std::string_view) {};
    return o;
  }();

  void SetUp() override { setSealOptions({KeyStore::File, keys_.file("datakey")}); }
  void TearDown() override {
    if (relay_) relay_->release();
    devices_.clear();
    if (relay_) relay_->stop();
    if (server_) server_->stop();
  }

  void startServer() {
    if (server_) return;
    options.dataDir = serverDir_.path();
    server_ = std::make_unique<server::Server>(options);
    auto port = server_->start();
    ASSERT_TRUE(port) << port.error().message();
    relay_ = std::make_unique<Relay>(*port);
  }
  Relay& relay() {
    startServer();
    return *relay_;
  }
  server::Server& server() {
    startServer();
    return *server_;
  }

  // A new service in its own data directory, talking to the server through the relay.
  Device& device() {
    startServer();
    devices_.push_back(std::make_unique<Device>(relay_->apiBase()));
    return *devices_.back();
  }

  static std::string passwordOf(const std::string& username) { return "pass-" + username + "-1234"; }

  // Registers `username` on `d` and checks that it worked.
  Json signUp(Device& d, const std::string& username) {
    Reply r = d.call("register", Json{{"username", username},
                                     {"display_name", "Name " + username},
                                     {"password", passwordOf(username)}});
    EXPECT_TRUE(r.ok) << username << ": " << r.error;
    return r.data;
  }
  // Signs `username` in on a device of its own straight at the server (no service) and returns
  // the session token; for setting up what the services later fetch.
  std::string rawToken(const std::string& username) {
    auto key = [] {
      Bytes k = randomBytes(33);
      k[0] = 0x05;
      return base64Encode(k);
    };
    Json device = {{"name", "raw"},
                   {"registration_id", 7},
                   {"identity_key", key()},
                   {"signed_prekey", {{"key_id", 1},
                                      {"public_key", key()},
                                      {"signature", base64Encode(randomBytes(64))}}}};
    Json body = {{"username", username}, {"password", passwordOf(username)}, {"device", device}};
    auto r = raw().Post("/api/v1/auth/login", body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    if (!r) return "";
    auto j = parseJson(r->body);
    return j ? j->value("token", "") : "";
  }
  // A direct conversation between two registered users; returns its identifier.
  std::string createDirect(const std::string& from, const std::string& to) {
    httplib::Headers h = {{"Authorization", "Bearer " + rawToken(from)}};
    Json body = {{"type", "direct"}, {"username", to}};
    auto r = raw().Post("/api/v1/conversations", h, body.dump(), "application/json");
    EXPECT_TRUE(r && (r->status == 200 || r->status == 201)) << (r ? r->body : "no answer");
    if (!r) return "";
    auto j = parseJson(r->body);
    return j ? (*j)["conversation"].value("id", "") : "";
  }
  httplib::Client& raw() {
    startServer();
    if (!raw_) {
      raw_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
      raw_->set_default_headers({{"X-App-Key", kAppKey}, {"X-Client-Platform", "linux"}});
    }
    return *raw_;
  }

  Json signIn(Device& d, const std::string& username) {
    Reply r = d.call("login", Json{{"username", username}, {"password", passwordOf(username)}});
    EXPECT_TRUE(r.ok) << username << ": " << r.error;
    return r.data;
  }

 private:
  TempDir keys_, serverDir_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<httplib::Client> raw_;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace velmo::itest
