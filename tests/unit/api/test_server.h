// A real cpp-httplib server on a loopback port chosen by the system, recording every request.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmo::api::testing {

// A copy of one request, taken under the server's lock, so tests can read it after the server
// thread has moved on. header() gives the first value stored under the name, or an empty string;
// has() tells a missing header from an empty one.
struct Recorded {
  std::string method, target, body;
  httplib::Headers headers;
  httplib::MultipartFormDataMap files;
  int remotePort = 0;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// Holds either a plain or a TLS cpp-httplib server through one base pointer. Catch-all routes are
// registered at construction, start() binds and listens on its own thread, and every request is
// recorded before it is answered.
class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP, or HTTPS with the given certificate and key (not taken over).
  TestServer() : srv_(std::make_unique<httplib::Server>()) { setup(); }
  TestServer(X509* cert, EVP_PKEY* key)
      : srv_(std::make_unique<httplib::SSLServer>(cert, key)), tls_(true) {
    setup();
  }
  ~TestServer() { stop(); }

  // Answers every request (default: 200 with "{}"). Set before the first request.
  void handle(Handler h) { handler_ = std::move(h); }
  httplib::Server& raw() { return *srv_; }

  // bind_to_any_port picks a free port and binds before the thread starts, so url() is usable as
  // soon as start() returns. Connections made then wait until the accept loop runs.
  void start() {
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
  }
  void stop() {
    // A thread that was never started, or was already joined, is not joinable. That makes stop()
    // harmless when called twice or without start(), as the destructor does.
    if (!thread_.joinable()) return;
    // stop() only works once the accept loop runs.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The 5-second limit keeps stop() from waiting forever if the accept loop never comes up.
    while (!srv_->is_running() && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    srv_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/api/v1") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Recorded> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  Recorded last() {
    std::lock_guard lk(mu_);
    // Returns an empty Recorded when nothing has arrived yet.
    return requests_.empty() ? Recorded{} : requests_.back();
  }

 private:
  void setup() {
    // The huge keep-alive count keeps one client connection open for the whole test. 512u << 20 is
    // 536870912 bytes, so large uploads stay under the server's size limit.
    srv_->set_keep_alive_max_count(100000);
    srv_->set_tcp_nodelay(true);
    srv_->set_payload_max_length(512u << 20);
    // The lock is held only while copying the request and is released before the handler runs. A
    // handler can therefore call requests() or last() without deadlocking on the non-recursive
    // mutex.
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        requests_.push_back({req.method, req.target, req.body, req.headers, req.files,
                             req.remote_port});
      }
      if (handler_) {
        handler_(req, res);
      } else {
        res.status = 200;
        res.set_content("{}", "application/json");
      }
    };
    // The ".*" pattern sends every path, for each of these methods, to the same recording lambda.
    srv_->Get(".*", h);
    srv_->Post(".*", h);
    srv_->Patch(".*", h);
    srv_->Delete(".*", h);
    srv_->Put(".*", h);
  }

  std::unique_ptr<httplib::Server> srv_;
  bool tls_ = false;
  Handler handler_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Recorded> requests_;
};

// Starts on construction, stops and joins on destruction.
struct RunningServer : TestServer {
  // The handler is installed before start(), so no request can be answered with the default reply.
  explicit RunningServer(Handler h = nullptr) {
    if (h) handle(std::move(h));
    start();
  }
  RunningServer(X509* cert, EVP_PKEY* key, Handler h = nullptr) : TestServer(cert, key) {
    if (h) handle(std::move(h));
    start();
  }
};

}  // namespace velmo::api::testing
