// Small JSON calls through the REST client against a loopback server: requests per second on
// the shared client, and how many connections the server saw (reuse shows as ~0 per request).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/client.h"

namespace {

using velmo::Context;
using velmo::api::Client;
using velmo::api::HttpClient;
using velmo::api::NewClient;

// A minimal keep-alive HTTP/1.1 server answering every request with one small JSON body.
class LoopbackServer {
 public:
  LoopbackServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 128);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackServer() {
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    ::close(listen_);
    std::lock_guard lk(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }
  uint64_t connections() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    while (true) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      accepted_++;
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      workers_.emplace_back([c] { serve(c); });
    }
  }
  static void serve(int fd) {
    static const std::string body =
        R"({"user":{"id":"u1","username":"ann","display_name":"Ann"},"device_id":"d1","discoverable":true})";
    static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string in;
    char buf[8192];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
        in.erase(0, end + 4);  // bodiless requests only
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
    ::close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> accepted_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

LoopbackServer& server() {
  static LoopbackServer* s = new LoopbackServer();  // lives for the program
  return *s;
}

// Connection counters are reported by one thread only (counters of threads are summed).
void report(benchmark::State& state, uint64_t connectionsBefore) {
  double conns = static_cast<double>(server().connections() - connectionsBefore);
  state.counters["connections"] = conns;
  state.counters["conn_per_req"] =
      conns / std::max<double>(1, static_cast<double>(state.iterations() * state.threads()));
}

// The service's way: one shared HTTP client, a fresh REST client per operation.
void BM_SmallJSON_SharedClient(benchmark::State& state) {
  static std::shared_ptr<HttpClient> shared;
  if (state.thread_index() == 0) shared = std::make_shared<HttpClient>();
  uint64_t before = server().connections();
  for (auto _ : state) {
    Client c = NewClient(server().url(), "key", "");
    c.HTTP = shared;
    c.Token = "token";
    auto me = c.Me(Context::background());
    if (!me) state.SkipWithError(me.error().message().c_str());
    benchmark::DoNotOptimize(me);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) report(state, before);
}
BENCHMARK(BM_SmallJSON_SharedClient)->UseRealTime();
BENCHMARK(BM_SmallJSON_SharedClient)->Threads(4)->UseRealTime();

// For comparison: a new HTTP client (so a new connection) for every call.
void BM_SmallJSON_NewConnectionEachCall(benchmark::State& state) {
  uint64_t before = server().connections();
  for (auto _ : state) {
    Client c = NewClient(server().url(), "key", "");
    c.Token = "token";
    auto me = c.Me(Context::background());
    if (!me) state.SkipWithError(me.error().message().c_str());
    benchmark::DoNotOptimize(me);
  }
  state.SetItemsProcessed(state.iterations());
  report(state, before);
}
BENCHMARK(BM_SmallJSON_NewConnectionEachCall)->UseRealTime();

}  // namespace
