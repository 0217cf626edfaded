// RTC configuration, LiveKit access tokens and room status (against a fake room service).
#include <openssl/hmac.h>

#include <atomic>
#include <thread>

#include "harness.h"

namespace velmo::server::test {
namespace {

// The key and secret are shared by the server options, FakeLiveKit and verifyJwt, so any token the
// server signs can be checked here with the same secret.
const std::string kLiveKitKey = "APIkey123";
const std::string kLiveKitSecret = "livekit-secret-for-tests-0123456789";

// Maps '-' and '_' back to '+' and '/' and pads with '=' to a multiple of four, so a 22-character
// segment gets two pads and a 23-character one gets one. Undecodable text becomes a marker string
// that never parses as JSON and, at twelve bytes, never equals a 32-byte HMAC, so verifyJwt
// rejects it.
std::string fromBase64Url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  auto b = base64Decode(s);
  return b ? toString(*b) : std::string("<bad base64>");
}

// HMAC sets len to the digest size, 32 for SHA-256, so the returned string holds only the digest
// bytes and none of the rest of the buffer.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Verifies an HS256 JWT and returns its claims, or null.
Json verifyJwt(const std::string& token, const std::string& secret) {
  // The two dots split header, claims and signature. The signature covers everything before the
  // second dot, which is why substr(0, d2) is the data hashed. The header is checked first, then
  // the signature, then the claims, and any failure yields a null Json.
  auto d1 = token.find('.');
  auto d2 = token.find('.', d1 + 1);
  if (d1 == std::string::npos || d2 == std::string::npos) return nullptr;
  auto header = parseJson(fromBase64Url(token.substr(0, d1)));
  if (!header || (*header)["alg"] != "HS256") return nullptr;
  if (fromBase64Url(token.substr(d2 + 1)) != hmac(secret, token.substr(0, d2))) return nullptr;
  auto claims = parseJson(fromBase64Url(token.substr(d1 + 1, d2 - d1 - 1)));
  return claims ? *claims : Json(nullptr);
}

// A stand-in for the LiveKit room service on loopback.
class FakeLiveKit {
 public:
  // A request passes only with a bearer token that verifies under the test secret, names the test
  // key as issuer, grants roomAdmin and names the same room as the body. Anything else gets 401
  // and is not counted.
  FakeLiveKit() {
    svr_.Post("/twirp/livekit.RoomService/ListParticipants",
              [this](const httplib::Request& req, httplib::Response& res) {
                std::string auth = req.get_header_value("Authorization");
                // The token is whatever follows the first space, so "Bearer <jwt>" yields the bare
                // jwt.
                Json claims = verifyJwt(auth.substr(auth.find(' ') + 1), kLiveKitSecret);
                auto body = parseJson(req.body);
                std::string room = body ? body->value("room", "") : "";
                if (claims.is_null() || claims["iss"] != kLiveKitKey ||
                    claims["video"]["roomAdmin"] != true || claims["video"]["room"] != room) {
                  res.status = 401;
                  return;
                }
                // Authorised requests are counted even when they end in 404, so a test can tell
                // that the server asked about an idle room.
                calls++;
                // A room other than activeRoom gets the not_found body, which the server is
                // expected to report as an inactive room rather than as a failure.
                if (room != activeRoom) {
                  res.status = 404;
                  res.set_content(R"({"code":"not_found","msg":"room not found"})", "application/json");
                  return;
                }
                res.set_content(
                    R"({"participants":[{"identity":"u1:d1","name":"Аліса"},{"identity":"u2:d2","name":""}]})",
                    "application/json");
              });
    // Binding first fills port before the constructor returns, so a test can build its URL from
    // lk.port while listening starts on its own thread.
    port = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  // stop must come before join: the listen loop runs until stopped, so joining first would block
  // the destructor.
  ~FakeLiveKit() {
    svr_.stop();
    thread_.join();
  }
  int port = 0;
  std::string activeRoom;
  std::atomic<int> calls{0};

 private:
  httplib::Server svr_;
  std::thread thread_;
};

class server_rtc : public ServerFixture {};

// With no room-service options, calls are reported off, /rtc/config carries empty values and a
// token request gets 503, yet room status still answers 200 with an empty room.
TEST_F(server_rtc, WithoutLiveKitCallsAreOffAndRoomsInactive) {
  Account a = signUp("alice");
  Account b = signUp("bob");
  std::string conv = direct(a, b);
  EXPECT_EQ(http().get("/config").body["rtc_enabled"], false);
  auto cfg = http().get("/rtc/config", a.token);
  ASSERT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.body["livekit"]["url"], "");
  EXPECT_TRUE(cfg.body["turn"].is_null());
  EXPECT_EQ(cfg.body["stun_urls"], Json::array());
  auto token = http().post("/rtc/livekit/token", Json{{"conversation_id", conv}, {"can_publish", true}}, a.token);
  EXPECT_EQ(token.status, 503);
  EXPECT_EQ(token.message(), "Дзвінки не налаштовано на цьому сервері");
  auto st = http().get("/rtc/rooms/" + conv + "/status", a.token);
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.body, (Json{{"active", false}, {"count", 0}, {"participants", Json::array()}}));
}

