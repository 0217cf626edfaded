// Sign-up, sign-in, sign-out and the end of a session, against the real server.
#include "harness.h"

namespace velmo::itest {
namespace {

class AuthTest : public ServiceFixture {};

// Exact refusal texts the service is expected to return; tests compare them whole, so rewording a
// message in the service breaks these tests.
const char* const kBadName = "username: 3-32 символи, лише a-z, 0-9 та _";
const char* const kShortPassword = "пароль має містити щонайменше 10 символів";
// The text each failing request carries once a session has ended; the auth_expired event carries a
// different message, checked separately.
const char* const kSessionGone = "Сесія недійсна. Увійдіть знову.";

// Concatenates n copies of s; n of zero or less gives an empty string. repeat("ж", 65) is 65
// letters but 130 bytes in UTF-8, which lets tests tell letter limits from byte limits.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every invalid registration must be refused on the device itself: no auth request at the relay,
// no account file and still signed out.
TEST_F(AuthTest, RegistrationRulesFailBeforeAnythingIsSent) {
  Device& d = device();
  struct Case {
    const char* what;
    Json args;
    std::string error;
  };
  // A valid set of arguments; each case changes one key through `with`, so the changed field is
  // the only reason for the refusal.
  const Json ok = {{"username", "ann"}, {"display_name", "Ann"}, {"password", "0123456789"}};
  auto with = [&](const char* key, Json value) {
    Json j = ok;
    j[key] = std::move(value);
    return j;
  };
  // "  AB " fails as two letters, so the username is trimmed before its length check. 65 Cyrillic
  // letters are refused while the next test accepts 64, so the display name limit counts letters.
  // "жжжж" is eight bytes and fails, so the password minimum counts bytes. The all-bad case shows
  // the username is checked first.
  const std::vector<Case> cases = {
      {"two letters", with("username", "ab"), kBadName},
      {"two letters after trimming", with("username", "  AB "), kBadName},
      {"33 letters", with("username", std::string(33, 'a')), kBadName},
      {"hyphen", with("username", "al-ice"), kBadName},
      {"Cyrillic", with("username", "аліса"), kBadName},
      {"no name", with("username", ""), kBadName},
      {"name checked before display name",
       Json{{"username", "a"}, {"display_name", ""}, {"password", ""}}, kBadName},
      {"blank display name", with("display_name", "  \t "), "вкажіть ім'я"},
      {"65-letter display name", with("display_name", repeat("ж", 65)), "ім'я занадто довге"},
      {"nine bytes", with("password", "123456789"), kShortPassword},
      {"four two-byte letters", with("password", "жжжж"), kShortPassword},
      {"no password", with("password", ""), kShortPassword},
  };
  for (const auto& c : cases) {
    Reply r = d.call("register", c.args);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    // A refused reply must contain no "data" member; this checks the raw text, so even a null data
    // would fail.
    EXPECT_FALSE(r.text.find("\"data\"") != std::string::npos) << c.what;
  }
  // A username of the wrong JSON type fails argument decoding, not the username rule, and gets its
  // own prefixed message.
  Reply typed = d.call("register", Json{{"username", 5}});
  EXPECT_FALSE(typed.ok);
  EXPECT_TRUE(typed.error.starts_with("некоректні дані запиту: ")) << typed.error;

  // The relay records every request it receives, so zero here means none of the refusals reached
  // the server.
  EXPECT_EQ(relay().count("POST /api/v1/auth/"), 0u);
  EXPECT_FALSE(d.exists("account.json"));
  EXPECT_EQ(d.state()["auth"], false);
}

TEST_F(AuthTest, RegistrationTrimsLowerCasesAndSignsIn) {
  Device& d = device();
  // 64 two-byte letters (128 bytes) is the longest display name accepted.
  std::string name = repeat("ж", 64);
  // Spaces around the username and display name are trimmed and the username is lowercased. Five
  // two-byte letters make exactly the ten-byte minimum.
  Reply r = d.call("register", Json{{"username", "  MixedCase_1 "},
                                    {"display_name", "  " + name + "  "},
                                    {"password", "жжжжж"}});  // ten bytes
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data["auth"], true);
  EXPECT_EQ(r.data["user"]["username"], "mixedcase_1");
  EXPECT_EQ(r.data["user"]["display_name"], name);
  EXPECT_FALSE(r.data["device_id"].get<std::string>().empty());
  EXPECT_EQ(r.data["device_name"], kDeviceName);
  // Checks member order in the emitted text: "data" first, and inside it "version" before "auth".
  EXPECT_TRUE(r.text.starts_with(R"({"data":{"version":"1.0.0","auth":true,)")) << r.text;

