// The record files of the data directory and the message records the page receives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/json.h"
#include "base/time.h"

namespace velmo::store {

struct Settings {
  std::string APIBase;   // "api_base"
  std::string AppKey;    // "app_key"
  std::string Platform;  // "platform"
  bool Tor = false;      // "tor"
  std::string Theme;     // "theme", omitted when empty
};
Json toJson(const Settings& v);
Result<> fromJson(const Json& j, Settings& v);

// The token is plain in memory; the store seals it when writing the file.
struct Account {
  std::string Username, DisplayName, UserID, DeviceID, DeviceName, Token;
  Time CreatedAt;
};
Json toJson(const Account& v);
Result<> fromJson(const Json& j, Account& v);

struct Attachment {
  std::string ID, Kind, Mime, Name;
  int64_t Size = 0;
  std::string Key;
  std::string IV;      // omitted when empty
  std::string SHA256;  // omitted when empty
  int64_t Dur = 0;     // omitted when 0
};
Json toJson(const Attachment& v);
Result<> fromJson(const Json& j, Attachment& v);

struct Message {
  std::string ID, ConversationID, SenderID, SenderName;
  std::string SenderDeviceID;  // omitted when empty
  bool Outgoing = false;
  std::string Kind, Text;
  std::vector<Attachment> Attachments;  // omitted when empty
  Time CreatedAt;
  std::string Status;          // omitted when empty
  bool DecryptFailed = false;  // omitted when false
  std::string CID, ReplyName, ReplyText;  // omitted when empty
  bool Deleted = false;        // omitted when false
  int64_t Receipt = 0;         // omitted when 0
};
Json toJson(const Message& v);
Result<> fromJson(const Json& j, Message& v);

struct Chat {
  api::Conversation Conversation;
  std::optional<Message> LastMessage;  // omitted when none
  int64_t Unread = 0;
  Time UpdatedAt;
};
Json toJson(const Chat& v);
Result<> fromJson(const Json& j, Chat& v);

struct Lock {
  bool Enabled = false;
  std::string Algo;
  int64_t Iterations = 0;
  std::string Salt, Hash;
  int64_t PinLength = 0;
  int64_t IdleMinutes = 0;     // omitted when 0
  int64_t FailedAttempts = 0;  // omitted when 0
  Time LockedUntil;            // always written
};
Json toJson(const Lock& v);
Result<> fromJson(const Json& j, Lock& v);

}  // namespace velmo::store
