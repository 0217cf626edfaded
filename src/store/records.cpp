/*
 * Converts the stored settings, account, attachment, message, conversation and lock records to
 * JSON objects and back. Each toJson writes fixed snake_case keys and leaves out the members that
 * hold their empty, zero or false value. The matching fromJson names the same keys in one chain of
 * ObjectReader get calls and returns what result() reports at the end. Nested records reuse these
 * converters: a chat embeds an api conversation and a message, a message embeds its attachments,
 * and time values go through the shared Time form.
 */
#include "store/records.h"

namespace velmo::store {

// Tor is always written, so a false value stays explicit in the file; only the theme is dropped,
// and only when empty.
Json toJson(const Settings& v) {
  Json j = Json::object();
  j["api_base"] = v.APIBase;
  j["app_key"] = v.AppKey;
  j["platform"] = v.Platform;
  j["tor"] = v.Tor;
  if (!v.Theme.empty()) j["theme"] = v.Theme;
  return j;
}
// Reads the same five keys that toJson writes.
Result<> fromJson(const Json& j, Settings& v) {
  return ObjectReader(j, "Settings")
      .get("api_base", v.APIBase).get("app_key", v.AppKey).get("platform", v.Platform)
      .get("tor", v.Tor).get("theme", v.Theme)
      .result();
}

Json toJson(const Account& v) {
  Json j = Json::object();
  j["username"] = v.Username;
  j["display_name"] = v.DisplayName;
  j["user_id"] = v.UserID;
  j["device_id"] = v.DeviceID;
  j["device_name"] = v.DeviceName;
  j["token"] = v.Token;
  j["created_at"] = toJson(v.CreatedAt);
  return j;
}
Result<> fromJson(const Json& j, Account& v) {
  return ObjectReader(j, "Account")
      .get("username", v.Username).get("display_name", v.DisplayName).get("user_id", v.UserID)
      .get("device_id", v.DeviceID).get("device_name", v.DeviceName).get("token", v.Token)
      .get("created_at", v.CreatedAt)
      .result();
}

Json toJson(const Attachment& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["kind"] = v.Kind;
  j["mime"] = v.Mime;
  j["name"] = v.Name;
  j["size"] = v.Size;
  j["key"] = v.Key;
  // The IV and digest are left out when empty and the duration when 0, so an attachment without
  // them has exactly six keys: id, kind, mime, name, size and key.
  if (!v.IV.empty()) j["iv"] = v.IV;
  if (!v.SHA256.empty()) j["sha256"] = v.SHA256;
  if (v.Dur != 0) j["dur"] = v.Dur;
  return j;
}
Result<> fromJson(const Json& j, Attachment& v) {
  return ObjectReader(j, "Attachment")
      .get("id", v.ID).get("kind", v.Kind).get("mime", v.Mime).get("name", v.Name)
      .get("size", v.Size).get("key", v.Key).get("iv", v.IV).get("sha256", v.SHA256)
      .get("dur", v.Dur)
      .result();
}

Json toJson(const Message& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["conversation_id"] = v.ConversationID;
  j["sender_id"] = v.SenderID;
  j["sender_name"] = v.SenderName;
  if (!v.SenderDeviceID.empty()) j["sender_device_id"] = v.SenderDeviceID;
  j["outgoing"] = v.Outgoing;
  j["kind"] = v.Kind;
  j["text"] = v.Text;
  if (!v.Attachments.empty()) j["attachments"] = arrayJson(v.Attachments);
  j["created_at"] = toJson(v.CreatedAt);
  if (!v.Status.empty()) j["status"] = v.Status;
  // Both flags are written only as true; a false value produces no key at all.
  if (v.DecryptFailed) j["decrypt_failed"] = true;
  if (!v.CID.empty()) j["cid"] = v.CID;
  if (!v.ReplyName.empty()) j["reply_name"] = v.ReplyName;
  if (!v.ReplyText.empty()) j["reply_text"] = v.ReplyText;
  if (v.Deleted) j["deleted"] = true;
  if (v.Receipt != 0) j["receipt"] = v.Receipt;
  return j;
}
Result<> fromJson(const Json& j, Message& v) {
  return ObjectReader(j, "Message")
      .get("id", v.ID).get("conversation_id", v.ConversationID).get("sender_id", v.SenderID)
      .get("sender_name", v.SenderName).get("sender_device_id", v.SenderDeviceID)
      .get("outgoing", v.Outgoing).get("kind", v.Kind).get("text", v.Text)
      .get("attachments", v.Attachments).get("created_at", v.CreatedAt).get("status", v.Status)
      .get("decrypt_failed", v.DecryptFailed).get("cid", v.CID).get("reply_name", v.ReplyName)
      .get("reply_text", v.ReplyText).get("deleted", v.Deleted).get("receipt", v.Receipt)
      .result();
}

Json toJson(const Chat& v) {
  Json j = Json::object();
  // The conversation is written in the api record's own JSON form.
  j["conversation"] = api::toJson(v.Conversation);
  // A chat without a last message has no last_message key; one with it nests the full message
  // object built above.
  if (v.LastMessage) j["last_message"] = toJson(*v.LastMessage);
  j["unread"] = v.Unread;
  j["updated_at"] = velmo::toJson(v.UpdatedAt);
  return j;
}
Result<> fromJson(const Json& j, Chat& v) {
  return ObjectReader(j, "Chat")
      .get("conversation", v.Conversation).get("last_message", v.LastMessage)
      .get("unread", v.Unread).get("updated_at", v.UpdatedAt)
      .result();
}

Json toJson(const Lock& v) {
  Json j = Json::object();
  j["enabled"] = v.Enabled;
  j["algo"] = v.Algo;
  j["iterations"] = v.Iterations;
  j["salt"] = v.Salt;
  j["hash"] = v.Hash;
  j["pin_length"] = v.PinLength;
  // Only these two counters are left out at 0; iterations and pin length are written even when 0.
  if (v.IdleMinutes != 0) j["idle_minutes"] = v.IdleMinutes;
  if (v.FailedAttempts != 0) j["failed_attempts"] = v.FailedAttempts;
  // The lock time is written on every save, its zero value included.
  j["locked_until"] = velmo::toJson(v.LockedUntil);
  return j;
}
Result<> fromJson(const Json& j, Lock& v) {
  return ObjectReader(j, "Lock")
      .get("enabled", v.Enabled).get("algo", v.Algo).get("iterations", v.Iterations)
      .get("salt", v.Salt).get("hash", v.Hash).get("pin_length", v.PinLength)
      .get("idle_minutes", v.IdleMinutes).get("failed_attempts", v.FailedAttempts)
      .get("locked_until", v.LockedUntil)
      .result();
}

}  // namespace velmo::store
