// Direct and group conversations, their members and their devices.
#include "app.h"
#include "base/format.h"
#include "secrets.h"

namespace velmo::server {

namespace {

// The limit includes the owner: a new group allows at most 255 other users.
constexpr size_t kMaxGroupMembers = 256;

Json conversationJson(Conn& db, const std::string& id) {
  // A conversation that cannot be loaded is sent as a default-constructed one instead of an error.
  auto conv = loadConversation(db, id);
  return api::toJson(api::ConversationEnvelope{conv.value_or(api::Conversation{})});
}

std::expected<std::vector<std::string>, Failure> stringList(const Json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  // A missing or null member counts as an empty list; anything other than an array of strings
  // answers 400.
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) return failure(400, "bad_request", "Некоректні дані запиту");
  for (const auto& v : *it) {
    if (!v.is_string()) return failure(400, "bad_request", "Некоректні дані запиту");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Resolves user names for adding to a group: unknown names and users who blocked the caller are
// refused alike, so the answer does not reveal a block.
std::expected<std::vector<api::User>, Failure> resolveUsers(Call& c,
                                                            const std::vector<std::string>& names) {
  std::vector<api::User> users;
  for (const auto& raw : names) {
    std::string name = lowerASCII(trimSpace(raw));
    // A leading '@' is stripped and empty entries are skipped; the first name that cannot be used
    // stops the whole request.
    if (!name.empty() && name.front() == '@') name = name.substr(1);
    if (name.empty()) continue;
    auto u = findUserByName(c.db, name);
    if (!u || hasBlocked(c.db, u->ID, c.session.userID))
      return invalid("usernames", format("користувача @%s не знайдено", name));
    // The caller and repeated names are dropped without an error.
    bool dup = u->ID == c.session.userID;
    for (const auto& x : users) dup = dup || x.ID == u->ID;
    if (!dup) users.push_back(*u);
  }
  return users;
}

Answer listConversations(Call& c) {
  std::vector<std::string> ids;
  {
    // Ids are collected in their own block so this statement finishes before loadConversation runs
    // its own queries; conversations are newest first.
    auto s = c.db.query(
        "SELECT c.id FROM conversations c JOIN members m ON m.conversation_id = c.id WHERE "
        "m.user_id = ? ORDER BY c.created_at DESC, c.id",
        c.session.userID);
    while (s.step()) ids.push_back(s.text(0));
  }
  Json list = Json::array();
  for (const auto& id : ids)
    if (auto conv = loadConversation(c.db, id)) list.push_back(api::toJson(*conv));
  return json(Json{{"conversations", list}});
}

Answer getConversation(Call& c) {
  std::string id = c.param(1);
  // Non-members get the same 404 as for a conversation that does not exist.
  if (!isMember(c.db, id, c.session.userID)) return notFound("Чат не знайдено");
  return json(conversationJson(c.db, id));
}

Answer createDirect(Call& c, const Json& body) {
  auto it = body.find("username");
  std::string name = it != body.end() && it->is_string() ? it->get<std::string>() : "";
  name = lowerASCII(trimSpace(name));
  if (!name.empty() && name.front() == '@') name = name.substr(1);
  if (name.empty()) return invalid("username", "вкажіть ім'я користувача");
  auto peer = findUserByName(c.db, name);
  if (!peer || hasBlocked(c.db, peer->ID, c.session.userID))
    return notFound("Користувача не знайдено");
  const std::string& me = c.session.userID;
  // Ordering the two ids makes the key the same whoever starts the chat: for ids "b1" and "a9" it
  // is "a9:b1" either way.
  std::string key = me < peer->ID ? me + ":" + peer->ID : peer->ID + ":" + me;
  WriteTx tx(c.db);
  std::string id;
  // 200 means an existing direct chat was returned; it becomes 201 only when one is created.
  int status = 200;
  {
    auto s = c.db.query("SELECT id FROM conversations WHERE direct_key = ?", key);
    if (s.step()) id = s.text(0);
  }
  int64_t now = nowNanos();
  if (id.empty()) {
    id = newID();
    status = 201;
    c.db.exec(
        "INSERT INTO conversations (id, type, title, direct_key, created_at) VALUES (?, 'direct', "
        "NULL, ?, ?)",
        id, key, now);
  }
  // Both sides are (again) members, also after one of them had left.
  c.db.exec(
      "INSERT OR IGNORE INTO members (conversation_id, user_id, role, joined_at) VALUES (?, ?, "
      "'member', ?)",
      id, me, now);
  c.db.exec(
      "INSERT OR IGNORE INTO members (conversation_id, user_id, role, joined_at) VALUES (?, ?, "
      "'member', ?)",
      id, peer->ID, now);
  tx.commit();
  return json(conversationJson(c.db, id), status);
}

Answer createGroup(Call& c, const Json& body) {
  auto it = body.find("title");
  std::string title = it != body.end() && it->is_string() ? it->get<std::string>() : "";
  title = trimSpace(title);
  if (title.empty()) return invalid("title", "вкажіть назву групи");
  if (runeCount(title) > 128) return invalid("title", "назва групи занадто довга (максимум 128 символів)");
  auto names = stringList(body, "usernames");
  if (!names) return std::unexpected(names.error());
  auto users = resolveUsers(c, *names);
  if (!users) return std::unexpected(users.error());
  // After dropping the caller and duplicates at least one other user must remain.
  if (users->empty()) return invalid("usernames", "додайте хоча б одного учасника");
  if (users->size() + 1 > kMaxGroupMembers)
    return invalid("usernames", format("забагато учасників (максимум %d)", kMaxGroupMembers));
  std::string id = newID();
  int64_t now = nowNanos();
  WriteTx tx(c.db);
  c.db.exec(
      "INSERT INTO conversations (id, type, title, direct_key, created_at) VALUES (?, 'group', ?, "
      "NULL, ?)",
      id, title, now);
  c.db.exec(
      "INSERT INTO members (conversation_id, user_id, role, joined_at) VALUES (?, ?, 'owner', ?)",
      id, c.session.userID, now);
  // Members join one nanosecond after the owner, so ordering by joined_at always puts the owner
  // first.
  for (const auto& u : *users)
    c.db.exec(
        "INSERT INTO members (conversation_id, user_id, role, joined_at) VALUES (?, ?, 'member', "
        "?)",
        id, u.ID, now + 1);
  tx.commit();
  return json(conversationJson(c.db, id), 201);
}

Answer createConversation(Call& c) {
  auto body = c.bodyObject();
  if (!body) return std::unexpected(body.error());
  auto it = body->find("type");
  // The type chooses the handler; a missing or unknown type answers 422-style invalid on "type".
  std::string type = it != body->end() && it->is_string() ? it->get<std::string>() : "";
  if (type == "direct") return createDirect(c, *body);
  if (type == "group") return createGroup(c, *body);
  return invalid("type", "тип чату має бути direct або group");
}

Answer addMembers(Call& c) {
  std::string id = c.param(1);
  auto conv = loadConversation(c.db, id);
  if (!conv || !isMember(c.db, id, c.session.userID)) return notFound("Чат не знайдено");
  if (conv->Type != "group")
    return failure(422, "not_a_group", "До особистого чату не можна додати учасників");
  auto body = c.bodyObject();
  if (!body) return std::unexpected(body.error());
  auto names = stringList(*body, "usernames");
  if (!names) return std::unexpected(names.error());
  auto users = resolveUsers(c, *names);
  if (!users) return std::unexpected(users.error());
  if (users->empty()) return invalid("usernames", "додайте хоча б одного учасника");
  WriteTx tx(c.db);
  int64_t count = 0;
  {
    // The current size is read inside the write transaction, so the check below sees the rows this
    // request adds.
    auto s = c.db.query("SELECT COUNT(*) FROM members WHERE conversation_id = ?", id);
    if (s.step()) count = s.i64(0);
  }
  int64_t now = nowNanos();
  for (const auto& u : *users) {
    c.db.exec(
        "INSERT OR IGNORE INTO members (conversation_id, user_id, role, joined_at) VALUES (?, ?, "
        "'member', ?)",
        id, u.ID, now);
    // changes() is 1 only for a newly inserted row, so users who are already members are not
    // counted again: 250 members plus 8 new ones gives 258, over the limit.
    count += c.db.changes();
  }
  if (count > int64_t(kMaxGroupMembers))
    return invalid("usernames", format("забагато учасників (максимум %d)", kMaxGroupMembers));
  tx.commit();
  return json(conversationJson(c.db, id));
}

Answer leave(Call& c) {
  std::string id = c.param(1);
  WriteTx tx(c.db);
  // Membership is checked inside the transaction that removes it.
  if (!isMember(c.db, id, c.session.userID)) return notFound("Чат не знайдено");
  leaveConversation(c.app, c.db, id, c.session.userID);
  tx.commit();
  return noContent();
}

Answer conversationDevices(Call& c) {
  std::string id = c.param(1);
  if (!isMember(c.db, id, c.session.userID)) return notFound("Чат не знайдено");
  Json list = Json::array();
  // Lists every device of every member, ordered by join time, then user, then device age, so the
  // owner's devices come first in a group.
  auto s = c.db.query(
      "SELECT d.id, d.user_id, d.registration_id FROM members m JOIN devices d ON d.user_id = "
      "m.user_id WHERE m.conversation_id = ? ORDER BY m.joined_at, d.user_id, d.created_at, d.id",
      id);
  while (s.step())
    list.push_back(api::toJson(api::DeviceTarget{s.text(0), s.text(1), uint32_t(s.i64(2))}));
  return json(Json{{"devices", list}});
}

}  // namespace

std::vector<Route> conversationRoutes() {
  return {
      {"GET", "/conversations", Access::Session, listConversations},
      {"POST", "/conversations", Access::Session, createConversation},
      {"GET", "/conversations/([^/]+)", Access::Session, getConversation},
      {"POST", "/conversations/([^/]+)/members", Access::Session, addMembers},
      {"DELETE", "/conversations/([^/]+)/membership", Access::Session, leave},
      {"GET", "/conversations/([^/]+)/devices", Access::Session, conversationDevices},
  };
}

}  // namespace velmo::server
