// Call set-up: RTC configuration, LiveKit access tokens and room status.
#include <openssl/hmac.h>

#include "app.h"
#include "base/base64.h"
#include "livekit.h"

namespace velmo::server {

namespace {

// LiveKit counts as enabled only when URL, API key and secret are all set; each route below checks
// this.
bool liveKitConfigured(const LiveKitOptions& o) {
  return !o.url.empty() && !o.apiKey.empty() && !o.apiSecret.empty();
}

int64_t nowSeconds() { return nowNanos() / 1000000000; }

// The LiveKit URL is blanked when the options are incomplete, while the token lifetime is passed
// on as configured. TURN is included only when at least one TURN URL is set.
Answer rtcConfig(Call& c) {
  const auto& o = c.app.opt;
  api::RTCConfig cfg;
  cfg.LiveKit.URL = liveKitConfigured(o.livekit) ? o.livekit.url : "";
  cfg.LiveKit.TokenTTLSeconds = o.livekit.tokenTTLSeconds;
  cfg.STUNURLs = o.stunURLs;
  if (!o.turn.urls.empty()) {
    api::RTCTURN t;
    t.URLs = o.turn.urls;
    t.TTLSeconds = o.turn.ttlSeconds;
    if (!o.turn.secret.empty()) {
      // Time-limited credentials of the TURN REST scheme: "expiry:user", HMAC-SHA1 of it.
      t.ExpiresAt = nowSeconds() + o.turn.ttlSeconds;
      t.Username = std::to_string(t.ExpiresAt) + ":" + c.session.userID;
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      HMAC(EVP_sha1(), o.turn.secret.data(), int(o.turn.secret.size()),
           reinterpret_cast<const unsigned char*>(t.Username.data()), t.Username.size(), mac, &len);
      t.Credential = base64Encode(mac, len);
    } else {
      t.Username = o.turn.username;
      t.Credential = o.turn.credential;
    }
    cfg.TURN = t;
  }
  Json j = api::toJson(cfg);
  // Clients get an empty array rather than null when no STUN URL is set.
  if (j["stun_urls"].is_null()) j["stun_urls"] = Json::array();
  return json(j);
}

Answer liveKitTokenRoute(Call& c) {
  auto req = c.body<api::LiveKitTokenRequest>();
  if (!req) return std::unexpected(req.error());
  // Membership is checked before configuration, so a non-member gets 404 even on a server without
  // calls.
  if (req->ConversationID.empty() || !isMember(c.db, req->ConversationID, c.session.userID))
    return notFound("Чат не знайдено");
  const auto& lk = c.app.opt.livekit;
  if (!liveKitConfigured(lk))
    return failure(503, "rtc_disabled", "Дзвінки не налаштовано на цьому сервері");
  int64_t now = nowSeconds();
  std::string name = c.session.displayName.empty() ? c.session.username : c.session.displayName;
  api::LiveKitToken t;
  t.URL = lk.url;
  t.Room = req->ConversationID;
  // The participant identity joins user and device id, so each device of one user is its own
  // participant. The room is the conversation id, and the shown name falls back to the username.
  t.Token = liveKitToken(lk.apiKey, lk.apiSecret, c.session.userID + ":" + c.session.deviceID,
                         name, LiveKitGrant{.room = t.Room, .join = true, .canPublish = req->CanPublish},
                         now, lk.tokenTTLSeconds);
  t.ExpiresAt = now + lk.tokenTTLSeconds;
  return json(api::toJson(t));
}

// Without LiveKit the default, empty status is returned rather than an error; a failed LiveKit
// request is logged and answered with 502.
Answer roomStatus(Call& c) {
  std::string id = c.param(1);
  if (!isMember(c.db, id, c.session.userID)) return notFound("Чат не знайдено");
  api::RTCRoomStatus st;
  if (liveKitConfigured(c.app.opt.livekit)) {
    auto r = liveKitRoomStatus(c.app.opt.livekit, id, nowSeconds());
    if (!r) {
      c.app.log("livekit room status: " + r.error().message());
      return failure(502, "rtc_unavailable", "Сервер дзвінків недоступний");
    }
    st = *r;
  }
  Json j = api::toJson(st);
  if (j["participants"].is_null()) j["participants"] = Json::array();
  return json(j);
}

}  // namespace

std::vector<Route> rtcRoutes() {
  return {
      {"GET", "/rtc/config", Access::Session, rtcConfig},
      {"POST", "/rtc/livekit/token", Access::Session, liveKitTokenRoute},
      {"GET", "/rtc/rooms/([^/]+)/status", Access::Session, roomStatus},
  };
}

}  // namespace velmo::server
