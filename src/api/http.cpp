/*
 * Runs HTTP exchanges over libcurl: send validates the request, borrows a Lane (an easy handle
 * with its own multi handle) through acquire, and points that handle's callbacks at a Transfer on
 * its stack. A loop then drives the multi handle in polls of at most 100 ms until the transfer
 * ends, the caller's context ends, the client's deadline passes or the connection handshake runs
 * out of budget. After the loop the lane goes back to the idle pool through release. The Transfer
 * collects the status, headers and capped body of each answer, and onOpenSocket opens sockets
 * either directly or through the connector joined by the Relay. A share handle made in the
 * constructor lets all lanes use one DNS cache and one TLS session cache, each guarded by its own
 * mutex.
 */
#include "api/http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "api/relay.h"
#include "base/format.h"

namespace velmo::api {

namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init must run once before any other libcurl call, and both the constructor and
// checkURL call this first.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Compares header names ignoring ASCII case; strings of different lengths are unequal without
// comparing characters.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Only spaces and tabs are removed at the front, but CR and LF are also removed at the back,
// because libcurl hands header lines over with their "\r\n": "  X: y\r\n" becomes "X: y".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A method is a token: no spaces, separators or control bytes that could split the request line.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
      return false;
  return true;
}

// Rejects CR, LF and NUL, which could end a header or request line early; it is used for header
// values and for the whole URL.
bool validHeaderText(std::string_view s) {
  return s.find_first_of("\r\n", 0) == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// Whole seconds print as seconds and anything else as milliseconds: 45000 gives "45s", 1500 gives
// "1500ms" and 0 gives "0s".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Frees the whole list when it goes out of scope. When curl_slist_append returns null, the old
// list is kept, so it is neither lost nor leaked.
struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void add(const std::string& s) {
    if (auto* l = curl_slist_append(list, s.c_str())) list = l;
  }
};

// shareLocks_ holds one mutex for each curl_lock_data value, indexed by that value. The access
// mode is ignored, so shared and exclusive requests both take the mutex exclusively.
void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
  static_cast<std::mutex*>(ud)[data].lock();
}
void shareUnlock(CURL*, curl_lock_data data, void* ud) {
  static_cast<std::mutex*>(ud)[data].unlock();
}

// Wakes a lane's poll from the context's callback; cleared before the lane goes back to the pool
// so that a late callback never touches a handle that someone else is using or has freed.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  // The wake-up happens under mu, so it cannot overlap clear(), and after clear() no callback
  // reaches the multi handle.
  void wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void clear() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

}  // namespace

// The first entry matching name in any case is overwritten in place, so it keeps its position, and
// every later match is erased. For example, {("a","1"),("A","2")} set to "3" under "a" becomes
// {("a","3")}.
void setHeader(Headers& h, std::string_view name, std::string value) {
  auto it = std::find_if(h.begin(), h.end(), [&](auto& p) { return equalFold(p.first, name); });
  if (it == h.end()) {
    h.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  h.erase(std::remove_if(it + 1, h.end(), [&](auto& p) { return equalFold(p.first, name); }),
          h.end());
}

// The returned pointer points into h and is valid only until h is changed.
const std::string* findHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (equalFold(k, name)) return &v;
  return nullptr;
}

// Parses with libcurl's URL API and accepts only an http or https URL with a non-empty host.
// Control characters are checked only after parsing succeeds, so a parse error is reported first.
Result<> checkURL(std::string_view url) {
  globalInit();
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  std::string problem;
  if (rc != CURLUE_OK) {
    problem = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    // A failed curl_url_get leaves the pointer null, which the checks below treat as an empty
    // scheme or a missing host.
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    std::string s = scheme ? scheme : "";
    if (s != "http" && s != "https") problem = "unsupported protocol scheme " + quote(s);
    else if (!host || !*host) problem = "no host in request URL";
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  // A raw line break would let the address inject protocol text.
  if (problem.empty() && !validHeaderText(url)) problem = "invalid control character in URL";
  if (!problem.empty()) return fail("parse " + quote(url) + ": " + problem);
  return {};
}

// A borrowed or pooled pair of handles. idleSince is set by release and read by acquire to drop
// lanes that have been idle too long.
struct HttpClient::Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Clock::time_point idleSince;
  ~Lane() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);  // closes the connection it keeps
  }
};

