// Sending, inbox, acknowledgement, blocking and retention.
#include "harness.h"

namespace velmo::server::test {
namespace {

// Checks message delivery end to end through the shared fixture: each test signs up fresh
// accounts, opens a direct or group conversation, sends envelopes addressed to single devices and
// reads them back through each device's inbox. Send validation, paging with after_id and limit,
// acknowledgement limited to the calling device, blocking in both directions, leaving a group, and
// time-based purging are each judged by inbox contents, attachment reads and status codes. The
// retention tests set options fields before their first server call, because the fixture starts
// the server lazily, and then call purgeExpired with a clock moved forward.
class server_messages : public ServerFixture {};

TEST_F(server_messages, OneInboxEntryPerEnvelopeWithTheSessionsSender) {
  Account a = signUp("alice");
  Account a2 = signInNewDevice(a);
  Account b = signUp("bob");
  std::string conv = direct(a, b);
  // One envelope goes to Bob's device and one to Alice's second device; the sending device
  // addresses nothing to itself.
  auto r = send(a, conv, {envelope(b.deviceID, "for bob"), envelope(a2.deviceID, "for alice 2")});
  ASSERT_EQ(r.status, 201) << r.raw;
  std::string msgID = r.body["id"];
  EXPECT_EQ(r.body["conversation_id"], conv);
  // The parsed time is kept so the inbox copy can be compared as a time, not as text.
  auto created = Time::parse(r.body["created_at"].get<std::string>());
  ASSERT_TRUE(created.has_value());

  Json got = inbox(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GT(got[0]["envelope_id"].get<int64_t>(), 0);
  EXPECT_EQ(got[0]["type"], "message");
  EXPECT_EQ(got[0]["ciphertext"], base64Encode(std::string("for bob")));
  const Json& m = got[0]["message"];
  EXPECT_EQ(m["id"], msgID);
  EXPECT_EQ(m["conversation_id"], conv);
  EXPECT_EQ(m["sender_id"], a.userID);
  EXPECT_EQ(m["sender_device_id"], a.deviceID);
  EXPECT_EQ(m["kind"], "text");
  // The comparison uses parsed times, so two spellings of the same instant still match.
  EXPECT_EQ(*Time::parse(m["created_at"].get<std::string>()), *created);

  Json own = inbox(a2);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["ciphertext"], base64Encode(std::string("for alice 2")));
  // Alice's sending device was not addressed, so its inbox stays empty.
  EXPECT_TRUE(inbox(a).empty());
}

TEST_F(server_messages, SendValidation) {
  Account a = signUp("alice");
  Account b = signUp("bob");
  Account c = signUp("carol");
  std::string conv = direct(a, b);
  struct Case {
    const char* what;
    Json body;
    const char* field;
    const char* message;
  };
  Json good = envelope(b.deviceID);
  // Copies the valid envelope and replaces one key, so each case breaks exactly one rule.
  auto with = [&](const char* key, Json v) {
    Json e = good;
    e[key] = v;
    return e;
  };
  std::vector<Case> cases = {
      {"kind", {{"kind", "voice"}, {"envelopes", {good}}}, "kind", "вид повідомлення має бути text або media"},
      {"no envelopes", {{"kind", "text"}, {"envelopes", Json::array()}}, "envelopes", "немає жодного конверта"},
      {"envelope type", {{"kind", "text"}, {"envelopes", {with("type", "plain")}}}, "envelopes",
       "тип конверта має бути prekey або message"},
      {"empty ciphertext", {{"kind", "text"}, {"envelopes", {with("ciphertext", "")}}}, "envelopes",
       "шифротекст має бути непорожнім base64"},
      {"not base64", {{"kind", "text"}, {"envelopes", {with("ciphertext", "a b")}}}, "envelopes",
       "шифротекст має бути непорожнім base64"},
      {"twice the same device", {{"kind", "text"}, {"envelopes", {good, good}}}, "envelopes",
       "один пристрій отримує лише один конверт"},
      {"device of a non-member", {{"kind", "text"}, {"envelopes", {envelope(c.deviceID)}}}, "envelopes",
       nullptr},
      {"unknown attachment",
       {{"kind", "media"}, {"envelopes", {good}}, {"attachment_ids", {"00000000-0000-4000-8000-000000000000"}}},
       "attachment_ids", "вкладення не знайдено"},
  };
  for (const auto& cs : cases) {
    auto r = http().post("/conversations/" + conv + "/messages", cs.body, a.token);
    // Every case, the non-member device included, is expected to fail with 422 and a message for
    // its field.
    EXPECT_EQ(r.status, 422) << cs.what << ": " << r.raw;
    if (cs.message) {
      EXPECT_EQ(r.field(cs.field), cs.message) << cs.what;
    }
  }
  auto nonMember = http().post("/conversations/" + conv + "/messages",
                               Json{{"kind", "text"}, {"envelopes", {good}}}, c.token);
  // A sender who is not a member gets 404 for the conversation rather than a validation error.
  EXPECT_EQ(nonMember.status, 404);
  EXPECT_EQ(nonMember.message(), "Чат не знайдено");
  EXPECT_TRUE(inbox(b).empty());  // nothing was delivered by any refused request
  EXPECT_TRUE(inbox(c).empty());
}

TEST_F(server_messages, InboxPagingAndAcknowledgement) {
  Account a = signUp("alice");
  Account b = signUp("bob");
  Account b2 = signInNewDevice(b);
  std::string conv = direct(a, b);
  // 105 sends with one envelope per device leave 105 envelopes in each of Bob's two inboxes.
  for (int i = 0; i < 105; i++)
    ASSERT_EQ(send(a, conv, {envelope(b.deviceID, "m" + std::to_string(i)), envelope(b2.deviceID)}).status, 201);

  Json page = inbox(b);
  ASSERT_EQ(page.size(), 100u);  // at most 100 at once
  // The cap of 100 holds even when a larger limit is asked for.
  EXPECT_EQ(inbox(b, "?limit=500").size(), 100u);
  for (size_t i = 1; i < page.size(); i++)
    EXPECT_LT(page[i - 1]["envelope_id"].get<int64_t>(), page[i]["envelope_id"].get<int64_t>());
  EXPECT_EQ(page[0]["ciphertext"], base64Encode(std::string("m0")));
  int64_t tenth = page[9]["envelope_id"];
  // page[9] holds m9, and after_id excludes the given id, so the next page starts at m10.
  Json after = inbox(b, "?after_id=" + std::to_string(tenth) + "&limit=5");
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0]["ciphertext"], base64Encode(std::string("m10")));
  // A negative limit, a non-numeric id and a limit in exponent form are all refused with 400.
  for (const char* bad : {"?limit=-1", "?after_id=x", "?limit=1e3"})
    EXPECT_EQ(http().get(std::string("/inbox") + bad, b.token).status, 400) << bad;

