// Application key, public configuration, sign-up, sign-in, throttling and token storage.
#include <thread>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace velmo::server::test {
namespace {

// Adds nothing to ServerFixture. Tests change options before their first request so the server
// starts with them.
class server_auth : public ServerFixture {};

TEST_F(server_auth, ConfigNeedsAKnownAppKey) {
  // This uses the fixture's own app key. The defaults checked below include RTC off and no
  // inactivity period (null).
  auto ok = http().get("/config");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["username_pattern"], "^[a-z0-9_]{3,32}$");
  EXPECT_EQ(ok.body["password_min_length"], 10);
  EXPECT_EQ(ok.body["uploads"]["photo_mimes"][0], "image/jpeg");
  EXPECT_EQ(ok.body["rtc_enabled"], false);
  EXPECT_TRUE(ok.body["inactivity_months"].is_null());

  // The keys tried are an empty key, an unknown key and the right key with one extra character, so
  // only an exact match passes.
  for (const std::string& key : std::vector<std::string>{"", "wrong", kAppKey + "x"}) {
    // The last argument of call replaces the app key that the helpers normally send.
    auto r = http().call("GET", "/config", "", std::nullopt, key);
    EXPECT_EQ(r.status, 403) << key;
    EXPECT_EQ(r.message(), "Невідомий ключ застосунку");
  }
}

TEST_F(server_auth, UnknownPathAndBadJsonAnswerWithErrorBodies) {
  // An unknown path still answers with a JSON error body that carries a message.
  auto r = http().get("/no/such/thing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.message(), "Не знайдено");
  // This goes through raw() to send a malformed body that the JSON helpers could not produce.
  auto raw = http().raw().Post("/api/v1/auth/register", {{"X-App-Key", kAppKey}}, "{not json",
                               "application/json");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 400);
  EXPECT_NE(raw->body.find("Некоректний JSON у запиті"), std::string::npos);
}

TEST_F(server_auth, SignUpCreatesUserDeviceAndSession) {
  Account a = signUp("alice");
  ASSERT_FALSE(a.token.empty());
  EXPECT_EQ(a.token.size(), 64u);  // 256 random bits
  auto me = http().get("/me", a.token);
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.body["user"]["username"], "alice");
  // "Name alice" is the display name signUp builds from the user name.
  EXPECT_EQ(me.body["user"]["display_name"], "Name alice");
  EXPECT_EQ(me.body["device_id"], a.deviceID);
  EXPECT_EQ(me.body["discoverable"], true);

  auto devices = http().get("/devices", a.token);
  ASSERT_EQ(devices.body["devices"].size(), 1u);
  EXPECT_EQ(devices.body["devices"][0]["platform"], "linux");
  EXPECT_EQ(devices.body["devices"][0]["current"], true);
  EXPECT_EQ(devices.body["devices"][0]["name"], "Velmo 1.0.0 · Linux x64");
}

TEST_F(server_auth, SignUpTrimsAndLowerCasesTheUserName) {
  auto d = makeDevice();
  // The fields are user name, display name, password, invite code and device. Spaces and capitals
  // test normalisation.
  api::RegisterRequest req{"  MixedCase_1 ", "  Ім'я  ", "long enough password", "", d};
  auto r = http().post("/auth/register", api::toJson(req));
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.body["user"]["username"], "mixedcase_1");
  EXPECT_EQ(r.body["user"]["display_name"], "Ім'я");
}

