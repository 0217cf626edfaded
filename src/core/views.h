// Records the service shows to the page: chat views, lock status, the state snapshot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/json.h"
#include "store/records.h"

namespace velmo::core {

// One conversation as the page shows it.
struct ChatView {
  std::string ID, Type, Title, Subtitle, AvatarSeed;
  std::string PeerUsername;  // omitted when empty
  std::vector<api::Member> Members;
  int64_t MemberCount = 0;
  std::optional<store::Message> LastMessage;  // omitted when none
  int64_t Unread = 0;
  Time UpdatedAt, CreatedAt;
  api::Conversation Conversation;
};
Json toJson(const ChatView& v);

// Application-lock status; exists only for an enabled lock.
struct LockInfo {
  bool Enabled = true;
  int64_t PinLength = 0, IdleMinutes = 0, FailedAttempts = 0, RetryAfter = 0;
};
Json toJson(const LockInfo& v);

// The settings as the page may see them: the application key only as a hint.
struct SafeSettings {
  std::string APIBase, Platform, AppKeyHint;
  bool Tor = false;
  std::string Theme;
};
Json toJson(const SafeSettings& v);

struct State {
  std::string Version = "1.0.0";
  bool Auth = false;
  std::optional<api::User> User;
  std::string DeviceID, DeviceName;
  std::optional<bool> Discoverable;
  std::optional<api::PublicConfig> Config;
  std::vector<ChatView> Chats;
  SafeSettings Settings;
  std::string DataDir;
  std::string Warning;
  bool Locked = false;
  std::optional<LockInfo> Lock;
  std::optional<Json> Tor;  // the Tor status record, when Tor exists
};
Json toJson(const State& v);

// "abcd••••wxyz" for keys longer than 10 bytes, "••••" for shorter ones, "" for none.
std::string maskKey(const std::string& key);
// The chat-list line for a message.
std::string preview(const store::Message& m, bool isGroup);
// A member's display name, "@username", or "Користувач".
std::string displayName(const api::Member& m);

}  // namespace velmo::core
