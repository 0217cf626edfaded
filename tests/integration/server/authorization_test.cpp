// Who may read or change what: another user gets nothing of the first user's, and a revoked or
// missing session gets nothing at all.
#include "harness.h"

namespace velmo::server::test {
namespace {

// Builds one shared scene for every test: Alice on two devices, Carol and Mallory as separate
// accounts, a direct chat between Alice and Carol, an uploaded attachment, one envelope waiting in
// Alice's first-device inbox, and a block of Carol made from Alice's second device. Each test
// replays a table of Attempt rows with someone else's or a dead token and checks each row's
// status. expectAliceUntouched then re-reads every part of the scene through Alice's first-device
// token. It must run after the attempts to show that none of them changed anything.
class server_authorization : public ServerFixture {
 protected:
  // The order matters: signInNewDevice needs Alice's account, direct needs both accounts, and the
  // second send needs the uploaded attachment id.
  void SetUp() override {
    alice = signUp("alice");
    alice2 = signInNewDevice(alice);
    carol = signUp("carol");
    mallory = signUp("mallory");
    conv = direct(alice, carol);
    // The upload goes through the raw client because Http::call only sends JSON. The headers are
    // written here by hand, so no X-Client-Platform header is sent.
    httplib::MultipartFormDataItems form = {{"kind", "file", "", ""},
                                            {"files[]", "alice's blob", "a.enc", "application/octet-stream"}};
    auto up = http().raw().Post("/api/v1/attachments",
                                {{"X-App-Key", kAppKey}, {"Authorization", "Bearer " + alice.token}}, form);
    // A fatal assertion in SetUp makes gtest skip the test body, so later steps never run on a
    // half-built scene.
    ASSERT_TRUE(up && up->status == 201);
    attachment = parseJson(up->body)->at("attachments")[0]["id"];
    // Carol sends one envelope to each of Alice's devices, so both alice and alice2 hold one
    // envelope.
    ASSERT_EQ(send(carol, conv, {envelope(alice.deviceID), envelope(alice2.deviceID)}).status, 201);
    ASSERT_EQ(send(alice, conv, {envelope(carol.deviceID)}, {attachment}).status, 201);
    // The block is made from the second device, so the revocation test can show that it outlives
    // that device's session.
    ASSERT_EQ(http().post("/blocks", Json{{"username", "carol"}}, alice2.token).status, 204);
    // Only the first device's envelope id is kept; it is the one expectAliceUntouched compares and
    // the one the attempts try to acknowledge.
    aliceEnvelope = inbox(alice)[0]["envelope_id"];
  }

  // Everything Alice has is still as it was.
  void expectAliceUntouched() {
    // Because this helper returns void, an ASSERT here only leaves the helper; the remaining
    // checks of the test still run.
    auto c = http().get("/conversations/" + conv, alice.token);
    ASSERT_EQ(c.status, 200);
    // Two members means Alice and Carol, so Mallory's attempt to add herself had no effect.
    EXPECT_EQ(c.body["conversation"]["members"].size(), 2u);
    // Still two devices, so the DELETE of alice2's device was refused.
    EXPECT_EQ(http().get("/devices", alice.token).body["devices"].size(), 2u);
    ASSERT_EQ(inbox(alice).size(), 1u);
    // The same envelope id is still present, so Mallory's acknowledgement of it, which returns
    // 200, removed nothing from Alice's inbox.
    EXPECT_EQ(inbox(alice)[0]["envelope_id"], aliceEnvelope);
    EXPECT_EQ(http().get("/blocks", alice.token).body["blocked"].size(), 1u);
    EXPECT_EQ(http().get("/attachments/" + attachment, alice.token).raw, "alice's blob");
    // Three is makeDevice's default one-time pre-key count, so Mallory's pre-key upload did not
    // reach Alice's device.
    EXPECT_EQ(http().get("/devices/me/prekeys/count", alice.token).body["count"], 3);
    // "Name " plus the username is the display name signUp registers.
    EXPECT_EQ(http().get("/me", alice.token).body["user"]["display_name"], "Name alice");
  }

