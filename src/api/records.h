// The JSON records exchanged with the REST server. `Conversation` and `Member` are also stored
// locally and shown to the page in the same form. Each record has `toJson` (members in declared
// order, null and omitted-when-empty rules) and `fromJson` (case-insensitive, null leaves the
// field empty) beside it in records.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace velmo::api {

// Declares the toJson/fromJson pair for one record. The macro is undefined at the end of this
// header, so it does not reach files that include it.
#define VELMO_RECORD(T)        \
  Json toJson(const T& v);     \
  Result<> fromJson(const Json& j, T& v);

struct User {
  std::string ID, Username, DisplayName;
};
VELMO_RECORD(User)

struct Member {
  std::string ID, Username, DisplayName, Role;
};
VELMO_RECORD(Member)

struct Conversation {
  std::string ID, Type;
  std::optional<std::string> Title;  // null for most direct chats
  Time CreatedAt;
  std::vector<Member> Members;
  // Returns an empty string for a null title, so callers need not test the optional.
  std::string TitleValue() const { return Title.value_or(""); }
};
VELMO_RECORD(Conversation)

struct ConversationEnvelope { Conversation Conversation_; };
VELMO_RECORD(ConversationEnvelope)
struct ConversationList { std::vector<Conversation> Conversations; };
VELMO_RECORD(ConversationList)
struct UserList { std::vector<User> Users; };
VELMO_RECORD(UserList)
struct BlockedList { std::vector<User> Blocked; };
VELMO_RECORD(BlockedList)

struct Device {
  std::string ID, Name, Platform;
  // Empty when the device has not been seen; serialised as null.
  std::optional<Time> LastSeenAt;
  Time CreatedAt;
  bool Current = false;
};
VELMO_RECORD(Device)
struct DeviceList { std::vector<Device> Devices; };
VELMO_RECORD(DeviceList)

struct SignedPreKey {
  // Key IDs are unsigned 32-bit values, the same type in both prekey kinds.
  uint32_t KeyID = 0;
  std::string PublicKey, Signature;
};
VELMO_RECORD(SignedPreKey)

struct OneTimePreKey {
  uint32_t KeyID = 0;
  std::string PublicKey;
};
VELMO_RECORD(OneTimePreKey)

struct DeviceRegistration {
  std::string ID;  // omitted when empty
  std::string Name;
  std::optional<std::string> PushToken;  // omitted when absent
  // Always written, zero by default.
  uint32_t RegistrationID = 0;
  std::string IdentityKey;
  SignedPreKey SignedPreKey_;
  std::vector<OneTimePreKey> OneTimePreKeys;  // omitted when empty
};
VELMO_RECORD(DeviceRegistration)

struct RegisterRequest {
  // InviteCode is left out of the JSON when empty; the other three strings are always sent.
  std::string Username, DisplayName, Password, InviteCode;
  DeviceRegistration Device_;
};
VELMO_RECORD(RegisterRequest)

struct LoginRequest {
  std::string Username, Password;
  DeviceRegistration Device_;
};
VELMO_RECORD(LoginRequest)

struct AuthResponse {
  User User_;
  std::string DeviceID, Token;
};
VELMO_RECORD(AuthResponse)

struct MeResponse {
  User User_;
  std::string DeviceID;
  // Both optional members become JSON null when absent, unlike ProfileUpdate, which leaves them
  // out.
  std::optional<bool> Discoverable;
  std::optional<Time> LastActiveAt;
};
VELMO_RECORD(MeResponse)

struct ProfileUpdate {
  std::string DisplayName;            // omitted when empty
  std::optional<bool> Discoverable;   // omitted when absent
};
VELMO_RECORD(ProfileUpdate)

struct Uploads {
  bool Enabled = false;
  // Plain 64-bit numbers, zero by default, written unchanged.
  int64_t MaxFileSizeMB = 0, MaxRequestSizeMB = 0, MaxPhotosPerMessage = 0;
  std::vector<std::string> PhotoMimes, VideoMimes;
};
VELMO_RECORD(Uploads)

struct PublicConfig {
  std::string Name;
  bool RegistrationEnabled = false, LoginEnabled = false, InviteCodeRequired = false;
  int64_t PasswordMinLength = 0;
  std::string UsernamePattern;
  int64_t MaxDevicesPerUser = 0;
  Uploads Uploads_;
  int64_t MessageRetentionDays = 0;
  // Null in JSON when absent.
  std::optional<int64_t> InactivityMonths;
  bool RTCEnabled = false;
};
VELMO_RECORD(PublicConfig)

