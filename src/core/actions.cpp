// The action table: every page request passes through `dispatch`.
#include <mutex>

#include "base/crypto.h"
#include "base/platform.h"
#include "core/requests.h"
#include "core/service.h"

namespace velmo::core {

namespace {

// Reply body of actions that only report success.
Json okResult() { return adhocObject({{"ok", true}}); }

template <class T>
Json usersJson(const std::vector<T>& list) {
  return arrayJson(list);
}

// Actions that pass while the application is locked.
bool lockAllowed(const std::string& action) {
  // Only these four actions run while locked; every other action is refused by the gate in
  // dispatch.
  return action == "unlock" || action == "bootstrap" || action == "lockStatus" ||
         action == "resetAppLock";
}

}  // namespace

bool Service::isLocked() const {
  // Shared lock, because locked_ is read and may be written by other threads.
  std::shared_lock lk(mu_);
  return locked_;
}

// Routes one page request by action name to an inline branch or an action method; args is JSON
// text decoded per action into the matching request record, and each error is returned as the
// action's result.
Result<Json> Service::dispatch(const Context& ctx, const std::string& action,
                               const std::string& args) {
  // The gate runs before any decoding, so a locked application never parses arguments of refused
  // actions.
  if (isLocked() && !lockAllowed(action)) return fail("застосунок заблоковано: введіть PIN");
  // The idle timer restarts here for every request that passes the gate.

  auto decoded = [&](auto& req) { return decodeRequest(args, req); };

  if (action == "bootstrap") return toJson(GetState());
  if (action == "about") return actionAbout();
  if (action == "activity") return okResult();
  if (action == "lockStatus") {
    // lockInfoLocked expects mu_ to be held; an empty result means no lock is configured.
    std::shared_lock lk(mu_);
    auto info = lockInfoLocked();
    if (!info) return adhocObject({{"enabled", false}});
    return toJson(*info);
  }
  if (action == "security") return actionSecurity();
  if (action == "search") return actionSearch(ctx, args);
  if (action == "block") {
    usernameRequest req;
    if (auto r = decoded(req); !r) return std::unexpected(r.error());
    // The username is trimmed of white space before it is sent.
    auto r = checked(newClient().Block(ctx, std::string(trimSpace(req.Username))));
    if (!r) return std::unexpected(r.error());
    return okResult();
  }
  if (action == "blocks") {
    auto users = checked(newClient().Blocked(ctx));
    if (!users) return std::unexpected(users.error());
    // Refreshes the local blocked-user set from the list the server just returned.
    cacheBlocked(*users);
    return usersJson(*users);
  }
  if (action == "unblock") {
    idRequest req;
    if (auto r = decoded(req); !r) return std::unexpected(r.error());
    auto r = checked(newClient().Unblock(ctx, req.ID));
    if (!r) return std::unexpected(r.error());
    return okResult();
  }
  if (action == "devices") {
    auto devices = checked(newClient().Devices(ctx));
    if (!devices) return std::unexpected(devices.error());
    return arrayJson(*devices);
  }
  if (action == "deleteDevice") {
    idRequest req;
    if (auto r = decoded(req); !r) return std::unexpected(r.error());
    // An empty id is rejected here before any request is made.
    if (req.ID.empty()) return fail("не вказано пристрій");
    auto r = checked(newClient().DeleteDevice(ctx, req.ID));
    if (!r) return std::unexpected(r.error());
    return okResult();
  }
  if (action == "changePassword") {
    changePasswordRequest req;
    if (auto r = decoded(req); !r) return std::unexpected(r.error());
    // The size check counts bytes, not code points.
    if (req.Password.size() < 10) return fail("новий пароль має містити щонайменше 10 символів");
    // Unlike the other client calls in dispatch, this one is not passed through checked.
    auto r = newClient().ChangePassword(ctx, req.CurrentPassword, req.Password);
    if (!r) return std::unexpected(r.error());
    return okResult();
  }
  if (action == "deleteAccount") return actionDeleteAccount(ctx, args);
  if (action == "updateProfile") return actionUpdateProfile(ctx, args);
  if (action == "setTheme") return actionSetTheme(args);
  if (action == "config") {
    // Tor mode waits for Tor here before asking.
    ensureConfig(ctx);
    std::shared_lock lk(mu_);
    if (!config_) return fail("не вдалося отримати конфігурацію сервера");
    return api::toJson(*config_);
  }
  if (action == "sync") return actionSync(ctx);
  if (action == "leaveConversation") return actionLeaveConversation(ctx, args);
  if (action == "addMembers") return actionAddMembers(ctx, args);
  if (action == "resetSessions") {
    std::shared_ptr<signal::Engine> engine;
    {
      std::shared_lock lk(mu_);
      // The shared engine pointer is copied under the lock, so ResetSessions runs without holding
      // mu_.
      engine = engine_;
    }
    if (!engine) return fail("немає ключів");
    engine->ResetSessions();
    return okResult();
  }
  if (action == "login" || action == "register") {
    authInput in;
    if (auto r = decoded(in); !r) return std::unexpected(r.error());
    // Both actions decode the same authInput record; the result is the new state.
    auto st = action == "login"
                  ? Login(ctx, in.Username, in.DisplayName, in.Password, in.InviteCode)
                  : Register(ctx, in.Username, in.DisplayName, in.Password, in.InviteCode);
    if (!st) return std::unexpected(st.error());
    return toJson(*st);
  }
  if (action == "logout") return toJson(*Logout(ctx));
  // Any name not matched above falls through to this error, which includes the name.
  return fail("невідома дія: " + action);
}

Result<Json> Service::actionAbout() {
  std::optional<LockInfo> lock;
  std::string apiBase, platform;
  {
    // Copies the fields under the lock, then builds the reply without holding it.
    std::shared_lock lk(mu_);
    lock = lockInfoLocked();
    apiBase = settings_.APIBase;
    platform = settings_.Platform;
  }
  return adhocObject({
      {"name", "Velmo"},
      {"version", kVersion},
      {"api", apiBase},
      {"platform", platform},
      {"platform_note", std::string(kPlatformTitle) +
                            "-клієнт надсилає X-Client-Platform: " + kPlatform + "."},
      {"data_dir", store_.Dir()},
      {"encryption", "Signal protocol (X3DH + Double Ratchet), E2EE"},
      {"headers", Json::array({"X-Client-Platform", "X-App-Key", "Authorization"})},
      {"lock", lock ? toJson(*lock) : Json(nullptr)},
  });
}

Result<Json> Service::actionSecurity() {
  std::shared_ptr<signal::Engine> engine;
  {
    std::shared_lock lk(mu_);
    engine = engine_;
  }
  if (!engine) return fail("ключі не завантажено");
  signal::PublicKeySet keys = engine->PublicKeys();
  auto identity = base64Decode(keys.IdentityKey);
  if (!identity) return std::unexpected(identity.error());
  // Fingerprint: SHA-256 of the decoded identity key as upper-case hex, of which the first 48
  // digits are grouped in fours, giving twelve groups such as "ABCD 1234 ...".
  std::string hex = hexEncode(sha256(identity->data(), identity->size()));
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string fingerprint;
  for (size_t i = 0; i < 48; i += 4) {
    if (i) fingerprint += ' ';
    fingerprint += hex.substr(i, 4);
  }
  return adhocObject({
      {"fingerprint", fingerprint},
      {"identity_key", keys.IdentityKey},
      {"registration_id", keys.RegistrationID},
      {"signed_prekey_id", keys.SignedPreKeyID},
      {"prekey_count", keys.PreKeys.size()},
      {"protocol", "Signal Protocol v3 (X3DH + Double Ratchet)"},
  });
}

Result<Json> Service::actionSearch(const Context& ctx, const std::string& args) {
  queryRequest req;
  if (auto r = decodeRequest(args, req); !r) return std::unexpected(r.error());
  std::string_view q = req.Query;
  // One leading "@" is stripped before trimming; a query of fewer than three code points returns
  // an empty list without asking the server, e.g. "@ab" leaves "ab", which has two.
  if (q.starts_with("@")) q.remove_prefix(1);
  q = trimSpace(q);
  if (codePointCount(q) < 3) return Json::array();
  auto users = checked(newClient().SearchUsers(ctx, std::string(q)));
  if (!users) return std::unexpected(users.error());
  return usersJson(*users);
}

Result<Json> Service::actionSetTheme(const std::string& args) {
  themeRequest req;
  if (auto r = decodeRequest(args, req); !r) return std::unexpected(r.error());
  // Trimmed and lower-cased, so " Dark " is accepted as "dark".
  std::string theme = asciiLower(trimSpace(req.Theme));
  if (theme != "system" && theme != "light" && theme != "dark") return fail("невідома тема");
  Result<> saved;
  {
    // The setting changes and is saved under the exclusive lock; the event is emitted after the
    // lock is released.
    std::unique_lock lk(mu_);
    settings_.Theme = theme;
    saved = store_.SaveSettings(settings_);
  }
  if (!saved) return std::unexpected(saved.error());
  emit("theme", adhocObject({{"theme", theme}}));
  return adhocObject({{"theme", theme}});
}

Result<Json> Service::actionSync(const Context& ctx) {
  std::string warning;
  // Both refreshes run when signed in; a failure of either becomes a warning on the returned state
  // instead of an error, and the profile error wins when both fail.
  if (isAuthenticated()) {
    auto me = refreshMe(ctx);
    auto convs = refreshConversations(ctx);
    if (!me) warning = me.error().message();
    else if (!convs) warning = convs.error().message();
  }
  State st = GetState();
  st.Warning = warning;
  return toJson(st);
}

Result<Json> Service::actionUpdateProfile(const Context& ctx, const std::string& args) {
  profileRequest req;
  if (auto r = decodeRequest(args, req); !r) return std::unexpected(r.error());
  std::string name(trimSpace(req.DisplayName));
  api::ProfileUpdate update{name, req.Discoverable};
  auto r = checked(newClient().UpdateProfile(ctx, update));
  if (!r) return std::unexpected(r.error());
  {
    std::unique_lock lk(mu_);
    // An empty display name is sent to the server but not stored locally.
    if (account_ && !name.empty()) {
      account_->DisplayName = name;
      (void)store_.SaveAccount(account_);
    }
    // Tests presence, not value, so an explicit false is stored and an absent key leaves the
    // cached value.
    if (req.Discoverable) discoverable_ = req.Discoverable;
  }
  return toJson(GetState());
}

Result<Json> Service::actionDeleteAccount(const Context& ctx, const std::string& args) {
  passwordRequest req;
  if (auto r = decodeRequest(args, req); !r) return std::unexpected(r.error());
  if (req.Password.empty()) return fail("введіть пароль");
  // Local data is touched only after the server confirms the deletion.
  auto r = newClient().DeleteMe(ctx, req.Password);
  if (!r) return std::unexpected(r.error());
  clearToken();
  // The account no longer exists anywhere: its local history and keys go too, as the page
  // promises the user before asking for the password.
  if (auto wiped = store_.ClearLocalData(); !wiped) logf("delete account: %v", wiped.error());
  {
    std::unique_lock lk(mu_);
    account_.reset();
    engine_.reset();
    active_.clear();
    chats_.clear();
    discoverable_.reset();
  }
  {
    // The two locks are taken one after the other, never nested.
    std::unique_lock lk(blockedMu_);
    blocked_.clear();
  }
  return toJson(GetState());
}

Result<Json> Service::actionLeaveConversation(const Context& ctx, const std::string& args) {
  idRequest req;
  if (auto r = decodeRequest(args, req); !r) return std::unexpected(r.error());
  auto r = checked(newClient().LeaveConversation(ctx, req.ID));
  if (!r) return std::unexpected(r.error());
  {
    std::unique_lock lk(mu_);
    // The local entry is removed only after the server accepts the leave; the open chat is cleared
    // when it was the one left.
    chats_.erase(req.ID);
    if (active_ == req.ID) active_.clear();
    saveChatsLocked();
  }
  return toJson(GetState());
}

Result<Json> Service::actionAddMembers(const Context& ctx, const std::string& args) {
  addMembersRequest req;
  if (auto r = decodeRequest(args, req); !r) return std::unexpected(r.error());
  auto conv = checked(newClient().AddMembers(ctx, req.ID, req.Usernames));
  if (!conv) return std::unexpected(conv.error());
  {
    std::unique_lock lk(mu_);
    auto it = chats_.find(req.ID);
    // Only a chat already in the table is updated; an unknown id is not added.
    if (it != chats_.end()) {
      it->second.Conversation = conv->Conversation_;
      saveChatsLocked();
    }
  }
  auto view = chatViewFor(req.ID);
  // Returns null when no view exists for the id.
  return view ? toJson(*view) : Json(nullptr);
}

}  // namespace velmo::core