TEST_F(server_rtc, ConfigurationCarriesStunAndTimeLimitedTurn) {
  options.stunURLs = {"stun:stun.example.org:3478"};
  options.turn.urls = {"turn:turn.example.org:3478?transport=udp"};
  options.turn.secret = "turn-secret";
  options.turn.ttlSeconds = 600;
  options.livekit = {"wss://lk.example.org", kLiveKitKey, kLiveKitSecret, 900, ""};
  Account a = signUp("alice");
  EXPECT_EQ(http().get("/config").body["rtc_enabled"], true);
  auto cfg = http().get("/rtc/config", a.token);
  ASSERT_EQ(cfg.status, 200) << cfg.raw;
  EXPECT_EQ(cfg.body["livekit"]["url"], "wss://lk.example.org");
  EXPECT_EQ(cfg.body["livekit"]["token_ttl_seconds"], 900);
  EXPECT_EQ(cfg.body["stun_urls"][0], "stun:stun.example.org:3478");
  const Json& turn = cfg.body["turn"];
  EXPECT_EQ(turn["urls"][0], "turn:turn.example.org:3478?transport=udp");
  EXPECT_EQ(turn["ttl_seconds"], 600);
  int64_t expires = turn["expires_at"];
  // expires_at is now plus ttl_seconds; the 5-second margin covers the time between the request
  // and this check.
  EXPECT_NEAR(double(expires), double(Time::now().unix() + 600), 5);
  // The TURN username is "<expires_at>:<user id>". The credential below is the base64 HMAC-SHA1 of
  // that username under the TURN secret, and 11 is the byte length of "turn-secret".
  EXPECT_EQ(turn["username"], std::to_string(expires) + ":" + a.userID);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string user = turn["username"];
  HMAC(EVP_sha1(), "turn-secret", 11, reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &len);
  EXPECT_EQ(turn["credential"], base64Encode(mac, len));
}

TEST_F(server_rtc, TokenIsASignedGrantForMembersOnly) {
  options.livekit = {"wss://lk.example.org", kLiveKitKey, kLiveKitSecret, 900, ""};
  Account a = signUp("alice");
  Account b = signUp("bob");
  Account c = signUp("carol");
  std::string conv = direct(a, b);
  // For either can_publish value the token must verify, with canPublish copying the request while
  // roomJoin and canSubscribe are granted both times.
  for (bool publish : {true, false}) {
    auto r = http().post("/rtc/livekit/token", Json{{"conversation_id", conv}, {"can_publish", publish}}, a.token);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["url"], "wss://lk.example.org");
    EXPECT_EQ(r.body["room"], conv);
    Json claims = verifyJwt(r.body["token"], kLiveKitSecret);
    ASSERT_FALSE(claims.is_null()) << "signature does not verify";
    EXPECT_EQ(claims["iss"], kLiveKitKey);
    EXPECT_EQ(claims["sub"], a.userID + ":" + a.deviceID);
    EXPECT_EQ(claims["name"], "Name alice");
    EXPECT_EQ(claims["exp"], r.body["expires_at"]);
    // The span from nbf to exp equals the 900 seconds given in options.livekit, the figure
    // /rtc/config reports as token_ttl_seconds.
    EXPECT_EQ(claims["exp"].get<int64_t>() - claims["nbf"].get<int64_t>(), 900);
    EXPECT_EQ(claims["video"]["room"], conv);
    EXPECT_EQ(claims["video"]["roomJoin"], true);
    EXPECT_EQ(claims["video"]["canPublish"], publish);
    EXPECT_EQ(claims["video"]["canSubscribe"], true);
  }
  // A token for a request without can_publish must fail under a different secret, which shows that
  // verifyJwt really checks the signature.
  EXPECT_TRUE(verifyJwt(http().post("/rtc/livekit/token", Json{{"conversation_id", conv}}, a.token)
                            .body["token"],
                        "other secret")
                  .is_null());
  // carol is not a member, so both the token and the room status answer 404.
  auto outsider = http().post("/rtc/livekit/token", Json{{"conversation_id", conv}, {"can_publish", true}}, c.token);
  EXPECT_EQ(outsider.status, 404);
  EXPECT_EQ(http().get("/rtc/rooms/" + conv + "/status", c.token).status, 404);
}

TEST_F(server_rtc, RoomStatusComesFromTheRoomService) {
  FakeLiveKit lk;
  options.livekit = {"ws://127.0.0.1:" + std::to_string(lk.port), kLiveKitKey, kLiveKitSecret, 900, ""};
  Account a = signUp("alice");
  Account b = signUp("bob");
  std::string conv = direct(a, b);
  // The fake answers 404 for a room that is not active, and the server turns that into active
  // false.
  auto idle = http().get("/rtc/rooms/" + conv + "/status", a.token);
  ASSERT_EQ(idle.status, 200) << idle.raw;
  EXPECT_EQ(idle.body["active"], false);
  lk.activeRoom = conv;
  auto busy = http().get("/rtc/rooms/" + conv + "/status", b.token);
  ASSERT_EQ(busy.status, 200) << busy.raw;
  EXPECT_EQ(busy.body["active"], true);
  EXPECT_EQ(busy.body["count"], 2);
  EXPECT_EQ(busy.body["participants"][0]["name"], "Аліса");
  // The second participant's empty name is replaced by its identity, and both status requests
  // reached the fake, the 404 included.
  EXPECT_EQ(busy.body["participants"][1]["name"], "u2:d2");
  EXPECT_EQ(lk.calls.load(), 2);
}

TEST_F(server_rtc, UnreachableRoomServiceIsAClearError) {
  // A port that was just free: nothing listens there any more.
  int port;
  {
    httplib::Server probe;
    // The probe is destroyed at the end of this block, so the port is closed before
    // options.livekit points at it. The status request then cannot connect and is reported as 502.
    port = probe.bind_to_any_port("127.0.0.1");
  }
  options.livekit = {"ws://127.0.0.1:" + std::to_string(port), kLiveKitKey, kLiveKitSecret, 900, ""};
  Account a = signUp("alice");
  Account b = signUp("bob");
  auto r = http().get("/rtc/rooms/" + direct(a, b) + "/status", a.token);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.message(), "Сервер дзвінків недоступний");
}

}  // namespace
}  // namespace velmo::server::test