// State of one exchange, living on send's stack. libcurl receives its address through the
// HEADERDATA, WRITEDATA, OPENSOCKETDATA, PREREQDATA and SSL_CTX_DATA options, so it must outlive
// the multi loop.
struct HttpClient::Transfer {
  HttpClient* client = nullptr;
  const HttpRequest* req = nullptr;
  CURL* easy = nullptr;
  Context ctx;  // the caller's context bounded by the client's time-out
  HttpResponse resp;
  bool headersDone = false;
  // Keeps the reason onOpenSocket refused a socket, since libcurl itself only sees
  // CURL_SOCKET_BAD, and send reports this reason instead of libcurl's generic error.
  std::optional<Error> connectorError;
  // When the current connection's socket was opened and the connection is not yet ready.
  std::optional<Clock::time_point> connectingSince;

  explicit Transfer(Context c) : ctx(std::move(c)) {}

  // The answer whose headers are complete is the one the caller gets (not a redirect that the
  // transport is about to follow).
  bool finalAnswer() const {
    // Interim 1xx answers are never final. A redirect status is not final only when redirects are
    // followed and a Location header exists, which is when libcurl moves on: a 302 with a Location
    // gives false, and a 302 without one gives true.
    if (!headersDone || resp.status < 200) return false;
    int s = resp.status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    return !(redirect && client->opts_.followRedirects && findHeader(resp.headers, "Location"));
  }

  // libcurl calls this once for each header line of each answer, status lines included; returning
  // len accepts the line.
  static size_t onHeader(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    std::string_view line(buf, len);
    if (line.starts_with("HTTP/")) {
      // A new answer starts (after a redirect or an interim 1xx): forget the previous one.
      t->resp.headers.clear();
      // Without this reset, the headers and body of a followed 302 would be mixed into the final
      // answer.
      t->resp.body.clear();
      t->resp.truncated = false;
      t->headersDone = false;
      int status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        // from_chars reads the leading digits of "200 OK" as 200; if there are no digits, status
        // stays 0.
        std::from_chars(rest.data(), rest.data() + rest.size(), status);
      }
      t->resp.status = status;
      return len;
    }
    std::string_view l = trim(line);
    if (l.empty()) {
      // The blank line ends one answer's header block, and finalAnswer depends on this flag.
      t->headersDone = true;
      return len;
    }
    auto colon = l.find(':');
    // Lines without a colon are ignored, and names and values are trimmed on both sides.
    if (colon != std::string_view::npos)
      t->resp.headers.emplace_back(std::string(trim(l.substr(0, colon))),
                                   std::string(trim(l.substr(colon + 1))));
    return len;
  }

  static size_t onBody(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    // The cap depends on the status of the answer being read. Example: maxBody 10 with 4 bytes
    // held and an 8-byte chunk gives room 6; 6 bytes are appended, truncated is set, and returning
    // 0 makes libcurl end with CURLE_WRITE_ERROR, which send still treats as success.
    size_t cap = t->resp.status >= 400 ? t->req->maxErrorBody : t->req->maxBody;
    size_t room = cap > t->resp.body.size() ? cap - t->resp.body.size() : 0;
    if (len > room) {
      // Past the cap: keep what fits and stop reading; libcurl closes the connection.
      t->resp.body.append(p, room);
      t->resp.truncated = true;
      return 0;
    }
    t->resp.body.append(p, len);
    return len;
  }

  static curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(ud);
    // Only sockets for IP connections are handed out; any other purpose is refused.
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    int fd = -1;
    if (const auto& connect = t->client->opts_.connector) {
      // The address curl offers is a placeholder; the target is the URL being fetched now
      // (after a redirect, the new one).
      char* url = nullptr;
      // The effective URL is the one being fetched now, so after a redirect the connector is asked
      // for the new host.
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
      std::string host;
      int port = 0;
      if (CURLU* u = curl_url()) {
        if (url && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
          char* h = nullptr;
          char* pt = nullptr;
          if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) host = h;
          // CURLU_DEFAULT_PORT yields the scheme's port when the URL names none, for example 443
          // for https.
          if (curl_url_get(u, CURLUPART_PORT, &pt, CURLU_DEFAULT_PORT) == CURLUE_OK && pt)
            port = std::atoi(pt);
          curl_free(h);
          curl_free(pt);
        }
        curl_url_cleanup(u);
      }
      // IPv6 literals come back in brackets, so "[::1]" is passed to the connector as "::1".
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      if (host.empty() || port <= 0) {
        t->connectorError = Error("cannot tell the target of the connection", ErrorKind::Transport);
        return CURL_SOCKET_BAD;
      }
      auto r = connect(t->ctx, host, port);
      if (!r) {
        t->connectorError = r.error();
        return CURL_SOCKET_BAD;
      }
      // Hand libcurl a socket that the relay joins with the connector's socket.
      fd = t->client->relay_->prepare(*r);
      if (fd < 0) {
        t->connectorError = Error("cannot join the connection", ErrorKind::Transport);
        return CURL_SOCKET_BAD;
      }
    } else {
      fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
      if (fd < 0) return CURL_SOCKET_BAD;
    }
    // This starts the handshake budget that send's loop checks; onPrereq ends it once the
    // connection is ready.
    t->connectingSince = Clock::now();
    // Only newly opened sockets are counted, because libcurl does not call this function when it
    // reuses a pooled connection.
    t->client->connectionsOpened_.fetch_add(1);
    return fd;
  }

  // libcurl calls this after the connection, including any TLS handshake, is established or
  // reused, just before the request goes out, so the handshake timer stops here.
  static int onPrereq(void* ud, char*, char*, int, int) {
    static_cast<Transfer*>(ud)->connectingSince.reset();
    return CURL_PREREQFUNC_OK;
  }

  // Adds every certificate that can be read from extraCAPem to the store of this TLS context, on
  // top of the system CAs. Reading stops at the end of the PEM text or at the first block that
  // cannot be read.
  static CURLcode onSslCtx(CURL*, void* sslctx, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const std::string& pem = t->client->opts_.extraCAPem;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return CURLE_OUT_OF_MEMORY;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // "already in store" is fine
      X509_free(cert);
    }
    BIO_free(bio);
    // Reaching the end of the PEM text leaves an error on OpenSSL's per-thread queue; clearing it
    // keeps it from showing up in later OpenSSL calls on this thread.
    ERR_clear_error();
    return CURLE_OK;
  }
};

