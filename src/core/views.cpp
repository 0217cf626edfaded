/*
 * Turns the service's records into the JSON the page receives and builds the short texts shown in
 * the chat list. Optional fields are left out of the JSON entirely rather than written as empty
 * values. maskKey hides most of the application key, and preview builds one chat-list line from a
 * message, cut to at most 90 code points. displayName picks a member's label, falling back from
 * display name to "@username" to a fixed word.
 */
#include "core/views.h"

namespace velmo::core {

Json toJson(const ChatView& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["type"] = v.Type;
  j["title"] = v.Title;
  j["subtitle"] = v.Subtitle;
  j["avatar_seed"] = v.AvatarSeed;
  if (!v.PeerUsername.empty()) j["peer_username"] = v.PeerUsername;
  j["members"] = listJson(v.Members);
  j["member_count"] = v.MemberCount;
  if (v.LastMessage) j["last_message"] = store::toJson(*v.LastMessage);
  j["unread"] = v.Unread;
  j["updated_at"] = velmo::toJson(v.UpdatedAt);
  j["created_at"] = velmo::toJson(v.CreatedAt);
  j["conversation"] = api::toJson(v.Conversation);
  return j;
}

Json toJson(const LockInfo& v) {
  Json j = Json::object();
  j["enabled"] = v.Enabled;
  j["pin_length"] = v.PinLength;
  j["idle_minutes"] = v.IdleMinutes;
  j["failed_attempts"] = v.FailedAttempts;
  j["retry_after"] = v.RetryAfter;
  return j;
}

Json toJson(const SafeSettings& v) {
  Json j = Json::object();
  j["api_base"] = v.APIBase;
  j["platform"] = v.Platform;
  j["app_key_hint"] = v.AppKeyHint;
  j["tor"] = v.Tor;
  j["theme"] = v.Theme;
  return j;
}

Json toJson(const State& v) {
  Json j = Json::object();
  j["version"] = v.Version;
  j["auth"] = v.Auth;
  if (v.User) j["user"] = api::toJson(*v.User);
  if (!v.DeviceID.empty()) j["device_id"] = v.DeviceID;
  if (!v.DeviceName.empty()) j["device_name"] = v.DeviceName;
  if (v.Discoverable) j["discoverable"] = *v.Discoverable;
  if (v.Config) j["config"] = api::toJson(*v.Config);
  j["chats"] = arrayJson(v.Chats);
  j["settings"] = toJson(v.Settings);
  j["data_dir"] = v.DataDir;
  if (!v.Warning.empty()) j["warning"] = v.Warning;
  j["locked"] = v.Locked;
  if (v.Lock) j["lock"] = toJson(*v.Lock);
  if (v.Tor) j["tor"] = *v.Tor;
  return j;
}

std::string maskKey(const std::string& key) {
  static const std::string bullets = "\u2022\u2022\u2022\u2022";
  if (key.empty()) return "";
  if (key.size() <= 10) return bullets;
  // Counted in bytes: a 15-byte key "abcdefghijklmno" becomes "abcd••••lmno", while any key of 10
  // bytes or fewer shows only the bullets.
  return key.substr(0, 4) + bullets + key.substr(key.size() - 4);
}

namespace {
// Cuts `s` to its first `n` code points when it is longer.
bool cutCodePoints(std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) start a code point. Cutting at
    // the (n+1)-th such byte therefore never splits a character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) {
        s.resize(i);
        return true;
      }
      ++count;
    }
  }
  return false;
}
}  // namespace

std::string preview(const store::Message& m, bool isGroup) {
  std::string text;
  if (m.DecryptFailed) {
    text = "Повідомлення не розшифровано";
  } else if (!m.Attachments.empty()) {
    const std::string& kind = m.Attachments.front().Kind;
    // Only the first attachment decides the label; any kind other than photo or video reads
    // "Файл".
    std::string label = kind == "photo" ? "Фото" : kind == "video" ? "Відео" : "Файл";
    text = m.Text.empty() ? label : label + " · " + m.Text;
  } else {
    text = m.Text.empty() ? "Повідомлення" : m.Text;
  }
  // The prefixes are added before the cut, so they count toward the 90 code points. A
  // 95-code-point result keeps its first 90 and gets "..." appended.
  if (isGroup && !m.Outgoing && !m.SenderName.empty()) text = m.SenderName + ": " + text;
  if (m.Outgoing) text = "Ви: " + text;
  if (cutCodePoints(text, 90)) text += "...";
  return text;
}

std::string displayName(const api::Member& m) {
  if (!m.DisplayName.empty()) return m.DisplayName;
  if (!m.Username.empty()) return "@" + m.Username;
  return "Користувач";
}

}  // namespace velmo::core
