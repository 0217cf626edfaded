// The client core: construction, common headers, the JSON request path and the error model.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "api/client.h"
#include "test_server.h"

namespace velmo::api {
namespace {

using testing::RunningServer;

// A fixed app key with an empty platform, so requests show the default platform.
Client clientFor(const std::string& url) { return NewClient(url, "app-key", ""); }

TEST(api_NewClient, TrimsEveryTrailingSlashAndDefaultsThePlatform) {
  RunningServer srv;
  // All three trailing slashes are removed, so BaseURL equals the server URL; an empty platform
  // becomes "linux" and the HTTP client gets a 45 second timeout.
  Client c = NewClient(srv.url() + "///", "k", "");
  EXPECT_EQ(c.BaseURL, srv.url());
  EXPECT_EQ(c.Platform, "linux");
  EXPECT_EQ(c.AppKey, "k");
  EXPECT_TRUE(c.Token.empty());
  ASSERT_NE(c.HTTP, nullptr);
  EXPECT_EQ(c.HTTP->options().timeout, std::chrono::seconds(45));
  ASSERT_TRUE(c.Me(Context::background()));
  EXPECT_EQ(srv.last().target, "/api/v1/me");
  EXPECT_EQ(srv.last().header("X-Client-Platform"), "linux");

  // A platform that is not empty is kept as given; only construction is checked, so no server is
  // contacted.
  EXPECT_EQ(NewClient("http://h/api/v1", "k", "other").Platform, "other");
}

TEST(api_ClientHeaders, EveryRequestCarriesTheCommonSet) {
  RunningServer srv;
  Client c = clientFor(srv.url());
  ASSERT_TRUE(c.Me(Context::background()));
  auto r = srv.last();
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("X-Client-Platform"), "linux");
  EXPECT_EQ(r.header("X-App-Key"), "app-key");
  EXPECT_EQ(r.header("X-Client-Name"), "Velmo Desktop");
  EXPECT_EQ(r.header("X-Client-Version"), "1.0.0");
  EXPECT_EQ(r.header("User-Agent"), "Velmo/1.0.0 (Linux; desktop)");
  // Without a token no Authorization header is sent, and a GET without a body carries no
  // Content-Type.
  EXPECT_FALSE(r.has("Authorization"));
  EXPECT_FALSE(r.has("Content-Type"));
  EXPECT_EQ(r.headers.count("Accept"), 1u);

