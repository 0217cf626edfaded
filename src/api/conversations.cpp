// Conversations, their members and the devices that receive their messages.
#include "api/client.h"

namespace velmo::api {

namespace {
// The ID goes through pathEscape, so an ID such as "a/b" gives "/conversations/a%2Fb" and cannot
// reach another route.
std::string conversationPath(const std::string& id) { return "/conversations/" + pathEscape(id); }
}  // namespace

// On success only the Conversations vector of the decoded list is moved out; when do_ fails, its
// error is passed on and no partial list is returned.
Result<std::vector<api::Conversation>> Client::Conversations(const Context& ctx) const {
  ConversationList out;
  if (auto r = do_(ctx, "GET", "/conversations", std::nullopt, into(out)); !r)
    return fail(r.error());
  return std::move(out.Conversations);
}

Result<ConversationEnvelope> Client::Conversation(const Context& ctx,
                                                  const std::string& conversationID) const {
  ConversationEnvelope out;
  if (auto r = do_(ctx, "GET", conversationPath(conversationID), std::nullopt, into(out)); !r)
    return fail(r.error());
  return out;
}

// A direct conversation is named by the other user's username; the answer is decoded into the same
// envelope type as CreateGroup and AddMembers use.
Result<ConversationEnvelope> Client::CreateDirect(const Context& ctx,
                                                  const std::string& username) const {
  Json body = Json::object();  // keys in sorted order
  body["type"] = "direct";
  body["username"] = username;
  ConversationEnvelope out;
  if (auto r = do_(ctx, "POST", "/conversations", body, into(out)); !r) return fail(r.error());
  return out;
}

Result<ConversationEnvelope> Client::CreateGroup(const Context& ctx, const std::string& title,
                                                 const std::vector<std::string>& usernames) const {
  Json body = Json::object();  // keys in sorted order
  body["title"] = title;
  body["type"] = "group";
  // The usernames go out as a JSON array under "usernames", next to the title and the "group"
  // type.
  body["usernames"] = listJson(usernames);
  ConversationEnvelope out;
  if (auto r = do_(ctx, "POST", "/conversations", body, into(out)); !r) return fail(r.error());
  return out;
}

// Members are added with a POST to the conversation's "/members" sub-path, and the answer is
// decoded as a whole conversation envelope.
Result<ConversationEnvelope> Client::AddMembers(const Context& ctx,
                                                const std::string& conversationID,
                                                const std::vector<std::string>& usernames) const {
  Json body = Json::object();
  body["usernames"] = listJson(usernames);
  ConversationEnvelope out;
  if (auto r = do_(ctx, "POST", conversationPath(conversationID) + "/members", body, into(out)); !r)
    return fail(r.error());
  return out;
}

// No body and no decoder are passed, so only the success or the error of do_ reaches the caller.
Result<> Client::LeaveConversation(const Context& ctx, const std::string& conversationID) const {
  return do_(ctx, "DELETE", conversationPath(conversationID) + "/membership");
}

// The devices come from the "/devices" sub-path of the escaped conversation path, and only the
// Devices vector of the decoded answer is returned.
Result<std::vector<DeviceTarget>> Client::ConversationDevices(
    const Context& ctx, const std::string& conversationID) const {
  DeviceTargets out;
  if (auto r = do_(ctx, "GET", conversationPath(conversationID) + "/devices", std::nullopt,
                   into(out));
      !r)
    return fail(r.error());
  return std::move(out.Devices);
}

}  // namespace velmo::api
