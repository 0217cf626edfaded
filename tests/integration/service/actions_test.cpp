// The actions of the table that talk to the server or change local files.
#include <future>
#include <regex>

#include "harness.h"

namespace velmo::itest {
namespace {

class ActionsTest : public ServiceFixture {};

// Usernames are collected in reply order; a user object without one adds an empty string.
std::vector<std::string> usernames(const Json& users) {
  std::vector<std::string> out;
  for (const auto& u : users) out.push_back(u.value("username", ""));
  return out;
}

TEST_F(ActionsTest, SearchSendsOnlyQueriesOfThreeCharactersOrMore) {
  Device& a = device();
  Device& b = device();
  signUp(b, "abc");
  signUp(b, "abcd");
  signUp(a, "alice");
  struct Case {
    const char* query;
    bool sent;
    std::string target;  // what reached the server, when sent
    std::vector<std::string> found;
  };
  // A query loses a leading '@' and is trimmed. If fewer than three characters are left, the
  // action returns an empty list and asks nothing. "жж" is two letters in four bytes and is still
  // not sent, so the length counts characters, not bytes.
  const std::vector<Case> cases = {
      {"@ab", false, "", {}},
      {"ab", false, "", {}},
      {"  ab  ", false, "", {}},
      {"@ ab", false, "", {}},
      {"@", false, "", {}},
      {"", false, "", {}},
      {"жж", false, "", {}},
      {"@abc", true, "q=abc", {"abc", "abcd"}},
      {"  abc ", true, "q=abc", {"abc", "abcd"}},
      // The at sign is dropped only in first place, before trimming.
      {" @ab", true, "q=%40ab", {"abc", "abcd"}},
      {"abcd", true, "q=abcd", {"abcd"}},
      {"жжж", true, "q=%D0%B6%D0%B6%D0%B6", {}},
      {"zzz", true, "q=zzz", {}},
  };
  // Each case compares the search-request count before and after the call. For " @ab" the first
  // character is a space, so the '@' stays; trimming leaves three characters, the query goes out
  // as %40ab, and the server's own '@' handling returns abc and abcd.
  for (const auto& c : cases) {
    size_t before = relay().count("GET /api/v1/users/search");
    Reply r = a.call("search", Json{{"query", c.query}});
    // Unsent queries still reply ok with an array, so the page gets an empty result rather than an
    // error.
    ASSERT_TRUE(r.ok) << c.query << ": " << r.error;
    ASSERT_TRUE(r.data.is_array()) << c.query;
    EXPECT_EQ(usernames(r.data), c.found) << c.query;
    EXPECT_EQ(relay().count("GET /api/v1/users/search"), before + (c.sent ? 1 : 0)) << c.query;
    if (c.sent) {
      auto seen = relay().seen();
      // The relay log is searched from its end, so the request just made is the one compared.
      auto last = std::find_if(seen.rbegin(), seen.rend(), [](const std::string& s) {
        return s.starts_with("GET /api/v1/users/search");
      });
      ASSERT_NE(last, seen.rend());
      EXPECT_EQ(*last, "GET /api/v1/users/search?" + c.target) << c.query;
    }
  }
  // Blank or null argument texts are an empty query: nothing is sent.
  size_t before = relay().count("GET /api/v1/users/search");
  for (const char* args : {"{}", "", "  \n", "null"}) {
    Reply r = a.call("search", args);
    // The raw reply text is checked, not the parsed data: the empty data array comes first, ok
    // last, with the request id between them.
    EXPECT_TRUE(r.text.starts_with(R"({"data":[],"id":)")) << args << ": " << r.text;
    EXPECT_TRUE(r.text.ends_with(R"(,"ok":true})")) << args << ": " << r.text;
  }
  // A malformed argument text stops the action before it asks the server.
  for (const char* args : {"{", R"({"query": 7})", "[]"}) {
    Reply r = a.call("search", args);
    EXPECT_FALSE(r.ok) << args;
    EXPECT_TRUE(r.error.starts_with("некоректні дані запиту: ")) << args << ": " << r.error;
  }
  // Neither the blank nor the malformed argument texts produced a search request.
  EXPECT_EQ(relay().count("GET /api/v1/users/search"), before);
}

TEST_F(ActionsTest, BlockAndUnblock) {
  Device& a = device();
  Device& b = device();
  signUp(a, "alice");
  std::string bobID = signUp(b, "bob")["user"]["id"];

  // The name is trimmed before blocking, and success replies with {"ok": true}.
  Reply blocked = a.call("block", Json{{"username", "  bob "}});
  ASSERT_TRUE(blocked.ok) << blocked.error;
  EXPECT_EQ(blocked.data, (Json{{"ok", true}}));
  Reply list = a.call("blocks");
  ASSERT_TRUE(list.ok) << list.error;
  ASSERT_EQ(list.data.size(), 1u);
  EXPECT_EQ(list.data[0]["id"], bobID);
  EXPECT_EQ(list.data[0]["username"], "bob");
  // The blocked user no longer finds the one who blocked them.
  EXPECT_EQ(b.call("search", Json{{"query", "alice"}}).data, Json::array());

  // An unknown username comes back with the server's not-found message as the reply error.
  Reply nobody = a.call("block", Json{{"username", "nobody"}});
  EXPECT_EQ(nobody.error, "Користувача не знайдено");

  Reply unblocked = a.call("unblock", Json{{"id", bobID}});
  ASSERT_TRUE(unblocked.ok) << unblocked.error;
  EXPECT_EQ(unblocked.data, (Json{{"ok", true}}));
  EXPECT_EQ(a.call("blocks").data, Json::array());
  EXPECT_EQ(usernames(b.call("search", Json{{"query", "alice"}}).data),
            std::vector<std::string>{"alice"});
  Reply again = a.call("unblock", Json{{"id", bobID}});
  EXPECT_EQ(again.error, "Користувача не заблоковано");
  // Ordinary refusals are not the end of the session.
  EXPECT_TRUE(a.events("auth_expired").empty());
  EXPECT_EQ(a.state()["auth"], true);
}

TEST_F(ActionsTest, DevicesAndDeletingOne) {
  Device& a = device();
  Device& b = device();
  std::string aID = signUp(a, "alice")["device_id"];
  std::string bID = signIn(b, "alice")["device_id"];

  Reply list = a.call("devices");
  ASSERT_TRUE(list.ok) << list.error;
  ASSERT_EQ(list.data.size(), 2u);
  for (const auto& d : list.data) {
    // current is true only for the device that asked.
    EXPECT_EQ(d["current"], d["id"] == aID) << d;
    EXPECT_EQ(d["name"], kDeviceName);
  }

  // An empty or missing id is refused on the device itself, before any DELETE goes out.
  Reply empty = a.call("deleteDevice", Json{{"id", ""}});
  EXPECT_EQ(empty.error, "не вказано пристрій");
  EXPECT_EQ(a.call("deleteDevice").error, "не вказано пристрій");
  EXPECT_EQ(relay().count("DELETE /api/v1/devices"), 0u);
  // An unknown id does reach the server; its not-found message comes back without ending the
  // session.
  Reply unknown = a.call("deleteDevice", Json{{"id", "no-such-device"}});
  EXPECT_EQ(unknown.error, "Пристрій не знайдено");
  EXPECT_EQ(a.state()["auth"], true);

  Reply gone = a.call("deleteDevice", Json{{"id", bID}});
  ASSERT_TRUE(gone.ok) << gone.error;
  EXPECT_EQ(gone.data, (Json{{"ok", true}}));
  Reply after = a.call("devices");
  ASSERT_EQ(after.data.size(), 1u);
  EXPECT_EQ(after.data[0]["id"], aID);

  // The removed device learns it at its next request.
  EXPECT_EQ(b.call("devices").error, "Сесія недійсна. Увійдіть знову.");
  // The rejected request raises one auth_expired event and leaves that device signed out.
  EXPECT_EQ(b.events("auth_expired").size(), 1u);
  EXPECT_EQ(b.state()["auth"], false);
}

TEST_F(ActionsTest, ChangePassword) {
  Device& a = device();
  Device& c = device();
  signUp(a, "alice");
  const std::string current = passwordOf("alice");

  Reply shortOne = a.call("changePassword",
                          Json{{"current_password", current}, {"password", "123456789"}});
  // Nine characters are one short of the required ten, so the change is refused locally and
  // nothing is sent.
  EXPECT_EQ(shortOne.error, "новий пароль має містити щонайменше 10 символів");
  EXPECT_EQ(relay().count("POST /api/v1/me/password"), 0u);

  // Five two-byte letters pass the local check; a wrong current password is the server's no.
  Reply wrong = a.call("changePassword",
                       Json{{"current_password", "not it at all"}, {"password", "жжжжж"}});
  EXPECT_EQ(wrong.error, "Невірний пароль");
  // This time the request went out, and the refusal did not sign the device out.
  EXPECT_EQ(relay().count("POST /api/v1/me/password"), 1u);
  EXPECT_EQ(a.state()["auth"], true);

  Reply ok = a.call("changePassword", Json{{"current_password", current}, {"password", "жжжжж"}});
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.data, (Json{{"ok", true}}));
  EXPECT_TRUE(a.call("devices").ok);  // the session that asked stays