  // alice and alice2 share username, password and userID and differ only in device, deviceID and
  // token.
  Account alice, alice2, carol, mallory;
  std::string conv, attachment;
  int64_t aliceEnvelope = 0;
};

// One request and its expected status. A method other than GET, POST or PATCH is sent as DELETE by
// Http::call, and an empty body means no request body is sent.
struct Attempt {
  const char* method;
  std::string path;
  std::optional<Json> body;
  int status;
};

TEST_F(server_authorization, AnotherUserCannotReadOrChangeAnything) {
  Json env = envelope(carol.deviceID);
  // Alice's resources are expected to answer 404, as if they did not exist. The last three rows
  // expect 200 because they act on Mallory's own inbox, device and profile.
  std::vector<Attempt> attempts = {
      {"GET", "/conversations/" + conv, std::nullopt, 404},
      {"GET", "/conversations/" + conv + "/devices", std::nullopt, 404},
      {"POST", "/conversations/" + conv + "/messages", Json{{"kind", "text"}, {"envelopes", {env}}}, 404},
      {"POST", "/conversations/" + conv + "/members", Json{{"usernames", {"mallory"}}}, 404},
      {"DELETE", "/conversations/" + conv + "/membership", std::nullopt, 404},
      {"DELETE", "/devices/" + alice2.deviceID, std::nullopt, 404},
      {"GET", "/attachments/" + attachment, std::nullopt, 404},
      {"DELETE", "/blocks/" + carol.userID, std::nullopt, 404},
      {"POST", "/rtc/livekit/token", Json{{"conversation_id", conv}, {"can_publish", true}}, 404},
      {"GET", "/rtc/rooms/" + conv + "/status", std::nullopt, 404},
      {"POST", "/inbox/ack", Json{{"envelope_ids", {aliceEnvelope}}}, 200},
      {"POST", "/devices/me/prekeys", Json{{"one_time_prekeys", {{{"key_id", 1}, {"public_key", randomKey()}}}}}, 200},
      {"PATCH", "/me", Json{{"display_name", "Mallory"}}, 200},
  };
  for (const auto& a : attempts) {
    // The raw body is printed on a mismatch so that the server's error is visible.
    auto r = http().call(a.method, a.path, mallory.token, a.body);
    EXPECT_EQ(r.status, a.status) << a.method << " " << a.path << ": " << r.raw;
  }
  // Mallory's own list shows nothing of Alice's.
  EXPECT_TRUE(http().get("/conversations", mallory.token).body["conversations"].empty());
  // Mallory was never sent anything, so both her inbox and her block list must be empty.
  EXPECT_TRUE(inbox(mallory).empty());
  EXPECT_TRUE(http().get("/blocks", mallory.token).body["blocked"].empty());
  expectAliceUntouched();
}

TEST_F(server_authorization, RevokedAndMissingSessionsGetNothing) {
  // Alice's second device signs out: its token is dead from now on.
  ASSERT_EQ(http().post("/auth/logout", Json::object(), alice2.token).status, 204);
  Json env = envelope(carol.deviceID);
  // Every row expects 401, including a second logout with the already revoked token.
  std::vector<Attempt> attempts = {
      {"POST", "/auth/logout", Json::object(), 401},
      {"GET", "/me", std::nullopt, 401},
      {"PATCH", "/me", Json{{"display_name", "X"}}, 401},
      {"DELETE", "/me", Json{{"password", alice.password}}, 401},
      {"POST", "/me/password", Json{{"current_password", alice.password}, {"password", "0123456789ab"}}, 401},
      {"GET", "/devices", std::nullopt, 401},
      {"DELETE", "/devices/" + alice.deviceID, std::nullopt, 401},
      {"GET", "/devices/me/prekeys/count", std::nullopt, 401},
      {"POST", "/devices/me/prekeys", Json{{"one_time_prekeys", Json::array()}}, 401},
      {"GET", "/users/search?q=car", std::nullopt, 401},
      {"GET", "/users/carol/keys", std::nullopt, 401},
      {"GET", "/conversations", std::nullopt, 401},
      {"POST", "/conversations", Json{{"type", "direct"}, {"username", "mallory"}}, 401},
      {"GET", "/conversations/" + conv, std::nullopt, 401},
      {"GET", "/conversations/" + conv + "/devices", std::nullopt, 401},
      {"POST", "/conversations/" + conv + "/messages", Json{{"kind", "text"}, {"envelopes", {env}}}, 401},
      {"POST", "/conversations/" + conv + "/members", Json{{"usernames", {"mallory"}}}, 401},
      {"DELETE", "/conversations/" + conv + "/membership", std::nullopt, 401},
      {"GET", "/inbox", std::nullopt, 401},
      {"POST", "/inbox/ack", Json{{"envelope_ids", {aliceEnvelope}}}, 401},
      {"GET", "/blocks", std::nullopt, 401},
      {"POST", "/blocks", Json{{"username", "mallory"}}, 401},
      {"DELETE", "/blocks/" + carol.userID, std::nullopt, 401},
      {"GET", "/attachments/" + attachment, std::nullopt, 401},
      {"POST", "/attachments", Json::object(), 401},
      {"GET", "/rtc/config", std::nullopt, 401},
      {"POST", "/rtc/livekit/token", Json{{"conversation_id", conv}, {"can_publish", true}}, 401},
      {"GET", "/rtc/rooms/" + conv + "/status", std::nullopt, 401},
  };
  // There are two passes: the revoked alice2 token, then an empty string, which Http::call turns
  // into a request with no Authorization header at all.
  for (const std::string& token : {alice2.token, std::string()}) {
    for (const auto& a : attempts) {
      auto r = http().call(a.method, a.path, token, a.body);
      EXPECT_EQ(r.status, a.status) << (token.empty() ? "no token: " : "revoked: ") << a.method
                                    << " " << a.path << ": " << r.raw;
      // Every refusal must carry the same error message, whatever the endpoint and whether the
      // token was revoked or missing.
      EXPECT_EQ(r.message(), "Сесія недійсна. Увійдіть знову.") << a.method << " " << a.path;
    }
  }
  // Alice's first device still has everything (the block was made from the second device).
  auto devices = http().get("/devices", alice.token).body["devices"];
  // Logging out ends the session but still leaves two devices listed.
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_EQ(inbox(alice).size(), 1u);
  // The block made from the now signed-out device is still in force.
  EXPECT_EQ(http().get("/blocks", alice.token).body["blocked"].size(), 1u);
  // A valid token with a wrong application key is refused before the session is looked at.
  auto wrongKey = http().call("GET", "/me", alice.token, std::nullopt, "other-key");
  // The answer is 403, not the 401 of a bad session.
  EXPECT_EQ(wrongKey.status, 403);
}

}  // namespace
}  // namespace velmo::server::test