HttpClient::HttpClient(HttpOptions options) : opts_(std::move(options)) {
  globalInit();
  // CURL_LOCK_DATA_LAST mutexes cover every index that shareLock can receive.
  shareLocks_ = std::make_unique<std::mutex[]>(CURL_LOCK_DATA_LAST);
  // If the share handle cannot be made, share_ stays null and each lane keeps its own caches.
  if (CURLSH* sh = curl_share_init()) {
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, shareLock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, shareUnlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, shareLocks_.get());
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    share_ = sh;
  }
  // The relay exists only with a connector, and onOpenSocket and send use it only in that case.
  if (opts_.connector) relay_ = std::make_unique<Relay>();
}

HttpClient::~HttpClient() {
  // Pooled handles are destroyed first, so no easy handle still uses the share handle when
  // curl_share_cleanup runs, and no connection still uses the relay when it goes away.
  idle_.clear();
  relay_.reset();
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

// Idle lanes are kept in release order, oldest first. Lanes idle for idleTimeout or longer are cut
// off the front, and the newest remaining lane is reused. Example: with a 90 s limit and ages 120
// s, 100 s, 30 s and 5 s, the first two are closed and the 5 s lane is returned.
std::unique_ptr<HttpClient::Lane> HttpClient::acquire() {
  std::vector<std::unique_ptr<Lane>> stale;
  std::unique_ptr<Lane> lane;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    // idle_ is oldest first; the newest lane most likely holds a live connection.
    auto firstFresh = std::find_if(idle_.begin(), idle_.end(),
                                   [&](auto& l) { return now - l->idleSince < opts_.idleTimeout; });
    std::move(idle_.begin(), firstFresh, std::back_inserter(stale));
    idle_.erase(idle_.begin(), firstFresh);
    if (!idle_.empty()) {
      lane = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // Closing connections can take time, so it happens after mu_ is released and other threads can
  // use the pool meanwhile.
  stale.clear();  // closes their connections outside the lock
  if (lane) return lane;
  lane = std::make_unique<Lane>();
  lane->multi = curl_multi_init();
  lane->easy = curl_easy_init();
  // If either init failed, returning drops the lane, and its destructor frees whichever handle was
  // created.
  if (!lane->multi || !lane->easy) return nullptr;
  // One kept connection per lane, so the idle limit on lanes is the limit on connections.
  curl_multi_setopt(lane->multi, CURLMOPT_MAXCONNECTS, 1L);
  return lane;
}

void HttpClient::release(std::unique_ptr<Lane> lane) {
  // With a limit of zero, the lane is destroyed when this function returns, and that destruction
  // closes its connection.
  if (opts_.maxIdleConnections == 0) return;
  std::vector<std::unique_ptr<Lane>> extra;
  {
    std::lock_guard lk(mu_);
    lane->idleSince = Clock::now();
    idle_.push_back(std::move(lane));
    // Overflow evicts the oldest lanes. For example, with a limit of 2 and two lanes idle,
    // returning a third drops the first. The evicted lanes in extra are destroyed when the
    // function ends, outside the lock.
    while (idle_.size() > opts_.maxIdleConnections) {
      extra.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
  }
}

void HttpClient::closeIdleConnections() {
  std::vector<std::unique_ptr<Lane>> all;
  {
    std::lock_guard lk(mu_);
    // The swap empties the pool under the lock, and the connections close when all goes out of
    // scope after the lock is released.
    all.swap(idle_);
  }
}

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req) {
  if (auto r = checkURL(req.url); !r) return fail(r.error());
  if (!validMethod(req.method)) return fail("net/http: invalid method " + quote(req.method));
  // Header names must pass the same token rule as methods, and values must not contain CR, LF or
  // NUL, so no request text can be split.
  for (const auto& [k, v] : req.headers)
    if (!validMethod(k) || !validHeaderText(v))
      return fail("net/http: invalid header field " + quote(k));
  if (auto e = ctx.err()) return fail(*e);

  // rctx adds the client's time-out to the caller's context, while ctx is kept apart so a
  // cancellation by the caller is reported as the caller's own error rather than as a time-out.
  Context rctx = opts_.timeout.count() > 0 ? ctx.withTimeout(opts_.timeout) : ctx;
  if (opts_.connector && !relay_->ok())
    return fail("cannot start the connection relay", ErrorKind::Transport);
  auto lane = acquire();
  if (!lane) return fail("cannot start an HTTP transfer", ErrorKind::Transport);
  CURL* e = lane->easy;
  // The reset clears every option from the handle's previous exchange before this request's
  // options are set.
  curl_easy_reset(e);

  Transfer t(rctx);
  t.client = this;
  t.req = &req;
  t.easy = e;
  // libcurl writes its message here. The pointer is removed again after the loop because the
  // pooled handle outlives this buffer.
  char errbuf[CURL_ERROR_SIZE] = {0};

  CurlSlist headers;
  CurlSlist connectTo;
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    headers.add(v.empty() ? k + ";" : k + ": " + v);
    if (equalFold(k, "Content-Type")) hasContentType = true;
  }
  // Without the bare name, libcurl would add its own form Content-Type to a POST.
  if (!hasContentType) headers.add("Content-Type:");  // no default form type on bodiless POSTs
  // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting before it
  // sends a larger body.
  headers.add("Expect:");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // The same two protocols are allowed for redirect targets, so a Location cannot switch to
  // another scheme.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opts_.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts_.maxRedirects);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // Certificate and host-name checks are always on; extraCAPem can only add trusted roots.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   opts_.http1Only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  // The idle time-out is rounded up to whole seconds with a minimum of 1, so 1500 ms gives 2 s and
  // 0 gives 1 s.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   std::max<long>(1, static_cast<long>((opts_.idleTimeout.count() + 999) / 1000)));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  if (!opts_.extraCAPem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslCtx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  }
  if (opts_.connector) {
    // Every host and port goes to the relay's numeric address, so libcurl never asks a
    // resolver; the socket it connects there is joined with the connector's connection
    // (onOpenSocket). Host header, TLS name and connection reuse still follow the URL.
    connectTo.add("::127.0.0.1:" + std::to_string(relay_->port()));
    // The entry has the form HOST:PORT:TARGET-HOST:TARGET-PORT with the first two fields empty,
    // which matches every host and port.
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.list);
  } else {
    // Without a connector, connecting and the TLS handshake share one libcurl limit, for example
    // 30 s plus 10 s gives 40000 ms.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((opts_.dialTimeout + opts_.tlsHandshakeTimeout).count()));
  }
  // The loop below enforces the deadline to the millisecond and names the cause; libcurl's own
  // limit is only a backstop behind it.
  if (auto left = rctx.remaining())
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()) + 1000);

  // GET and HEAD without a body use libcurl's own modes. A POST, or any method with a body, sends
  // the body as post fields, and every method other than POST is then named through CUSTOMREQUEST.
  // For example, DELETE without a body only sets CUSTOMREQUEST, and PUT with a body sets both.
  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD" && !req.body) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST" || req.body) {
      const std::string empty;
      const std::string& b = req.body ? *req.body : empty;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      // COPYPOSTFIELDS copies the bytes, so pointing at the local empty string is allowed.
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, b.c_str());
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // The callback keeps its own reference to the waker, so a callback that runs after send has
  // returned still finds a valid object, and clear() makes it do nothing.
  auto waker = std::make_shared<Waker>();
  waker->multi = lane->multi;
  // Ending the context wakes curl_multi_poll at once, so a cancellation is seen within
  // milliseconds instead of at the next 100 ms poll.
  uint64_t cb = rctx.onDone([waker] { waker->wake(); });

  std::optional<Error> abortErr;
  CURLcode result = CURLE_OK;
  curl_multi_add_handle(lane->multi, e);
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(lane->multi, &running);
    if (mc != CURLM_OK) {
      abortErr = Error(curl_multi_strerror(mc), ErrorKind::Transport);
      break;
    }
    bool finished = false;
    int queued = 0;
    // All queued messages are drained, but only the DONE message for this handle ends the loop and
    // supplies its result.
    while (CURLMsg* m = curl_multi_info_read(lane->multi, &queued))
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
        result = m->data.result;
        finished = true;
      }
    if (finished) break;
    // The caller's context is checked before rctx, so when both have ended, the caller's own
    // cancellation or deadline is the error reported.
    if (auto err = ctx.err()) {
      abortErr = *err;
      break;
    }
    if (rctx.done()) {
      abortErr = Error("request timed out after " + durationText(opts_.timeout), ErrorKind::Transport);
      break;
    }
    // Each poll waits at most 100 ms, shortened to 1 ms past whichever of the handshake budget or
    // the deadline ends first, so the loop wakes just after either one expires.
    auto wait = std::chrono::milliseconds(100);
    if (t.connectingSince) {
      auto left = *t.connectingSince + opts_.tlsHandshakeTimeout - Clock::now();
      if (left <= Clock::duration::zero()) {
        abortErr = Error("TLS handshake timeout", ErrorKind::Transport);
        break;
      }
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                std::chrono::milliseconds(1));
    }
    if (auto left = rctx.remaining())
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*left) +
                                std::chrono::milliseconds(1));
    // The poll also returns early on socket activity or when the waker calls curl_multi_wakeup.
    curl_multi_poll(lane->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Removing an unfinished transfer closes its connection instead of returning it to the pool.
  curl_multi_remove_handle(lane->multi, e);
  // The callback is removed before the waker is cleared, and the lane goes back to the pool only
  // after both steps.
  rctx.removeCallback(cb);
  waker->clear();
  // The error buffer lives on this stack frame, so the pooled handle must not keep pointing at it.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  release(std::move(lane));

  if (!abortErr) {
    if (result == CURLE_OK) return std::move(t.resp);
    // A body cut at its cap ends as a write error; that answer is still returned as a success,
    // with truncated set.
    if (result == CURLE_WRITE_ERROR && t.resp.truncated) return std::move(t.resp);
    // Causes are chosen in this order: the caller's context, then the client's time-out, then the
    // connector, then libcurl's message or the text of the libcurl code.
    if (auto err = ctx.err()) {
      abortErr = *err;
    } else if (result == CURLE_OPERATION_TIMEDOUT && rctx.done()) {
      abortErr = Error("request timed out after " + durationText(opts_.timeout), ErrorKind::Transport);
    } else if (t.connectorError) {
      const Error& c = *t.connectorError;
      // Connector errors of kind Generic are reported as Transport, and other kinds such as
      // Canceled are kept as they are.
      abortErr = c.kind() == ErrorKind::Generic ? Error(c.message(), ErrorKind::Transport) : c;
    } else {
      abortErr = Error(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result),
                       ErrorKind::Transport);
    }
  }
  // When the final status and headers arrived before the failure, the caller gets the answer with
  // readError set instead of an error.
  if (t.finalAnswer()) {
    // The answer arrived; only its body was cut short.
    t.resp.readError = *abortErr;
    return std::move(t.resp);
  }
  return fail(*abortErr);
}

}  // namespace velmo::api
