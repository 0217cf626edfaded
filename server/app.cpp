/*
 * Builders for answers and failures used by route handlers, a per-key sliding-window throttle for
 * sign-in failures, small text and time helpers, key validation and the database queries shared
 * across resources. The throttle keeps a deque of failure times for each key behind one mutex.
 * deleteUser leaves every conversation before deleting the user row, so groups get a new owner and
 * empty conversations disappear. It returns attachment ids, which the caller passes to
 * removeOrphanBlobs after committing.
 */
#include "app.h"

#include <cstdio>

#include "base/base64.h"
#include "base/log.h"

namespace velmo::server {

Answer json(const Json& body, int status) { return Reply{status, encodeJson(body)}; }
Answer noContent() { return Reply{204, "", ""}; }

// The failure has no field messages and retryAfter 0; a handler answering 429 sets retryAfter
// itself.
std::unexpected<Failure> failure(int status, std::string code, std::string message) {
  return std::unexpected(Failure{status, std::move(code), std::move(message), {}, 0});
}

std::unexpected<Failure> invalid(std::string field, std::string message) {
  // The field map gets a single entry: `field` mapped to a one-element list holding `message`.
  Failure f{422, "validation_failed", "Перевірте дані:", {}, 0};
  f.fields[std::move(field)] = {std::move(message)};
  return std::unexpected(std::move(f));
}

std::unexpected<Failure> notFound(std::string message) {
  return failure(404, "not_found", std::move(message));
}

// A configured opt.log replaces stderr output entirely; otherwise each line is stamped and written
// with a single fwrite.
void App::log(std::string_view line) const {
  if (opt.log) {
    opt.log(line);
    return;
  }
  std::string s = logStamp() + std::string(line) + "\n";
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// ---- throttle ----

int64_t Throttle::retryAfter(const std::string& key) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  auto it = failures_.find(key);
  // A key with no recorded failures may always try.
  if (it == failures_.end()) return 0;
  auto& q = it->second;
  while (!q.empty() && q.front() + window_ <= now) q.pop_front();
  // Failure times older than the window are dropped first; fewer than max_ remaining allows an
  // attempt.
  if (int(q.size()) < max_) return 0;
  // The wait lasts until the oldest kept failure leaves the window. Example: max 5, window 300 s,
  // oldest failure 290.4 s ago gives 9 after truncation. The result is at least 1, so a sub-second
  // wait never reads as 0, which means allowed.
  auto wait = std::chrono::duration_cast<std::chrono::seconds>(q.front() + window_ - now);
  return std::max<int64_t>(1, wait.count());
}

void Throttle::failed(const std::string& key) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  // Past 10000 keys, keys whose newest failure is outside the window are dropped, which bounds
  // memory.
  if (failures_.size() > 10000) pruneLocked(now);
  auto& q = failures_[key];
  // At most max_ times are kept per key; that is all retryAfter needs, since it looks at the
  // oldest of them.
  q.push_back(now);
  while (int(q.size()) > max_) q.pop_front();
}

void Throttle::succeeded(const std::string& key) {
  std::lock_guard lk(mu_);
  failures_.erase(key);
}

void Throttle::pruneLocked(Clock::time_point now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    if (it->second.empty() || it->second.back() + window_ <= now)
      it = failures_.erase(it);
    else
      ++it;
  }
}

// ---- text and time ----

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Time timeFromNanos(int64_t ns) {
  // Division truncates toward zero, so a negative remainder is moved up. For -1 ns: sec 0 and rem
  // -1 become sec -1 and rem 999999999, keeping nanoseconds within [0, 1e9).
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    sec -= 1;
  }
  return Time::fromUnix(sec, int32_t(rem), 0);
}

std::optional<Time> optTimeFromNanos(const std::optional<int64_t>& ns) {
  if (!ns) return std::nullopt;
  return timeFromNanos(*ns);
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), so "é" (2 bytes) counts as 1.
  // Invalid UTF-8 is not rejected.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