TEST_F(server_auth, SignUpValidation) {
  // This user exists first so that the "taken" case reaches the uniqueness check.
  signUp("taken");
  struct Case {
    const char* what;
    std::function<void(api::RegisterRequest&)> change;
    const char* field;
    const char* message;
  };
  // Each case changes exactly one field of an otherwise valid request and names the field expected
  // to carry the error.
  const std::vector<Case> cases = {
      {"short name", [](auto& r) { r.Username = "ab"; }, "username",
       "ім'я користувача має містити 3-32 символи: a-z, 0-9 та _"},
      {"long name", [](auto& r) { r.Username = std::string(33, 'a'); }, "username",
       "ім'я користувача має містити 3-32 символи: a-z, 0-9 та _"},
      {"bad characters", [](auto& r) { r.Username = "al-ice"; }, "username",
       "ім'я користувача має містити 3-32 символи: a-z, 0-9 та _"},
      {"taken", [](auto& r) { r.Username = "taken"; }, "username",
       "це ім'я користувача вже зайняте"},
      {"empty display name", [](auto& r) { r.DisplayName = "   "; }, "display_name",
       "вкажіть ім'я"},
      {"65 letters", [](auto& r) {
         // 65 copies of a two-byte UTF-8 letter make 130 bytes. The expected message names 64 as
         // the maximum.
         r.DisplayName.clear();
         for (int i = 0; i < 65; i++) r.DisplayName += "ї";
       },
       "display_name", "ім'я занадто довге (максимум 64 символи)"},
      {"9-byte password", [](auto& r) { r.Password = "123456789"; }, "password",
       "пароль має містити щонайменше 10 символів"},
      {"identity key of 32 bytes",
       [](auto& r) { r.Device_.IdentityKey = base64Encode(randomBytes(32)); },
       "device.identity_key", "ключ має бути 33 байти у base64 з типом 0x05"},
      {"identity key with type 0x06",
       [](auto& r) {
         // The length of 33 bytes is right, but the leading type byte is 0x06.
         Bytes k = randomBytes(33);
         k[0] = 0x06;
         r.Device_.IdentityKey = base64Encode(k);
       },
       "device.identity_key", "ключ має бути 33 байти у base64 з типом 0x05"},
      {"identity key not base64", [](auto& r) { r.Device_.IdentityKey = "!!!"; },
       "device.identity_key", "ключ має бути 33 байти у base64 з типом 0x05"},
      {"63-byte signature",
       [](auto& r) { r.Device_.SignedPreKey_.Signature = base64Encode(randomBytes(63)); },
       "device.signed_prekey", "підпис має бути 64 байти у base64"},
      {"bad one-time key",
       [](auto& r) { r.Device_.OneTimePreKeys[1].PublicKey = base64Encode(randomBytes(33)); },
       "device.one_time_prekeys", "ключ має бути 33 байти у base64 з типом 0x05"},
  };
  // Every case uses the same user name, newuser. A refused case that still created the user would
  // make the final sign-up fail.
  for (const auto& c : cases) {
    api::RegisterRequest req{"newuser", "New", "long enough password", "", makeDevice()};
    c.change(req);
    auto r = http().post("/auth/register", api::toJson(req));
    EXPECT_EQ(r.status, 422) << c.what << ": " << r.raw;
    EXPECT_EQ(r.field(c.field), c.message) << c.what << ": " << r.raw;
    // Every validation failure carries the same top-level message, with details per field.
    EXPECT_EQ(r.message(), "Перевірте дані:") << c.what;
  }
  // None of the refused sign-ups left a user behind.
  auto ok = http().post("/auth/register",
                        api::toJson(api::RegisterRequest{"newuser", "New", "long enough password",
                                                         "", makeDevice()}));
  EXPECT_EQ(ok.status, 201) << ok.raw;
}

TEST_F(server_auth, RegistrationDisabled) {
  options.publicConfig.RegistrationEnabled = false;
  api::RegisterRequest req{"alice", "A", "long enough password", "", makeDevice()};
  auto r = http().post("/auth/register", api::toJson(req));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.message(), "Реєстрацію вимкнено на цьому сервері");
}

