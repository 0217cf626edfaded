// The caller's profile, password, account, devices and one-time pre-keys.
#include "app.h"
#include "base/format.h"
#include "secrets.h"

namespace velmo::server {

namespace {

// Caps the one-time pre-keys accepted in a single upload request; kMaxStoredKeys caps how many a
// device may hold on the server once the upload is applied.
constexpr size_t kMaxUploadKeys = 500;
constexpr int64_t kMaxStoredKeys = 2000;

// Name, username and device come from the session; only the discoverable flag and last activity
// are read from the users row, and a missing row answers 404.
Answer getMe(Call& c) {
  auto s = c.db.query("SELECT discoverable, last_active_at FROM users WHERE id = ?",
                      c.session.userID);
  if (!s.step()) return notFound();
  api::MeResponse me;
  me.User_ = {c.session.userID, c.session.username, c.session.displayName};
  me.DeviceID = c.session.deviceID;
  me.Discoverable = s.i64(0) != 0;
  me.LastActiveAt = optTimeFromNanos(s.optI64(1));
  return json(api::toJson(me));
}

// An empty or all-space display name leaves the stored name unchanged, and Discoverable is written
// only when the request carries it, so a body with neither field changes nothing.
Answer patchMe(Call& c) {
  auto req = c.body<api::ProfileUpdate>();
  if (!req) return std::unexpected(req.error());
  std::string name = trimSpace(req->DisplayName);
  // The 64 limit is measured by runeCount on the trimmed name, not by its byte size.
  if (runeCount(name) > 64)
    return invalid("display_name", "ім'я занадто довге (максимум 64 символи)");
  WriteTx tx(c.db);
  if (!name.empty()) {
    c.db.exec("UPDATE users SET display_name = ? WHERE id = ?", name, c.session.userID);
    // getMe takes the display name from the session, so the session copy is updated here to make
    // the returned profile show the new name.
    c.session.displayName = name;
  }
  if (req->Discoverable)
    c.db.exec("UPDATE users SET discoverable = ? WHERE id = ?", *req->Discoverable,
              c.session.userID);
  tx.commit();
  return getMe(c);
}

// Loads the caller's stored hash; if no row is found the hash stays empty and is passed on as is.
// An empty password or one over 1024 bytes is refused before verifyPassword runs, and every
// refusal gives the same 403.
std::optional<Failure> checkPassword(Call& c, const std::string& password) {
  std::string hash;
  {
    auto s = c.db.query("SELECT password_hash FROM users WHERE id = ?", c.session.userID);
    if (s.step()) hash = s.text(0);
  }
  if (password.empty() || password.size() > 1024 || !verifyPassword(password, hash))
    return failure(403, "invalid_password", "Невірний пароль").error();
  return std::nullopt;
}

// A missing member or one that is not a string yields an empty string, which checkPassword then
// refuses.
std::string stringMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Answer deleteMe(Call& c) {
  auto body = c.bodyObject();
  if (!body) return std::unexpected(body.error());
  if (auto f = checkPassword(c, stringMember(*body, "password"))) return std::unexpected(*f);
  WriteTx tx(c.db);
  // deleteUser returns the blobs that may have lost their owner; they are removed only after the
  // commit, so a transaction that does not commit leaves every file in place.
  auto blobs = deleteUser(c.app, c.db, c.session.userID);
  tx.commit();
  removeOrphanBlobs(c.app, blobs);
  return noContent();
}

Answer changePassword(Call& c) {
  auto body = c.bodyObject();
  if (!body) return std::unexpected(body.error());
  std::string next = stringMember(*body, "password");
  // The current password is checked before the new one is validated, so a wrong current password
  // always answers 403 whatever the new value is.
  if (auto f = checkPassword(c, stringMember(*body, "current_password")))
    return std::unexpected(*f);
  // The configured minimum is raised to at least 1 and compared with the byte length: with
  // PasswordMinLength 0, minLen is 1 and only an empty password is refused.
  int64_t minLen = std::max<int64_t>(1, c.app.opt.publicConfig.PasswordMinLength);
  if (int64_t(next.size()) < minLen)
    return invalid("password", format("пароль має містити щонайменше %d символів", minLen));
  if (next.size() > 1024) return invalid("password", "пароль занадто довгий");
  auto hash = hashPassword(next, c.app.opt.kdfLogN);
  if (!hash) return failure(500, "internal", "Внутрішня помилка сервера");
  WriteTx tx(c.db);
  c.db.exec("UPDATE users SET password_hash = ? WHERE id = ?", *hash, c.session.userID);
  // Every other session of the account ends; the one that asked stays signed in.
  c.db.exec("DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?", c.session.userID,
            c.session.tokenHash);
  tx.commit();
  return noContent();
}

Answer listDevices(Call& c) {
  api::DeviceList list;
  // Devices are listed oldest first, with id breaking ties between equal creation times; Current
  // marks the device of the requesting session.
  auto s = c.db.query(
      "SELECT id, name, platform, last_seen_at, created_at FROM devices WHERE user_id = ? "
      "ORDER BY created_at, id",
      c.session.userID);
  while (s.step()) {
    api::Device d;
    d.ID = s.text(0);
    d.Name = s.text(1);
    d.Platform = s.text(2);
    d.LastSeenAt = optTimeFromNanos(s.optI64(3));
    d.CreatedAt = timeFromNanos(s.i64(4));
    d.Current = d.ID == c.session.deviceID;
    list.Devices.push_back(std::move(d));
  }
  Json j = api::toJson(list);
  // An empty device list may serialize as null; it is replaced by an empty array so clients always
  // get a list.
  if (j["devices"].is_null()) j["devices"] = Json::array();
  return json(j);
}

Answer deleteDevice(Call& c) {
  std::string id = c.param(1);
  WriteTx tx(c.db);
  // Sessions, pre-keys and waiting envelopes of the device go with it.
  c.db.exec("DELETE FROM devices WHERE id = ? AND user_id = ?", id, c.session.userID);
  // The user_id condition makes another user's device id look the same as an unknown one; this
  // return skips the commit.
  if (c.db.changes() == 0) return notFound("Пристрій не знайдено");
  tx.commit();
  return noContent();
}

int64_t preKeyCount(Conn& db, const std::string& deviceID) {
  auto s = db.query("SELECT COUNT(*) FROM prekeys WHERE device_id = ?", deviceID);
  // Gives 0 when the count query yields no row.
  return s.step() ? s.i64(0) : 0;
}

Answer getPreKeyCount(Call& c) {
  // Pairs the device's stored key count with the configured prekeysRecommendedMin in one response.
  api::PreKeyCount pc{preKeyCount(c.db, c.session.deviceID), c.app.opt.prekeysRecommendedMin};
  return json(api::toJson(pc));
}

Answer uploadPreKeys(Call& c) {
  auto req = c.body<api::PreKeyUpload>();
  if (!req) return std::unexpected(req.error());
  if (req->OneTimePreKeys.size() > kMaxUploadKeys)
    return invalid("one_time_prekeys",
                   format("забагато ключів за один раз (максимум %d)", kMaxUploadKeys));
  // Every key and the optional signed pre-key are checked before any write, so one bad key rejects
  // the whole upload.
  for (const auto& k : req->OneTimePreKeys)
    if (auto e = checkPublicKey(k.PublicKey)) return invalid("one_time_prekeys", *e);
  if (req->SignedPreKey_) {
    if (auto e = checkPublicKey(req->SignedPreKey_->PublicKey)) return invalid("signed_prekey", *e);
    if (auto e = checkSignature(req->SignedPreKey_->Signature)) return invalid("signed_prekey", *e);
  }
  WriteTx tx(c.db);
  if (req->SignedPreKey_)
    c.db.exec(
        "UPDATE devices SET signed_prekey_id = ?, signed_prekey = ?, signed_prekey_signature = ? "
        "WHERE id = ?",
        req->SignedPreKey_->KeyID, req->SignedPreKey_->PublicKey, req->SignedPreKey_->Signature,
        c.session.deviceID);
  // INSERT OR REPLACE means a key_id that is already stored is overwritten, so uploading the same
  // keys again does not raise the count.
  for (const auto& k : req->OneTimePreKeys)
    c.db.exec("INSERT OR REPLACE INTO prekeys (device_id, key_id, public_key) VALUES (?, ?, ?)",
              c.session.deviceID, k.KeyID, k.PublicKey);
  // The count is taken after the inserts, so replaced keys count once. With 1800 stored and 300
  // new distinct ids the count is 2100, over 2000, and the request returns before commit.
  int64_t count = preKeyCount(c.db, c.session.deviceID);
  if (count > kMaxStoredKeys)
    return invalid("one_time_prekeys",
                   format("на сервері вже забагато ключів цього пристрою (максимум %d)",
                          kMaxStoredKeys));
  tx.commit();
  return json(Json{{"count", count}});
}

}  // namespace

// Every route needs a signed-in session; the captured path segment is what handlers read with
// c.param(1).
std::vector<Route> accountRoutes() {
  return {
      {"GET", "/me", Access::Session, getMe},
      {"PATCH", "/me", Access::Session, patchMe},
      {"DELETE", "/me", Access::Session, deleteMe},
      {"POST", "/me/password", Access::Session, changePassword},
      {"GET", "/devices", Access::Session, listDevices},
      {"GET", "/devices/me/prekeys/count", Access::Session, getPreKeyCount},
      {"POST", "/devices/me/prekeys", Access::Session, uploadPreKeys},
      {"DELETE", "/devices/([^/]+)", Access::Session, deleteDevice},
  };
}

}  // namespace velmo::server
