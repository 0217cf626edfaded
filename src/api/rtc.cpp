// Call credentials: media server configuration, room tokens and room status.
#include "api/client.h"

namespace velmo::api {

// Each method fills a local reply through into(out) and returns it. An error from do_ is passed on
// through fail(r.error()), so the caller gets either the parsed value or the error, never a partly
// filled one.
Result<api::RTCConfig> Client::RTCConfig(const Context& ctx) const {
  api::RTCConfig out;
  if (auto r = do_(ctx, "GET", "/rtc/config", std::nullopt, into(out)); !r) return fail(r.error());
  return out;
}

// The conversation ID and canPublish travel in the JSON body, not in the path.
Result<api::LiveKitToken> Client::LiveKitToken(const Context& ctx,
                                               const std::string& conversationID,
                                               bool canPublish) const {
  api::LiveKitToken out;
  if (auto r = do_(ctx, "POST", "/rtc/livekit/token",
                   toJson(LiveKitTokenRequest{conversationID, canPublish}), into(out));
      !r)
    return fail(r.error());
  return out;
}

Result<api::RTCRoomStatus> Client::RTCRoomStatus(const Context& ctx,
                                                 const std::string& conversationID) const {
  api::RTCRoomStatus out;
  // The conversation ID is path-escaped so it stays a single path segment.
  if (auto r = do_(ctx, "GET", "/rtc/rooms/" + pathEscape(conversationID) + "/status",
                   std::nullopt, into(out));
      !r)
    return fail(r.error());
  return out;
}

}  // namespace velmo::api