TEST_F(server_auth, InviteCodesAreSingleUse) {
  options.publicConfig.InviteCodeRequired = true;
  // Each code can be used once. A used code gets a different message from an unknown one.
  options.inviteCodes = {"code-one", "code-two"};
  auto reg = [&](const std::string& name, const std::string& code) {
    return http().post("/auth/register",
                       api::toJson(api::RegisterRequest{name, "N", "long enough password", code,
                                                        makeDevice()}));
  };
  // A missing code, while codes are required, gets the same message as a wrong code.
  auto none = reg("user_a", "");
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.field("invite_code"), "недійсний код запрошення");
  EXPECT_EQ(reg("user_a", "nope").field("invite_code"), "недійсний код запрошення");
  EXPECT_EQ(reg("user_a", "code-one").status, 201);
  auto again = reg("user_b", "code-one");
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(again.field("invite_code"), "код запрошення вже використано");
  EXPECT_EQ(reg("user_b", "code-two").status, 201);
}

TEST_F(server_auth, SignInWithWrongCredentials) {
  Account a = signUp("alice");
  // A wrong password, an unknown user and an empty password all get the same 401 and message, so
  // the reply does not reveal which part was wrong.
  for (auto [user, pass] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "wrong password"}, {"nobody", a.password}, {"alice", ""}}) {
    auto r = http().post("/auth/login",
                         api::toJson(api::LoginRequest{user, pass, makeDevice()}));
    EXPECT_EQ(r.status, 401) << user;
    EXPECT_EQ(r.message(), "Невірний логін або пароль");
  }
}

TEST_F(server_auth, SignInAddsADeviceAndHonoursTheLimit) {
  options.publicConfig.MaxDevicesPerUser = 2;
  Account a = signUp("alice");
  Account a2 = signInNewDevice(a);
  EXPECT_NE(a2.deviceID, a.deviceID);
  EXPECT_EQ(http().get("/me", a.token).status, 200);  // the first session lives on
  EXPECT_EQ(http().get("/me", a2.token).body["device_id"], a2.deviceID);

  // A third device would exceed the limit of 2. The refusal is 422 and names the limit.
  auto third = http().post("/auth/login",
                           api::toJson(api::LoginRequest{"alice", a.password, makeDevice()}));
  EXPECT_EQ(third.status, 422);
  EXPECT_EQ(third.message(),
            "Досягнуто ліміту пристроїв (2). Видаліть непотрібний пристрій у налаштуваннях і "
            "спробуйте знову.");
}

TEST_F(server_auth, SignInReusesOwnDeviceAndReplacesItsKeys) {
  Account a = signUp("alice");
  Account bob = signUp("bob");
  // Reusing Alice's existing device id makes the sign-in replace that device's keys. The one-time
  // key id of 50 comes from this registration.
  api::DeviceRegistration again = makeDevice(2, 50);
  again.ID = a.deviceID;
  auto r = http().post("/auth/login", api::toJson(api::LoginRequest{"alice", a.password, again}));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["device_id"], a.deviceID);
  std::string token = r.body["token"];
  // The device's earlier session ended with the new sign-in.
  EXPECT_EQ(http().get("/me", a.token).status, 401);
  EXPECT_EQ(http().get("/me", token).status, 200);
  // Bob now sees the new identity key and the new one-time key. The device list still holds one
  // entry.
  auto keys = http().get("/users/alice/keys", bob.token);
  ASSERT_EQ(keys.body["devices"].size(), 1u);
  EXPECT_EQ(keys.body["devices"][0]["identity_key"], again.IdentityKey);
  EXPECT_EQ(keys.body["devices"][0]["one_time_prekey"]["key_id"], 50);
  EXPECT_EQ(http().get("/devices", token).body["devices"].size(), 1u);
}

TEST_F(server_auth, SignInWithSomeoneElsesDeviceIsNotFound) {
  Account a = signUp("alice");
  Account b = signUp("bob");
  // Another user's device and a missing device both answer 404, so neither can be claimed or told
  // apart.
  for (const std::string& id : std::vector<std::string>{b.deviceID, "no-such-device"}) {
    api::DeviceRegistration d = makeDevice();
    d.ID = id;
    auto r = http().post("/auth/login", api::toJson(api::LoginRequest{"alice", a.password, d}));
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.message(), "Пристрій не знайдено");
  }
  // Bob's device keeps its keys and session.
  EXPECT_EQ(http().get("/me", b.token).status, 200);
}

