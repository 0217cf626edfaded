// The libcurl transport against real loopback servers: pooling, limits, time-outs,
// cancellation, TLS with a test CA, the connector, redirects.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "api/client.h"
#include "test_pki.h"
#include "test_server.h"

namespace {

// Every name lookup of this process passes here, so a test can tell whether anything asked a
// resolver for a name. Names under .invalid are answered "not found" without asking anyone.
std::mutex gLookupMu;
// Names passed to getaddrinfo, in call order. Nothing shown clears this list, so it spans the
// whole process run, and each test checks names that no other test looks up.
std::vector<std::string> gLookups;

// Returns the recorded lookups equal to name; the tests only check whether the result is empty.
std::vector<std::string> lookupsOf(const std::string& name) {
  std::lock_guard lk(gLookupMu);
  std::vector<std::string> out;
  for (const auto& n : gLookups)
    if (n == name) out.push_back(n);
  return out;
}

}  // namespace

// Defined with C linkage in the test binary, this getaddrinfo takes precedence over the C
// library's for every caller in the process, the transport's resolver included. dlsym with
// RTLD_NEXT finds the next definition, and calls are forwarded to it.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // Looked up once, on the first call; a function-local static is initialised only once, even with
  // concurrent callers.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node) {
    std::string n(node);
    {
      std::lock_guard lk(gLookupMu);
      gLookups.push_back(n);
    }
    // ".invalid" is 8 characters, so the size check requires a label before it. Such names are
    // recorded and then fail at once without reaching a real resolver.
    if (n.size() > 8 && n.ends_with(".invalid")) return EAI_NONAME;
  }
  // A null node is forwarded without being recorded.
  return real(node, service, hints, res);
}

namespace velmo::api {
namespace {

using testing::RunningServer;
using testing::TestPKI;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The prefix the client puts on failures to reach or talk to the server. Tests check it with
// starts_with and then compare what follows.
constexpr const char* kNoConnection = "немає зв'язку з сервером: ";

// Gives the client its own HttpClient built from o, so each test's pool, limits and connection
// count start fresh.
Client clientFor(const std::string& url, HttpOptions o = {}) {
  Client c = NewClient(url, "key", "");
  c.HTTP = std::make_shared<HttpClient>(std::move(o));
  return c;
}

Result<int> dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return fail("connect failed");
  }
  return fd;
}

