// Every endpoint: method, path with its escaping, request body, and what it returns.
#include <gtest/gtest.h>

#include "api/client.h"
#include "test_server.h"

namespace velmo::api {
namespace {

using testing::RunningServer;

// Turns any endpoint's result into a short text to compare.
template <class T>
std::string summary(const Result<T>& r, std::function<std::string(const T&)> f) {
  // A failed result becomes "error: " plus its message, so every case can be compared against one
  // text, and the 401 test relies on this.
  if (!r) return "error: " + r.error().message();
  return f(*r);
}
// This overload covers results that carry no value: success is just "ok", so actions without a
// reply body compare the same way as the others.
std::string summary(const Result<>& r) { return r ? "ok" : "error: " + r.error().message(); }

// One row of the endpoint table holds the call to make, what the fake server must receive, what it
// answers and the summary the call must yield.
struct EndpointCase {
  const char* name;
  // Runs one client method and reduces its result through summary, so every endpoint yields a
  // string whatever its return type.
  std::function<std::string(const Client&, const Context&)> call;
  // The expected HTTP method and request target as the server receives them, including the escaped
  // path and any query string.
  std::string method, target;
  std::optional<std::string> body;  // nullopt: no request body at all
  // The body the fake server sends back; an empty text means the reply carries no content at all.
  std::string answer;
  // The expected output of call for this answer; against the 401 server every call must give the
  // error text instead.
  std::string want;
};

// Builds a registration whose fields match kDeviceJSON field for field. An empty id is passed
// where the request must leave out the id key.
DeviceRegistration device(std::string id) {
  DeviceRegistration d;
  d.ID = std::move(id);
  d.Name = "Velmo 1.0.0 · Linux x64";
  d.RegistrationID = 7;
  d.IdentityKey = "IK";
  d.SignedPreKey_ = {1, "PK", "SG"};
  return d;
}
// Device JSON with neither an opening brace nor an id, so a case can splice it after `"device":{`
// or after `"device":{"id":"d1",`. It ends with the device's closing brace, and each case appends
// one more for the outer object. Bodies are compared byte for byte, so key order matters.
const std::string kDeviceJSON =
    R"("name":"Velmo 1.0.0 · Linux x64","registration_id":7,"identity_key":"IK","signed_prekey":{"key_id":1,"public_key":"PK","signature":"SG"}})";

// The list is built fresh on each call, and both endpoint tests walk it: once against a 200 server
// and once against a 401 server.
std::vector<EndpointCase> cases() {
  using C = const Client&;
  using X = const Context&;
  // Edge rows: UpdateProfile with nothing set still sends "{}". UploadPreKeys and CreateGroup send
  // null for an empty list. Inbox leaves out after_id when it is 0 and limit when it is 0 or
  // negative (-3). Ids in paths and searches are escaped. An empty or "{}" answer decodes to an
  // empty list or zero. The second AckInbox id, 9007199254740993, is 2^53+1, so the body must
  // carry it digit for digit.
  return {
      {"Config", [](C c, X x) { return summary<PublicConfig>(c.Config(x), [](auto& v) { return v.Name + (v.Uploads_.Enabled ? "+uploads" : ""); }); },
       "GET", "/api/v1/config", std::nullopt, R"({"name":"srv","uploads":{"enabled":true}})", "srv+uploads"},
      {"Register",
       [](C c, X x) {
         // The invite code is empty here, and the expected body has no invite_code key. The next
         // case, with "INV", puts that key between password and device, so an empty code is
         // dropped rather than sent blank.
         RegisterRequest r{"ann", "Ann", "pw", "", device("")};
         return summary<AuthResponse>(c.Register(x, r), [](auto& v) { return v.Token + "/" + v.User_.Username; });
       },
       "POST", "/api/v1/auth/register",
       R"({"username":"ann","display_name":"Ann","password":"pw","device":{)" + kDeviceJSON + "}",
       R"({"user":{"id":"u1","username":"ann"},"device_id":"d1","token":"T"})", "T/ann"},
      {"Register with invite",
       [](C c, X x) {
         RegisterRequest r{"ann", "Ann", "pw", "INV", device("")};
         return summary<AuthResponse>(c.Register(x, r), [](auto& v) { return v.DeviceID; });
       },
       "POST", "/api/v1/auth/register",
       R"({"username":"ann","display_name":"Ann","password":"pw","invite_code":"INV","device":{)" + kDeviceJSON + "}",
       R"({"device_id":"d2"})", "d2"},
      {"Login",
       [](C c, X x) {
         LoginRequest r{"ann", "p<w>&", device("d1")};
         return summary<AuthResponse>(c.Login(x, r), [](auto& v) { return v.Token; });
       },
       "POST", "/api/v1/auth/login",
       R"({"username":"ann","password":"p\u003cw\u003e\u0026","device":{"id":"d1",)" + kDeviceJSON + "}",
       R"({"token":"T2"})", "T2"},
      {"Logout", [](C c, X x) { return summary(c.Logout(x)); }, "POST", "/api/v1/auth/logout", std::nullopt, "", "ok"},
      {"Me", [](C c, X x) { return summary<MeResponse>(c.Me(x), [](auto& v) { return v.User_.ID + (v.Discoverable.value_or(false) ? "+disc" : ""); }); },
       "GET", "/api/v1/me", std::nullopt, R"({"user":{"id":"u1"},"discoverable":true})", "u1+disc"},
      {"UpdateProfile", [](C c, X x) { return summary(c.UpdateProfile(x, ProfileUpdate{"New", false})); },
       "PATCH", "/api/v1/me", R"({"display_name":"New","discoverable":false})", "", "ok"},
      {"UpdateProfile empty", [](C c, X x) { return summary(c.UpdateProfile(x, ProfileUpdate{})); },
       "PATCH", "/api/v1/me", "{}", "", "ok"},
      {"DeleteMe", [](C c, X x) { return summary(c.DeleteMe(x, "p\"w")); },
       "DELETE", "/api/v1/me", R"({"password":"p\"w"})", "", "ok"},
      {"ChangePassword", [](C c, X x) { return summary(c.ChangePassword(x, "old", "new")); },
       "POST", "/api/v1/me/password", R"({"current_password":"old","password":"new"})", "", "ok"},
      {"Devices", [](C c, X x) { return summary<std::vector<Device>>(c.Devices(x), [](auto& v) { return std::to_string(v.size()) + (v.at(0).Current ? ":current" : ""); }); },
       "GET", "/api/v1/devices", std::nullopt, R"({"devices":[{"id":"d1","current":true},{"id":"d2"}]})", "2:current"},
      {"DeleteDevice", [](C c, X x) { return summary(c.DeleteDevice(x, "a/b c")); },
       "DELETE", "/api/v1/devices/a%2Fb%20c", std::nullopt, "", "ok"},
      {"PreKeyCount", [](C c, X x) { return summary<api::PreKeyCount>(c.PreKeyCount(x), [](auto& v) { return std::to_string(v.Count) + "/" + std::to_string(v.RecommendedMin); }); },
       "GET", "/api/v1/devices/me/prekeys/count", std::nullopt, R"({"count":5,"recommended_min":20})", "5/20"},
      {"UploadPreKeys one-time only",
       [](C c, X x) { return summary<int64_t>(c.UploadPreKeys(x, std::nullopt, {{1, "K1"}, {2, "K2"}}), [](auto& v) { return std::to_string(v); }); },
       "POST", "/api/v1/devices/me/prekeys",
       R"({"one_time_prekeys":[{"key_id":1,"public_key":"K1"},{"key_id":2,"public_key":"K2"}]})", R"({"count":42})", "42"},
      {"UploadPreKeys with signed",
       [](C c, X x) { return summary<int64_t>(c.UploadPreKeys(x, SignedPreKey{9, "P", "S"}, {}), [](auto& v) { return std::to_string(v); }); },
       "POST", "/api/v1/devices/me/prekeys",
       R"({"signed_prekey":{"key_id":9,"public_key":"P","signature":"S"},"one_time_prekeys":null})", "", "0"},
      {"SearchUsers", [](C c, X x) { return summary<std::vector<User>>(c.SearchUsers(x, "ann lee"), [](auto& v) { return v.at(0).DisplayName; }); },
       "GET", "/api/v1/users/search?q=ann+lee", std::nullopt, R"({"users":[{"display_name":"Ann Lee"}]})", "Ann Lee"},
      {"SearchUsers escaping", [](C c, X x) { return summary<std::vector<User>>(c.SearchUsers(x, "a&b/ї+~"), [](auto& v) { return std::to_string(v.size()); }); },
       "GET", "/api/v1/users/search?q=a%26b%2F%D1%97%2B~", std::nullopt, R"({"users":null})", "0"},
      {"UserKeys", [](C c, X x) { return summary<api::UserKeys>(c.UserKeys(x, "bob/x"), [](auto& v) { return v.User_.Username + ":" + std::to_string(v.Devices.size()) + (v.Devices.at(0).OneTimePreKey_ ? "+otk" : ""); }); },
       "GET", "/api/v1/users/bob%2Fx/keys", std::nullopt,
       R"({"user":{"username":"bob"},"devices":[{"device_id":"d","one_time_prekey":{"key_id":3,"public_key":"K"}}]})", "bob:1+otk"},
      {"Conversations", [](C c, X x) { return summary<std::vector<api::Conversation>>(c.Conversations(x), [](auto& v) { return v.at(0).ID + ":" + v.at(0).TitleValue(); }); },
       "GET", "/api/v1/conversations", std::nullopt, R"({"conversations":[{"id":"c1","title":null}]})", "c1:"},
      {"Conversation", [](C c, X x) { return summary<ConversationEnvelope>(c.Conversation(x, "a/b"), [](auto& v) { return v.Conversation_.ID; }); },
       "GET", "/api/v1/conversations/a%2Fb", std::nullopt, R"({"conversation":{"id":"a/b"}})", "a/b"},
      {"CreateDirect", [](C c, X x) { return summary<ConversationEnvelope>(c.CreateDirect(x, "bob"), [](auto& v) { return v.Conversation_.Type; }); },
       "POST", "/api/v1/conversations", R"({"type":"direct","username":"bob"})", R"({"conversation":{"type":"direct"}})", "direct"},
      {"CreateGroup", [](C c, X x) { return summary<ConversationEnvelope>(c.CreateGroup(x, "Team", {"a", "b"}), [](auto& v) { return v.Conversation_.TitleValue(); }); },
       "POST", "/api/v1/conversations", R"({"title":"Team","type":"group","usernames":["a","b"]})",
       R"({"conversation":{"title":"Team"}})", "Team"},
      {"CreateGroup without names", [](C c, X x) { return summary<ConversationEnvelope>(c.CreateGroup(x, "T", {}), [](auto& v) { return v.Conversation_.ID; }); },
       "POST", "/api/v1/conversations", R"({"title":"T","type":"group","usernames":null})", R"({"conversation":{"id":"g"}})", "g"},
      {"AddMembers", [](C c, X x) { return summary<ConversationEnvelope>(c.AddMembers(x, "c 1", {"x"}), [](auto& v) { return std::to_string(v.Conversation_.Members.size()); }); },
       "POST", "/api/v1/conversations/c%201/members", R"({"usernames":["x"]})",
       R"({"conversation":{"members":[{"id":"u","role":"member"}]}})", "1"},
      {"LeaveConversation", [](C c, X x) { return summary(c.LeaveConversation(x, "c?1")); },
       "DELETE", "/api/v1/conversations/c%3F1/membership", std::nullopt, "", "ok"},
      {"ConversationDevices", [](C c, X x) { return summary<std::vector<DeviceTarget>>(c.ConversationDevices(x, "c1"), [](auto& v) { return v.at(0).DeviceID + "@" + v.at(0).UserID; }); },
       "GET", "/api/v1/conversations/c1/devices", std::nullopt, R"({"devices":[{"device_id":"d","user_id":"u","registration_id":3}]})", "d@u"},
      {"SendMessage without attachments",
       [](C c, X x) { return summary<SendMessageResponse>(c.SendMessage(x, "c1", "text", {{"d1", "Q1Q=", "prekey"}}, {}), [](auto& v) { return v.ID; }); },
       "POST", "/api/v1/conversations/c1/messages",
       R"({"kind":"text","envelopes":[{"recipient_device_id":"d1","ciphertext":"Q1Q=","type":"prekey"}]})", R"({"id":"m1"})", "m1"},
      {"SendMessage with attachments",
       [](C c, X x) { return summary<SendMessageResponse>(c.SendMessage(x, "c:1", "media", {{"d1", "x", "message"}}, {"a1", "a2"}), [](auto& v) { return v.CreatedAt.format(); }); },
       "POST", "/api/v1/conversations/c:1/messages",
       R"({"kind":"media","envelopes":[{"recipient_device_id":"d1","ciphertext":"x","type":"message"}],"attachment_ids":["a1","a2"]})",
       R"({"created_at":"2024-05-01T10:00:00.5+03:00"})", "2024-05-01T10:00:00.5+03:00"},
      {"Inbox limit only", [](C c, X x) { return summary<std::vector<InboxEnvelope>>(c.Inbox(x, 0, 100), [](auto& v) { return std::to_string(v.size()); }); },
       "GET", "/api/v1/inbox?limit=100", std::nullopt, R"({"envelopes":[{"envelope_id":1},{"envelope_id":2}]})", "2"},
      {"Inbox after only", [](C c, X x) { return summary<std::vector<InboxEnvelope>>(c.Inbox(x, 7, 0), [](auto& v) { return std::to_string(v.size()); }); },
       "GET", "/api/v1/inbox?after_id=7", std::nullopt, "", "0"},
      {"Inbox both", [](C c, X x) { return summary<std::vector<InboxEnvelope>>(c.Inbox(x, 7, 5), [](auto& v) { return std::to_string(v.size()); }); },
       "GET", "/api/v1/inbox?after_id=7&limit=5", std::nullopt, "{}", "0"},
      {"Inbox neither", [](C c, X x) { return summary<std::vector<InboxEnvelope>>(c.Inbox(x, 0, -3), [](auto& v) { return std::to_string(v.size()); }); },
       "GET", "/api/v1/inbox", std::nullopt, "{}", "0"},
      {"AckInbox", [](C c, X x) { return summary(c.AckInbox(x, {1, 9007199254740993})); },
       "POST", "/api/v1/inbox/ack", R"({"envelope_ids":[1,9007199254740993]})", "", "ok"},
      {"Blocked", [](C c, X x) { return summary<std::vector<User>>(c.Blocked(x), [](auto& v) { return v.at(0).ID; }); },
       "GET", "/api/v1/blocks", std::nullopt, R"({"blocked":[{"id":"u2"}]})", "u2"},
      {"Block", [](C c, X x) { return summary(c.Block(x, "bob")); }, "POST", "/api/v1/blocks", R"({"username":"bob"})", "", "ok"},
      {"Unblock", [](C c, X x) { return summary(c.Unblock(x, "u/1")); }, "DELETE", "/api/v1/blocks/u%2F1", std::nullopt, "", "ok"},
      {"RTCConfig", [](C c, X x) { return summary<api::RTCConfig>(c.RTCConfig(x), [](auto& v) { return v.LiveKit.URL + (v.TURN ? "+turn" : ""); }); },
       "GET", "/api/v1/rtc/config", std::nullopt, R"({"livekit":{"url":"wss://lk"},"turn":null})", "wss://lk"},
      {"LiveKitToken", [](C c, X x) { return summary<api::LiveKitToken>(c.LiveKitToken(x, "c1", true), [](auto& v) { return v.Room; }); },
       "POST", "/api/v1/rtc/livekit/token", R"({"conversation_id":"c1","can_publish":true})", R"({"room":"r1"})", "r1"},
      {"RTCRoomStatus", [](C c, X x) { return summary<api::RTCRoomStatus>(c.RTCRoomStatus(x, "c 1"), [](auto& v) { return std::to_string(v.Count) + (v.Active ? "+active" : ""); }); },
       "GET", "/api/v1/rtc/rooms/c%201/status", std::nullopt, R"({"active":true,"count":2})", "2+active"},
  };
}

// Drives each case through one client and one server. It checks the method, target, headers and
// body the client sent, and the summary of what the client decoded.
TEST(api_Endpoints, MethodPathBodyAndResult) {
  // Guards answer, because the handler runs on server threads while the loop changes answer
  // between cases.
  std::mutex mu;
  std::string answer;
  RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(mu);
    res.status = 200;
    // An empty answer leaves the reply without content, which result-less actions and some
    // decoders must accept.
    if (!answer.empty()) res.set_content(answer, "application/json");
  });
  // The base URL ends in a slash, yet each expected target has single slashes, so joining must not
  // double it. The token is set once, and every request must carry it as a Bearer header.
  Client c = NewClient(srv.url() + "/", "k", "");
  c.Token = "tok";
  for (const auto& tc : cases()) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lk(mu);
      answer = tc.answer;
    }
    // Counting requests before and after the call proves that each call made exactly one request,
    // with no retry or extra round trip.
    size_t before = srv.requests().size();
    EXPECT_EQ(tc.call(c, Context::background()), tc.want);
    auto reqs = srv.requests();
    // On a mismatch the whole test stops, because reqs.back() would then not belong to this case.
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.target, tc.target);
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("Accept"), "application/json");
    // A case with a body must send it byte for byte with a JSON content type. A nullopt case must
    // send neither a body nor a Content-Type header, which tells it apart from "{}".
    if (tc.body) {
      EXPECT_EQ(r.body, *tc.body);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has("Content-Type"));
    }
  }
}

