/*
 * Serves the HTTP API by building the httplib server, plain or TLS, and registering every route
 * group under /api/v1. Each request goes through one gate that checks the app key, the body size
 * and, for session routes, the bearer token, then calls the handler with a pooled database
 * connection. Failures from the gate, the handlers and httplib itself share one JSON shape built
 * by errorBody. A second thread purges expired data at an interval until stop wakes it. start must
 * succeed before anything is served; stop and the destructor end both threads.
 */
#include "server.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <openssl/crypto.h>

#include "app.h"
#include "base/file.h"
#include "base/format.h"
#include "secrets.h"

namespace velmo::server {

namespace {

constexpr const char* kBase = "/api/v1";
constexpr size_t kMaxJsonBody = 8 * 1024 * 1024;
// Room for the multipart framing around the files of one upload.
constexpr size_t kMultipartSlack = 1024 * 1024;
// One minute in nanoseconds.
constexpr int64_t kSeenGranularityNs = 60LL * 1000000000;

// Start time of the current request on this worker thread, zero when none was recorded. The
// pre-routing and 100-continue handlers set it and the logger clears it.
thread_local std::chrono::steady_clock::time_point tlStart{};

// Produces {"error": {"code", "message"}}, plus an "errors" object of per-field messages only when
// there are any.
std::string errorBody(const Failure& f) {
  Json err = Json::object();
  err["code"] = f.code;
  err["message"] = f.message;
  Json j = Json::object();
  j["error"] = err;
  if (!f.fields.empty()) {
    Json fields = Json::object();
    for (const auto& [k, v] : f.fields) fields[k] = v;
    j["errors"] = fields;
  }
  return encodeJson(j);
}

void writeFailure(httplib::Response& res, const Failure& f) {
  res.status = f.status;
  if (f.retryAfter > 0) res.set_header("Retry-After", std::to_string(f.retryAfter));
  res.set_content(errorBody(f), "application/json");
}

// A 204 answer is sent without a body even if one was set.
void writeAnswer(httplib::Response& res, const Answer& a) {
  if (!a) {
    writeFailure(res, a.error());
    return;
  }
  res.status = a->status;
  if (a->status == 204) return;
  res.set_content(a->body, a->contentType);
}

// The message for a status that httplib produced itself (unknown path, oversized body, ...).
Failure statusFailure(int status) {
  switch (status) {
    case 400: return {400, "bad_request", "Некоректний запит", {}, 0};
    case 404: return {404, "not_found", "Не знайдено", {}, 0};
    case 413: return {413, "request_too_large", "Завеликий запит", {}, 0};
    default: return {status, "error", format("Помилка сервера (%d)", status), {}, 0};
  }
}

// Checks every key without stopping early and compares with CRYPTO_memcmp, so timing does not show
// which key matched or where the texts differ. Keys of another length are skipped.
bool keyMatches(const std::string& given, const std::vector<std::string>& keys) {
  bool ok = false;
  for (const auto& k : keys)
    ok |= given.size() == k.size() && CRYPTO_memcmp(given.data(), k.data(), k.size()) == 0;
  return ok;
}

}  // namespace

api::PublicConfig Options::defaultPublicConfig() {
  api::PublicConfig c;
  c.Name = "Velmo";
  c.RegistrationEnabled = true;
  c.LoginEnabled = true;
  c.InviteCodeRequired = false;
  c.PasswordMinLength = 10;
  c.UsernamePattern = "^[a-z0-9_]{3,32}$";
  c.MaxDevicesPerUser = 5;
  c.Uploads_.Enabled = true;
  c.Uploads_.MaxFileSizeMB = 25;
  c.Uploads_.MaxRequestSizeMB = 30;
  c.Uploads_.MaxPhotosPerMessage = 4;
  c.Uploads_.PhotoMimes = {"image/jpeg", "image/png", "image/webp", "image/heic", "image/heif"};
  c.Uploads_.VideoMimes = {"video/mp4"};
  c.MessageRetentionDays = 30;
  c.RTCEnabled = false;
  return c;
}

// Shared by the Server object, the listener thread and the purge thread; mu guards stopping and
// started, and purgeCv wakes the purge thread on stop.
struct Server::Impl {
  explicit Impl(Options o) : app(std::move(o)) {}

  App app;
  std::unique_ptr<httplib::Server> http;
  std::thread listener, purger;
  std::mutex mu;
  std::condition_variable purgeCv;
  bool stopping = false;
  bool started = false;
  int port = 0;

