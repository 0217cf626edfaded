// JSON form of the wire records: member order, null and omission rules, lenient decoding.
#include <gtest/gtest.h>

#include "api/records.h"

namespace velmo::api {
namespace {

// Starts from a value-initialized T and records a non-fatal failure carrying the decoder's
// message. The value is still returned, so the caller's own checks run and show what was filled.
template <class T>
T decode(const std::string& text) {
  T v{};
  auto r = decodeText(text, v);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return v;
}

// Decoding the canonical text and encoding it again gives the same bytes.
template <class T>
void roundTrip(const std::string& text) {
  SCOPED_TRACE(text);
  // The output must equal the input byte for byte. That pins member order, compact spacing, how
  // nulls and empty members appear, and the exact text of numbers and times.
  EXPECT_EQ(encodeJson(toJson(decode<T>(text))), text);
}

// The texts cover time offsets kept as written, fractions of .123 and of one nanosecond, the zero
// time, explicit nulls, the uint32 maximum, a negative envelope id and the int64 maximum.
TEST(api_Records, CanonicalFormsRoundTrip) {
  roundTrip<User>(R"({"id":"u1","username":"ann","display_name":"Ann"})");
  roundTrip<Member>(R"({"id":"u1","username":"ann","display_name":"Ann","role":"owner"})");
  roundTrip<Conversation>(
      R"({"id":"c1","type":"group","title":"Team","created_at":"2024-05-01T10:00:00.123+03:00","members":[{"id":"u1","username":"ann","display_name":"Ann","role":"owner"}]})");
  roundTrip<Device>(
      R"({"id":"d1","name":"Velmo 1.0.0 · Linux x64","platform":"linux","last_seen_at":null,"created_at":"0001-01-01T00:00:00Z","current":true})");
  // 4294967295 is the uint32 maximum and must come back unchanged.
  roundTrip<DeviceRegistration>(
      R"({"id":"d1","name":"n","push_token":"p","registration_id":4294967295,"identity_key":"IK","signed_prekey":{"key_id":1,"public_key":"P","signature":"S"},"one_time_prekeys":[{"key_id":2,"public_key":"Q"}]})");
  // The device here has no id, push_token or one_time_prekeys, so those members are dropped when
  // empty. The empty strings inside signed_prekey are still written.
  roundTrip<RegisterRequest>(
      R"({"username":"a","display_name":"A","password":"p","invite_code":"i","device":{"name":"n","registration_id":1,"identity_key":"k","signed_prekey":{"key_id":0,"public_key":"","signature":""}}})");
  roundTrip<MeResponse>(
      R"({"user":{"id":"u","username":"a","display_name":"A"},"device_id":"d","discoverable":false,"last_active_at":"2024-01-02T03:04:05Z"})");
  // video_mimes and inactivity_months stay as null rather than being dropped or turned into empty
  // values.
  roundTrip<PublicConfig>(
      R"({"name":"s","registration_enabled":true,"login_enabled":true,"invite_code_required":false,"password_min_length":10,"username_pattern":"^[a-z]+$","max_devices_per_user":5,"uploads":{"enabled":true,"max_file_size_mb":25,"max_request_size_mb":100,"max_photos_per_message":4,"photo_mimes":["image/jpeg"],"video_mimes":null},"message_retention_days":30,"inactivity_months":null,"rtc_enabled":true})");
  roundTrip<PreKeyBundle>(
      R"({"device_id":"d","registration_id":3,"identity_key":"k","signed_prekey":{"key_id":1,"public_key":"p","signature":"s"},"one_time_prekey":{"key_id":9,"public_key":"o"}})");
  roundTrip<SendMessageRequest>(
      R"({"kind":"media","envelopes":[{"recipient_device_id":"d","ciphertext":"c","type":"prekey"}],"attachment_ids":["a"]})");
  roundTrip<InboxEnvelope>(
      R"({"envelope_id":-5,"type":"message","ciphertext":"c","message":{"id":"m","conversation_id":"c","sender_id":"u","sender_device_id":"d","kind":"text","created_at":"2024-05-01T10:00:00.000000001Z","attachments":[{"id":"a","kind":"photo","mime":"image/png","size":10,"sha256":"h","encrypted_meta":"e","position":1}]}})");
  // 9223372036854775807 is the int64 maximum and must be written exactly, with no loss of
  // precision.
  roundTrip<AckRequest>(R"({"envelope_ids":[9223372036854775807,1]})");
  roundTrip<RTCConfig>(
      R"({"livekit":{"url":"wss://x","token_ttl_seconds":600},"turn":{"urls":["turn:x"],"username":"u","credential":"c","ttl_seconds":60,"expires_at":1700000000},"stun_urls":["stun:x"]})");
  roundTrip<LiveKitTokenRequest>(R"({"conversation_id":"c","can_publish":true})");
  roundTrip<LiveKitToken>(R"({"url":"u","room":"r","token":"t","expires_at":5})");
  roundTrip<RTCRoomStatus>(R"({"active":true,"count":1,"participants":[{"name":"Ann"}]})");
  roundTrip<PreKeyCount>(R"({"count":3,"recommended_min":20})");
  roundTrip<SendMessageResponse>(R"({"id":"m","conversation_id":"c","created_at":"2024-05-01T10:00:00-07:30"})");
}

// The four aggregate values are id, username, display_name and role. They are written as one flat
// object, with no nested user.
TEST(api_Records, MemberIsFlat) {
  Member m{"u1", "ann", "Ann", "member"};
  EXPECT_EQ(encodeJson(toJson(m)), R"({"id":"u1","username":"ann","display_name":"Ann","role":"member"})");
}

// A null title decodes as absent, and TitleValue() gives "" for it. On encoding, the title and an
// empty member list are written as null, and the missing created_at as the zero time.
TEST(api_Records, ConversationWithNullTitle) {
  auto c = decode<Conversation>(R"({"id":"c","type":"direct","title":null,"members":null})");
  EXPECT_FALSE(c.Title.has_value());
  EXPECT_EQ(c.TitleValue(), "");
  EXPECT_EQ(encodeJson(toJson(c)),
            R"({"id":"c","type":"direct","title":null,"created_at":"0001-01-01T00:00:00Z","members":null})");
  // An empty title is a title, not an absent one.
  EXPECT_EQ(decode<Conversation>(R"({"title":""})").Title, std::optional<std::string>(""));
}

// Only Name is set. id, push_token and one_time_prekeys are dropped, while registration_id 0,
// identity_key "" and signed_prekey are written anyway.
TEST(api_Records, OmittedWhenEmpty) {
  DeviceRegistration d;
  d.Name = "n";
  EXPECT_EQ(encodeJson(toJson(d)),
            R"({"name":"n","registration_id":0,"identity_key":"","signed_prekey":{"key_id":0,"public_key":"","signature":""}})");
  EXPECT_EQ(encodeJson(toJson(ProfileUpdate{})), "{}");
  // A set false for discoverable is written, while the empty first member is still omitted.
  EXPECT_EQ(encodeJson(toJson(ProfileUpdate{"", false})), R"({"discoverable":false})");
  // Some empty lists are written as null rather than omitted: one_time_prekeys here and envelopes
  // below. attachment_ids, also empty, is dropped.
  EXPECT_EQ(encodeJson(toJson(PreKeyUpload{})), R"({"one_time_prekeys":null})");
  EXPECT_EQ(encodeJson(toJson(SendMessageRequest{"text", {}, {}})), R"({"kind":"text","envelopes":null})");
  EXPECT_EQ(encodeJson(toJson(RegisterRequest{})).find("invite_code"), std::string::npos);
  EXPECT_EQ(encodeJson(toJson(Attachment{})).find("encrypted_meta"), std::string::npos);
}

// A null or missing optional member decodes as absent, and a present string makes it present.
TEST(api_Records, NullableMembersDecodeToAbsent) {
  auto e = decode<InboxEnvelope>(R"({"envelope_id":1,"message":{"sender_device_id":null}})");
  EXPECT_FALSE(e.Message.SenderDeviceID.has_value());
  EXPECT_TRUE(decode<InboxEnvelope>(R"({"message":{"sender_device_id":"d"}})").Message.SenderDeviceID);
  EXPECT_FALSE(decode<PreKeyBundle>(R"({"device_id":"d"})").OneTimePreKey_.has_value());
  EXPECT_FALSE(decode<PreKeyBundle>(R"({"one_time_prekey":null})").OneTimePreKey_.has_value());
  EXPECT_FALSE(decode<MeResponse>(R"({"discoverable":null,"last_active_at":null})").Discoverable);
  EXPECT_FALSE(decode<RTCConfig>(R"({"turn":null})").TURN.has_value());
}

// Keys match whatever their letter case. "Display_Name" differs from "display_name" only in case,
// so it matches. The unknown "extra" is skipped, also inside nested objects.
TEST(api_Records, DecodingIsLenient) {
  auto u = decode<User>(R"({"ID":"u1","UserName":"ann","Display_Name":"Ann","extra":{"x":[1]}})");
  EXPECT_EQ(u.ID, "u1");
  EXPECT_EQ(u.Username, "ann");
  EXPECT_EQ(u.DisplayName, "Ann");
  auto p = decode<PublicConfig>(R"({"name":null,"uploads":{"PHOTO_MIMES":["a","b"]}})");
  EXPECT_EQ(p.Name, "");
  EXPECT_EQ(p.Uploads_.PhotoMimes, (std::vector<std::string>{"a", "b"}));
}

// Errors name the record and member with the wanted type. A top-level array names only the record.
// registration_id is range-checked as uint32, and a bad time text is an error too.
TEST(api_Records, WrongTypesAreErrors) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {R"({"id":5})", "cannot unmarshal number 5 into User.id of type string"},
      {R"([])", "cannot unmarshal array into User"},
  };
  for (const auto& tc : cases) {
    User u;
    auto r = decodeText(tc.text, u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
  }
  PreKeyBundle b;
  EXPECT_FALSE(decodeText(R"({"registration_id":-1})", b));  // u32
  EXPECT_FALSE(decodeText(R"({"registration_id":4294967296})", b));
  Conversation c;
  EXPECT_FALSE(decodeText(R"({"created_at":"yesterday"})", c));
}

}  // namespace
}  // namespace velmo::api