  c.Token = "tok-123";
  ASSERT_TRUE(c.Me(Context::background()));
  EXPECT_EQ(srv.last().header("Authorization"), "Bearer tok-123");
}

// The test server drops headers with empty values, so this one reads the raw request.
TEST(api_ClientHeaders, EmptyAppKeyIsStillSent) {
  // A bare loopback listener bound to port 0 gets a free port from the system, which getsockname
  // then reads back into a.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string raw;
  // The thread accepts one connection, reads until the blank line that ends the headers, then
  // answers 204 and closes, so the client's Me call can return.
  std::thread th([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // Reading also stops on end of stream or error, so a client that sends less cannot hang the
    // thread in this loop.
    while (raw.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    const char reply[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, reply, sizeof reply - 1);
    ::close(c);
  });
  Client c = NewClient("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v1", "", "");
  // The timeout bounds the exchange, so a stalled client cannot block the join forever.
  auto r = c.Me(Context::background().withTimeout(std::chrono::seconds(10)));
  th.join();
  ::close(lfd);
  ASSERT_TRUE(r) << r.error().message();
  // The header name is present even though the key is empty.
  EXPECT_NE(raw.find("\r\nX-App-Key:"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Authorization"), std::string::npos) << raw;
  EXPECT_TRUE(raw.starts_with("GET /api/v1/me HTTP/1.1\r\n")) << raw;
}

TEST(api_ClientHeaders, HeadersReplaceValuesAlreadyPresent) {
  Client c = NewClient("http://h/api/v1", "k", "p");
  c.Token = "t";
  // The names differ in case from the canonical ones; headers() replaces entries whatever their
  // case and leaves X-Other alone.
  Headers h{{"accept", "text/html"}, {"X-App-Key", "old"}, {"AUTHORIZATION", "Basic x"},
            {"X-Other", "kept"}};
  c.headers(h);
  EXPECT_EQ(*findHeader(h, "Accept"), "application/json");
  EXPECT_EQ(*findHeader(h, "X-App-Key"), "k");
  EXPECT_EQ(*findHeader(h, "Authorization"), "Bearer t");
  EXPECT_EQ(*findHeader(h, "X-Other"), "kept");
  // Eight entries: the seven common headers with Authorization, plus X-Other, so no duplicate was
  // added for the three replaced names.
  EXPECT_EQ(h.size(), 8u);
}

TEST(api_ClientDo, ContentTypeOnlyWithABody) {
  RunningServer srv;
  Client c = clientFor(srv.url());
  ASSERT_TRUE(c.Logout(Context::background()));  // POST without body
  EXPECT_FALSE(srv.last().has("Content-Type"));
  EXPECT_EQ(srv.last().body, "");
  ASSERT_TRUE(c.DeleteMe(Context::background(), "pw"));  // DELETE with body
  EXPECT_EQ(srv.last().method, "DELETE");
  EXPECT_EQ(srv.last().header("Content-Type"), "application/json");
  EXPECT_EQ(srv.last().body, R"({"password":"pw"})");
}

TEST(api_ClientDo, SuccessAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool withRecord;
    std::string wantError;  // empty: success; else the start of the error text
  };
  // An empty answer with a record succeeds, while a non-JSON or wrongly typed body fails with a
  // prefixed decode error and no APIError. A body is not parsed when no record is given. Member
  // names match whatever their case, unknown members are ignored, and any status below 400, 304
  // included, counts as success.
  const std::vector<Case> cases = {
      {"204 empty with record", 204, "", true, ""},
      {"200 empty with record", 200, "", true, ""},
      {"200 not json with record", 200, "not json", true, "неочікувана відповідь сервера: "},
      {"200 wrong type with record", 200, R"({"user":"x"})", true,
       "неочікувана відповідь сервера: "},
      {"200 body without record", 200, "not json at all", false, ""},
      {"201 record", 201, R"({"USER":{"Id":"u9"},"device_id":null,"extra":[1,2]})", true, ""},
      {"304 below 400 is success", 304, "", true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
      res.status = tc.status;
      if (!tc.body.empty()) res.set_content(tc.body, "application/json");
    });
    Client c = clientFor(srv.url());
    MeResponse me;
    me.DeviceID = "untouched";
    // do_ takes the method, a path relative to BaseURL, an optional body and a decode target;
    // nullptr means the body is ignored.
    auto r = c.do_(Context::background(), "GET", "/me", std::nullopt,
                   tc.withRecord ? Client::into(me) : nullptr);
    if (tc.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(tc.wantError)) << r.error().message();
      // A message longer than the prefix shows the decoder's detail is appended to it.
      EXPECT_GT(r.error().message().size(), tc.wantError.size());
      EXPECT_EQ(r.error().api(), nullptr);
    }
    if (std::string(tc.name) == "201 record") {
      EXPECT_EQ(me.User_.ID, "u9");
      EXPECT_EQ(me.DeviceID, "untouched");  // null leaves the field as it was
    }
    if (tc.status == 204) {
      EXPECT_EQ(me.DeviceID, "untouched");
    }
  }
}

struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  std::string message, code;
  std::map<std::string, std::vector<std::string>> fields;
};