  Failure tooLarge(const httplib::Request& req) const;
  void handle(const Route& r, const httplib::Request& req, httplib::Response& res);
  std::optional<Session> authenticate(Conn& db, const httplib::Request& req);
  size_t bodyLimit(const httplib::Request& req) const;
  void install();
  void purgeLoop();
};

// Only attachment uploads may exceed the JSON limit. Example: with the default 30 MB request size
// the limit is 30 MiB plus 1 MiB of slack; a setting of zero or less falls back to 100 MiB.
size_t Server::Impl::bodyLimit(const httplib::Request& req) const {
  if (req.method == "POST" && req.path == std::string(kBase) + "/attachments") {
    int64_t mb = app.opt.publicConfig.Uploads_.MaxRequestSizeMB;
    if (mb <= 0) mb = 100;
    return size_t(mb) * 1024 * 1024 + kMultipartSlack;
  }
  return kMaxJsonBody;
}

Failure Server::Impl::tooLarge(const httplib::Request& req) const {
  Failure f{413, "request_too_large", "Завеликий запит", {}, 0};
  if (req.path == std::string(kBase) + "/attachments")
    f.message = format("Завеликий запит (максимум %d МБ)",
                       app.opt.publicConfig.Uploads_.MaxRequestSizeMB);
  return f;
}

// Accepts "Bearer" in any letter case followed by a token of 1 to 256 characters, and looks the
// session up only by the token's hash. A missing session, device or user row makes the request
// unauthorized.
std::optional<Session> Server::Impl::authenticate(Conn& db, const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() < 8 || lowerASCII(h.substr(0, 7)) != "bearer ") return std::nullopt;
  std::string token = trimSpace(h.substr(7));
  if (token.empty() || token.size() > 256) return std::nullopt;
  Session s;
  s.tokenHash = tokenHash(token);
  std::optional<int64_t> seen, active;
  {
    auto q = db.query(
        "SELECT s.user_id, s.device_id, u.username, u.display_name, d.last_seen_at, "
        "u.last_active_at FROM sessions s JOIN devices d ON d.id = s.device_id JOIN users u ON "
        "u.id = s.user_id WHERE s.token_hash = ?",
        s.tokenHash);
    if (!q.step()) return std::nullopt;
    s.userID = q.text(0);
    s.deviceID = q.text(1);
    s.username = q.text(2);
    s.displayName = q.text(3);
    seen = q.optI64(4);
    active = q.optI64(5);
  }
  // Activity times are kept to the minute, so a busy device does not write on every request.
  int64_t now = nowNanos();
  // A missing time counts as stale. Example: a device seen 30 seconds ago is not written; one seen
  // 61 seconds ago is.
  bool seenStale = !seen || now - *seen > kSeenGranularityNs;
  bool activeStale = !active || now - *active > kSeenGranularityNs;
  if (seenStale || activeStale) {
    WriteTx tx(db);
    if (seenStale) db.exec("UPDATE devices SET last_seen_at = ? WHERE id = ?", now, s.deviceID);
    if (activeStale) db.exec("UPDATE users SET last_active_at = ? WHERE id = ?", now, s.userID);
    tx.commit();
  }
  return s;
}

// The app key is checked before the body size, and both before a database connection is taken, so
// rejected requests never hold a connection. Only storage errors become a 500 here; other
// exceptions reach the exception handler set in install.
void Server::Impl::handle(const Route& r, const httplib::Request& req, httplib::Response& res) {
  if (!keyMatches(req.get_header_value("X-App-Key"), app.opt.appKeys)) {
    writeFailure(res, {403, "invalid_app_key", "Невідомий ключ застосунку", {}, 0});
    return;
  }
  if (req.body.size() > bodyLimit(req)) {
    writeFailure(res, tooLarge(req));
    return;
  }
  auto lease = app.pool->acquire();
  Call call{req, app, *lease, {}};
  Answer answer;
  try {
    if (r.access == Access::Session) {
      auto s = authenticate(*lease, req);
      if (!s) {
        writeFailure(res, {401, "unauthorized", "Сесія недійсна. Увійдіть знову.", {}, 0});
        return;
      }
      call.session = std::move(*s);
    }
    answer = r.handler(call);
  } catch (const StorageError& e) {
    app.log(format("storage: %s %s: %s", req.method, req.path, e.what()));
    answer = failure(500, "internal", "Внутрішня помилка сервера");
  }
  writeAnswer(res, answer);
}

