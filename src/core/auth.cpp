// Sign-up, sign-in, sign-out, the account record and the REST-client factory.
#include <mutex>

#include "base/platform.h"
#include "core/service.h"

namespace velmo::core {

namespace {

// Message sent with the "auth_expired" event.
constexpr const char* kAuthExpired = "Сесія завершилася. Увійдіть знову.";

bool validUsername(std::string_view name) {
  // Length is in bytes; only lower-case ASCII letters, digits and "_" pass, so callers lower-case
  // the name first.
  if (name.size() < 3 || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

Result<> validateUsername(std::string_view name) {
  if (!validUsername(name)) return fail("username: 3-32 символи, лише a-z, 0-9 та _");
  return {};
}

// Caller holds mu_.
std::shared_ptr<api::HttpClient> Service::httpForLocked() const {
  // Tor mode brings its own transport; until then every request goes direct.
  return httpClient_;
}

// Caller holds mu_; copies settings and the token into a standalone client.
api::Client Service::newClientLocked() const {
  api::Client c;
  c.BaseURL = settings_.APIBase;
  while (!c.BaseURL.empty() && c.BaseURL.back() == '/') c.BaseURL.pop_back();
  c.AppKey = settings_.AppKey;
  // An empty platform setting falls back to kPlatform.
  c.Platform = settings_.Platform.empty() ? kPlatform : settings_.Platform;
  c.HTTP = httpForLocked();
  // The client carries a token only when an account is loaded.
  if (account_) c.Token = account_->Token;
  return c;
}

api::Client Service::newClient() const {
  std::shared_lock lk(mu_);
  return newClientLocked();
}

bool Service::isAuthenticated() const {
  std::shared_lock lk(mu_);
  // Signed in means an account with a non-empty token and a loaded key engine.
  return account_ && !account_->Token.empty() && engine_;
}

void Service::clearToken() {
  std::unique_lock lk(mu_);
  // The account record stays; it is saved only when a token was actually removed, while the open
  // chat is cleared in every case.
  if (account_ && !account_->Token.empty()) {
    account_->Token.clear();
    (void)store_.SaveAccount(account_);
  }
  active_.clear();
}

bool Service::handleAuthError(const Error& e) {
  // Returns false for every other error and leaves state unchanged; on an unauthorized error it
  // signs out locally and tells the page.
  if (!api::IsUnauthorized(e)) return false;
  clearToken();
  emit("auth_expired", adhocObject({{"message", kAuthExpired}}));
  return true;
}

api::DeviceRegistration Service::deviceRegistration(const signal::Engine& engine,
                                                    const std::string& deviceID) const {
  signal::PublicKeySet keys = engine.PublicKeys();
  api::DeviceRegistration reg;
  reg.ID = deviceID;
  reg.Name = kDeviceName;
  reg.RegistrationID = keys.RegistrationID;
  reg.IdentityKey = keys.IdentityKey;
  reg.SignedPreKey_ = {keys.SignedPreKeyID, keys.SignedPreKeyPublic, keys.SignedPreKeySignature};
  for (const auto& k : keys.PreKeys) reg.OneTimePreKeys.push_back({k.KeyID, k.PublicKey});
  return reg;
}

Result<std::shared_ptr<signal::Engine>> Service::openEngine(const std::string& username) {
  std::string path = keysPath(username);
  {
    // One engine per keys file: two would overwrite each other's sessions.
    std::shared_lock lk(mu_);
    // The cached engine is reused when it already owns this user's keys file; otherwise a new one
    // is opened after the lock is released.
    if (engine_ && engine_->Path() == path) return engine_;
  }
  auto e = signal::NewEngine(path);
  if (!e) return std::unexpected(e.error());
  return std::shared_ptr<signal::Engine>(std::move(*e));
}

Result<> Service::applyAuth(std::shared_ptr<signal::Engine> engine,
                            const api::AuthResponse& answer) {
  std::optional<store::Account> toSave;
  {
    std::unique_lock lk(mu_);
    // Signing in as a different user drops the previous user's chats and saves the empty table.
    bool sameUser = account_ && account_->Username == answer.User_.Username;
    if (!sameUser) {
      chats_.clear();
      saveChatsLocked();
    }
    // The creation time survives re-login of the same user; otherwise it is the current time.
    Time created = sameUser && !account_->CreatedAt.isZero() ? account_->CreatedAt : Time::now();
    store::Account a;
    a.Username = answer.User_.Username;
    a.DisplayName = answer.User_.DisplayName;
    a.UserID = answer.User_.ID;
    a.DeviceID = answer.DeviceID;
    a.Token = answer.Token;
    a.DeviceName = kDeviceName;
    a.CreatedAt = created;
    account_ = a;
    engine_ = std::move(engine);
    active_.clear();
    // A copy is saved after the lock is released, so disk I/O does not block readers of mu_.
    toSave = account_;
  }
  if (auto r = store_.SaveAccount(toSave); !r) return r;
  // Polling of the inbox starts here once receiving exists.
  return {};
}

void Service::afterSignIn(const Context& ctx) {
  (void)refreshMe(ctx);
  (void)refreshConversations(ctx);
  // The one-time pre-key top-up joins here with the inbox.
}

Result<State> Service::Register(const Context& ctx, const std::string& usernameIn,
                                const std::string& displayNameIn, const std::string& password,
                                const std::string& inviteCode) {
  // The username is trimmed and lower-cased before it is checked, so " Ann_1 " registers as
  // "ann_1".
  std::string username = asciiLower(trimSpace(usernameIn));
  std::string displayName(trimSpace(displayNameIn));
  if (auto r = validateUsername(username); !r) return std::unexpected(r.error());
  if (displayName.empty()) return fail("вкажіть ім'я");
  // At most 64 code points, counted after trimming.
  if (codePointCount(displayName) > 64) return fail("ім'я занадто довге");
  int64_t minLength = 10;
  {
    std::shared_lock lk(mu_);
    // A server minimum of 1 or more replaces the default of 10.
    if (config_ && config_->PasswordMinLength >= 1) minLength = config_->PasswordMinLength;
  }
  if (static_cast<int64_t>(password.size()) < minLength)
    return fail("пароль має містити щонайменше 10 символів");

  // Keys are opened or created before the request because the registration carries their public
  // parts.
  auto engine = openEngine(username);
  if (!engine) return std::unexpected(engine.error());
  api::RegisterRequest req;
  req.Username = username;
  req.DisplayName = displayName;
  req.Password = password;
  req.InviteCode = inviteCode;
  req.Device_ = deviceRegistration(**engine, "");
  api::Client client = newClient();
  // A new account must not send a token left from an earlier session.
  client.Token.clear();
  auto answer = client.Register(ctx, req);
  if (!answer) return std::unexpected(answer.error());
  if (auto r = applyAuth(*engine, *answer); !r) return std::unexpected(r.error());
  afterSignIn(ctx);
  return GetState();
}

Result<State> Service::Login(const Context& ctx, const std::string& usernameIn,
                             const std::string&, const std::string& password,
                             const std::string&) {
  std::string username = asciiLower(trimSpace(usernameIn));
  if (username.empty() || password.empty()) return fail("вкажіть username та пароль");

  auto engine = openEngine(username);
  if (!engine) return std::unexpected(engine.error());
  std::string deviceID;
  {
    std::shared_lock lk(mu_);
    // The stored device id is reused only when the same user signs in again.
    if (account_ && account_->Username == username) deviceID = account_->DeviceID;
  }
  api::LoginRequest req;
  req.Username = username;
  req.Password = password;
  req.Device_ = deviceRegistration(**engine, deviceID);
  api::Client client = newClient();
  client.Token.clear();
  auto answer = client.Login(ctx, req);
  if (!answer && !deviceID.empty()) {
    const APIError* api = answer.error().api();
    if (api && (api->status == 404 || api->status == 422)) {
      // The server forgot this device (or has too many): register a new one.
      req.Device_.ID.clear();
      answer = client.Login(ctx, req);
    }
  }
  if (!answer) return std::unexpected(answer.error());
  if (auto r = applyAuth(*engine, *answer); !r) return std::unexpected(r.error());
  afterSignIn(ctx);
  return GetState();
}

Result<State> Service::Logout(const Context& ctx) {
  api::Client client = newClient();
  if (!client.Token.empty()) {
    // The server call is made only with a token, and its failure is only logged; the local token
    // is cleared in every case.
    if (auto r = client.Logout(ctx); !r) logf("logout: %v", r.error());
  }
  clearToken();
  return GetState();
}

Result<> Service::refreshMe(const Context& ctx) {
  if (!isAuthenticated()) return fail("потрібно увійти в акаунт");
  auto me = checked(newClient().Me(ctx));
  if (!me) return std::unexpected(me.error());
  std::unique_lock lk(mu_);
  // Server values overwrite the cached profile fields; discoverability is updated even with no
  // account loaded.
  if (account_) {
    account_->DisplayName = me->User_.DisplayName;
    account_->DeviceID = me->DeviceID;
    account_->UserID = me->User_.ID;
    (void)store_.SaveAccount(account_);
  }
  discoverable_ = me->Discoverable;
  return {};
}

void Service::ensureConfig(const Context& ctx) {
  auto cfg = newClient().Config(ctx);
  // On failure the previous config_ is kept.
  if (!cfg) {
    logf("config: %v", cfg.error());
    return;
  }
  std::unique_lock lk(mu_);
  config_ = std::move(*cfg);
}

}  // namespace velmo::core
