// Sending encrypted envelopes, and the inbox of this device.
#include "api/client.h"

namespace velmo::api {

Result<SendMessageResponse> Client::SendMessage(const Context& ctx,
                                                const std::string& conversationID,
                                                const std::string& kind,
                                                const std::vector<SendEnvelope>& envelopes,
                                                const std::vector<std::string>& attachmentIDs) const {
  // The kind, the envelopes and the attachment IDs are packed into one SendMessageRequest body.
  SendMessageRequest body{kind, envelopes, attachmentIDs};
  SendMessageResponse out;
  // The conversation ID is path-escaped before "/messages" is appended.
  if (auto r = do_(ctx, "POST", "/conversations/" + pathEscape(conversationID) + "/messages",
                   toJson(body), into(out));
      !r)
    return fail(r.error());
  return out;
}

Result<std::vector<InboxEnvelope>> Client::Inbox(const Context& ctx, int64_t afterID,
                                                 int64_t limit) const {
  std::string query;
  // Only positive values go into the query, and numbers need no escaping: afterID 7 with limit 0
  // gives "/inbox?after_id=7", 0 and 50 give "/inbox?limit=50", and 0 and 0 give "/inbox".
  if (afterID > 0) query += "after_id=" + std::to_string(afterID);
  if (limit > 0) query += (query.empty() ? "" : "&") + std::string("limit=") + std::to_string(limit);
  std::string path = query.empty() ? "/inbox" : "/inbox?" + query;
  api::Inbox out;
  if (auto r = do_(ctx, "GET", path, std::nullopt, into(out)); !r) return fail(r.error());
  return std::move(out.Envelopes);
}

Result<> Client::AckInbox(const Context& ctx, const std::vector<int64_t>& envelopeIDs) const {
  // The IDs go out as an AckRequest body, and only success or the error of do_ is returned.
  return do_(ctx, "POST", "/inbox/ack", toJson(AckRequest{envelopeIDs}));
}

}  // namespace velmo::api