// A function-local static, built on the first call and shared by the two table tests.
const std::vector<ErrorCase>& errorCases() {
  // Empty bodies map to fixed texts per status. A structured error message beats the top-level
  // message, and an empty one falls back to it. One field message is appended after a space. A
  // body whose shape does not match falls back to the server-error text with the status, though a
  // code that was read is kept. An empty field list is skipped for the next one.
  static const std::vector<ErrorCase> cases = {
      {"401 empty", 401, "", "Невірний логін або пароль", "", {}},
      {"403 empty", 403, "", "Сервер відхилив запит (403)", "", {}},
      {"404 empty", 404, "", "Не знайдено", "", {}},
      {"429 empty", 429, "", "Забагато запитів, спробуйте пізніше", "", {}},
      {"500 html", 500, "<html><body>oops</body></html>", "Помилка сервера (500)", "", {}},
      {"422 field", 422, R"({"errors":{"username":["taken"]}})", "taken", "",
       {{"username", {"taken"}}}},
      {"400 message and field", 400, R"({"message":"Bad","errors":{"password":["too short"]}})",
       "Bad too short", "", {{"password", {"too short"}}}},
      {"400 code, empty message", 400, R"({"error":{"code":"c","message":""},"message":"m"})", "m",
       "c", {}},
      {"400 structured wins", 400, R"({"error":{"code":"c","message":"m1"},"message":"m2"})", "m1",
       "c", {}},
      {"409 error as string", 409, R"({"error":"conflict"})", "Помилка сервера (409)", "", {}},
      {"409 array", 409, "[1]", "Помилка сервера (409)", "", {}},
      {"409 null", 409, "null", "Помилка сервера (409)", "", {}},
      {"409 field as string", 409, R"({"message":"m","errors":{"a":"x"}})",
       "Помилка сервера (409)", "", {}},
      {"code only, fallback message", 418, R"({"error":{"code":"teapot"}})",
       "Помилка сервера (418)", "teapot", {}},
      {"empty field list skipped", 400, R"({"errors":{"a":[],"b":["second"]}})", "second", "",
       {{"a", {}}, {"b", {"second"}}}},
      {"member names in any case", 400, R"({"Error":{"Code":"X","MESSAGE":"up"}})", "up", "X", {}},
  };
  return cases;
}

TEST(api_ParseError, BodyTable) {
  for (const auto& tc : errorCases()) {
    SCOPED_TRACE(tc.name);
    Error e = parseError(tc.status, tc.body);
    ASSERT_NE(e.api(), nullptr);
    EXPECT_EQ(e.api()->status, tc.status);
    EXPECT_EQ(e.api()->message, tc.message);
    EXPECT_EQ(e.api()->code, tc.code);
    EXPECT_EQ(e.api()->fields, tc.fields);
    EXPECT_EQ(e.message(), tc.message);
    // Only status 401 counts as unauthorized.
    EXPECT_EQ(IsUnauthorized(e), tc.status == 401);
  }
}

TEST(api_ParseError, OneFieldMessageOnlyIsAppended) {
  Error e = parseError(422, R"({"message":"M","errors":{"a":["x","y"],"b":["z"]}})");
  ASSERT_NE(e.api(), nullptr);
  const auto& m = e.api()->message;
  // Only one field's message is appended, and which field comes first is not fixed, so either the
  // first message of a or that of b may appear; y never does.
  EXPECT_TRUE(m == "M x" || m == "M z") << m;
  EXPECT_EQ(e.api()->fields.size(), 2u);
}

TEST(api_ParseError, ThroughTheServer) {
  // The same table through a real HTTP call, so the request path must give the same message and
  // code that parseError does.
  for (const auto& tc : errorCases()) {
    SCOPED_TRACE(tc.name);
    RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
      res.status = tc.status;
      res.set_content(tc.body, "application/json");
    });
    Client c = clientFor(srv.url());
    auto r = c.Me(Context::background());
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().api(), nullptr);
    EXPECT_EQ(r.error().message(), tc.message);
    EXPECT_EQ(r.error().api()->code, tc.code);
    EXPECT_EQ(IsUnauthorized(r.error()), tc.status == 401);
  }
}