  // Bob's first device acknowledges its first 100 plus ids of his other device's envelopes.
  Json ids = Json::array();
  for (const auto& e : page) ids.push_back(e["envelope_id"]);
  Json other = inbox(b2);
  ids.push_back(other[0]["envelope_id"]);
  auto ack = http().post("/inbox/ack", Json{{"envelope_ids", ids}}, b.token);
  ASSERT_EQ(ack.status, 200) << ack.raw;
  // Of the 101 ids sent, only the 100 that belong to this device count; the b2 id is ignored.
  EXPECT_EQ(ack.body["count"], 100);
  Json rest = inbox(b);
  // 105 minus 100 acknowledged leaves 5, starting at m100.
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest[0]["ciphertext"], base64Encode(std::string("m100")));
  // b2 still has all 105, so it shows a full page of 100 beginning with the id that was sent in
  // the foreign acknowledgement.
  EXPECT_EQ(inbox(b2).size(), 100u);
  EXPECT_EQ(inbox(b2)[0]["envelope_id"], other[0]["envelope_id"]);  // untouched
  // The sender cannot acknowledge the recipient's envelopes either.
  Json restIDs = Json::array();
  for (const auto& e : rest) restIDs.push_back(e["envelope_id"]);
  // The sender's token acknowledges none of them, and the count is 0.
  EXPECT_EQ(http().post("/inbox/ack", Json{{"envelope_ids", restIDs}}, a.token).body["count"], 0);
  EXPECT_EQ(inbox(b).size(), 5u);
}