  // Another device can no longer log in with the old password but can with the new one.
  Reply old = c.call("login", Json{{"username", "alice"}, {"password", current}});
  EXPECT_EQ(old.error, "Невірний логін або пароль");
  Reply fresh = c.call("login", Json{{"username", "alice"}, {"password", "жжжжж"}});
  EXPECT_TRUE(fresh.ok) << fresh.error;
}

TEST_F(ActionsTest, DeletingTheAccountWipesItsLocalData) {
  Device& a = device();
  Device& b = device();
  signUp(a, "alice");
  signUp(b, "bob");
  std::string conv = createDirect("alice", "bob");
  ASSERT_TRUE(a.call("sync").ok);
  ASSERT_EQ(a.readJson("conversations.json").size(), 1u);
  writeText(a.file("messages/" + conv + ".json"), "[]");
  ASSERT_TRUE(a.call("setTheme", Json{{"theme", "dark"}}).ok);

  // Without a password the action stops locally and no DELETE is sent; with a wrong one it is the
  // server that refuses.
  EXPECT_EQ(a.call("deleteAccount").error, "введіть пароль");
  EXPECT_EQ(relay().count("DELETE /api/v1/me"), 0u);
  Reply wrong = a.call("deleteAccount", Json{{"password", "not the password"}});
  EXPECT_EQ(wrong.error, "Невірний пароль");
  // A refused deletion keeps everything.
  for (const std::string& f : std::vector<std::string>{
           "account.json", "conversations.json", "keys-alice.json", "messages/" + conv + ".json"})
    EXPECT_TRUE(a.exists(f)) << f;
  EXPECT_EQ(a.state()["auth"], true);

  // Success replies with a signed-out state: auth false, no user and no chats. Account,
  // conversation, key and message files are removed, while settings and the log stay, with the
  // dark theme set earlier still saved, and no auth_expired event is raised.
  Reply r = a.call("deleteAccount", Json{{"password", passwordOf("alice")}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data["auth"], false);
  EXPECT_FALSE(r.data.contains("user"));
  EXPECT_EQ(r.data["chats"], Json::array());
  for (const std::string& f : std::vector<std::string>{
           "account.json", "conversations.json", "keys-alice.json", "messages/" + conv + ".json"})
    EXPECT_FALSE(a.exists(f)) << f;
  EXPECT_TRUE(a.exists("settings.json"));
  EXPECT_TRUE(a.exists("velmo.log"));
  EXPECT_EQ(a.readJson("settings.json")["theme"], "dark");
  EXPECT_TRUE(a.events("auth_expired").empty());

  // Gone on the server too, and nothing comes back after a restart.
  EXPECT_EQ(b.call("search", Json{{"query", "alice"}}).data, Json::array());
  // After a restart the device has no user, no chats and no keys to show.
  a.restart();
  Json st = a.state();
  EXPECT_FALSE(st.contains("user"));
  EXPECT_EQ(st["chats"], Json::array());
  EXPECT_EQ(a.call("security").error, "ключі не завантажено");
}

TEST_F(ActionsTest, UpdateProfile) {
  Device& a = device();
  Device& b = device();
  signUp(a, "alice");
  signUp(b, "bob");

  // display_name is trimmed, and the new name is both returned and written to account.json.
  Reply r = a.call("updateProfile",
                   Json{{"display_name", "  Alice B  "}, {"discoverable", false}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data["user"]["display_name"], "Alice B");
  EXPECT_EQ(r.data["discoverable"], false);
  EXPECT_EQ(a.readJson("account.json")["display_name"], "Alice B");
  // Hidden from name prefixes, still found by the exact name, under the new display name.
  EXPECT_EQ(b.call("search", Json{{"query", "ali"}}).data, Json::array());
  Reply exact = b.call("search", Json{{"query", "alice"}});
  ASSERT_EQ(exact.data.size(), 1u);
  EXPECT_EQ(exact.data[0]["display_name"], "Alice B");

  // An empty change keeps both.
  Reply same = a.call("updateProfile", "{}");
  ASSERT_TRUE(same.ok) << same.error;
  EXPECT_EQ(same.data["user"]["display_name"], "Alice B");
  EXPECT_EQ(same.data["discoverable"], false);

  // A blank display_name keeps the current name while discoverable still changes, so the two
  // fields are applied one by one.
  Reply shown = a.call("updateProfile", Json{{"display_name", " "}, {"discoverable", true}});
  ASSERT_TRUE(shown.ok) << shown.error;
  EXPECT_EQ(shown.data["user"]["display_name"], "Alice B");
  EXPECT_EQ(shown.data["discoverable"], true);
  EXPECT_EQ(usernames(b.call("search", Json{{"query", "ali"}}).data),
            std::vector<std::string>{"alice"});

  // The server's refusal changes nothing here.
  std::string longName(65, 'x');
  // 65 characters exceed the 64-character limit named in the server's message. That error is
  // passed through, and neither account.json nor the state changes.
  Reply tooLong = a.call("updateProfile", Json{{"display_name", longName}});
  EXPECT_EQ(tooLong.error, "Перевірте дані: ім'я занадто довге (максимум 64 символи)");
  EXPECT_EQ(a.readJson("account.json")["display_name"], "Alice B");
  EXPECT_EQ(a.state()["user"]["display_name"], "Alice B");

  // discoverable must be a boolean; a string is refused locally as malformed request data.
  Reply typed = a.call("updateProfile", Json{{"discoverable", "yes"}});
  EXPECT_TRUE(typed.error.starts_with("некоректні дані запиту: ")) << typed.error;
}

TEST_F(ActionsTest, ThemeIsAnnouncedAndSaved) {
  Device& a = device();
  struct Case {
    const char* theme;
    std::string want;  // empty: refused
  };
  // A theme is trimmed and lower-cased and must then be dark, light or system, so "dark mode" and
  // a blank value are refused.
  const std::vector<Case> cases = {
      {"  Dark ", "dark"}, {"LIGHT", "light"}, {"system", "system"},
      {"blue", ""},        {"", ""},           {"dark mode", ""},
  };
  // current holds the last accepted theme, which settings.json and the state must still show after
  // each refused case.
  std::string current;
  for (const auto& c : cases) {
    size_t themeEvents = a.events("theme").size();
    Reply r = a.call("setTheme", Json{{"theme", c.theme}});
    if (c.want.empty()) {
      EXPECT_EQ(r.error, "невідома тема") << c.theme;
      EXPECT_EQ(a.events("theme").size(), themeEvents) << c.theme;
    } else {
      current = c.want;
      ASSERT_TRUE(r.ok) << c.theme << ": " << r.error;
      EXPECT_EQ(r.data, (Json{{"theme", c.want}}));
      auto events = a.events("theme");
      ASSERT_EQ(events.size(), themeEvents + 1) << c.theme;
      // Each accepted theme raises exactly one theme event whose payload is a JSON object naming
      // it.
      EXPECT_EQ(events.back().payload, R"({"theme":")" + c.want + R"("})");
    }
    EXPECT_EQ(a.readJson("settings.json")["theme"], current) << c.theme;
    EXPECT_EQ(a.state()["settings"]["theme"], current) << c.theme;
  }
  // The last accepted theme was "system", so the restart reads that value back from settings.json.
  a.restart();
  EXPECT_EQ(a.state()["settings"]["theme"], "system");
}

TEST_F(ActionsTest, ConfigComesFromTheServer) {
  options.publicConfig.Name = "Test Deployment";
  options.publicConfig.MaxDevicesPerUser = 3;
  Device& a = device();
  // The reply and the state both carry the configuration the server publishes, including the
  // options set above.
  Reply r = a.call("config");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.data["name"], "Test Deployment");
  EXPECT_EQ(r.data["max_devices_per_user"], 3);
  EXPECT_EQ(r.data["username_pattern"], "^[a-z0-9_]{3,32}$");
  EXPECT_EQ(a.state()["config"]["name"], "Test Deployment");

  // Once known, the configuration outlives the server going away.
  relay().stop();
  // The stopped relay no longer answers, so this reply can only come from the copy kept by the
  // first call.
  Reply cached = a.call("config");
  ASSERT_TRUE(cached.ok) << cached.error;
  EXPECT_EQ(cached.data["name"], "Test Deployment");
}

TEST_F(ActionsTest, ConfigWithoutAServerFails) {
  relay().stop();
  Device& a = device();
  // The relay stopped before any configuration was fetched, so nothing is cached; the call fails
  // and the cause is written to velmo.log.
  Reply r = a.call("config");
  EXPECT_EQ(r.error, "не вдалося отримати конфігурацію сервера");
  EXPECT_NE(readText(a.file("velmo.log")).find("config: немає зв'язку з сервером: "),
            std::string::npos);
}

TEST_F(ActionsTest, SyncRefreshesAndWarns) {
  Device& a = device();
  Device& b = device();
  signUp(a, "alice");
  signUp(b, "bob");
  std::string conv = createDirect("bob", "alice");
  // The profile changed elsewhere comes back with the refresh.
  ASSERT_TRUE(b.call("logout").ok);
  signIn(b, "alice");
  ASSERT_TRUE(b.call("updateProfile", Json{{"display_name", "Renamed"}}).ok);

  // A sync also raises one chats event carrying the refreshed list.
  size_t chatsEvents = a.events("chats").size();
  Reply r = a.call("sync");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.data.contains("warning"));
  EXPECT_EQ(r.data["user"]["display_name"], "Renamed");
  EXPECT_EQ(a.readJson("account.json")["display_name"], "Renamed");
  ASSERT_EQ(r.data["chats"].size(), 1u);
  EXPECT_EQ(r.data["chats"][0]["id"], conv);
  auto chats = a.events("chats");
  ASSERT_EQ(chats.size(), chatsEvents + 1);
  ASSERT_EQ(chats.back().json().size(), 1u);
  EXPECT_EQ(chats.back().json()[0]["id"], conv);

  relay().stop();
  // With the relay stopped the sync still succeeds. It keeps the signed-in state and the cached
  // chat list and reports the lost connection as a warning.
  Reply down = a.call("sync");
  ASSERT_TRUE(down.ok) << down.error;
  EXPECT_TRUE(down.data.value("warning", "").starts_with("немає зв'язку з сервером: "))
      << down.data;
  EXPECT_EQ(down.data["auth"], true);
  EXPECT_EQ(down.data["chats"].size(), 1u);
  EXPECT_EQ(a.readJson("conversations.json").size(), 1u);
}

TEST_F(ActionsTest, SecurityShowsTheIdentityFingerprint) {
  Device& a = device();
  // Before sign-up no keys are loaded, so security is refused.
  EXPECT_EQ(a.call("security").error, "ключі не завантажено");
  signUp(a, "alice");

  Reply r = a.call("security");
  ASSERT_TRUE(r.ok) << r.error;
  std::string fp = r.data["fingerprint"];
  // The fingerprint is twelve space-separated groups of four upper-case hex digits.
  EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9A-F]{4} ){11}[0-9A-F]{4}"))) << fp;
  auto identity = base64Decode(r.data["identity_key"].get<std::string>());
  ASSERT_TRUE(identity);
  std::string hex = hexEncode(sha256(identity->data(), identity->size()));
  std::string want;
  // This rebuilds the expected fingerprint from the first 48 hex digits of the SHA-256 of the
  // decoded identity key. They are taken four at a time for i = 0, 4, …, 44, upper-cased and
  // joined by single spaces, which gives 12 groups.
  for (size_t i = 0; i < 48; i += 4) {
    if (i) want += ' ';
    for (char ch : hex.substr(i, 4)) want += static_cast<char>(std::toupper(ch));
  }
  EXPECT_EQ(fp, want);
  EXPECT_GT(r.data["registration_id"].get<int64_t>(), 0);
  EXPECT_GT(r.data["prekey_count"].get<int64_t>(), 0);
  EXPECT_TRUE(r.data["signed_prekey_id"].is_number_integer());
  EXPECT_EQ(r.data["protocol"], "Signal Protocol v3 (X3DH + Double Ratchet)");

  // The key the server hands out to others is the one shown here.
  httplib::Headers h = {{"Authorization", "Bearer " + rawToken("alice")}};
  // alice's published keys are fetched with a raw authorised request, and one of her devices must
  // serve the identity key that security shows.
  auto keys = raw().Get("/api/v1/users/alice/keys", h);
  ASSERT_TRUE(keys && keys->status == 200);
  auto kj = parseJson(keys->body);
  ASSERT_TRUE(kj);
  std::set<std::string> served;
  for (const auto& d : (*kj)["devices"]) served.insert(d.value("identity_key", ""));
  EXPECT_TRUE(served.count(r.data["identity_key"].get<std::string>()));

  // The same keys after a restart.
  a.restart();
  Reply again = a.call("security");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.data["fingerprint"], fp);
}