std::string trimSpace(std::string_view s) {
  // Matches space and \t through \r (bytes 9 to 13); non-ASCII spaces are kept.
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool validUsername(std::string_view s) {
  // 3 to 32 bytes of a–z, 0–9 or '_'; uppercase letters are rejected.
  if (s.size() < 3 || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<std::string> checkPublicKey(std::string_view b64) {
  auto b = base64Decode(b64);
  if (!b || b->size() != 33 || (*b)[0] != 0x05)
    return "ключ має бути 33 байти у base64 з типом 0x05";
  return std::nullopt;
}

std::optional<std::string> checkSignature(std::string_view b64) {
  auto b = base64Decode(b64);
  if (!b || b->size() != 64) return "підпис має бути 64 байти у base64";
  return std::nullopt;
}

// ---- shared queries ----

namespace {
// Uses only the first row, reading columns in the order id, username, display_name.
std::optional<api::User> oneUser(Stmt s) {
  if (!s.step()) return std::nullopt;
  return api::User{s.text(0), s.text(1), s.text(2)};
}
}  // namespace

std::optional<api::User> findUserByName(Conn& db, std::string_view username) {
  return oneUser(db.query("SELECT id, username, display_name FROM users WHERE username = ?",
                          username));
}

std::optional<api::User> findUserByID(Conn& db, std::string_view id) {
  return oneUser(db.query("SELECT id, username, display_name FROM users WHERE id = ?", id));
}

bool hasBlocked(Conn& db, std::string_view blocker, std::string_view blocked) {
  return db.query("SELECT 1 FROM blocks WHERE blocker_id = ? AND blocked_id = ?", blocker, blocked)
      .step();
}

bool blockedEitherWay(Conn& db, std::string_view a, std::string_view b) {
  return hasBlocked(db, a, b) || hasBlocked(db, b, a);
}

bool isMember(Conn& db, std::string_view conversationID, std::string_view userID) {
  return db
      .query("SELECT 1 FROM members WHERE conversation_id = ? AND user_id = ?", conversationID,
             userID)
      .step();
}

std::optional<api::Conversation> loadConversation(Conn& db, std::string_view id) {
  api::Conversation c;
  {
    // The block scope ends this statement before the member query runs. A missing id returns
    // nullopt.
    auto s = db.query("SELECT id, type, title, created_at FROM conversations WHERE id = ?", id);
    if (!s.step()) return std::nullopt;
    c.ID = s.text(0);
    c.Type = s.text(1);
    c.Title = s.optText(2);
    c.CreatedAt = timeFromNanos(s.i64(3));
  }
  // Ordering by joined_at and then rowid breaks ties in insertion order; leaveConversation picks a
  // new owner by the same order.
  auto m = db.query(
      "SELECT u.id, u.username, u.display_name, m.role FROM members m JOIN users u ON u.id = "
      "m.user_id WHERE m.conversation_id = ? ORDER BY m.joined_at, m.rowid",
      id);
  while (m.step()) c.Members.push_back({m.text(0), m.text(1), m.text(2), m.text(3)});
  return c;
}

void leaveConversation(App&, Conn& db, const std::string& conversationID,
                       const std::string& userID) {
  std::string role;
  {
    auto s = db.query("SELECT role FROM members WHERE conversation_id = ? AND user_id = ?",
                      conversationID, userID);
    // Not a member: nothing changes.
    if (!s.step()) return;
    role = s.text(0);
  }
  db.exec("DELETE FROM members WHERE conversation_id = ? AND user_id = ?", conversationID, userID);
  bool empty = !db.query("SELECT 1 FROM members WHERE conversation_id = ?", conversationID).step();
  // When the last member leaves, the conversation row is deleted.
  if (empty) {
    // Messages, envelopes and attachment links go with the conversation (cascade).
    db.exec("DELETE FROM conversations WHERE id = ?", conversationID);
    return;
  }
  // Only a leaving owner triggers promotion: the earliest-joined remaining member becomes owner.
  // ?1 binds the same id in both places.
  if (role == "owner") {
    db.exec(
        "UPDATE members SET role = 'owner' WHERE conversation_id = ?1 AND user_id = (SELECT "
        "user_id FROM members WHERE conversation_id = ?1 ORDER BY joined_at, rowid LIMIT 1)",
        conversationID);
  }
}

std::vector<std::string> deleteUser(App& app, Conn& db, const std::string& userID) {
  std::vector<std::string> conversations, blobs;
  {
    auto s = db.query("SELECT conversation_id FROM members WHERE user_id = ?", userID);
    while (s.step()) conversations.push_back(s.text(0));
  }
  // Leaving runs before the user row is deleted because the cascade alone would remove memberships
  // without promoting an owner or deleting emptied conversations.
  for (const auto& c : conversations) leaveConversation(app, db, c, userID);
  {
    // Ids are collected before their rows are deleted, since the files can only be removed after
    // commit.
    auto s = db.query("SELECT id FROM attachments WHERE uploader_id = ?", userID);
    while (s.step()) blobs.push_back(s.text(0));
  }
  db.exec("DELETE FROM attachments WHERE uploader_id = ?", userID);
  // Devices, sessions, pre-keys, envelopes, memberships and blocks go by cascade.
  db.exec("DELETE FROM users WHERE id = ?", userID);
  return blobs;
}

void removeOrphanBlobs(App& app, const std::vector<std::string>& ids) {
  // BlobStore::remove skips invalid ids and ignores removal errors.
  for (const auto& id : ids) app.blobs.remove(id);
}

}  // namespace velmo::server
