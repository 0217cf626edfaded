// Internals shared by the route files: the server's state (`App`), one request (`Call`), the
// answer type of a handler and the queries several resources need.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <httplib.h>

#include "api/records.h"
#include "base/json.h"
#include "blobs.h"
#include "db.h"
#include "server.h"

namespace velmo::server {

// A failed request: status, machine code, Ukrainian message (shown to the user unchanged) and,
// for validation, messages per field.
struct Failure {
  int status = 500;
  std::string code;
  std::string message;
  std::map<std::string, std::vector<std::string>> fields;
  int retryAfter = 0;  // seconds, for 429
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

using Answer = std::expected<Reply, Failure>;

Answer json(const Json& body, int status = 200);
Answer noContent();
std::unexpected<Failure> failure(int status, std::string code, std::string message);
// 422 with one field message.
std::unexpected<Failure> invalid(std::string field, std::string message);
std::unexpected<Failure> notFound(std::string message = "Не знайдено");

// Sign-in failures per user name within a sliding window. Thread-safe.
class Throttle {
 public:
  Throttle(int maxFailures, int64_t windowSeconds)
      : max_(maxFailures), window_(std::chrono::seconds(windowSeconds)) {}
  // Seconds until the next attempt is allowed, or 0 when one is allowed now.
  int64_t retryAfter(const std::string& key);
  void failed(const std::string& key);
  void succeeded(const std::string& key);

 private:
  using Clock = std::chrono::steady_clock;
  void pruneLocked(Clock::time_point now);
  int max_;
  Clock::duration window_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

struct App {
  explicit App(Options o) : opt(std::move(o)), throttle(opt.loginMaxFailures, opt.loginWindowSeconds) {}
  Options opt;
  std::unique_ptr<Pool> pool;
  BlobStore blobs;
  Throttle throttle;
  void log(std::string_view line) const;
};

// The device session of an authenticated request.
struct Session {
  std::string userID, deviceID, username, displayName, tokenHash;
};

struct Call {
  const httplib::Request& req;
  App& app;
  Conn& db;
  Session session;  // empty for public routes

  // The n-th captured segment of the route pattern (from 1).
  std::string param(int n) const { return req.matches[n].str(); }
  // Parses the JSON body into a record; a bad body is a 400 answer.
  template <class T>
  std::expected<T, Failure> body() const {
    T out{};
    auto j = parseJson(req.body);
    if (!j || !j->is_object()) return failure(400, "bad_request", "Некоректний JSON у запиті");
    if (auto r = fromJson(*j, out); !r)
      return failure(400, "bad_request", "Некоректні дані запиту: " + r.error().message());
    return out;
  }
  std::expected<Json, Failure> bodyObject() const {
    auto j = parseJson(req.body);
    if (!j || !j->is_object()) return failure(400, "bad_request", "Некоректний JSON у запиті");
    return *j;
  }
};

using Handler = std::function<Answer(Call&)>;
enum class Access { AppKey, Session };

struct Route {
  const char* method;
  std::string pattern;  // regular expression below "/api/v1"
  Access access;
  Handler handler;
};

// Route tables of the resources.
std::vector<Route> authRoutes();
std::vector<Route> accountRoutes();
std::vector<Route> userRoutes();
std::vector<Route> conversationRoutes();
std::vector<Route> messageRoutes();
std::vector<Route> attachmentRoutes();
std::vector<Route> rtcRoutes();

// ---- shared helpers ----
int64_t nowNanos();
Time timeFromNanos(int64_t ns);
std::optional<Time> optTimeFromNanos(const std::optional<int64_t>& ns);
// Unicode code points of UTF-8 text.
size_t runeCount(std::string_view s);
std::string trimSpace(std::string_view s);
std::string lowerASCII(std::string_view s);
bool validUsername(std::string_view s);

std::optional<api::User> findUserByName(Conn& db, std::string_view username);
std::optional<api::User> findUserByID(Conn& db, std::string_view id);
// True when either user has blocked the other.
bool blockedEitherWay(Conn& db, std::string_view a, std::string_view b);
bool hasBlocked(Conn& db, std::string_view blocker, std::string_view blocked);
bool isMember(Conn& db, std::string_view conversationID, std::string_view userID);
std::optional<api::Conversation> loadConversation(Conn& db, std::string_view id);
// Removes a user and everything only they own; groups keep going with a new owner. Returns the
// attachment ids whose blob files are to be removed once the transaction has committed.
std::vector<std::string> deleteUser(App& app, Conn& db, const std::string& userID);
// Removes one membership; a group passes ownership on, an empty conversation is removed.
void leaveConversation(App& app, Conn& db, const std::string& conversationID,
                       const std::string& userID);
// Deletes the blob files of attachments whose rows are gone.
void removeOrphanBlobs(App& app, const std::vector<std::string>& ids);

// Stores a new device session and returns its token.
std::string createSession(Conn& db, const std::string& userID, const std::string& deviceID);
// Platform name from X-Client-Platform, reduced to a short safe word.
std::string clientPlatform(const httplib::Request& req);

// Validation of public key material as base64 with the right length.
std::optional<std::string> checkPublicKey(std::string_view b64);  // error text or none
std::optional<std::string> checkSignature(std::string_view b64);

}  // namespace velmo::server