// A port on which nothing listens.
int closedPort() {
  // Binding to port 0 lets the kernel pick a free port. Reading that port back and closing the
  // socket leaves a port with no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Holds requests inside the server until released; tells the test when one has arrived.
struct Gate {
  // Shared between the handler thread that waits and the test thread that watches and releases.
  std::mutex mu;
  std::condition_variable cv;
  // arrived is set by the first hold and stays set. open, once set by release, lets every later
  // hold return at once.
  bool arrived = false, open = false;

  void hold() {
    std::unique_lock lk(mu);
    arrived = true;
    cv.notify_all();
    // Waits at most 20 s, so a test that never releases cannot block the handler forever; after
    // that the handler goes on and answers.
    cv.wait_for(lk, 20s, [&] { return open; });
  }
  bool waitArrived() {
    std::unique_lock lk(mu);
    // Returns false if no request reached hold within 10 s.
    return cv.wait_for(lk, 10s, [&] { return arrived; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// Five calls in a row go over one pooled connection: every request comes from the same client
// port, and the HttpClient counts one connection opened.
TEST(api_HttpTransport, SequentialRequestsReuseOneConnection) {
  RunningServer srv;
  Client c = clientFor(srv.url());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Me(Context::background())) << i;
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) EXPECT_EQ(r.remotePort, reqs[0].remotePort);
  EXPECT_EQ(c.HTTP->connectionsOpened(), 1u);
}

TEST(api_HttpTransport, SharedClientServesManyThreadsAtOnce) {
  RunningServer srv([](const httplib::Request& req, httplib::Response& res) {
    // Echoes the last path segment as the id, so each thread can check that it got the reply to
    // its own request and not another thread's.
    res.set_content(R"({"id":")" + req.target.substr(req.target.rfind('/') + 1) + R"("})",
                    "application/json");
  });
  auto shared = std::make_shared<HttpClient>();
  constexpr int kThreads = 6, kEach = 15;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Client c = NewClient(srv.url(), "k", "");
      c.HTTP = shared;
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        SendMessageResponse got;
        // do_ is called directly with a path relative to the base. Client::into decodes the reply
        // into got, whose ID field matches the echoed JSON.
        auto r = c.do_(Context::background(), "GET", "/x/" + id, std::nullopt, Client::into(got));
        if (r && got.ID == id) ok++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Each connection is held by one exchange at a time, so no more are opened than ran at once.
  EXPECT_LE(shared->connectionsOpened(), static_cast<uint64_t>(kThreads));
  // Each connection has its own client port, so the number of distinct ports seen by the server
  // must equal the number of connections the transport says it opened.
  std::set<int> ports;
  for (const auto& r : srv.requests()) ports.insert(r.remotePort);
  EXPECT_EQ(ports.size(), shared->connectionsOpened());
}

// Three pool limits: no idle connections kept, an idle lifetime, and an explicit flush. Each one
// forces a new connection where one would otherwise be reused.
TEST(api_HttpTransport, IdleLimitsCloseConnections) {
  RunningServer srv;
  {
    HttpOptions o;
    // With no idle slot, each connection is closed after its exchange, so three calls open three
    // connections.
    o.maxIdleConnections = 0;
    Client c = clientFor(srv.url(), o);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Logout(Context::background()));
    EXPECT_EQ(c.HTTP->connectionsOpened(), 3u);
  }
  {
    HttpOptions o;
    // Two quick calls share one connection. After a sleep past 50 ms the pooled connection is
    // discarded, so the third call opens a second one.
    o.idleTimeout = 50ms;
    Client c = clientFor(srv.url(), o);
    ASSERT_TRUE(c.Logout(Context::background()));
    ASSERT_TRUE(c.Logout(Context::background()));
    EXPECT_EQ(c.HTTP->connectionsOpened(), 1u);
    std::this_thread::sleep_for(120ms);  // let the idle connection age past its limit
    ASSERT_TRUE(c.Logout(Context::background()));
    EXPECT_EQ(c.HTTP->connectionsOpened(), 2u);
  }
  {
    Client c = clientFor(srv.url());
    ASSERT_TRUE(c.Logout(Context::background()));
    // Drops pooled connections at once, so the next call must open a new one, for two in total.
    c.HTTP->closeIdleConnections();
    ASSERT_TRUE(c.Logout(Context::background()));
    EXPECT_EQ(c.HTTP->connectionsOpened(), 2u);
  }
}

// Connecting to a port with no listener yields a Transport error. Its message is the prefix plus
// detail, it has a cause attached, and there is no API error anywhere in its chain, so it is not
// taken for a 401.
TEST(api_HttpTransport, RefusedConnectionIsTransportFailureNotAnAnswer) {
  Client c = clientFor("http://127.0.0.1:" + std::to_string(closedPort()) + "/api/v1");
  auto r = c.Me(Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(kNoConnection)) << r.error().message();
  EXPECT_GT(r.error().message().size(), std::string(kNoConnection).size());
  EXPECT_TRUE(r.error().is(ErrorKind::Transport));
  EXPECT_EQ(r.error().api(), nullptr);
  EXPECT_EQ(r.error().findAPI(), nullptr);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_FALSE(IsUnauthorized(r.error()));
}

TEST(api_HttpTransport, MalformedAddressIsReturnedUnwrapped) {
  Client c = clientFor("not a url");
  auto r = c.Me(Context::background());
  ASSERT_FALSE(r);
  // The message names the joined URL, the base plus "/me", and has no connection prefix: a parse
  // failure is not reported as a lost connection.
  EXPECT_TRUE(r.error().message().starts_with("parse \"not a url/me\": ")) << r.error().message();
}

// The server holds the request past the context's 300 ms deadline. The call must end near 300 ms
// with the DeadlineExceeded kind rather than wait for the 20 s gate.
TEST(api_HttpTransport, ContextDeadlineEndsExchangePromptly) {
  Gate gate;
  RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
    gate.hold();
    res.set_content("{}", "application/json");
  });
  // Declared after srv, so it is destroyed first. It releases the held handler before the server
  // shuts down, even when an assertion returns early.
  struct Open { Gate& g; ~Open() { g.release(); } } open{gate};
  Client c = clientFor(srv.url());
  auto start = Clock::now();
  auto r = c.Me(Context::background().withTimeout(300ms));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(kNoConnection) + "context deadline exceeded");
  EXPECT_TRUE(r.error().is(ErrorKind::DeadlineExceeded));
  // Allows 10 ms below the 300 ms deadline. The upper bound is far below the 20 s gate.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1s);
}