  Json account = d.readJson("account.json");
  EXPECT_EQ(account["username"], "mixedcase_1");
  EXPECT_EQ(account["device_id"], r.data["device_id"]);
  // The token never reaches the disk in clear.
  EXPECT_TRUE(account["token"].get<std::string>().starts_with("velmo-sealed:")) << account;
  // The key file is named after the lowercased username.
  EXPECT_TRUE(d.exists("keys-mixedcase_1.json"));

  // The server knows the device under the same identifier, as the only one.
  Reply devices = d.call("devices");
  ASSERT_TRUE(devices.ok) << devices.error;
  // Exactly one device means registration created this device on the server and no other.
  ASSERT_EQ(devices.data.size(), 1u);
  EXPECT_EQ(devices.data[0]["id"], r.data["device_id"]);
  EXPECT_EQ(devices.data[0]["current"], true);
  EXPECT_EQ(devices.data[0]["platform"], "linux");

  // A taken name is the server's refusal, word for word; the other device's account stays.
  Device& other = device();
  signUp(other, "bob");
  // Compared as raw text, so any rewrite of the file would show, even one with the same values.
  std::string before = readText(other.file("account.json"));
  Reply taken = other.call("register", Json{{"username", "mixedcase_1"},
                                            {"display_name", "Imposter"},
                                            {"password", "0123456789"}});
  EXPECT_FALSE(taken.ok);
  EXPECT_EQ(taken.error, "Перевірте дані: це ім'я користувача вже зайняте");
  EXPECT_EQ(readText(other.file("account.json")), before);
  EXPECT_EQ(other.state()["user"]["username"], "bob");
  EXPECT_EQ(other.state()["auth"], true);
  EXPECT_TRUE(other.events("auth_expired").empty());
}

TEST_F(AuthTest, ServerMinimumAboveTenStillNamesTen) {
  // Set before device() because the server is built from options when the first device starts it.
  options.publicConfig.PasswordMinLength = 12;
  Device& d = device();
  Reply cfg = d.call("config");
  ASSERT_TRUE(cfg.ok) << cfg.error;
  ASSERT_EQ(cfg.data["password_min_length"], 12);

  // Eleven characters is above the local minimum of ten but below the server's twelve; the refusal
  // still uses the ten-character message.
  Json args = {{"username", "carol"}, {"display_name", "Carol"}, {"password", "01234567890"}};
  Reply r = d.call("register", args);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kShortPassword);
  EXPECT_EQ(relay().count("POST /api/v1/auth/register"), 0u);

  // Twelve characters meets the server's minimum.
  args["password"] = "012345678901";
  Reply ok = d.call("register", args);
  EXPECT_TRUE(ok.ok) << ok.error;
}

