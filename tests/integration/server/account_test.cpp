// Profile, password change, account deletion, devices and one-time pre-keys.
#include "harness.h"

namespace velmo::server::test {
namespace {

// Adds nothing to ServerFixture. Each test below builds its own accounts through the fixture's
// helpers before checking one part of the account API.
class server_account : public ServerFixture {};

TEST_F(server_account, ProfileUpdate) {
  Account a = signUp("alice");
  // The name goes in padded with spaces; the assertions expect it back trimmed, and they expect
  // discoverable at the top level of the reply rather than inside user.
  auto r = http().patch("/me", Json{{"display_name", "  Аліса  "}, {"discoverable", false}}, a.token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["user"]["display_name"], "Аліса");
  EXPECT_EQ(r.body["discoverable"], false);
  // An empty change keeps everything.
  auto same = http().patch("/me", Json::object(), a.token);
  EXPECT_EQ(same.body["user"]["display_name"], "Аліса");
  EXPECT_EQ(same.body["discoverable"], false);
  // 65 characters is one over the maximum of 64 that the expected message states, so this checks
  // the boundary from above.
  auto longName = http().patch("/me", Json{{"display_name", std::string(65, 'x')}}, a.token);
  EXPECT_EQ(longName.status, 422);
  EXPECT_EQ(longName.field("display_name"), "ім'я занадто довге (максимум 64 символи)");
}

TEST_F(server_account, PasswordChangeEndsOtherSessions) {
  Account a = signUp("alice");
  // a2 is a second session of the same user. Its token shows whether a password change ends the
  // other sessions.
  Account a2 = signInNewDevice(a);
  // A wrong current password answers 403, not 422. Only the too-short new password below is
  // treated as a field error.
  auto wrong = http().post("/me/password",
                           Json{{"current_password", "not it"}, {"password", "new password 123"}},
                           a.token);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.message(), "Невірний пароль");
  auto tooShort = http().post("/me/password",
                              Json{{"current_password", a.password}, {"password", "short"}},
                              a.token);
  EXPECT_EQ(tooShort.status, 422);
  EXPECT_EQ(tooShort.field("password"), "пароль має містити щонайменше 10 символів");
  EXPECT_EQ(http().get("/me", a2.token).status, 200);  // failed attempts change nothing