// Cancelling from another thread while the exchange waits on the server must end the call within
// 300 ms with the Canceled kind.
TEST(api_HttpTransport, CancellationAbortsPromptly) {
  Gate gate;
  RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
    gate.hold();
    res.set_content("{}", "application/json");
  });
  struct Open { Gate& g; ~Open() { g.release(); } } open{gate};
  Client c = clientFor(srv.url());
  Context ctx = Context::background().withCancel();
  std::promise<Result<MeResponse>> done;
  auto fut = done.get_future();
  // The promise carries the result out of the worker thread, and its future gives a bounded wait
  // in case cancellation does not end the call.
  std::thread th([&] { done.set_value(c.Me(ctx)); });
  // Cancel only after the server holds the request, so the cancel hits an exchange in flight
  // rather than one not yet begun.
  ASSERT_TRUE(gate.waitArrived());
  auto cancelAt = Clock::now();
  ctx.cancel();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto took = Clock::now() - cancelAt;
  th.join();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(kNoConnection) + "context canceled");
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  EXPECT_LT(took, 300ms);
}

// A context that is already cancelled fails at once with the canceled message, and nothing reaches
// the server.
TEST(api_HttpTransport, EndedContextSendsNothing) {
  RunningServer srv;
  Client c = clientFor(srv.url());
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = c.Logout(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(kNoConnection) + "context canceled");
  EXPECT_TRUE(srv.requests().empty());
}

// The client's own whole-request limit ends the call without any context deadline. It is reported
// as a Transport error whose message names the 300ms limit.
TEST(api_HttpTransport, WholeRequestTimeOut) {
  Gate gate;
  RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
    gate.hold();
    res.set_content("{}", "application/json");
  });
  struct Open { Gate& g; ~Open() { g.release(); } } open{gate};
  HttpOptions o;
  o.timeout = 300ms;
  Client c = clientFor(srv.url(), o);
  auto start = Clock::now();
  auto r = c.Me(Context::background());
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(kNoConnection) + "request timed out after 300ms");
  EXPECT_TRUE(r.error().is(ErrorKind::Transport));
  EXPECT_LT(took, 1s);
}

// The socket listens but never accepts or writes. The kernel still completes the TCP connect from
// its backlog, so only the TLS stage stalls.
TEST(api_HttpTransport, TLSHandshakeLimit) {
  // A socket that listens but never speaks: the TCP connection opens, the handshake never ends.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // Closes the listener however the test exits.
  struct Close { int fd; ~Close() { ::close(fd); } } closer{lfd};

  HttpOptions o;
  o.tlsHandshakeTimeout = 200ms;
  Client c = clientFor("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v1", o);
  auto start = Clock::now();
  // The context allows 10 s, so the 200 ms handshake limit is what must end the call.
  auto r = c.Me(Context::background().withTimeout(10s));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(kNoConnection) + "TLS handshake timeout");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
}

// With the test CA added, three HTTPS calls succeed over one reused TLS connection. A client with
// only the system CAs rejects the same server with a certificate error.
TEST(api_HttpTransport, HttpsWithTestCA) {
  TestPKI pki({"localhost"});
  RunningServer srv(pki.serverCert, pki.serverKey, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"user":{"id":"u1"},"device_id":"d1"})", "application/json");
  });
  HttpOptions trusting;
  trusting.extraCAPem = pki.caPem;
  trusting.http1Only = true;
  Client c = clientFor(srv.url(), trusting);
  for (int i = 0; i < 3; ++i) {
    auto me = c.Me(Context::background());
    ASSERT_TRUE(me) << me.error().message();
    EXPECT_EQ(me->User_.ID, "u1");
    EXPECT_EQ(me->DeviceID, "d1");
  }
  EXPECT_EQ(c.HTTP->connectionsOpened(), 1u);

  Client strict = clientFor(srv.url());  // system CAs only
  auto r = strict.Me(Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(kNoConnection)) << r.error().message();
  // The detail must mention the certificate, showing that verification failed rather than the
  // connection.
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  EXPECT_TRUE(r.error().is(ErrorKind::Transport));
}