struct PreKeyCount {
  int64_t Count = 0, RecommendedMin = 0;
};
VELMO_RECORD(PreKeyCount)

struct PreKeyUpload {
  std::optional<SignedPreKey> SignedPreKey_;  // omitted when absent
  // Always written, even when empty.
  std::vector<OneTimePreKey> OneTimePreKeys;
};
VELMO_RECORD(PreKeyUpload)

struct PreKeyBundle {
  std::string DeviceID;
  uint32_t RegistrationID = 0;
  std::string IdentityKey;
  SignedPreKey SignedPreKey_;
  // Absent when the bundle has no one-time key; written as null.
  std::optional<OneTimePreKey> OneTimePreKey_;
};
VELMO_RECORD(PreKeyBundle)

struct UserKeys {
  User User_;
  std::vector<PreKeyBundle> Devices;
};
VELMO_RECORD(UserKeys)

struct DeviceTarget {
  std::string DeviceID, UserID;
  uint32_t RegistrationID = 0;
};
VELMO_RECORD(DeviceTarget)
struct DeviceTargets { std::vector<DeviceTarget> Devices; };
VELMO_RECORD(DeviceTargets)

struct SendEnvelope {
  std::string RecipientDeviceID, Ciphertext, Type;
};
VELMO_RECORD(SendEnvelope)

struct SendMessageRequest {
  std::string Kind;
  std::vector<SendEnvelope> Envelopes;
  std::vector<std::string> AttachmentIDs;  // omitted when empty
};
VELMO_RECORD(SendMessageRequest)

struct SendMessageResponse {
  std::string ID, ConversationID;
  Time CreatedAt;
};
VELMO_RECORD(SendMessageResponse)

struct Attachment {
  std::string ID, Kind, Mime;
  int64_t Size = 0;
  std::string SHA256, EncryptedMeta;  // EncryptedMeta omitted when empty
  int64_t Position = 0;
};
VELMO_RECORD(Attachment)

struct MessageInfo {
  std::string ID, ConversationID, SenderID;
  // Null in JSON when absent.
  std::optional<std::string> SenderDeviceID;
  std::string Kind;
  Time CreatedAt;
  std::vector<Attachment> Attachments;
};
VELMO_RECORD(MessageInfo)

struct InboxEnvelope {
  // The same type as the elements of AckRequest::EnvelopeIDs.
  int64_t EnvelopeID = 0;
  std::string Type, Ciphertext;
  MessageInfo Message;
};
VELMO_RECORD(InboxEnvelope)
struct Inbox { std::vector<InboxEnvelope> Envelopes; };
VELMO_RECORD(Inbox)
struct AckRequest { std::vector<int64_t> EnvelopeIDs; };
VELMO_RECORD(AckRequest)

struct RTCLiveKit {
  std::string URL;
  int64_t TokenTTLSeconds = 0;
};
VELMO_RECORD(RTCLiveKit)

struct RTCTURN {
  std::vector<std::string> URLs;
  std::string Username, Credential;
  // Raw integers, not Time values; written unchanged.
  int64_t TTLSeconds = 0, ExpiresAt = 0;
};
VELMO_RECORD(RTCTURN)

struct RTCConfig {
  RTCLiveKit LiveKit;
  // Null in JSON when absent.
  std::optional<RTCTURN> TURN;
  std::vector<std::string> STUNURLs;
};
VELMO_RECORD(RTCConfig)

struct LiveKitTokenRequest {
  std::string ConversationID;
  bool CanPublish = false;
};
VELMO_RECORD(LiveKitTokenRequest)

struct LiveKitToken {
  std::string URL, Room, Token;
  int64_t ExpiresAt = 0;
};
VELMO_RECORD(LiveKitToken)

struct RTCParticipant { std::string Name; };
VELMO_RECORD(RTCParticipant)

struct RTCRoomStatus {
  bool Active = false;
  int64_t Count = 0;
  std::vector<RTCParticipant> Participants;
};
VELMO_RECORD(RTCRoomStatus)

#undef VELMO_RECORD

}  // namespace velmo::api