  auto ok = http().post("/me/password",
                        Json{{"current_password", a.password}, {"password", "new password 123"}},
                        a.token);
  // The session that made the change stays valid while a2's token is refused. Both login attempts
  // use a new makeDevice registration, so only the password decides their outcome.
  EXPECT_EQ(ok.status, 204) << ok.raw;
  EXPECT_EQ(http().get("/me", a.token).status, 200);
  EXPECT_EQ(http().get("/me", a2.token).status, 401);
  auto oldPass = http().post("/auth/login",
                             api::toJson(api::LoginRequest{"alice", a.password, makeDevice()}));
  EXPECT_EQ(oldPass.status, 401);
  auto newPass = http().post(
      "/auth/login", api::toJson(api::LoginRequest{"alice", "new password 123", makeDevice()}));
  EXPECT_EQ(newPass.status, 200);
}

TEST_F(server_account, AccountDeletionRemovesEverything) {
  Account a = signUp("alice");
  Account b = signUp("bob");
  std::string conv = direct(a, b);
  // Alice sends one message to Bob before deleting her account, so there is shared conversation
  // data whose fate is checked afterwards.
  ASSERT_EQ(send(a, conv, {envelope(b.deviceID)}).status, 201);
  // The password travels in the body of the DELETE request. A wrong one is refused with 403 and
  // leaves the session working.
  auto wrong = http().del("/me", a.token, Json{{"password", "nope"}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(http().get("/me", a.token).status, 200);

  EXPECT_EQ(http().del("/me", a.token, Json{{"password", a.password}}).status, 204);
  EXPECT_EQ(http().get("/me", a.token).status, 401);
  // After deletion, Bob gets 404 when he asks for Alice's keys, just as he would for a user who
  // never existed.
  EXPECT_EQ(http().get("/users/alice/keys", b.token).status, 404);
  auto login = http().post("/auth/login",
                           api::toJson(api::LoginRequest{"alice", a.password, makeDevice()}));
  EXPECT_EQ(login.status, 401);
  // Bob keeps the conversation, now without Alice.
  auto c = http().get("/conversations/" + conv, b.token);
  ASSERT_EQ(c.status, 200);
  ASSERT_EQ(c.body["conversation"]["members"].size(), 1u);
  EXPECT_EQ(c.body["conversation"]["members"][0]["username"], "bob");
  // The name is free again.
  signUp("alice");
}

TEST_F(server_account, DeletingADeviceEndsItsSession) {
  Account a = signUp("alice");
  Account a2 = signInNewDevice(a);
  Account b = signUp("bob");
  // Deleting another user's device answers 404, the same as a device that does not exist. The next
  // line confirms that Bob's session survived.
  EXPECT_EQ(http().del("/devices/" + b.deviceID, a.token).status, 404);  // not hers
  EXPECT_EQ(http().get("/me", b.token).status, 200);
  auto r = http().del("/devices/" + a2.deviceID, a.token);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(http().get("/me", a2.token).status, 401);
  auto list = http().get("/devices", a.token);
  ASSERT_EQ(list.body["devices"].size(), 1u);
  EXPECT_EQ(list.body["devices"][0]["id"], a.deviceID);
  // A second delete of the same device is 404 with the not-found message, so the operation is not
  // silently repeatable.
  auto again = http().del("/devices/" + a2.deviceID, a.token);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.message(), "Пристрій не знайдено");
}

TEST_F(server_account, PreKeyCountAndUpload) {
  // The option is changed before the first request of the test. The count reply echoes it as
  // recommended_min.
  options.prekeysRecommendedMin = 25;
  // The second argument gives the account 3 one-time keys, as the count below asserts.
  Account a = signUp("alice", 3);
  auto count = http().get("/devices/me/prekeys/count", a.token);
  ASSERT_EQ(count.status, 200);
  EXPECT_EQ(count.body["count"], 3);
  EXPECT_EQ(count.body["recommended_min"], 25);

  api::PreKeyUpload up;
  // This uploads 30 keys with ids 100 to 129, which do not clash with the sign-up keys. That gives
  // 3 + 30 = 33.
  for (uint32_t i = 0; i < 30; i++) up.OneTimePreKeys.push_back({100 + i, randomKey()});
  auto r = http().post("/devices/me/prekeys", api::toJson(up), a.token);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["count"], 33);
  // The same ids again replace, they do not add.
  EXPECT_EQ(http().post("/devices/me/prekeys", api::toJson(up), a.token).body["count"], 33);

  api::PreKeyUpload bad;
  // A 32-byte value lacks the typed 33-byte form named in the message, so the whole upload is
  // refused on one_time_prekeys.
  bad.OneTimePreKeys = {{1, base64Encode(randomBytes(32))}};
  auto badReply = http().post("/devices/me/prekeys", api::toJson(bad), a.token);
  EXPECT_EQ(badReply.status, 422);
  EXPECT_EQ(badReply.field("one_time_prekeys"), "ключ має бути 33 байти у base64 з типом 0x05");

  api::PreKeyUpload signedOnly;
  // This upload carries only a signed pre-key with id 7 and no one-time keys. Bob's fetch below
  // must return this new key.
  signedOnly.SignedPreKey_ = api::SignedPreKey{7, randomKey(), base64Encode(randomBytes(64))};
  ASSERT_EQ(http().post("/devices/me/prekeys", api::toJson(signedOnly), a.token).status, 200);
  Account b = signUp("bob");
  auto keys = http().get("/users/alice/keys", b.token);
  EXPECT_EQ(keys.body["devices"][0]["signed_prekey"]["key_id"], 7);
  EXPECT_EQ(keys.body["devices"][0]["signed_prekey"]["public_key"],
            signedOnly.SignedPreKey_->PublicKey);
}

TEST_F(server_account, KeysHandOutOneOneTimeKeyPerDevicePerCall) {
  Account a = signUp("alice", 2);
  // The second device registers 1 one-time key, which the assertions below show has key id 100.
  Account a2 = signInNewDevice(a, 1);
  Account b = signUp("bob");
  // Each fetch by Bob takes one one-time key from each of Alice's devices.
  auto first = http().get("/users/alice/keys", b.token);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["user"]["username"], "alice");
  ASSERT_EQ(first.body["devices"].size(), 2u);
  // Devices come back in sign-in order (a first, then a2). The keys of a device come back in id
  // order: 1 first, then 2.
  EXPECT_EQ(first.body["devices"][0]["device_id"], a.deviceID);
  EXPECT_EQ(first.body["devices"][0]["identity_key"], a.device.IdentityKey);
  // 1234 must match the registration id that the harness's makeDevice registers.
  EXPECT_EQ(first.body["devices"][0]["registration_id"], 1234);
  EXPECT_EQ(first.body["devices"][0]["signed_prekey"]["signature"],
            a.device.SignedPreKey_.Signature);
  EXPECT_EQ(first.body["devices"][0]["one_time_prekey"]["key_id"], 1);
  EXPECT_EQ(first.body["devices"][0]["one_time_prekey"]["public_key"],
            a.device.OneTimePreKeys[0].PublicKey);
  EXPECT_EQ(first.body["devices"][1]["one_time_prekey"]["key_id"], 100);

  auto second = http().get("/users/alice/keys", b.token);
  EXPECT_EQ(second.body["devices"][0]["one_time_prekey"]["key_id"], 2);
  // a2's single key was used up by the first fetch, so it shows null while a still has key 2 left.
  EXPECT_TRUE(second.body["devices"][1]["one_time_prekey"].is_null());
  auto third = http().get("/users/alice/keys", b.token);
  EXPECT_TRUE(third.body["devices"][0]["one_time_prekey"].is_null());
  // Three fetches have used both keys of Alice's first device. The count covers only the calling
  // device's keys, so it drops to 0.
  EXPECT_EQ(http().get("/devices/me/prekeys/count", a.token).body["count"], 0);
  EXPECT_EQ(http().get("/users/nobody/keys", b.token).status, 404);
}

}  // namespace
}  // namespace velmo::server::test