// A connector that knows some names; it records what it was asked for.
struct NameConnector {
  std::map<std::string, int> ports;  // "host:port" -> loopback port
  std::mutex mu;
  std::vector<std::string> asked;
  // Records each "host:port" it is asked for. It then fails on an ended context, fails with its
  // own message for an unknown name, or dials the mapped loopback port.
  Connector fn() {
    return [this](const Context& ctx, const std::string& host, int port) -> Result<int> {
      std::string key = host + ":" + std::to_string(port);
      {
        std::lock_guard lk(mu);
        asked.push_back(key);
      }
      // Checked after recording, so a dial attempted on an ended context still shows in asked.
      if (ctx.done()) return fail(*ctx.err());
      auto it = ports.find(key);
      if (it == ports.end()) return fail("tor ще не підключено");
      return dialLoopback(it->second);
    };
  }
};

// A name under .invalid reaches the server only through the connector. It is dialled once, the
// Host header keeps the name and port, and the resolver hook never sees the name.
TEST(api_HttpTransport, ConnectorReachesNameOnlyItKnows) {
  RunningServer srv;
  const std::string name = "api.velmo-connector.invalid";
  NameConnector conn;
  conn.ports[name + ":8443"] = srv.port();
  HttpOptions o;
  o.connector = conn.fn();
  Client c = clientFor("http://" + name + ":8443/api/v1", o);
  ASSERT_TRUE(c.Logout(Context::background()));
  ASSERT_TRUE(c.Logout(Context::background()));
  EXPECT_EQ(conn.asked, std::vector<std::string>{name + ":8443"});  // once: the second reused it
  EXPECT_EQ(srv.last().header("Host"), name + ":8443");
  EXPECT_TRUE(lookupsOf(name).empty()) << "the transport asked a resolver for " << name;

  // Without the connector the same name goes to the resolver (and fails), which shows the
  // lookup hook above does see the transport's lookups.
  Client direct = clientFor("http://" + name + ":8443/api/v1");
  // The 10 s deadline only bounds the call.
  auto r = direct.Logout(Context::background().withTimeout(10s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(kNoConnection)) << r.error().message();
  EXPECT_FALSE(lookupsOf(name).empty());
}

// Over HTTPS the connector is asked for port 443 when the URL gives none. The certificate, issued
// for the name, must verify even though the socket goes to 127.0.0.1.
TEST(api_HttpTransport, ConnectorCarriesTheNameThroughTLS) {
  const std::string name = "api.velmo-tls.invalid";
  TestPKI pki({name});
  RunningServer srv(pki.serverCert, pki.serverKey);
  NameConnector conn;
  conn.ports[name + ":443"] = srv.port();
  HttpOptions o;
  o.connector = conn.fn();
  o.extraCAPem = pki.caPem;
  o.http1Only = true;
  Client c = clientFor("https://" + name + "/api/v1", o);
  auto r = c.Logout(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(conn.asked, std::vector<std::string>{name + ":443"});
  // The default port is left out of Host.
  EXPECT_EQ(srv.last().header("Host"), name);
  EXPECT_TRUE(lookupsOf(name).empty());
}

// Downloads 24 MiB and uploads a 6 MiB prefix as multipart, all through the connector, checking
// sizes and content on both sides.
TEST(api_HttpTransport, ConnectorCarriesLargeBodiesBothWays) {
  std::string big(24u << 20, '\0');
  // Fills the buffer with a non-constant byte pattern, so the comparison covers the contents and
  // not just the length.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  RunningServer srv([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") {
      // The upload arrives as the multipart field "files[]". The handler reports its size and, in
      // the sha256 field, whether it equals the prefix of big of the same length.
      const auto& f = req.files.find("files[]")->second.content;
      res.set_content(R"({"attachments":[{"id":"a","size":)" + std::to_string(f.size()) +
                          R"(,"sha256":")" + (f == big.substr(0, f.size()) ? "same" : "differs") +
                          R"("}]})",
                      "application/json");
      return;
    }
    res.set_content(big, "application/octet-stream");
  });
  NameConnector conn;
  conn.ports["blobs.velmo.invalid:80"] = srv.port();
  HttpOptions o;
  o.connector = conn.fn();
  Client c = clientFor("http://blobs.velmo.invalid/api/v1", o);
  auto down = c.DownloadAttachment(Context::background(), "a");
  ASSERT_TRUE(down) << down.error().message();
  // EXPECT_TRUE prints only the expression on failure, where EXPECT_EQ would print both 24 MiB
  // values.
  EXPECT_TRUE(toString(*down) == big);
  Bytes part(big.begin(), big.begin() + (6u << 20));
  auto up = c.UploadAttachments(Context::background(), "file", {part}, {"f"}, {});
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_EQ(up->size(), 1u);
  EXPECT_EQ((*up)[0].Size, static_cast<int64_t>(part.size()));
  EXPECT_EQ((*up)[0].SHA256, "same");
  // The download and the upload both used the single connection the connector opened.
  EXPECT_EQ(conn.asked.size(), 1u);
}