TEST_F(AuthTest, SignInRulesAndWrongPassword) {
  Device& a = device();
  // Signing up and then out leaves an account file and a signed-out service, the state the login
  // cases start from.
  signUp(a, "alice");
  ASSERT_TRUE(a.call("logout").ok);
  std::string before = readText(a.file("account.json"));

  // A username that is blank after trimming, an empty password and a JSON null argument all get
  // the same local message.
  for (Json args : {Json{{"username", "  "}, {"password", "x"}},
                    Json{{"username", "alice"}, {"password", ""}}, Json(nullptr)}) {
    // Null is sent as the literal text "null", since encoding would not produce a JSON object.
    Reply r = a.call("login", args.is_null() ? std::string("null") : encodeJson(args));
    EXPECT_EQ(r.error, "вкажіть username та пароль") << args;
  }
  EXPECT_EQ(relay().count("POST /api/v1/auth/login"), 0u);

  Reply wrong = a.call("login", Json{{"username", "alice"}, {"password", "not the password"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error, "Невірний логін або пароль");
  // A refused sign-in is not a lost session.
  EXPECT_TRUE(a.events("auth_expired").empty());
  EXPECT_EQ(readText(a.file("account.json")), before);
  EXPECT_EQ(a.state()["auth"], false);
}

TEST_F(AuthTest, SigningInTwiceReusesTheDevice) {
  Device& a = device();
  Json first = signUp(a, "alice");
  // Kept to show that signing the same user in again does not rewrite the account's creation time.
  std::string created = a.readJson("account.json")["created_at"];
  ASSERT_TRUE(a.call("logout").ok);
  EXPECT_EQ(a.state()["auth"], false);

  size_t logins = relay().count("POST /api/v1/auth/login");
  // Surrounding spaces and capitals in the username are trimmed and lowercased, as on
  // registration.
  Reply again = a.call("login", Json{{"username", " ALICE "}, {"password", passwordOf("alice")}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.data["auth"], true);
  EXPECT_EQ(again.data["device_id"], first["device_id"]);
  // Exactly one login request: the stored device id is reused and accepted, and no second device
  // appears on the server.
  EXPECT_EQ(relay().count("POST /api/v1/auth/login"), logins + 1);
  EXPECT_EQ(a.readJson("account.json")["created_at"], created);

  Reply devices = a.call("devices");
  ASSERT_TRUE(devices.ok) << devices.error;
  ASSERT_EQ(devices.data.size(), 1u);
  EXPECT_EQ(devices.data[0]["id"], first["device_id"]);
}

TEST_F(AuthTest, ForgottenDeviceIsReplacedAfterOneRetry) {
  Device& a = device();
  Device& b = device();
  std::string oldID = signUp(a, "alice")["device_id"];
  // `b` has its own data directory, so signing alice in there registers a second device on the
  // server.
  std::string otherID = signIn(b, "alice")["device_id"];
  ASSERT_NE(oldID, otherID);

  // The other device removes this one; the server forgets it.
  ASSERT_TRUE(b.call("deleteDevice", Json{{"id", oldID}}).ok);
  ASSERT_TRUE(a.call("logout").ok);  // the server no longer knows the token; signs out anyway

  size_t logins = relay().count("POST /api/v1/auth/login");
  // The server no longer knows the old device id. The service registers a new device and tries
  // again once, so two login requests in total.
  Json st = signIn(a, "alice");
  std::string newID = st["device_id"];
  EXPECT_EQ(st["auth"], true);
  EXPECT_EQ(relay().count("POST /api/v1/auth/login"), logins + 2);
  EXPECT_NE(newID, oldID);
  EXPECT_NE(newID, otherID);
  EXPECT_EQ(a.readJson("account.json")["device_id"], newID);

  Reply devices = b.call("devices");
  ASSERT_TRUE(devices.ok) << devices.error;
  // Compared as sets, so the order of the server's device list does not matter.
  std::set<std::string> ids;
  for (const auto& dev : devices.data) ids.insert(dev["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{otherID, newID}));

  // The replacement is re-used from now on: one request, same identifier.
  ASSERT_TRUE(a.call("logout").ok);
  logins = relay().count("POST /api/v1/auth/login");
  EXPECT_EQ(signIn(a, "alice")["device_id"], newID);
  EXPECT_EQ(relay().count("POST /api/v1/auth/login"), logins + 1);
}

TEST_F(AuthTest, SigningInAsAnotherUserEmptiesTheChatList) {
  Device& a = device();
  Device& c = device();
  signUp(a, "alice");
  signUp(c, "bob");
  // Carol is registered from `c` only so that alice's device can sign in as carol later.
  signUp(c, "carol");
  // Created straight at the server with a raw token, so `a` learns of it only through sync.
  std::string conv = createDirect("alice", "bob");
  ASSERT_FALSE(conv.empty());
  Reply synced = a.call("sync");
  ASSERT_TRUE(synced.ok) << synced.error;
  ASSERT_EQ(synced.data["chats"].size(), 1u);
  EXPECT_EQ(synced.data["chats"][0]["id"], conv);
  // "Name bob" is the display name signUp gives bob, shown as the title of the direct chat.
  EXPECT_EQ(synced.data["chats"][0]["title"], "Name bob");
  ASSERT_EQ(a.readJson("conversations.json").size(), 1u);
  // A message file for the chat is written so the test can check that it survives the switch of
  // user.
  writeText(a.file("messages/" + conv + ".json"), "[]");
  std::string aliceCreated = a.readJson("account.json")["created_at"];

  // Signing in as another user replaces the account (new created_at) and empties the stored
  // conversation list.
  Json st = signIn(a, "carol");
  EXPECT_EQ(st["user"]["username"], "carol");
  EXPECT_TRUE(st["chats"].empty());
  EXPECT_TRUE(a.readJson("conversations.json").empty()) << readText(a.file("conversations.json"));
  EXPECT_NE(a.readJson("account.json")["created_at"], aliceCreated);
  // What belonged to the previous user stays on disk.
  EXPECT_TRUE(a.exists("keys-alice.json"));
  EXPECT_TRUE(a.exists("keys-carol.json"));
  EXPECT_TRUE(a.exists("messages/" + conv + ".json"));

  // Back as alice, the list comes from the server again.
  Json back = signIn(a, "alice");
  ASSERT_EQ(back["chats"].size(), 1u);
  EXPECT_EQ(back["chats"][0]["id"], conv);
}

TEST_F(AuthTest, SignOutWithTheServerDownStillSignsOut) {
  Device& a = device();
  signUp(a, "alice");
  // Stopping the relay closes its listening socket, so the logout request reaches no server.
  relay().stop();

  // Sign-out completes on the device anyway: signed out, token cleared, username and keys kept,
  // failure logged, and no auth_expired event.
  Reply r = a.call("logout");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data["auth"], false);
  EXPECT_EQ(r.data["user"]["username"], "alice");
  Json account = a.readJson("account.json");
  EXPECT_EQ(account["username"], "alice");
  // value("token", "") reads a missing token as empty, so this passes whether the key is removed
  // or blanked.
  EXPECT_EQ(account.value("token", ""), "");
  EXPECT_TRUE(a.exists("keys-alice.json"));
  EXPECT_NE(readText(a.file("velmo.log")).find("logout: немає зв'язку з сервером: "),
            std::string::npos)
      << readText(a.file("velmo.log"));
  EXPECT_TRUE(a.events("auth_expired").empty());

  // A restart reloads from disk, showing the signed-out state was saved and not only held in
  // memory.
  a.restart();
  EXPECT_EQ(a.state()["auth"], false);
}

TEST_F(AuthTest, UnauthorizedAnswerSignsOutOncePerFailingRequest) {
  Device& a = device();
  Device& b = device();
  signUp(a, "alice");
  signIn(b, "alice");
  // A new password ends every other session of the account.
  Reply changed = b.call("changePassword", Json{{"current_password", passwordOf("alice")},
                                                {"password", "a brand new password"}});
  ASSERT_TRUE(changed.ok) << changed.error;

  // send returns at once, so the reply and the events around it can be inspected separately.
  int64_t id = a.send("devices");
  Reply r = a.reply(id);
  EXPECT_FALSE(r.ok);
  // The whole emitted text is compared, including member order: error, id, ok.
  EXPECT_EQ(r.text, R"({"error":")" + std::string(kSessionGone) + R"(","id":)" +
                        std::to_string(id) + R"(,"ok":false})");
  // One snapshot, so both positions below come from the same list.
  auto events = a.events();
  ASSERT_EQ(a.events("auth_expired").size(), 1u);
  EXPECT_EQ(a.events("auth_expired")[0].payload,
            R"({"message":"Сесія завершилася. Увійдіть знову."})");
  // The event comes before the request's own reply.
  auto expired = std::find_if(events.begin(), events.end(),
                              [](const Event& e) { return e.name == "auth_expired"; });
  auto reply = std::find_if(events.begin(), events.end(), [&](const Event& e) {
    return e.name == "rpc" && e.json()["id"] == id;
  });
  // Positions in the event list show auth_expired was emitted before the rpc reply of the same
  // request.
  EXPECT_LT(expired - events.begin(), reply - events.begin());
  EXPECT_EQ(a.state()["auth"], false);
  EXPECT_EQ(a.readJson("account.json").value("token", ""), "");
  EXPECT_TRUE(a.exists("keys-alice.json"));

  // Every further failing request with the check raises it again, once each.
  std::vector<int64_t> ids = {a.send("blocks"), a.send("search", Json{{"query", "bob"}}),
                              a.send("unblock", Json{{"id", "x"}})};
  for (int64_t i : ids) EXPECT_EQ(a.reply(i).error, kSessionGone);
  EXPECT_EQ(a.events("auth_expired").size(), 4u);

  // Password change has no such check: the refusal comes back without the event.
  Reply pw = a.call("changePassword",
                    Json{{"current_password", "a brand new password"}, {"password", "0123456789"}});
  EXPECT_EQ(pw.error, kSessionGone);
  EXPECT_EQ(a.events("auth_expired").size(), 4u);

  // Signed in again, the session is whole.
  Reply back = a.call("login", Json{{"username", "alice"}, {"password", "a brand new password"}});
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_TRUE(a.call("devices").ok);
}

TEST_F(AuthTest, SyncWithAnEndedSessionWarnsAndSignsOutOnce) {
  Device& a = device();
  Device& b = device();
  std::string aID = signUp(a, "alice")["device_id"];
  signIn(b, "alice");
  // Deleting a's device on the server ends a's session.
  ASSERT_TRUE(b.call("deleteDevice", Json{{"id", aID}}).ok);

  // Baselines, so the counts below are relative to what earlier setup sent.
  size_t me = relay().count("GET /api/v1/me"), convs = relay().count("GET /api/v1/conversations");
  // Sync itself succeeds, reports the lost session as a "warning" in its data, signs out and emits
  // auth_expired once.
  Reply r = a.call("sync");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data["warning"], kSessionGone);
  EXPECT_EQ(r.data["auth"], false);
  EXPECT_EQ(a.events("auth_expired").size(), 1u);
  // The conversation list is not asked for once the session is gone.
  EXPECT_EQ(relay().count("GET /api/v1/me"), me + 1);
  EXPECT_EQ(relay().count("GET /api/v1/conversations"), convs);

  // Signed out, sync is the snapshot with nothing sent.
  Reply idle = a.call("sync");
  ASSERT_TRUE(idle.ok);
  EXPECT_FALSE(idle.data.contains("warning"));
  EXPECT_EQ(relay().count("GET /api/v1/me"), me + 1);
  EXPECT_EQ(relay().count("GET /api/v1/conversations"), convs);
  EXPECT_EQ(a.events("auth_expired").size(), 1u);
}

TEST_F(AuthTest, KeysThatCannotBeLoadedAtStartSignOut) {
  Device& a = device();
  signUp(a, "alice");
  // The service is closed, then the key file is overwritten with text that is not valid JSON
  // before the restart loads it.
  a.close();
  writeText(a.file("keys-alice.json"), "{damaged");
  a.restart();
  // A key file that fails to load at start signs out but keeps the username, clears the token and
  // logs the cause.
  EXPECT_EQ(a.state()["auth"], false);
  EXPECT_EQ(a.state()["user"]["username"], "alice");
  EXPECT_EQ(a.readJson("account.json").value("token", ""), "");
  EXPECT_NE(readText(a.file("velmo.log")).find("cannot load signal keys: "), std::string::npos);
  // Actions that need keys then refuse with their own message.
  Reply sec = a.call("security");
  EXPECT_EQ(sec.error, "ключі не завантажено");
}

}  // namespace
}  // namespace velmo::itest