TEST_F(server_auth, RepeatedFailuresAreThrottledPerUserName) {
  options.loginMaxFailures = 3;
  Account a = signUp("alice");
  Account b = signUp("bob");
  auto login = [&](const std::string& user, const std::string& pass) {
    return http().post("/auth/login", api::toJson(api::LoginRequest{user, pass, makeDevice()}));
  };
  // Three wrong attempts reach the limit. The fourth attempt, with the right password, is still
  // refused with 429.
  for (int i = 0; i < 3; i++) EXPECT_EQ(login("alice", "wrong password").status, 401);
  auto r = login("alice", a.password);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.message(), "Забагато невдалих спроб входу. Спробуйте через 15 хв.");
  auto retry = r.headers.find("Retry-After");
  ASSERT_NE(retry, r.headers.end());
  // Retry-After is in seconds. A value above 800 fits the 15-minute (900 s) wait in the message,
  // less the time already spent.
  EXPECT_GT(std::stoi(retry->second), 800);
  // Another user name is not affected.
  EXPECT_EQ(login("bob", b.password).status, 200);
}

TEST_F(server_auth, SignInDisabled) {
  options.publicConfig.LoginEnabled = false;
  auto r = http().post("/auth/login",
                       api::toJson(api::LoginRequest{"alice", "whatever pass", makeDevice()}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.message(), "Вхід вимкнено на цьому сервері");
}

TEST_F(server_auth, LogoutEndsTheSession) {
  Account a = signUp("alice");
  EXPECT_EQ(http().post("/auth/logout", Json::object(), a.token).status, 204);
  auto r = http().get("/me", a.token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.message(), "Сесія недійсна. Увійдіть знову.");
  // A token that has already ended is refused, even for logout. An empty token and a malformed
  // token get 401 too.
  EXPECT_EQ(http().post("/auth/logout", Json::object(), a.token).status, 401);
  EXPECT_EQ(http().get("/me", "").status, 401);
  EXPECT_EQ(http().get("/me", "not-a-token").status, 401);
}

// Reads a whole file as bytes. A missing file yields an empty string, because the unopened stream
// supplies no characters.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(server_auth, TokensAndPasswordsAreNotStoredOrLoggedInTheClear) {
  Account a = signUp("alice");
  Account a2 = signInNewDevice(a);
  http().get("/me", a.token);
  // Both the database file and its write-ahead log are read, since recent writes may still sit
  // only in the log.
  std::string db = slurp(dataDir() + "/velmo-server.db") + slurp(dataDir() + "/velmo-server.db-wal");
  ASSERT_FALSE(db.empty());
  ASSERT_NE(db.find("alice"), std::string::npos);  // the files are the right ones
  // None of the raw tokens, nor the password, may appear in the database bytes or in any log line.
  for (const auto& secret : {a.token, a2.token, a.password}) {
    EXPECT_EQ(db.find(secret), std::string::npos) << secret;
    for (const auto& line : logLines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(server_auth, EveryRequestIsLoggedWithMethodPathAndStatus) {
  http().get("/config");
  // An empty token produces a logged 401 line.
  http().get("/me", "");
  // The line is written after the answer has gone out, so it may trail the client a little.
  auto has = [&](const std::string& prefix) {
    // The check polls the log every 5 ms for up to 5 seconds before giving up.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      for (const auto& l : logLines())
        if (l.rfind(prefix, 0) == 0 && l.size() > prefix.size() && l.back() == 's') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  };
  // The logged path includes the /api/v1 prefix that the http() helpers leave out of their
  // arguments.
  EXPECT_TRUE(has("GET /api/v1/config 200 "));
  EXPECT_TRUE(has("GET /api/v1/me 401 "));
}

}  // namespace
}  // namespace velmo::server::test