// A connector's own failure reaches the caller as the connection prefix plus the connector's
// message, with the Transport kind.
TEST(api_HttpTransport, ConnectorRefusalIsTransportFailure) {
  NameConnector conn;  // knows nobody
  HttpOptions o;
  o.connector = conn.fn();
  Client c = clientFor("https://api.velmo-nobody.invalid/api/v1", o);
  auto r = c.Me(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(kNoConnection) + "tor ще не підключено");
  EXPECT_TRUE(r.error().is(ErrorKind::Transport));
  EXPECT_FALSE(IsUnauthorized(r.error()));
}

// The 302 points at a second name. The transport follows it, asks the connector for the new host
// and port, drops the redirect's body and never calls the resolver for the new name.
TEST(api_HttpTransport, RedirectsAreFollowedAlsoThroughTheConnector) {
  RunningServer srv([](const httplib::Request& req, httplib::Response& res) {
    if (req.target == "/api/v1/config") {
      res.status = 302;
      res.set_header("Location", "http://second.velmo.invalid:2/api/v1/moved");
      res.set_content("not this body", "text/plain");
      return;
    }
    res.set_content(R"({"name":"moved"})", "application/json");
  });
  NameConnector conn;
  conn.ports["first.velmo.invalid:1"] = srv.port();
  conn.ports["second.velmo.invalid:2"] = srv.port();
  HttpOptions o;
  o.connector = conn.fn();
  Client c = clientFor("http://first.velmo.invalid:1/api/v1", o);
  auto cfg = c.Config(Context::background());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Name, "moved");
  EXPECT_EQ(conn.asked,
            (std::vector<std::string>{"first.velmo.invalid:1", "second.velmo.invalid:2"}));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/api/v1/moved");
  // Host on the followed request is the new host with its non-default port.
  EXPECT_EQ(reqs[1].header("Host"), "second.velmo.invalid:2");
  EXPECT_TRUE(lookupsOf("second.velmo.invalid").empty());
}

// Every proxy variable points at a closed port. The call still succeeds with one request at the
// server, so the transport connects directly.
TEST(api_HttpTransport, ProxyFromTheEnvironmentIsIgnored) {
  RunningServer srv;
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY"};
  std::string bogus = "http://127.0.0.1:" + std::to_string(closedPort());
  for (auto* v : vars) setenv(v, bogus.c_str(), 1);
  Client c = clientFor(srv.url());
  auto r = c.Logout(Context::background());
  // Cleared before the assertions, so a failure does not leave a proxy set for later tests in the
  // process.
  for (auto* v : vars) unsetenv(v);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(srv.requests().size(), 1u);
}

// A reply that stops partway through its declared length must fail as Transport. Its message
// starts with neither prefix checked below, which sets it apart from a failed connect and from the
// other error those asserts exclude.
TEST(api_HttpTransport, BodyCutShortAfterHeadersIsAReadFailure) {
  RunningServer srv([](const httplib::Request&, httplib::Response& res) {
    // Promise 1000 bytes, send 10, then drop the connection.
    res.set_content_provider(1000, "application/json",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               // The first call writes 10 bytes and returns true. The next call,
                               // at offset 10, returns false, which ends the reply with 990 bytes
                               // unsent.
                               if (offset > 0) return false;
                               sink.write("{\"name\":\"x", 10);
                               return true;
                             });
  });
  Client c = clientFor(srv.url());
  auto r = c.Config(Context::background());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().starts_with(kNoConnection)) << r.error().message();
  EXPECT_FALSE(r.error().message().starts_with("неочікувана")) << r.error().message();
  EXPECT_TRUE(r.error().is(ErrorKind::Transport));
}

}  // namespace
}  // namespace velmo::api