void Server::Impl::install() {
  auto& s = *http;
  // At least two worker threads, whatever the option says.
  int threads = std::max(2, app.opt.threads);
  s.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
  // Answers go out in more than one write; without this, Nagle's algorithm holds the last one
  // back until the client's delayed acknowledgement (tens of milliseconds per request).
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(30);
  s.set_read_timeout(60);
  s.set_write_timeout(60);
  // The largest upload limit sizes httplib's own payload cap; the smaller per-route limits are
  // applied afterwards in handle.
  size_t maxUpload = bodyLimit([] {
    httplib::Request r;
    r.method = "POST";
    r.path = std::string(kBase) + "/attachments";
    return r;
  }());
  s.set_payload_max_length(std::max(maxUpload, kMaxJsonBody));

  // A client that waits for "100 Continue" learns of an oversized body before sending it;
  // others have it read and dropped by httplib (payload limit) or by `handle`.
  s.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    tlStart = std::chrono::steady_clock::now();
    std::string v = req.get_header_value("Content-Length");
    uint64_t len = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
    // A missing or unparsable Content-Length lets the client go on; the body is still measured
    // against the payload cap and in handle once it is read.
    if (ec != std::errc() || end != v.data() + v.size() || len <= bodyLimit(req)) return 100;
    writeFailure(res, tooLarge(req));
    return 413;
  });
  s.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    tlStart = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
    // A body that is already set, such as the 413 written by the 100-continue handler, is kept as
    // it is.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    Failure f = res.status == 413 ? tooLarge(req) : statusFailure(res.status);
    res.set_content(errorBody(f), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  s.set_exception_handler([this](const httplib::Request& req, httplib::Response& res,
                                 std::exception_ptr ep) {
    std::string what = "?";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    app.log(format("error: %s %s: %s", req.method, req.path, what));
    writeFailure(res, {500, "internal", "Внутрішня помилка сервера", {}, 0});
  });
  // One line per request; the path only (queries may hold search texts), never headers.
  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    std::string took = "-";
    if (tlStart != std::chrono::steady_clock::time_point{}) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - tlStart)
                    .count();
      // Example: 12345 microseconds print as "12.3ms".
      took = format("%d.%dms", us / 1000, (us % 1000) / 100);
      tlStart = {};
    }
    app.log(format("%s %s %d %s", req.method, req.path, res.status, took));
  });

  std::vector<std::vector<Route>> groups = {authRoutes(),         accountRoutes(),
                                            userRoutes(),         conversationRoutes(),
                                            messageRoutes(),      attachmentRoutes(),
                                            rtcRoutes()};
  for (auto& group : groups) {
    for (auto& r : group) {
      // Each route is held in a shared pointer so every copy of its closure refers to the same
      // Route. Methods other than the four below register nothing.
      auto route = std::make_shared<Route>(std::move(r));
      std::string pattern = std::string(kBase) + route->pattern;
      auto fn = [this, route](const httplib::Request& req, httplib::Response& res) {
        handle(*route, req, res);
      };
      std::string m = route->method;
      if (m == "GET") s.Get(pattern, fn);
      else if (m == "POST") s.Post(pattern, fn);
      else if (m == "PATCH") s.Patch(pattern, fn);
      else if (m == "DELETE") s.Delete(pattern, fn);
    }
  }
}

// Retention runs first: old envelopes, messages and attachment rows go in one transaction, with
// the attachment ids collected before their rows are deleted. Inactive users are then deleted in
// one transaction each, so a failure keeps the users already removed. Blob files are removed after
// the commits, on the error path too, for the ids gathered so far.
Result<> purgeAt(Server::Impl& im, Time now) {
  auto& app = im.app;
  if (!app.pool) return fail("сервер не запущено");
  int64_t nowNs = now.unix() * 1000000000 + now.nanos();
  const auto& cfg = app.opt.publicConfig;
  std::vector<std::string> blobs;
  try {
    auto db = app.pool->acquire();
    if (cfg.MessageRetentionDays > 0) {
      // Example: 30 days puts the cutoff 30 × 86400 × 10^9 nanoseconds before now.
      int64_t cutoff = nowNs - cfg.MessageRetentionDays * 86400LL * 1000000000LL;
      std::vector<std::string> expired;
      WriteTx tx(*db);
      db->exec("DELETE FROM envelopes WHERE created_at < ?", cutoff);
      db->exec("DELETE FROM messages WHERE created_at < ?", cutoff);
      {
        auto s = db->query("SELECT id FROM attachments WHERE created_at < ?", cutoff);
        while (s.step()) expired.push_back(s.text(0));
      }
      db->exec("DELETE FROM attachments WHERE created_at < ?", cutoff);
      tx.commit();
      blobs = std::move(expired);
    }
    if (cfg.InactivityMonths && *cfg.InactivityMonths > 0) {
      // A month counts as 30 days; a user never marked active is judged by their creation time.
      int64_t cutoff = nowNs - *cfg.InactivityMonths * 30LL * 86400LL * 1000000000LL;
      std::vector<std::string> users;
      {
        auto s = db->query("SELECT id FROM users WHERE coalesce(last_active_at, created_at) < ?",
                           cutoff);
        while (s.step()) users.push_back(s.text(0));
      }
      for (const auto& u : users) {
        WriteTx tx(*db);
        auto b = deleteUser(app, *db, u);
        tx.commit();
        blobs.insert(blobs.end(), b.begin(), b.end());
      }
    }
  } catch (const StorageError& e) {
    removeOrphanBlobs(app, blobs);
    return fail(format("очищення: %s", e.what()));
  }
  removeOrphanBlobs(app, blobs);
  return {};
}