// Actions that return nothing succeed on any of these 2xx statuses even when the body is HTML, and
// on 204 with no body at all, so they never parse what comes back.
TEST(api_Endpoints, ActionsWithoutResultAcceptAnyBodyBelow400) {
  for (int status : {200, 201, 202, 204}) {
    SCOPED_TRACE(status);
    // A fresh server for each status keeps the request count at nine per round.
    RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (status != 204) res.set_content("<html>not json</html>", "text/html");
    });
    Client c = NewClient(srv.url(), "k", "");
    Context x = Context::background();
    EXPECT_EQ(summary(c.Logout(x)), "ok");
    EXPECT_EQ(summary(c.DeleteDevice(x, "d")), "ok");
    EXPECT_EQ(summary(c.LeaveConversation(x, "c")), "ok");
    EXPECT_EQ(summary(c.Unblock(x, "u")), "ok");
    EXPECT_EQ(summary(c.AckInbox(x, {1})), "ok");
    EXPECT_EQ(summary(c.Block(x, "b")), "ok");
    // A profile update that leaves discoverable unset.
    EXPECT_EQ(summary(c.UpdateProfile(x, ProfileUpdate{"n", std::nullopt})), "ok");
    EXPECT_EQ(summary(c.DeleteMe(x, "p")), "ok");
    EXPECT_EQ(summary(c.ChangePassword(x, "a", "b")), "ok");
    // Nine calls above and nine requests here: none is retried or skipped.
    EXPECT_EQ(srv.requests().size(), 9u);
  }
}

