// User search, pre-key bundles and blocks.
#include "app.h"

namespace velmo::server {

namespace {

constexpr int kSearchLimit = 20;

// Wraps the users in an object under the given key, with an empty array when there are none.
Json usersJson(const char* key, const std::vector<api::User>& users) {
  Json list = Json::array();
  for (const auto& u : users) list.push_back(api::toJson(u));
  Json j = Json::object();
  j[key] = list;
  return j;
}

// The query is lower-cased, trimmed and stripped of one leading '@', so "  @Alice" searches for
// "alice". An empty query or one over 64 characters answers with an empty list without a database
// query. Otherwise exact matches sort first, the caller never appears, and at most 20 users come
// back.
Answer search(Call& c) {
  std::string q = lowerASCII(trimSpace(c.req.get_param_value("q")));
  if (!q.empty() && q.front() == '@') q = trimSpace(q.substr(1));
  std::vector<api::User> users;
  if (q.empty() || q.size() > 64) return json(usersJson("users", users));
  // Exact name for anyone; name prefix only for users who chose to be found. Users who blocked
  // the caller stay invisible to them.
  auto s = c.db.query(
      "SELECT id, username, display_name FROM users u WHERE u.id <> ?1 AND (u.username = ?2 OR "
      "(u.discoverable = 1 AND substr(u.username, 1, length(?2)) = ?2)) AND NOT EXISTS (SELECT 1 "
      "FROM blocks b WHERE b.blocker_id = u.id AND b.blocked_id = ?1) "
      "ORDER BY u.username <> ?2, u.username LIMIT ?3",
      c.session.userID, q, kSearchLimit);
  while (s.step()) users.push_back({s.text(0), s.text(1), s.text(2)});
  return json(usersJson("users", users));
}

// Returns the key bundle of every device of the named user, oldest device first. The device list
// and the taking of one-time pre-keys share one write transaction, so the pick and the deletion of
// each key commit together.
Answer userKeys(Call& c) {
  std::string name = lowerASCII(c.param(1));
  auto user = findUserByName(c.db, name);
  if (!user) return notFound("Користувача не знайдено");
  api::UserKeys keys;
  keys.User_ = *user;
  // One one-time pre-key per device per call is handed out and removed.
  WriteTx tx(c.db);
  {
    auto s = c.db.query(
        "SELECT id, registration_id, identity_key, signed_prekey_id, signed_prekey, "
        "signed_prekey_signature FROM devices WHERE user_id = ? ORDER BY created_at, id",
        user->ID);
    while (s.step()) {
      api::PreKeyBundle b;
      b.DeviceID = s.text(0);
      b.RegistrationID = uint32_t(s.i64(1));
      b.IdentityKey = s.text(2);
      b.SignedPreKey_ = {uint32_t(s.i64(3)), s.text(4), s.text(5)};
      keys.Devices.push_back(std::move(b));
    }
  }
  // The lowest remaining key id is taken; a device with none left still appears, only without a
  // one-time pre-key.
  for (auto& b : keys.Devices) {
    auto k = c.db.query(
        "SELECT key_id, public_key FROM prekeys WHERE device_id = ? ORDER BY key_id LIMIT 1",
        b.DeviceID);
    if (!k.step()) continue;
    b.OneTimePreKey_ = api::OneTimePreKey{uint32_t(k.i64(0)), k.text(1)};
    c.db.exec("DELETE FROM prekeys WHERE device_id = ? AND key_id = ?", b.DeviceID,
              b.OneTimePreKey_->KeyID);
  }
  tx.commit();
  Json j = api::toJson(keys);
  // A user with no devices gets an empty devices array rather than null.
  if (j["devices"].is_null()) j["devices"] = Json::array();
  return json(j);
}

// Lists the users the caller has blocked, oldest block first.
Answer listBlocks(Call& c) {
  std::vector<api::User> users;
  auto s = c.db.query(
      "SELECT u.id, u.username, u.display_name FROM blocks b JOIN users u ON u.id = b.blocked_id "
      "WHERE b.blocker_id = ? ORDER BY b.created_at, u.username",
      c.session.userID);
  while (s.step()) users.push_back({s.text(0), s.text(1), s.text(2)});
  return json(usersJson("blocked", users));
}

// A missing or non-string username counts as empty and is rejected; the name is lower-cased,
// trimmed and loses one leading '@'.
Answer block(Call& c) {
  auto body = c.bodyObject();
  if (!body) return std::unexpected(body.error());
  auto it = body->find("username");
  std::string name = it != body->end() && it->is_string() ? it->get<std::string>() : "";
  name = lowerASCII(trimSpace(name));
  if (!name.empty() && name.front() == '@') name = name.substr(1);
  if (name.empty()) return invalid("username", "вкажіть ім'я користувача");
  auto user = findUserByName(c.db, name);
  if (!user) return notFound("Користувача не знайдено");
  if (user->ID == c.session.userID) return invalid("username", "не можна заблокувати себе");
  WriteTx tx(c.db);
  // Blocking an already blocked user changes nothing and still answers 204.
  c.db.exec(
      "INSERT OR IGNORE INTO blocks (blocker_id, blocked_id, created_at) VALUES (?, ?, ?)",
      c.session.userID, user->ID, nowNanos());
  tx.commit();
  return noContent();
}

// Reads the blocked user's id from the path, not a username; when no such block exists the answer
// is 404 and the transaction is left uncommitted.
Answer unblock(Call& c) {
  WriteTx tx(c.db);
  c.db.exec("DELETE FROM blocks WHERE blocker_id = ? AND blocked_id = ?", c.session.userID,
            c.param(1));
  if (c.db.changes() == 0) return notFound("Користувача не заблоковано");
  tx.commit();
  return noContent();
}

}  // namespace

std::vector<Route> userRoutes() {
  return {
      {"GET", "/users/search", Access::Session, search},
      {"GET", "/users/([^/]+)/keys", Access::Session, userKeys},
      {"GET", "/blocks", Access::Session, listBlocks},
      {"POST", "/blocks", Access::Session, block},
      {"DELETE", "/blocks/([^/]+)", Access::Session, unblock},
  };
}

}  // namespace velmo::server
