/*
 * Builds LiveKit access tokens as HS256 JWTs and uses one to ask the LiveKit room service who is
 * in a room. liveKitToken encodes a fixed header and the claims as JSON, joins their base64url
 * forms with a dot and appends the base64url HMAC-SHA256 of that text under the API secret.
 * liveKitRoomStatus works out the HTTP address of the room service, signs a ten-minute admin token
 * for the room, posts a ListParticipants request and turns the reply into a participant count and
 * a list of names.
 */
#include "livekit.h"

#include <httplib.h>
#include <openssl/hmac.h>

#include "base/base64.h"
#include "base/json.h"
#include "server.h"

namespace velmo::server {

std::string hmacSha256(std::string_view key, std::string_view data) {
  // The buffer is sized for the largest digest OpenSSL supports; for SHA-256 HMAC sets len to 32.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// JWT parts use the URL-safe base64 alphabet without padding. The trailing "=" characters are
// stripped, then "+" becomes "-" and "/" becomes "_". For example, "ab+/cw==" becomes "ab-_cw".
std::string base64Url(std::string_view data) {
  std::string s = base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string liveKitToken(const std::string& apiKey, const std::string& apiSecret,
                         const std::string& identity, const std::string& name,
                         const LiveKitGrant& grant, int64_t now, int64_t ttlSeconds) {
  Json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  Json video = Json::object();
  video["room"] = grant.room;
  // An admin grant carries only roomAdmin, and the join and canPublish fields are ignored. Any
  // other grant always allows subscribing, and publishing data follows canPublish.
  if (grant.admin) {
    video["roomAdmin"] = true;
  } else {
    video["roomJoin"] = grant.join;
    video["canPublish"] = grant.canPublish;
    video["canSubscribe"] = true;
    video["canPublishData"] = grant.canPublish;
  }
  Json claims = Json::object();
  claims["iss"] = apiKey;
  claims["sub"] = identity;
  // The name claim is left out when empty, as the room-service token does.
  if (!name.empty()) claims["name"] = name;
  // The token is valid from now until now plus ttlSeconds, so now is taken to be in Unix seconds,
  // the unit JWT uses.
  claims["nbf"] = now;
  claims["iat"] = now;
  claims["exp"] = now + ttlSeconds;
  claims["video"] = video;
  // The signature covers exactly these two encoded parts joined by ".", so they must not be
  // encoded again differently after signing.
  std::string signingInput = base64Url(encodeJson(header)) + "." + base64Url(encodeJson(claims));
  return signingInput + "." + base64Url(hmacSha256(apiSecret, signingInput));
}

Result<api::RTCRoomStatus> liveKitRoomStatus(const LiveKitOptions& o, const std::string& room,
                                             int64_t now) {
  std::string base = o.serviceURL;
  if (base.empty()) {
    base = o.url;
    if (base.rfind("wss://", 0) == 0) base = "https://" + base.substr(6);
    else if (base.rfind("ws://", 0) == 0) base = "http://" + base.substr(5);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The client takes "scheme://host:port" only; a path prefix goes in front of the method path.
  std::string prefix;
  if (auto p = base.find("://"); p != std::string::npos) {
    if (auto slash = base.find('/', p + 3); slash != std::string::npos) {
      prefix = base.substr(slash);
      base = base.substr(0, slash);
    }
  }
  httplib::Client cli(base);
  // Five seconds to connect and ten to read bound how long a caller waits on an unreachable call
  // server.
  cli.set_connection_timeout(5);
  cli.set_read_timeout(10);
  // The identity is fixed, and the 600-second lifetime only needs to cover this one request.
  std::string token = liveKitToken(o.apiKey, o.apiSecret, "velmo-server", "",
                                   LiveKitGrant{.room = room, .admin = true}, now, 600);
  httplib::Headers headers = {{"Authorization", "Bearer " + token}};
  Json body = {{"room", room}};
  auto res = cli.Post(prefix + "/twirp/livekit.RoomService/ListParticipants", headers,
                      encodeJson(body), "application/json");
  if (!res) return fail("сервер дзвінків недоступний");
  api::RTCRoomStatus st;
  // A 404 is returned as an empty status, so Count is 0 and Active is false.
  if (res->status == 404) return st;  // no such room: nobody is in the call
  if (res->status != 200) return fail("сервер дзвінків відповів помилкою");
  auto j = parseJson(res->body);
  if (!j || !j->is_object()) return fail("сервер дзвінків дав неочікувану відповідь");
  auto it = j->find("participants");
  if (it != j->end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      api::RTCParticipant part;
      // The display name is preferred, with the identity as fallback. An entry with neither is
      // still counted, with an empty name, while entries that are not objects are skipped.
      if (auto n = p.find("name"); n != p.end() && n->is_string()) part.Name = *n;
      if (part.Name.empty())
        if (auto n = p.find("identity"); n != p.end() && n->is_string()) part.Name = *n;
      st.Participants.push_back(std::move(part));
    }
  }
  // Count comes from the parsed entries, so skipped entries are not counted. Active is true only
  // when someone was listed.
  st.Count = int64_t(st.Participants.size());
  st.Active = st.Count > 0;
  return st;
}

}  // namespace velmo::server