TEST_F(ActionsTest, AboutNamesTheServer) {
  Device& a = device();
  Reply r = a.call("about");
  ASSERT_TRUE(r.ok) << r.error;
  // The reply names the relay's API base and the device's data directory, so both expectations
  // come from the fixture.
  EXPECT_EQ(r.data["api"], relay().apiBase());
  EXPECT_EQ(r.data["data_dir"], a.dir());
  EXPECT_EQ(r.data["version"], "1.0.0");
  EXPECT_TRUE(r.data["lock"].is_null());
}

TEST_F(ActionsTest, ConcurrentRequestsAreAnsweredByIdentifier) {
  Device& a = device();
  Device& b = device();
  signUp(a, "alice");
  signUp(b, "bob");

  // The search waits at the relay while the rest are answered.
  relay().hold("GET /api/v1/users/search");
  // send returns the request id at once, and waitHeld(1) makes sure the search is parked at the
  // relay before the other requests go out.
  int64_t search = a.send("search", Json{{"query", "bob"}});
  ASSERT_TRUE(relay().waitHeld(1));
  // Each id maps to the check for its reply. "theme" is not an action name, unlike "setTheme", so
  // it must fail as unknown.
  std::map<int64_t, std::string> others = {
      {a.send("bootstrap"), "state"}, {a.send("about"), "about"},
      {a.send("devices"), "devices"}, {a.send("theme"), "unknown"},
      {a.send("blocks"), "blocks"},   {a.send("setTheme", Json{{"theme", "light"}}), "theme"},
  };
  for (const auto& [id, kind] : others) {
    Reply r = a.reply(id);
    if (kind == "unknown") {
      EXPECT_EQ(r.error, "невідома дія: theme");
      continue;
    }
    ASSERT_TRUE(r.ok) << kind << ": " << r.error;
    // Per kind: bootstrap returns alice's state, about names the server, devices lists the single
    // device, blocks is empty and setTheme echoes light.
    Json want = kind == "state"     ? Json(r.data["user"]["username"] == "alice")
                : kind == "about"   ? Json(r.data["name"] == "Velmo")
                : kind == "devices" ? Json(r.data.size() == 1u)
                : kind == "blocks"  ? Json(r.data == Json::array())
                                    : Json(r.data["theme"] == "light");
    EXPECT_EQ(want, true) << kind << ": " << r.data;
  }
  // All of them came back while the first request was still out.
  for (const auto& e : a.events("rpc")) EXPECT_NE(e.json()["id"], search);
  // Only after release can the held search finish, and its reply finds bob.
  relay().release();
  Reply found = a.reply(search);
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(usernames(found.data), std::vector<std::string>{"bob"});

  // Many at once: every identifier answered exactly once, with its own answer.
  std::map<int64_t, std::string> burst;
  // Even i asks for "alice" and odd i for "bob". b is bob, so his own name comes back empty while
  // "alice" finds her, which tells each answer apart from its neighbours.
  for (int i = 0; i < 12; ++i) {
    std::string q = i % 2 ? "bob" : "alice";
    burst[b.send("search", Json{{"query", q}})] = q;
  }
  for (const auto& [id, q] : burst) {
    Reply r = b.reply(id);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(usernames(r.data), q == "bob" ? std::vector<std::string>{}
                                            : std::vector<std::string>{"alice"});
  }
  // Counting rpc events per id shows that none of the twelve was answered twice.
  std::map<int64_t, int> answered;
  for (const auto& e : b.events("rpc")) ++answered[e.json()["id"].get<int64_t>()];
  for (const auto& [id, n] : answered) EXPECT_EQ(n, 1) << id;
}

