// HTTP transport on libcurl.
//
// An `HttpClient` is a connection pool with fixed settings (whole-request time-out, redirects,
// TLS verification with the system CAs, idle-connection limits, an optional connector). It is
// safe for concurrent use from many threads: each exchange borrows one libcurl handle pair (easy
// handle plus its own multi handle, which keeps that handle's connection) from an idle list and
// gives it back afterwards, so sequential exchanges reuse one connection and parallel ones run on
// their own. TLS sessions and the DNS cache are shared between handles. The client must outlive
// every exchange running on it; REST clients hold it by `std::shared_ptr`.
//
// `send` never throws. It fails only when no answer arrived (see `send`); an answer with any
// status, even 500, is a success of the transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmo::api {

class Relay;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sets `name` to `value`, replacing every value already present under that name (any case).
void setHeader(Headers& h, std::string_view name, std::string value);
// The first value under `name` (any case), or null.
const std::string* findHeader(const Headers& h, std::string_view name);

// Opens a TCP connection to `host`:`port` by its own means (for instance through a SOCKS proxy)
// and returns the connected socket, which the transport then owns. `ctx` bounds the work.
using Connector = std::function<Result<int>(const Context& ctx, const std::string& host, int port)>;

struct HttpOptions {
  // Whole exchange, from the first byte sent to the last byte of the body; zero means none.
  std::chrono::milliseconds timeout{std::chrono::seconds(45)};
  bool followRedirects = true;
  long maxRedirects = 10;
  bool http1Only = false;
  // Idle connections kept for reuse (zero keeps none) and the idle age after which they close.
  size_t maxIdleConnections = 100;
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(90)};
  // Budget for opening a TCP connection when no connector is set.
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(30)};
  // Budget from the moment a connection's socket exists until the connection is ready for the
  // request (the TLS handshake; with a connector the socket is already connected by then).
  std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
  // PEM certificates trusted in addition to the system store (tests use their own CA).
  std::string extraCAPem;
  // When set, every connection is made by it and no host name is resolved by the transport.
  Connector connector;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // absent: no request body
  // Body bytes kept for answers below 400 and for 400 or higher; the transfer stops (and the
  // connection closes) as soon as an answer runs past its cap.
  size_t maxBody = 8 << 20;
  size_t maxErrorBody = 8 << 20;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;        // at most the cap
  bool truncated = false;  // the answer was longer than the cap; the rest was not read
  // Set when the status and headers arrived but reading the body failed; `body` then holds what
  // was read.
  std::optional<Error> readError;
};

// Checks that `url` is an absolute http or https address ("parse ...: ..." otherwise).
Result<> checkURL(std::string_view url);

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one exchange, following redirects. Fails when the request cannot be built (kind
  // Generic), when `ctx` ends first ("context canceled" / "context deadline exceeded", kinds
  // Canceled / DeadlineExceeded, reported within milliseconds), or when no answer arrived
  // (kind Transport: connection, TLS, connector failure, time-out).
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req);

  const HttpOptions& options() const { return opts_; }
  // New connections opened since construction (each reuse of a pooled connection opens none).
  uint64_t connectionsOpened() const { return connectionsOpened_.load(); }
  // Closes every idle connection now.
  void closeIdleConnections();

  struct Lane;
  struct Transfer;

 private:
  std::unique_ptr<Lane> acquire();
  void release(std::unique_ptr<Lane> lane);

  HttpOptions opts_;
  void* share_ = nullptr;  // CURLSH*
  std::unique_ptr<std::mutex[]> shareLocks_;
  std::unique_ptr<Relay> relay_;  // only with a connector
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Lane>> idle_;
  std::atomic<uint64_t> connectionsOpened_{0};
};

}  // namespace velmo::api