TEST_F(server_messages, NoDeliveryBetweenABlockerAndTheBlocked) {
  Account a = signUp("alice");
  Account a2 = signInNewDevice(a);
  Account b = signUp("bob");
  std::string conv = direct(a, b);
  ASSERT_EQ(http().post("/blocks", Json{{"username", "bob"}}, a.token).status, 204);
  // Both directions are silently dropped; own devices still get their copy.
  EXPECT_EQ(send(b, conv, {envelope(a.deviceID), envelope(a2.deviceID)}).status, 201);
  EXPECT_EQ(send(a, conv, {envelope(b.deviceID), envelope(a2.deviceID, "own copy")}).status, 201);
  // Alice's first device gets nothing from Bob, and Bob gets nothing from Alice.
  EXPECT_TRUE(inbox(a).empty());
  EXPECT_TRUE(inbox(b).empty());
  Json own = inbox(a2);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["ciphertext"], base64Encode(std::string("own copy")));

  // After unblocking, delivery from Bob to Alice resumes.
  ASSERT_EQ(http().del("/blocks/" + b.userID, a.token).status, 204);
  EXPECT_EQ(send(b, conv, {envelope(a.deviceID)}).status, 201);
  EXPECT_EQ(inbox(a).size(), 1u);
}

TEST_F(server_messages, GroupMessagesReachEveryMemberDevice) {
  Account a = signUp("alice");
  Account b = signUp("bob");
  Account c = signUp("carol");
  auto g = http().post("/conversations",
                       Json{{"type", "group"}, {"title", "G"}, {"usernames", {"bob", "carol"}}}, a.token);
  std::string id = g.body["conversation"]["id"];
  ASSERT_EQ(send(b, id, {envelope(a.deviceID), envelope(c.deviceID)}).status, 201);
  EXPECT_EQ(inbox(a).size(), 1u);
  EXPECT_EQ(inbox(c).size(), 1u);
  // After leaving, carol's devices are no longer valid recipients.
  ASSERT_EQ(http().del("/conversations/" + id + "/membership", c.token).status, 204);
  // Carol's device is no longer a valid recipient, so the whole send is refused with 422.
  EXPECT_EQ(send(b, id, {envelope(a.deviceID), envelope(c.deviceID)}).status, 422);
  // Carol herself now gets 404 for the conversation.
  EXPECT_EQ(send(c, id, {envelope(a.deviceID)}).status, 404);
}

TEST_F(server_messages, RetentionPurgesOldEnvelopesMessagesAndAttachments) {
  options.publicConfig.MessageRetentionDays = 30;
  Account a = signUp("alice");
  Account b = signUp("bob");
  std::string conv = direct(a, b);
  httplib::MultipartFormDataItems form = {{"kind", "file", "", ""},
                                          {"files[]", "blob bytes", "x.enc", "application/octet-stream"}};
  auto up = http().raw().Post("/api/v1/attachments",
                              {{"X-App-Key", kAppKey}, {"Authorization", "Bearer " + a.token}}, form);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 201) << up->body;
  std::string attID = parseJson(up->body)->at("attachments")[0]["id"];
  ASSERT_EQ(send(a, conv, {envelope(b.deviceID)}, {attID}).status, 201);

  // At 29 days, inside the 30-day retention, the envelope and the attachment both survive.
  ASSERT_TRUE(server().purgeExpired(Time::now().addSeconds(29 * 86400)).has_value());
  ASSERT_EQ(inbox(b).size(), 1u);
  EXPECT_EQ(http().get("/attachments/" + attID, b.token).status, 200);

  ASSERT_TRUE(server().purgeExpired(Time::now().addSeconds(31 * 86400)).has_value());
  EXPECT_TRUE(inbox(b).empty());
  EXPECT_EQ(http().get("/attachments/" + attID, a.token).status, 404);
  // Blobs are stored as blobs/<first two id characters>/<id>; the file itself must be deleted
  // along with the record.
  EXPECT_FALSE(std::filesystem::exists(dataDir() + "/blobs/" + attID.substr(0, 2) + "/" + attID));
  // Accounts and conversations stay.
  EXPECT_EQ(http().get("/conversations/" + conv, b.token).status, 200);
}

TEST_F(server_messages, InactiveAccountsArePurgedWhenConfigured) {
  options.publicConfig.InactivityMonths = 6;
  Account a = signUp("alice");
  // 100 days is under the six-month limit, so the account stays; 190 days is over it, and the
  // token stops working.
  ASSERT_TRUE(server().purgeExpired(Time::now().addSeconds(100 * 86400)).has_value());
  EXPECT_EQ(http().get("/me", a.token).status, 200);
  ASSERT_TRUE(server().purgeExpired(Time::now().addSeconds(190 * 86400)).has_value());
  EXPECT_EQ(http().get("/me", a.token).status, 401);
}

}  // namespace
}  // namespace velmo::server::test
