// The one service object of the process.
//
// `Service` owns the data directory, the settings, the signed-in account, the Signal engine,
// the server's public configuration, the conversation table, the application lock and every
// background task. The page drives it only through `Handle` and hears from it only through the
// emitter (`SetEmitter`). All public members are safe to call from any thread; `mu` guards the
// run-time state and is never held while an event is raised, the server is called or Tor is
// awaited. `Close` stops and joins every task the service started (request tasks included);
// after it returns no task touches the service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/views.h"
#include "store/store.h"

#include "signal/engine.h"

namespace velmo::core {

using Emitter = std::function<void(const std::string& name, const std::string& payload)>;

class Service {
 public:
  // Runs the start-up sequence on the data directory ($VELMO_DATA or the user's folder).
  static Result<std::unique_ptr<Service>> NewService();
  // The same on a given store (tests, hosts that choose the directory).
  static Result<std::unique_ptr<Service>> NewService(store::Store st);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Shut-down: stops every task and closes the log. Idempotent.
  void Close();

  // The snapshot the page receives.
  State GetState();

  // Accepts one page request and returns at once; the answer is the "rpc" event.
  void Handle(const std::string& action, const std::string& args, int64_t id);
  void SetEmitter(Emitter e);

  // One line in the diagnostic log; does nothing when no log is open.
  template <class... Args>
  void logf(std::string_view fmt, const Args&... args) {
    if (logger_) logger_->printf(fmt, args...);
  }

  std::string keysPath(const std::string& username) const { return store_.keysPath(username); }
  const store::Store& Store() const { return store_; }

  // Chat views (newest first) for the snapshot and every "chats" event.
  std::vector<ChatView> chatViews();
  std::optional<ChatView> chatViewFor(const std::string& conversationID);

  // ---- authentication and account ----
  Result<State> Register(const Context& ctx, const std::string& username,
                         const std::string& displayName, const std::string& password,
                         const std::string& inviteCode);
  Result<State> Login(const Context& ctx, const std::string& username,
                      const std::string& displayName, const std::string& password,
                      const std::string& inviteCode);
  // Never fails: a server that cannot be reached only gets a log line.
  Result<State> Logout(const Context& ctx);

 private:
  explicit Service(store::Store st) : store_(std::move(st)) {}
  Result<> start();
  // Loads the signed-in account's keys; a keys file that cannot be read signs the user out.
  void loadEngineAtStart();

  // The action table; returns the result JSON.
  Result<Json> dispatch(const Context& ctx, const std::string& action, const std::string& args);
  void emit(const std::string& name, const Json& payload);

  void chatViewLocked(const store::Chat& c, const std::string& me, ChatView& out) const;
  std::string meIDLocked() const;
  std::optional<LockInfo> lockInfoLocked() const;
  bool isLocked() const;

  // ---- authentication (auth.cpp) ----
  Result<> applyAuth(std::shared_ptr<signal::Engine> engine, const api::AuthResponse& answer);
  api::DeviceRegistration deviceRegistration(const signal::Engine& engine,
                                             const std::string& deviceID) const;
  api::Client newClient() const;
  api::Client newClientLocked() const;
  std::shared_ptr<api::HttpClient> httpForLocked() const;
  bool isAuthenticated() const;
  void clearToken();
  bool handleAuthError(const Error& e);
  Result<> refreshMe(const Context& ctx);
  void ensureConfig(const Context& ctx);
  // Opens (or creates) the keys of a user.
  Result<std::shared_ptr<signal::Engine>> openEngine(const std::string& username);
  // Profile, conversations and pre-keys after a new session; failures are ignored.
  void afterSignIn(const Context& ctx);

  // ---- conversations ----
  Result<> refreshConversations(const Context& ctx);
  void cacheBlocked(const std::vector<api::User>& users);
  bool isBlocked(const std::string& userID);
  void saveChatsLocked() { store_.SaveChats(chats_); }

  // ---- actions done in the table (actions.cpp) ----
  Result<Json> actionAbout();
  Result<Json> actionSecurity();
  Result<Json> actionSearch(const Context& ctx, const std::string& args);
  Result<Json> actionSetTheme(const std::string& args);
  Result<Json> actionSync(const Context& ctx);
  Result<Json> actionUpdateProfile(const Context& ctx, const std::string& args);
  Result<Json> actionDeleteAccount(const Context& ctx, const std::string& args);
  Result<Json> actionLeaveConversation(const Context& ctx, const std::string& args);
  Result<Json> actionAddMembers(const Context& ctx, const std::string& args);
  // Runs a server call's failure through the authentication-error check and returns it.
  template <class T>
  Result<T> checked(Result<T> r) {
    if (!r) handleAuthError(r.error());
    return r;
  }

  mutable std::shared_mutex mu_;
  store::Store store_;
  store::Settings settings_;                        // guarded by mu_
  std::optional<store::Account> account_;           // guarded by mu_
  std::shared_ptr<signal::Engine> engine_;          // guarded by mu_
  std::optional<api::PublicConfig> config_;         // guarded by mu_
  std::map<std::string, store::Chat> chats_;        // guarded by mu_
  std::string active_;                              // guarded by mu_
  Emitter emitter_;                                 // guarded by mu_
  std::unique_ptr<Logger> logger_;
  std::shared_mutex blockedMu_;
  std::set<std::string> blocked_;                   // guarded by blockedMu_
  std::optional<bool> discoverable_;                // guarded by mu_
  std::optional<store::Lock> lock_;                 // guarded by mu_
  bool locked_ = false;                             // guarded by mu_

  std::shared_ptr<api::HttpClient> httpClient_;    // direct traffic; 60-second time-out
  TaskGroup background_;  // configuration task and other service-owned work
  TaskGroup requests_;    // one task per page request
  std::once_flag closeOnce_;
};

// Decodes a request's argument text; empty or blank text counts as "{}". Failures read
// "некоректні дані запиту: <reason>".
// The user-name pattern of sign-up: 3 to 32 of a-z, 0-9 and "_".
Result<> validateUsername(std::string_view name);

template <class T>
Result<> decodeRequest(std::string_view text, T& out) {
  std::string_view t = trimSpace(text);
  if (t.empty()) t = "{}";
  auto r = decodeText(t, out, "request");
  if (!r) return std::unexpected(Error::wrap("некоректні дані запиту", r.error()));
  return {};
}

}  // namespace velmo::core
