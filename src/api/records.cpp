/*
 * Converts each API record to and from JSON. Every toJson builds an object key by key, nesting the
 * toJson of inner records and lists. Every fromJson chains one ObjectReader get per member under
 * the record's own label and returns the chain's result(). Optional members follow one of two
 * rules, chosen per field. Some are always written and become JSON null when absent; others are
 * left out entirely when empty or absent, so the server sees no key at all. The two anonymous
 * helpers give the null form for optional times and optional records.
 */
#include "api/records.h"

namespace velmo::api {

namespace {
// An absent time still writes its key, as JSON null; a present one uses the time's own toJson
// form.
Json optTime(const std::optional<Time>& t) { return t ? toJson(*t) : Json(nullptr); }
// Applies the same null rule to any optional record. The inner toJson(*v) resolves to the record's
// overload declared in records.h when the template is used, as for PreKeyBundle's one-time key and
// RTCConfig's TURN.
template <class T>
Json optRecord(const std::optional<T>& v) {
  return v ? toJson(*v) : Json(nullptr);
}
}  // namespace

Json toJson(const User& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["username"] = v.Username;
  j["display_name"] = v.DisplayName;
  return j;
}
// Reads the members in this order under the label "User". Each get fills the field it is handed,
// and result() gives the outcome of the whole chain.
Result<> fromJson(const Json& j, User& v) {
  return ObjectReader(j, "User")
      .get("id", v.ID).get("username", v.Username).get("display_name", v.DisplayName)
      .result();
}

// Same shape as User plus the role string; every key is always written.
Json toJson(const Member& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["username"] = v.Username;
  j["display_name"] = v.DisplayName;
  j["role"] = v.Role;
  return j;
}
Result<> fromJson(const Json& j, Member& v) {
  return ObjectReader(j, "Member")
      .get("id", v.ID).get("username", v.Username).get("display_name", v.DisplayName)
      .get("role", v.Role)
      .result();
}

Json toJson(const Conversation& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["type"] = v.Type;
  // A missing title is written as an explicit null key, not left out. TitleValue in records.h
  // turns the same absence into an empty string.
  j["title"] = v.Title ? Json(*v.Title) : Json(nullptr);
  j["created_at"] = toJson(v.CreatedAt);
  // Members nest as a list of full Member objects, each carrying its role.
  j["members"] = listJson(v.Members);
  return j;
}
Result<> fromJson(const Json& j, Conversation& v) {
  return ObjectReader(j, "Conversation")
      .get("id", v.ID).get("type", v.Type).get("title", v.Title)
      .get("created_at", v.CreatedAt).get("members", v.Members)
      .result();
}

Json toJson(const ConversationEnvelope& v) {
  Json j = Json::object();
  // Wraps a single conversation under the "conversation" key; the record has no other members.
  j["conversation"] = toJson(v.Conversation_);
  return j;
}
Result<> fromJson(const Json& j, ConversationEnvelope& v) {
  return ObjectReader(j, "ConversationEnvelope").get("conversation", v.Conversation_).result();
}

Json toJson(const ConversationList& v) {
  Json j = Json::object();
  j["conversations"] = listJson(v.Conversations);
  return j;
}
Result<> fromJson(const Json& j, ConversationList& v) {
  return ObjectReader(j, "ConversationList").get("conversations", v.Conversations).result();
}

Json toJson(const UserList& v) {
  Json j = Json::object();
  j["users"] = listJson(v.Users);
  return j;
}
Result<> fromJson(const Json& j, UserList& v) {
  return ObjectReader(j, "UserList").get("users", v.Users).result();
}

Json toJson(const BlockedList& v) {
  Json j = Json::object();
  j["blocked"] = listJson(v.Blocked);
  return j;
}
Result<> fromJson(const Json& j, BlockedList& v) {
  return ObjectReader(j, "BlockedList").get("blocked", v.Blocked).result();
}

Json toJson(const Device& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["platform"] = v.Platform;
  // Example: a device with no LastSeenAt serialises as "last_seen_at": null. CreatedAt has no such
  // case and always goes through the time's toJson.
  j["last_seen_at"] = optTime(v.LastSeenAt);
  j["created_at"] = toJson(v.CreatedAt);
  // Current is a plain bool, always written and false by default.
  j["current"] = v.Current;
  return j;
}
Result<> fromJson(const Json& j, Device& v) {
  return ObjectReader(j, "Device")
      .get("id", v.ID).get("name", v.Name).get("platform", v.Platform)
      .get("last_seen_at", v.LastSeenAt).get("created_at", v.CreatedAt).get("current", v.Current)
      .result();
}

Json toJson(const DeviceList& v) {
  Json j = Json::object();
  j["devices"] = listJson(v.Devices);
  return j;
}
Result<> fromJson(const Json& j, DeviceList& v) {
  return ObjectReader(j, "DeviceList").get("devices", v.Devices).result();
}

Json toJson(const SignedPreKey& v) {
  Json j = Json::object();
  j["key_id"] = v.KeyID;
  j["public_key"] = v.PublicKey;
  j["signature"] = v.Signature;
  return j;
}
Result<> fromJson(const Json& j, SignedPreKey& v) {
  return ObjectReader(j, "SignedPreKey")
      .get("key_id", v.KeyID).get("public_key", v.PublicKey).get("signature", v.Signature)
      .result();
}

Json toJson(const OneTimePreKey& v) {
  Json j = Json::object();
  j["key_id"] = v.KeyID;
  j["public_key"] = v.PublicKey;
  return j;
}
Result<> fromJson(const Json& j, OneTimePreKey& v) {
  return ObjectReader(j, "OneTimePreKey").get("key_id", v.KeyID).get("public_key", v.PublicKey).result();
}

Json toJson(const DeviceRegistration& v) {
  Json j = Json::object();
  // The registration leaves keys out rather than sending empties. An empty ID, an absent PushToken
  // and an empty one-time key list all drop their keys, so a registration with only a name,
  // identity key and signed prekey carries none of the three.
  if (!v.ID.empty()) j["id"] = v.ID;
  j["name"] = v.Name;
  if (v.PushToken) j["push_token"] = *v.PushToken;
  j["registration_id"] = v.RegistrationID;
  j["identity_key"] = v.IdentityKey;
  // The signed prekey is always nested, using SignedPreKey's own toJson.
  j["signed_prekey"] = toJson(v.SignedPreKey_);
  // Uses arrayJson rather than the listJson used elsewhere, and only non-empty lists reach it.
  if (!v.OneTimePreKeys.empty()) j["one_time_prekeys"] = arrayJson(v.OneTimePreKeys);
  return j;
}
Result<> fromJson(const Json& j, DeviceRegistration& v) {
  return ObjectReader(j, "DeviceRegistration")
      .get("id", v.ID).get("name", v.Name).get("push_token", v.PushToken)
      .get("registration_id", v.RegistrationID).get("identity_key", v.IdentityKey)
      .get("signed_prekey", v.SignedPreKey_).get("one_time_prekeys", v.OneTimePreKeys)
      .result();
}

Json toJson(const RegisterRequest& v) {
  Json j = Json::object();
  j["username"] = v.Username;
  j["display_name"] = v.DisplayName;
  j["password"] = v.Password;
  // An empty invite code is left out rather than sent as an empty string.
  if (!v.InviteCode.empty()) j["invite_code"] = v.InviteCode;
  // The nested device applies its own omission rules from toJson(DeviceRegistration).
  j["device"] = toJson(v.Device_);
  return j;
}
Result<> fromJson(const Json& j, RegisterRequest& v) {
  return ObjectReader(j, "RegisterRequest")
      .get("username", v.Username).get("display_name", v.DisplayName).get("password", v.Password)
      .get("invite_code", v.InviteCode).get("device", v.Device_)
      .result();
}

Json toJson(const LoginRequest& v) {
  Json j = Json::object();
  j["username"] = v.Username;
  j["password"] = v.Password;
  // The device has the same shape as in RegisterRequest, with the same omissions.
  j["device"] = toJson(v.Device_);
  return j;
}
Result<> fromJson(const Json& j, LoginRequest& v) {
  return ObjectReader(j, "LoginRequest")
      .get("username", v.Username).get("password", v.Password).get("device", v.Device_)
      .result();
}

Json toJson(const AuthResponse& v) {
  Json j = Json::object();
  // The user is nested as a full User object; DeviceID and Token sit beside it as plain strings.
  j["user"] = toJson(v.User_);
  j["device_id"] = v.DeviceID;
  j["token"] = v.Token;
  return j;
}
Result<> fromJson(const Json& j, AuthResponse& v) {
  return ObjectReader(j, "AuthResponse")
      .get("user", v.User_).get("device_id", v.DeviceID).get("token", v.Token)
      .result();
}

Json toJson(const MeResponse& v) {
  Json j = Json::object();
  j["user"] = toJson(v.User_);
  j["device_id"] = v.DeviceID;
  // Unlike ProfileUpdate, an absent Discoverable is sent here as null. LastActiveAt follows
  // optTime's null rule.
  j["discoverable"] = v.Discoverable ? Json(*v.Discoverable) : Json(nullptr);
  j["last_active_at"] = optTime(v.LastActiveAt);
  return j;
}
Result<> fromJson(const Json& j, MeResponse& v) {
  return ObjectReader(j, "MeResponse")
      .get("user", v.User_).get("device_id", v.DeviceID).get("discoverable", v.Discoverable)
      .get("last_active_at", v.LastActiveAt)
      .result();
}

Json toJson(const ProfileUpdate& v) {
  Json j = Json::object();
  // Both members are left out when unset, so an update that sets neither serialises to an empty
  // object. One that changes only discoverability carries just that key. A Discoverable of false
  // is still sent, because the test is on presence, not value.
  if (!v.DisplayName.empty()) j["display_name"] = v.DisplayName;
  if (v.Discoverable) j["discoverable"] = *v.Discoverable;
  return j;
}
Result<> fromJson(const Json& j, ProfileUpdate& v) {
  return ObjectReader(j, "ProfileUpdate")
      .get("display_name", v.DisplayName).get("discoverable", v.Discoverable)
      .result();
}

Json toJson(const Uploads& v) {
  Json j = Json::object();
  j["enabled"] = v.Enabled;
  j["max_file_size_mb"] = v.MaxFileSizeMB;
  j["max_request_size_mb"] = v.MaxRequestSizeMB;
  j["max_photos_per_message"] = v.MaxPhotosPerMessage;
  // Both media type lists are always written, empty or not.
  j["photo_mimes"] = listJson(v.PhotoMimes);
  j["video_mimes"] = listJson(v.VideoMimes);
  return j;
}
Result<> fromJson(const Json& j, Uploads& v) {
  return ObjectReader(j, "Uploads")
      .get("enabled", v.Enabled).get("max_file_size_mb", v.MaxFileSizeMB)
      .get("max_request_size_mb", v.MaxRequestSizeMB)
      .get("max_photos_per_message", v.MaxPhotosPerMessage)
      .get("photo_mimes", v.PhotoMimes).get("video_mimes", v.VideoMimes)
      .result();
}

Json toJson(const PublicConfig& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["registration_enabled"] = v.RegistrationEnabled;
  j["login_enabled"] = v.LoginEnabled;
  j["invite_code_required"] = v.InviteCodeRequired;
  j["password_min_length"] = v.PasswordMinLength;
  j["username_pattern"] = v.UsernamePattern;
  j["max_devices_per_user"] = v.MaxDevicesPerUser;
  // The upload limits nest as their own object under "uploads".
  j["uploads"] = toJson(v.Uploads_);
  j["message_retention_days"] = v.MessageRetentionDays;
  // Only InactivityMonths can be null. The other counts are always numbers, zero by default.
  j["inactivity_months"] = v.InactivityMonths ? Json(*v.InactivityMonths) : Json(nullptr);
  j["rtc_enabled"] = v.RTCEnabled;
  return j;
}
Result<> fromJson(const Json& j, PublicConfig& v) {
  return ObjectReader(j, "PublicConfig")
      .get("name", v.Name).get("registration_enabled", v.RegistrationEnabled)
      .get("login_enabled", v.LoginEnabled).get("invite_code_required", v.InviteCodeRequired)
      .get("password_min_length", v.PasswordMinLength).get("username_pattern", v.UsernamePattern)
      .get("max_devices_per_user", v.MaxDevicesPerUser).get("uploads", v.Uploads_)
      .get("message_retention_days", v.MessageRetentionDays)
      .get("inactivity_months", v.InactivityMonths).get("rtc_enabled", v.RTCEnabled)
      .result();
}

Json toJson(const PreKeyCount& v) {
  Json j = Json::object();
  j["count"] = v.Count;
  j["recommended_min"] = v.RecommendedMin;
  return j;
}
Result<> fromJson(const Json& j, PreKeyCount& v) {
  return ObjectReader(j, "PreKeyCount").get("count", v.Count).get("recommended_min", v.RecommendedMin).result();
}

Json toJson(const PreKeyUpload& v) {
  Json j = Json::object();
  // The "signed_prekey" key appears only when SignedPreKey_ holds a value. The one-time list is
  // always written, even when empty.
  if (v.SignedPreKey_) j["signed_prekey"] = toJson(*v.SignedPreKey_);
  j["one_time_prekeys"] = listJson(v.OneTimePreKeys);
  return j;
}
Result<> fromJson(const Json& j, PreKeyUpload& v) {
  return ObjectReader(j, "PreKeyUpload")
      .get("signed_prekey", v.SignedPreKey_).get("one_time_prekeys", v.OneTimePreKeys)
      .result();
}

Json toJson(const PreKeyBundle& v) {
  Json j = Json::object();
  j["device_id"] = v.DeviceID;
  j["registration_id"] = v.RegistrationID;
  j["identity_key"] = v.IdentityKey;
  j["signed_prekey"] = toJson(v.SignedPreKey_);
  // A bundle may lack a one-time key; optRecord then writes null instead of leaving the member
  // out.
  j["one_time_prekey"] = optRecord(v.OneTimePreKey_);
  return j;
}
Result<> fromJson(const Json& j, PreKeyBundle& v) {
  return ObjectReader(j, "PreKeyBundle")
      .get("device_id", v.DeviceID).get("registration_id", v.RegistrationID)
      .get("identity_key", v.IdentityKey).get("signed_prekey", v.SignedPreKey_)
      .get("one_time_prekey", v.OneTimePreKey_)
      .result();
}

Json toJson(const UserKeys& v) {
  Json j = Json::object();
  j["user"] = toJson(v.User_);
  // Each device is a full PreKeyBundle nested in the list.
  j["devices"] = listJson(v.Devices);
  return j;
}
Result<> fromJson(const Json& j, UserKeys& v) {
  return ObjectReader(j, "UserKeys").get("user", v.User_).get("devices", v.Devices).result();
}

Json toJson(const DeviceTarget& v) {
  Json j = Json::object();
  j["device_id"] = v.DeviceID;
  j["user_id"] = v.UserID;
  j["registration_id"] = v.RegistrationID;
  return j;
}
Result<> fromJson(const Json& j, DeviceTarget& v) {
  return ObjectReader(j, "DeviceTarget")
      .get("device_id", v.DeviceID).get("user_id", v.UserID)
      .get("registration_id", v.RegistrationID)
      .result();
}

Json toJson(const DeviceTargets& v) {
  Json j = Json::object();
  j["devices"] = listJson(v.Devices);
  return j;
}
Result<> fromJson(const Json& j, DeviceTargets& v) {
  return ObjectReader(j, "DeviceTargets").get("devices", v.Devices).result();
}

Json toJson(const SendEnvelope& v) {
  Json j = Json::object();
  j["recipient_device_id"] = v.RecipientDeviceID;
  j["ciphertext"] = v.Ciphertext;
  j["type"] = v.Type;
  return j;
}
Result<> fromJson(const Json& j, SendEnvelope& v) {
  return ObjectReader(j, "SendEnvelope")
      .get("recipient_device_id", v.RecipientDeviceID).get("ciphertext", v.Ciphertext)
      .get("type", v.Type)
      .result();
}

Json toJson(const SendMessageRequest& v) {
  Json j = Json::object();
  j["kind"] = v.Kind;
  j["envelopes"] = listJson(v.Envelopes);
  // Attachment IDs appear only when there are any; envelopes are always written.
  if (!v.AttachmentIDs.empty()) j["attachment_ids"] = arrayJson(v.AttachmentIDs);
  return j;
}
Result<> fromJson(const Json& j, SendMessageRequest& v) {
  return ObjectReader(j, "SendMessageRequest")
      .get("kind", v.Kind).get("envelopes", v.Envelopes).get("attachment_ids", v.AttachmentIDs)
      .result();
}

Json toJson(const SendMessageResponse& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["conversation_id"] = v.ConversationID;
  j["created_at"] = toJson(v.CreatedAt);
  return j;
}
Result<> fromJson(const Json& j, SendMessageResponse& v) {
  return ObjectReader(j, "SendMessageResponse")
      .get("id", v.ID).get("conversation_id", v.ConversationID).get("created_at", v.CreatedAt)
      .result();
}

Json toJson(const Attachment& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["kind"] = v.Kind;
  j["mime"] = v.Mime;
  j["size"] = v.Size;
  j["sha256"] = v.SHA256;
  // Only EncryptedMeta is left out when empty. Size, Position and the other members are always
  // written.
  if (!v.EncryptedMeta.empty()) j["encrypted_meta"] = v.EncryptedMeta;
  j["position"] = v.Position;
  return j;
}
Result<> fromJson(const Json& j, Attachment& v) {
  return ObjectReader(j, "Attachment")
      .get("id", v.ID).get("kind", v.Kind).get("mime", v.Mime).get("size", v.Size)
      .get("sha256", v.SHA256).get("encrypted_meta", v.EncryptedMeta).get("position", v.Position)
      .result();
}

Json toJson(const MessageInfo& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["conversation_id"] = v.ConversationID;
  j["sender_id"] = v.SenderID;
  // A message with no sender device gets "sender_device_id": null.
  j["sender_device_id"] = v.SenderDeviceID ? Json(*v.SenderDeviceID) : Json(nullptr);
  j["kind"] = v.Kind;
  j["created_at"] = toJson(v.CreatedAt);
  j["attachments"] = listJson(v.Attachments);
  return j;
}
Result<> fromJson(const Json& j, MessageInfo& v) {
  return ObjectReader(j, "MessageInfo")
      .get("id", v.ID).get("conversation_id", v.ConversationID).get("sender_id", v.SenderID)
      .get("sender_device_id", v.SenderDeviceID).get("kind", v.Kind)
      .get("created_at", v.CreatedAt).get("attachments", v.Attachments)
      .result();
}

Json toJson(const InboxEnvelope& v) {
  Json j = Json::object();
  j["envelope_id"] = v.EnvelopeID;
  j["type"] = v.Type;
  j["ciphertext"] = v.Ciphertext;
  // The nested message carries its own attachment list.
  j["message"] = toJson(v.Message);
  return j;
}
Result<> fromJson(const Json& j, InboxEnvelope& v) {
  return ObjectReader(j, "InboxEnvelope")
      .get("envelope_id", v.EnvelopeID).get("type", v.Type).get("ciphertext", v.Ciphertext)
      .get("message", v.Message)
      .result();
}

Json toJson(const Inbox& v) {
  Json j = Json::object();
  j["envelopes"] = listJson(v.Envelopes);
  return j;
}
Result<> fromJson(const Json& j, Inbox& v) {
  return ObjectReader(j, "Inbox").get("envelopes", v.Envelopes).result();
}

Json toJson(const AckRequest& v) {
  Json j = Json::object();
  // The IDs are int64_t, the same type as InboxEnvelope::EnvelopeID.
  j["envelope_ids"] = listJson(v.EnvelopeIDs);
  return j;
}
Result<> fromJson(const Json& j, AckRequest& v) {
  return ObjectReader(j, "AckRequest").get("envelope_ids", v.EnvelopeIDs).result();
}

Json toJson(const RTCLiveKit& v) {
  Json j = Json::object();
  j["url"] = v.URL;
  j["token_ttl_seconds"] = v.TokenTTLSeconds;
  return j;
}
Result<> fromJson(const Json& j, RTCLiveKit& v) {
  return ObjectReader(j, "RTCLiveKit").get("url", v.URL).get("token_ttl_seconds", v.TokenTTLSeconds).result();
}

Json toJson(const RTCTURN& v) {
  Json j = Json::object();
  j["urls"] = listJson(v.URLs);
  j["username"] = v.Username;
  j["credential"] = v.Credential;
  j["ttl_seconds"] = v.TTLSeconds;
  // ExpiresAt is a raw integer written unchanged, unlike the Time fields elsewhere, which go
  // through toJson.
  j["expires_at"] = v.ExpiresAt;
  return j;
}
Result<> fromJson(const Json& j, RTCTURN& v) {
  return ObjectReader(j, "RTCTURN")
      .get("urls", v.URLs).get("username", v.Username).get("credential", v.Credential)
      .get("ttl_seconds", v.TTLSeconds).get("expires_at", v.ExpiresAt)
      .result();
}

Json toJson(const RTCConfig& v) {
  Json j = Json::object();
  j["livekit"] = toJson(v.LiveKit);
  // An absent TURN block is written as null; the LiveKit block and the STUN list are always
  // present.
  j["turn"] = optRecord(v.TURN);
  j["stun_urls"] = listJson(v.STUNURLs);
  return j;
}
Result<> fromJson(const Json& j, RTCConfig& v) {
  return ObjectReader(j, "RTCConfig")
      .get("livekit", v.LiveKit).get("turn", v.TURN).get("stun_urls", v.STUNURLs)
      .result();
}

Json toJson(const LiveKitTokenRequest& v) {
  Json j = Json::object();
  j["conversation_id"] = v.ConversationID;
  j["can_publish"] = v.CanPublish;
  return j;
}
Result<> fromJson(const Json& j, LiveKitTokenRequest& v) {
  return ObjectReader(j, "LiveKitTokenRequest")
      .get("conversation_id", v.ConversationID).get("can_publish", v.CanPublish)
      .result();
}

Json toJson(const LiveKitToken& v) {
  Json j = Json::object();
  j["url"] = v.URL;
  j["room"] = v.Room;
  j["token"] = v.Token;
  // ExpiresAt is again a plain integer, not a Time.
  j["expires_at"] = v.ExpiresAt;
  return j;
}
Result<> fromJson(const Json& j, LiveKitToken& v) {
  return ObjectReader(j, "LiveKitToken")
      .get("url", v.URL).get("room", v.Room).get("token", v.Token).get("expires_at", v.ExpiresAt)
      .result();
}

Json toJson(const RTCParticipant& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  return j;
}
Result<> fromJson(const Json& j, RTCParticipant& v) {
  return ObjectReader(j, "RTCParticipant").get("name", v.Name).result();
}

Json toJson(const RTCRoomStatus& v) {
  Json j = Json::object();
  j["active"] = v.Active;
  j["count"] = v.Count;
  // Participants nest as objects holding only a name.
  j["participants"] = listJson(v.Participants);
  return j;
}
Result<> fromJson(const Json& j, RTCRoomStatus& v) {
  return ObjectReader(j, "RTCRoomStatus")
      .get("active", v.Active).get("count", v.Count).get("participants", v.Participants)
      .result();
}

}  // namespace velmo::api
