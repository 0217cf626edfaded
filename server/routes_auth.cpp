// Public configuration, sign-up, sign-in and sign-out.
#include "app.h"
#include "base/format.h"
#include "secrets.h"

namespace velmo::server {

// Only the token's hash is stored; the raw token is returned once to the caller and cannot be
// recovered from the database.
std::string createSession(Conn& db, const std::string& userID, const std::string& deviceID) {
  std::string token = newToken();
  db.exec("INSERT INTO sessions (token_hash, device_id, user_id, created_at) VALUES (?, ?, ?, ?)",
          tokenHash(token), deviceID, userID, nowNanos());
  return token;
}

std::string clientPlatform(const httplib::Request& req) {
  // Keeps only lowercase letters, digits, '-', '_' and '.' and stops at 32 kept characters: "iOS
  // 17" becomes "ios17". If nothing is left the result is "unknown".
  std::string p = lowerASCII(trimSpace(req.get_header_value("X-Client-Platform")));
  std::string out;
  for (char c : p) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')
      out += c;
    if (out.size() >= 32) break;
  }
  return out.empty() ? "unknown" : out;
}

namespace {

constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMaxOneTimeKeys = 500;

// Checks the device's name and public keys; trims the name in place.
std::optional<Failure> checkDevice(api::DeviceRegistration& d) {
  // The name is trimmed before its length is checked, and an empty name then gets a default.
  d.Name = trimSpace(d.Name);
  if (runeCount(d.Name) > 64)
    return invalid("device.name", "Назва пристрою занадто довга (максимум 64 символи)").error();
  if (d.Name.empty()) d.Name = "Пристрій";
  if (auto e = checkPublicKey(d.IdentityKey)) return invalid("device.identity_key", *e).error();
  if (auto e = checkPublicKey(d.SignedPreKey_.PublicKey))
    return invalid("device.signed_prekey", *e).error();
  if (auto e = checkSignature(d.SignedPreKey_.Signature))
    return invalid("device.signed_prekey", *e).error();
  if (d.OneTimePreKeys.size() > kMaxOneTimeKeys)
    return invalid("device.one_time_prekeys",
                   format("Забагато одноразових ключів (максимум %d)", kMaxOneTimeKeys))
        .error();
  for (const auto& k : d.OneTimePreKeys)
    if (auto e = checkPublicKey(k.PublicKey)) return invalid("device.one_time_prekeys", *e).error();
  return std::nullopt;
}

// INSERT OR REPLACE makes a repeated key_id in one list keep the last public key given for it.
void insertPreKeys(Conn& db, const std::string& deviceID,
                   const std::vector<api::OneTimePreKey>& keys) {
  for (const auto& k : keys)
    db.exec("INSERT OR REPLACE INTO prekeys (device_id, key_id, public_key) VALUES (?, ?, ?)",
            deviceID, k.KeyID, k.PublicKey);
}

// Creation and last-seen times come from two separate nowNanos calls.
std::string insertDevice(Conn& db, const std::string& userID, const api::DeviceRegistration& d,
                         const std::string& platform) {
  std::string id = newID();
  db.exec(
      "INSERT INTO devices (id, user_id, name, platform, registration_id, identity_key, "
      "signed_prekey_id, signed_prekey, signed_prekey_signature, created_at, last_seen_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, userID, d.Name, platform, d.RegistrationID, d.IdentityKey, d.SignedPreKey_.KeyID,
      d.SignedPreKey_.PublicKey, d.SignedPreKey_.Signature, nowNanos(), nowNanos());
  insertPreKeys(db, id, d.OneTimePreKeys);
  return id;
}

Json authJson(const api::User& u, const std::string& deviceID, const std::string& token) {
  return api::toJson(api::AuthResponse{u, deviceID, token});
}

Answer getConfig(Call& c) {
  // Works on a copy, so the overridden pattern and RTC flag never change the stored options.
  api::PublicConfig pc = c.app.opt.publicConfig;
  pc.UsernamePattern = "^[a-z0-9_]{3,32}$";
  const auto& lk = c.app.opt.livekit;
  // RTC is reported as enabled only when the LiveKit url, key and secret are all set.
  pc.RTCEnabled = !lk.url.empty() && !lk.apiKey.empty() && !lk.apiSecret.empty();
  return json(api::toJson(pc));
}

Answer registerUser(Call& c) {
  const auto& cfg = c.app.opt.publicConfig;
  if (!cfg.RegistrationEnabled)
    return failure(403, "registration_disabled", "Реєстрацію вимкнено на цьому сервері");
  auto req = c.body<api::RegisterRequest>();
  if (!req) return std::unexpected(req.error());
  // The username is lowercased before validation and lookup, so names differ only by letter case
  // are the same name.
  std::string username = lowerASCII(trimSpace(req->Username));
  std::string displayName = trimSpace(req->DisplayName);
  if (!validUsername(username))
    return invalid("username", "ім'я користувача має містити 3-32 символи: a-z, 0-9 та _");
  if (displayName.empty()) return invalid("display_name", "вкажіть ім'я");
  if (runeCount(displayName) > 64)
    return invalid("display_name", "ім'я занадто довге (максимум 64 символи)");
  // As in changePassword, the minimum is at least 1 byte even when configured as 0 or less.
  int64_t minLen = std::max<int64_t>(1, cfg.PasswordMinLength);
  if (int64_t(req->Password.size()) < minLen)
    return invalid("password", format("пароль має містити щонайменше %d символів", minLen));
  if (req->Password.size() > kMaxPasswordBytes)
    return invalid("password", "пароль занадто довгий");
  std::string inviteHash;
  if (cfg.InviteCodeRequired) {
    std::string code = trimSpace(req->InviteCode);
    const auto& codes = c.app.opt.inviteCodes;
    if (code.empty() || std::find(codes.begin(), codes.end(), code) == codes.end())
      return invalid("invite_code", "недійсний код запрошення");
    // Only the hash of the code is recorded in used_invites, and that is what marks the code as
    // spent.
    inviteHash = tokenHash(code);
  }
  // All input checks, including the device keys, finish before the password is hashed or anything
  // is written.
  if (auto f = checkDevice(req->Device_)) return std::unexpected(*f);

  auto hash = hashPassword(req->Password, c.app.opt.kdfLogN);
  if (!hash) return failure(500, "internal", "Внутрішня помилка сервера");

  WriteTx tx(c.db);
  // The name check and the inserts run in the same write transaction.
  if (c.db.query("SELECT 1 FROM users WHERE username = ?", username).step())
    return invalid("username", "це ім'я користувача вже зайняте");
  // The id is made before the invite row because used_invites records which user spent the code.
  std::string userID = newID();
  if (!inviteHash.empty()) {
    if (c.db.query("SELECT 1 FROM used_invites WHERE code_hash = ?", inviteHash).step())
      return invalid("invite_code", "код запрошення вже використано");
    c.db.exec("INSERT INTO used_invites (code_hash, user_id, used_at) VALUES (?, ?, ?)",
              inviteHash, userID, nowNanos());
  }
  c.db.exec(
      "INSERT INTO users (id, username, display_name, password_hash, discoverable, created_at, "
      "last_active_at) VALUES (?, ?, ?, ?, 1, ?, ?)",
      userID, username, displayName, *hash, nowNanos(), nowNanos());
  std::string deviceID = insertDevice(c.db, userID, req->Device_, clientPlatform(c.req));
  std::string token = createSession(c.db, userID, deviceID);
  tx.commit();
  return json(authJson({userID, username, displayName}, deviceID, token), 201);
}

Answer login(Call& c) {
  const auto& cfg = c.app.opt.publicConfig;
  if (!cfg.LoginEnabled) return failure(403, "login_disabled", "Вхід вимкнено на цьому сервері");
  auto req = c.body<api::LoginRequest>();
  if (!req) return std::unexpected(req.error());
  std::string username = lowerASCII(trimSpace(req->Username));
  if (username.empty() || req->Password.empty())
    return failure(401, "invalid_credentials", "Невірний логін або пароль");
  // retryAfter is in seconds and the message rounds it up to minutes: a wait of 61 gives 2, 60
  // gives 1.
  if (int64_t wait = c.app.throttle.retryAfter(username); wait > 0) {
    auto f = failure(429, "too_many_attempts",
                     format("Забагато невдалих спроб входу. Спробуйте через %d хв.",
                            (wait + 59) / 60));
    f.error().retryAfter = int(wait);
    return f;
  }
  std::string userID, hash, displayName;
  {
    auto s = c.db.query("SELECT id, password_hash, display_name FROM users WHERE username = ?",
                        username);
    if (s.step()) {
      userID = s.text(0);
      hash = s.text(1);
      displayName = s.text(2);
    }
  }
  bool ok = false;
  // For an unknown name burnPasswordCheck is called with the same KDF cost parameter that
  // verification uses. A password over 1024 bytes is never verified and fails like a wrong one.
  if (userID.empty()) {
    burnPasswordCheck(c.app.opt.kdfLogN);
  } else if (req->Password.size() <= kMaxPasswordBytes) {
    ok = verifyPassword(req->Password, hash);
  }
  if (!ok) {
    // Every failure, including an unknown name, is counted against the submitted username.
    c.app.throttle.failed(username);
    return failure(401, "invalid_credentials", "Невірний логін або пароль");
  }
  c.app.throttle.succeeded(username);
  // The device payload is checked only after a correct password, and a bad payload at this point
  // still leaves the throttle reset.
  if (auto f = checkDevice(req->Device_)) return std::unexpected(*f);

  const auto& d = req->Device_;
  std::string platform = clientPlatform(c.req);
  WriteTx tx(c.db);
  std::string deviceID;
  if (!d.ID.empty()) {
    // A device id must belong to this user; otherwise the sign-in answers 404 and nothing is
    // written.
    if (!c.db.query("SELECT 1 FROM devices WHERE id = ? AND user_id = ?", d.ID, userID).step())
      return failure(404, "device_not_found", "Пристрій не знайдено");
    deviceID = d.ID;
    // The device signs in again: its keys and its one session are replaced.
    c.db.exec(
        "UPDATE devices SET name = ?, platform = ?, registration_id = ?, identity_key = ?, "
        "signed_prekey_id = ?, signed_prekey = ?, signed_prekey_signature = ?, last_seen_at = ? "
        "WHERE id = ?",
        d.Name, platform, d.RegistrationID, d.IdentityKey, d.SignedPreKey_.KeyID,
        d.SignedPreKey_.PublicKey, d.SignedPreKey_.Signature, nowNanos(), deviceID);
    c.db.exec("DELETE FROM prekeys WHERE device_id = ?", deviceID);
    insertPreKeys(c.db, deviceID, d.OneTimePreKeys);
    c.db.exec("DELETE FROM sessions WHERE device_id = ?", deviceID);
  } else {
    // Only a new device counts against MaxDevicesPerUser; signing in again on an existing device
    // never does. A limit of zero or less means no limit.
    int64_t count = 0;
    {
      auto s = c.db.query("SELECT COUNT(*) FROM devices WHERE user_id = ?", userID);
      if (s.step()) count = s.i64(0);
    }
    int64_t max = cfg.MaxDevicesPerUser;
    // With a limit of 3 and 3 devices stored, count >= max refuses the fourth.
    if (max > 0 && count >= max)
      return failure(422, "too_many_devices",
                     format("Досягнуто ліміту пристроїв (%d). Видаліть непотрібний пристрій у "
                            "налаштуваннях і спробуйте знову.",
                            max));
    deviceID = insertDevice(c.db, userID, d, platform);
  }
  c.db.exec("UPDATE users SET last_active_at = ? WHERE id = ?", nowNanos(), userID);
  std::string token = createSession(c.db, userID, deviceID);
  tx.commit();
  return json(authJson({userID, username, displayName}, deviceID, token));
}

Answer logout(Call& c) {
  WriteTx tx(c.db);
  // Ends only the session whose token made the request; other sessions of the account stay.
  c.db.exec("DELETE FROM sessions WHERE token_hash = ?", c.session.tokenHash);
  tx.commit();
  return noContent();
}

}  // namespace

// Configuration, sign-up and sign-in need only the app key; sign-out needs a session.
std::vector<Route> authRoutes() {
  return {
      {"GET", "/config", Access::AppKey, getConfig},
      {"POST", "/auth/register", Access::AppKey, registerUser},
      {"POST", "/auth/login", Access::AppKey, login},
      {"POST", "/auth/logout", Access::Session, logout},
  };
}

}  // namespace velmo::server