// Purges immediately, then waits the interval, at least one second. The lock is released while
// purging so stop can set stopping; the wait checks the flag first, so a stop during a purge ends
// the loop without another wait.
void Server::Impl::purgeLoop() {
  std::unique_lock lk(mu);
  for (;;) {
    lk.unlock();
    if (auto r = purgeAt(*this, Time::now()); !r)
      app.log("purge: " + r.error().message());
    lk.lock();
    if (purgeCv.wait_for(lk, std::chrono::seconds(std::max<int64_t>(1, app.opt.purgeIntervalSeconds)),
                         [&] { return stopping; }))
      return;
  }
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { stop(); }

// started is set before any check, so every later call fails, also after a start that returned an
// error.
Result<int> Server::start() {
  auto& im = *impl_;
  auto& o = im.app.opt;
  {
    std::lock_guard lk(im.mu);
    if (im.started) return fail("сервер уже запущено");
    im.started = true;
  }
  if (o.appKeys.empty()) return fail("не задано жодного ключа застосунку (--app-key)");
  for (const auto& k : o.appKeys)
    if (k.empty()) return fail("ключ застосунку не може бути порожнім");
  if (o.dataDir.empty()) return fail("не задано каталог даних (--data)");
  if (auto r = makeDirs(o.dataDir, 0700); !r)
    return failWrap("каталог даних " + o.dataDir, r.error());
  // Two connections more than the worker threads; for example, 4 threads give 6 connections.
  auto pool = Pool::open(joinPath(o.dataDir, "velmo-server.db"), std::max(2, o.threads) + 2);
  if (!pool) return std::unexpected(pool.error());
  im.app.pool = std::move(*pool);
  auto blobs = BlobStore::open(o.dataDir);
  if (!blobs) return failWrap("сховище вкладень", blobs.error());
  im.app.blobs = std::move(*blobs);

  // TLS needs both the certificate and the key; giving only one is an error.
  if (!o.tlsCert.empty() || !o.tlsKey.empty()) {
    if (o.tlsCert.empty() || o.tlsKey.empty())
      return fail("для TLS потрібні і сертифікат, і ключ (--tls-cert, --tls-key)");
    auto ssl = std::make_unique<httplib::SSLServer>(o.tlsCert.c_str(), o.tlsKey.c_str());
    if (!ssl->is_valid()) return fail("не вдалося завантажити TLS-сертифікат або ключ");
    im.http = std::move(ssl);
  } else {
    im.http = std::make_unique<httplib::Server>();
  }
  im.install();
  int port = o.port;
  // Port 0 binds any free port; the chosen port is what start returns and port() reports.
  if (port == 0) {
    port = im.http->bind_to_any_port(o.host);
    if (port <= 0) return fail(format("не вдалося відкрити адресу %s", o.host));
  } else if (!im.http->bind_to_port(o.host, port)) {
    return fail(format("не вдалося відкрити адресу %s:%d", o.host, port));
  }
  im.port = port;
  // The thread holds a reference to the Impl, which lives as long as the Server object.
  im.listener = std::thread([&im] { im.http->listen_after_bind(); });
  // The socket already accepts connections; wait until the accept loop runs so that `stop`
  // cannot miss it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!im.http->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  im.purger = std::thread([&im] { im.purgeLoop(); });
  im.app.log(format("velmo-server listening on %s", baseURL()));
  return port;
}

// Runs at most once; a second call, such as the one from the destructor, returns at once. Threads
// that were never started are not joined.
void Server::stop() {
  auto& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.stopping) return;
    im.stopping = true;
  }
  im.purgeCv.notify_all();
  if (im.http) im.http->stop();
  if (im.listener.joinable()) im.listener.join();
  if (im.purger.joinable()) im.purger.join();
}

int Server::port() const { return impl_->port; }

std::string Server::baseURL() const {
  const auto& o = impl_->app.opt;
  // The scheme follows only whether a TLS certificate is set.
  std::string scheme = o.tlsCert.empty() ? "http" : "https";
  return format("%s://%s:%d%s", scheme, o.host, impl_->port, kBase);
}

// Runs one purge at the given time on the caller's thread, apart from the purge thread; it fails
// while no database pool is open.
Result<> Server::purgeExpired(Time now) { return purgeAt(*impl_, now); }


}  // namespace velmo::server