// A 401 with a JSON error body turns every endpoint's result into that error's message, unaltered
// and with no prefix. This client has no token, which makes no difference here.
TEST(api_Endpoints, FailuresComeBackUnchanged) {
  RunningServer srv([](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":{"code":"token_expired","message":"Сесія завершилась"}})",
                    "application/json");
  });
  Client c = NewClient(srv.url(), "k", "");
  for (const auto& tc : cases()) {
    SCOPED_TRACE(tc.name);
    // Non-ASCII message text must come through intact for every endpoint.
    EXPECT_EQ(tc.call(c, Context::background()), "error: Сесія завершилась");
  }
  // The same failure keeps its kind and the server's code: IsUnauthorized matches it, and api()
  // exposes the code "token_expired".
  auto r = c.Inbox(Context::background(), 0, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsUnauthorized(r.error()));
  EXPECT_EQ(r.error().api()->code, "token_expired");
}

// pathEscape and queryEscape agree on unreserved characters and raw bytes but differ on
// sub-delimiters and space. A path segment keeps $&+:=@ and writes space as %20, while a query
// component escapes them and writes space as +.
TEST(api_Escaping, PathSegmentAndQueryComponent) {
  struct Case {
    std::string in, path, query;
  };
  // Every byte outside the kept sets, including NUL, DEL and high bytes, becomes % plus two
  // uppercase hex digits. "ї" is escaped byte by byte as its two UTF-8 bytes, and empty input
  // gives empty output for both.
  const std::vector<Case> cases = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"/?;, ", "%2F%3F%3B%2C%20", "%2F%3F%3B%2C+"},
      {"ann lee", "ann%20lee", "ann+lee"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"ї", "%D1%97", "%D1%97"},
      {"%#\"'<>", "%25%23%22%27%3C%3E", "%25%23%22%27%3C%3E"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
      {"", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(pathEscape(tc.in), tc.path);
    EXPECT_EQ(queryEscape(tc.in), tc.query);
  }
}

}  // namespace
}  // namespace velmo::api
