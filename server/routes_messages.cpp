// Sending messages, the per-device inbox and its acknowledgement.
#include <charconv>
#include <set>
#include <unordered_map>

#include "app.h"
#include "base/base64.h"
#include "base/format.h"
#include "secrets.h"

namespace velmo::server {

namespace {

// Caps the envelopes of one send, and with them the device and block look-ups the first validation
// loop makes per request.
constexpr size_t kMaxEnvelopes = 2000;
// Applies to the ciphertext as sent, that is to the base64 text length, not to the decoded bytes.
constexpr size_t kMaxCiphertext = 512 * 1024;
constexpr size_t kMaxAttachments = 16;
// Largest inbox page; a missing or zero limit also means this many.
constexpr int64_t kMaxInboxLimit = 100;
constexpr size_t kMaxAck = 1000;

// Checks everything before opening the write transaction, then stores the message, its ordered
// attachments and one envelope per recipient device. Any bad envelope or attachment rejects the
// whole request, so nothing is stored partly. The sender's session device is recorded as the
// sending device.
Answer sendMessage(Call& c) {
  std::string convID = c.param(1);
  const std::string& sender = c.session.userID;
  if (!isMember(c.db, convID, sender)) return notFound("Чат не знайдено");
  auto req = c.body<api::SendMessageRequest>();
  if (!req) return std::unexpected(req.error());
  if (req->Kind != "text" && req->Kind != "media")
    return invalid("kind", "вид повідомлення має бути text або media");
  if (req->Envelopes.empty()) return invalid("envelopes", "немає жодного конверта");
  if (req->Envelopes.size() > kMaxEnvelopes)
    return invalid("envelopes", format("забагато конвертів (максимум %d)", kMaxEnvelopes));
  if (req->AttachmentIDs.size() > kMaxAttachments)
    return invalid("attachment_ids", format("забагато вкладень (максимум %d)", kMaxAttachments));

  // Recipient device → its user, checked against the membership.
  std::unordered_map<std::string, std::string> deviceUser;
  // Filled once per distinct recipient user. The sender's own devices are always delivered to; any
  // other user only when no block exists in either direction.
  std::unordered_map<std::string, bool> deliver;  // per recipient user
  for (const auto& e : req->Envelopes) {
    if (e.Type != "prekey" && e.Type != "message")
      return invalid("envelopes", "тип конверта має бути prekey або message");
    if (e.Ciphertext.empty() || e.Ciphertext.size() > kMaxCiphertext ||
        !base64Decode(e.Ciphertext))
      return invalid("envelopes", "шифротекст має бути непорожнім base64");
    // Each device may appear once; a second envelope for the same device fails rather than
    // replacing the first.
    if (deviceUser.contains(e.RecipientDeviceID))
      return invalid("envelopes", "один пристрій отримує лише один конверт");
    // The join with members means the device must exist and belong to a user who is in this
    // conversation; an unknown device and a non-member's device both fail here.
    auto s = c.db.query(
        "SELECT d.user_id FROM devices d JOIN members m ON m.user_id = d.user_id AND "
        "m.conversation_id = ? WHERE d.id = ?",
        convID, e.RecipientDeviceID);
    if (!s.step())
      return invalid("envelopes", format("пристрій %s не належить учаснику чату",
                                         e.RecipientDeviceID));
    std::string user = s.text(0);
    if (!deliver.contains(user))
      deliver[user] = user == sender || !blockedEitherWay(c.db, sender, user);
    deviceUser[e.RecipientDeviceID] = user;
  }
  // Attachments must be distinct and uploaded by the sender; their order in the request becomes
  // the stored position, starting at 0.
  std::set<std::string> seen;
  for (const auto& id : req->AttachmentIDs) {
    if (!seen.insert(id).second) return invalid("attachment_ids", "вкладення повторюється");
    if (!c.db.query("SELECT 1 FROM attachments WHERE id = ? AND uploader_id = ?", id, sender)
             .step())
      return invalid("attachment_ids", "вкладення не знайдено");
  }

  std::string msgID = newID();
  int64_t now = nowNanos();
  WriteTx tx(c.db);
  // The membership may have changed since the checks above, which ran outside the transaction.
  if (!isMember(c.db, convID, sender)) return notFound("Чат не знайдено");
  c.db.exec(
      "INSERT INTO messages (id, conversation_id, sender_id, sender_device_id, kind, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      msgID, convID, sender, c.session.deviceID, req->Kind, now);
  for (size_t i = 0; i < req->AttachmentIDs.size(); i++)
    c.db.exec(
        "INSERT INTO message_attachments (message_id, attachment_id, position) VALUES (?, ?, ?)",
        msgID, req->AttachmentIDs[i], int64_t(i));
  // Every device here was entered into deviceUser by the first loop, so both look-ups hit existing
  // entries. Example: three envelopes, two for devices of a user who blocked the sender, store one
  // envelope row; the message row and the 201 answer are the same either way.
  for (const auto& e : req->Envelopes) {
    // No delivery between a blocker and the user they blocked; the sender is not told.
    if (!deliver[deviceUser[e.RecipientDeviceID]]) continue;
    c.db.exec(
        "INSERT INTO envelopes (device_id, message_id, type, ciphertext, created_at) VALUES (?, ?, "
        "?, ?, ?)",
        e.RecipientDeviceID, msgID, e.Type, e.Ciphertext, now);
  }
  tx.commit();
  return json(api::toJson(api::SendMessageResponse{msgID, convID, timeFromNanos(now)}), 201);
}

// An absent parameter counts as 0, while an empty, signed, partly numeric or out-of-range value
// gives nullopt. Example: "25" gives 25; "25x" and "-1" give nullopt.
std::optional<int64_t> queryInt(const httplib::Request& req, const char* key) {
  if (!req.has_param(key)) return 0;
  std::string v = req.get_param_value(key);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || out < 0) return std::nullopt;
  return out;
}

// Returns the attachment metadata of one message in stored position order, empty when it has none.
std::vector<api::Attachment> messageAttachments(Conn& db, const std::string& messageID) {
  std::vector<api::Attachment> out;
  auto s = db.query(
      "SELECT a.id, a.kind, a.mime, a.size, a.sha256, ma.position FROM message_attachments ma "
      "JOIN attachments a ON a.id = ma.attachment_id WHERE ma.message_id = ? ORDER BY ma.position",
      messageID);
  while (s.step()) {
    api::Attachment a;
    a.ID = s.text(0);
    a.Kind = s.text(1);
    a.Mime = s.text(2);
    a.Size = s.i64(3);
    a.SHA256 = s.text(4);
    a.Position = s.i64(5);
    out.push_back(std::move(a));
  }
  return out;
}

// Pages through the envelopes for the caller's device in increasing envelope id; a client passes
// the last id it saw as after_id to get the next page. Envelopes stay until acknowledged, so
// polling again with the same after_id returns them again.
Answer inbox(Call& c) {
  auto after = queryInt(c.req, "after_id");
  auto limit = queryInt(c.req, "limit");
  if (!after || !limit)
    return failure(400, "bad_request", "after_id і limit мають бути невід'ємними числами");
  // Example: a limit of 0 or none gives 100, 30 gives 30, 500 gives 100.
  int64_t n = *limit == 0 ? kMaxInboxLimit : std::min(*limit, kMaxInboxLimit);
  Json list = Json::array();
  std::unordered_map<std::string, std::vector<api::Attachment>> attachments;
  std::vector<api::InboxEnvelope> envs;
  {
    // Kept in its own scope so this statement ends before the attachment look-ups below run
    // further queries on the same connection.
    auto s = c.db.query(
        "SELECT e.id, e.type, e.ciphertext, m.id, m.conversation_id, m.sender_id, "
        "m.sender_device_id, m.kind, m.created_at FROM envelopes e JOIN messages m ON m.id = "
        "e.message_id WHERE e.device_id = ? AND e.id > ? ORDER BY e.id LIMIT ?",
        c.session.deviceID, *after, n);
    while (s.step()) {
      api::InboxEnvelope e;
      e.EnvelopeID = s.i64(0);
      e.Type = s.text(1);
      e.Ciphertext = s.text(2);
      e.Message.ID = s.text(3);
      e.Message.ConversationID = s.text(4);
      e.Message.SenderID = s.text(5);
      e.Message.SenderDeviceID = s.optText(6);
      e.Message.Kind = s.text(7);
      e.Message.CreatedAt = timeFromNanos(s.i64(8));
      envs.push_back(std::move(e));
    }
  }
  for (auto& e : envs) {
    // Only media messages carry attachments; text polls skip the look-up.
    if (e.Message.Kind != "media") {
      list.push_back(api::toJson(e));
      continue;
    }
    // Attachment lists are cached by message id for the length of this request.
    auto it = attachments.find(e.Message.ID);
    if (it == attachments.end())
      it = attachments.emplace(e.Message.ID, messageAttachments(c.db, e.Message.ID)).first;
    e.Message.Attachments = it->second;
    list.push_back(api::toJson(e));
  }
  return json(Json{{"envelopes", list}});
}

// Deletes the listed envelopes of the caller's device in one transaction and counts the rows
// actually removed. Unknown ids, other devices' ids and repeats add nothing, so repeating an
// acknowledgement only returns a lower count.
Answer ack(Call& c) {
  auto req = c.body<api::AckRequest>();
  if (!req) return std::unexpected(req.error());
  if (req->EnvelopeIDs.size() > kMaxAck)
    return invalid("envelope_ids", format("забагато ідентифікаторів (максимум %d)", kMaxAck));
  int64_t removed = 0;
  WriteTx tx(c.db);
  for (int64_t id : req->EnvelopeIDs) {
    // Only the caller's own envelopes; other ids are ignored.
    c.db.exec("DELETE FROM envelopes WHERE id = ? AND device_id = ?", id, c.session.deviceID);
    removed += c.db.changes();
  }
  tx.commit();
  return json(Json{{"count", removed}});
}

}  // namespace

// The capture in the messages pattern is what sendMessage reads as c.param(1), the conversation
// id.
std::vector<Route> messageRoutes() {
  return {
      {"POST", "/conversations/([^/]+)/messages", Access::Session, sendMessage},
      {"GET", "/inbox", Access::Session, inbox},
      {"POST", "/inbox/ack", Access::Session, ack},
  };
}

}  // namespace velmo::server