TEST(api_APIErrorText, MessageThenCodeThenStatus) {
  // Message comes first, then code, then "HTTP" with the status when both are empty.
  EXPECT_EQ(errorText(APIError{400, "c", "m", {}}), "m");
  EXPECT_EQ(errorText(APIError{400, "x", "", {}}), "x");
  EXPECT_EQ(errorText(APIError{418, "", "", {}}), "HTTP 418");
}

TEST(api_IsUnauthorizedTest, OnlyAnUnwrappedAnswerWithStatus401) {
  Error unauthorized = parseError(401, "");
  EXPECT_TRUE(IsUnauthorized(unauthorized));
  // Wrapping hides the 401, because only the outermost error is inspected.
  EXPECT_FALSE(IsUnauthorized(Error::wrap("вхід", unauthorized)));
  EXPECT_FALSE(IsUnauthorized(parseError(403, "")));
  EXPECT_FALSE(IsUnauthorized(Error("Невірний логін або пароль")));
  // A transport failure is never unauthorized, even when it is wrapped.
  EXPECT_FALSE(IsUnauthorized(
      Error::wrap("немає зв'язку з сервером", Error("connection refused", ErrorKind::Transport))));
}

// Writes `total` bytes of `fill` after `prefix`, counting what the socket accepted.
struct BigBody {
  std::string prefix;
  char fill;
  size_t total;
  // Counts the bytes the socket accepted; it is shared so that the provider's copy keeps counting
  // after serve returns.
  std::shared_ptr<std::atomic<size_t>> written = std::make_shared<std::atomic<size_t>>(0);

  void serve(httplib::Response& res, int status) {
    res.status = status;
    // Local copies let the provider lambda hold its own values instead of pointing back at this
    // object while the server calls it.
    auto w = written;
    std::string pre = prefix;
    char f = fill;
    res.set_content_provider(total, "application/json",
                             [w, pre, f](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Chunks of at most 256 KiB, with the prefix overlaid on the first
                               // bytes of the stream.
                               std::string chunk(std::min<size_t>(length, 256 * 1024), f);
                               for (size_t i = 0; i < chunk.size() && offset + i < pre.size(); ++i)
                                 chunk[i] = pre[offset + i];
                               if (!sink.write(chunk.data(), chunk.size())) return false;
                               *w += chunk.size();
                               return true;
                             });
  }
};

TEST(api_ClientDo, AnswersAreCutAtEightMiB) {
  // 96 MiB are offered against the 8 MiB JSON cap.
  constexpr size_t kTotal = 96u << 20;
  struct Case {
    const char* name;
    int status;
    std::string prefix;
    std::string want;
  };
  // A success body cut at the cap fails to decode, while an error body cut at the cap is not
  // parsed and falls back to the status text.
  const std::vector<Case> cases = {
      {"success", 200, R"({"name":")", "неочікувана відповідь сервера: "},
      {"error", 400, R"({"message":")", "Помилка сервера (400)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    BigBody big{tc.prefix, 'a', kTotal};
    RunningServer srv([&](const httplib::Request&, httplib::Response& res) { big.serve(res, tc.status); });
    Client c = clientFor(srv.url());
    auto r = c.Config(Context::background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(tc.want)) << r.error().message();
    // Stopping the server first ends the provider, so the count is final before it is compared.
    srv.stop();
    EXPECT_LT(big.written->load(), kTotal / 2) << "the client read far past its cap";
  }
  // Right at the cap is still a whole answer.
  std::string exact = R"({"name":")" + std::string(kMaxJSONBody - 11, 'b') + R"("})";
  ASSERT_EQ(exact.size(), kMaxJSONBody);
  RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(exact, "application/json");
  });
  auto cfg = clientFor(srv.url()).Config(Context::background());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Name.size(), kMaxJSONBody - 11);
}

}  // namespace
}  // namespace velmo::api
