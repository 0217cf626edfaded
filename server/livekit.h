// LiveKit access tokens and the room service.
//
// An access token is a JWT signed with HS256 under the API secret; its issuer is the API key,
// its subject the participant identity, and its "video" grant names the room and the rights
// (join, publish, subscribe, publish data; or room administration for the room service).
#pragma once

#include <cstdint>
#include <string>

#include "api/records.h"
#include "base/error.h"

namespace velmo::server {

struct LiveKitOptions;

struct LiveKitGrant {
  std::string room;
  bool join = false;
  bool canPublish = false;
  bool admin = false;  // room service calls
};

// JWT text, valid from `now` for `ttlSeconds`.
std::string liveKitToken(const std::string& apiKey, const std::string& apiSecret,
                         const std::string& identity, const std::string& name,
                         const LiveKitGrant& grant, int64_t now, int64_t ttlSeconds);

// HMAC-SHA256, raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);
std::string base64Url(std::string_view data);

// Participants of `room` from the LiveKit room service; a room that does not exist is inactive.
Result<api::RTCRoomStatus> liveKitRoomStatus(const LiveKitOptions& o, const std::string& room,
                                             int64_t now);

}  // namespace velmo::server