TEST_F(ActionsTest, CloseEndsRequestsInFlight) {
  Device& a = device();
  signUp(a, "alice");
  relay().hold("GET /api/v1/users/search");
  for (int i = 0; i < 3; ++i) a.send("search", Json{{"query", "someone"}});
  // All three searches are parked at the relay before the close starts.
  ASSERT_TRUE(relay().waitHeld(3));

  // Close cancels the requests instead of waiting for the server's answers.
  auto closed = std::async(std::launch::async, [&] { a.close(); });
  // prompt records whether close returned within kWait while the searches were still held. It is
  // asserted only after release, because an early failing ASSERT would destroy the async future,
  // which would block until close returned.
  bool prompt = closed.wait_for(kWait) == std::future_status::ready;
  size_t events = a.events().size();
  // A request handed straight to the closed service, with id 100, must raise no event either.
  a.service().Handle("bootstrap", "{}", 100);
  relay().release();
  closed.wait();
  ASSERT_TRUE(prompt) << "Close waited for the server";
  // The released searches must finish before the final count, so any late event from them would be
  // caught.
  ASSERT_TRUE(relay().waitIdle());
  // Nothing reaches the page from a closed service.
  EXPECT_EQ(a.events().size(), events);
}

}  // namespace
}  // namespace velmo::itest
