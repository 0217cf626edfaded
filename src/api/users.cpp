// Finding users, and the account's block list.
#include "api/client.h"

namespace velmo::api {

Result<std::vector<User>> Client::SearchUsers(const Context& ctx, const std::string& query) const {
  UserList out;
  // The query is escaped for the query string. The reply is a wrapper object, and only its Users
  // list is moved out and returned.
  if (auto r = do_(ctx, "GET", "/users/search?q=" + queryEscape(query), std::nullopt, into(out)); !r)
    return fail(r.error());
  return std::move(out.Users);
}

Result<std::vector<User>> Client::Blocked(const Context& ctx) const {
  BlockedList out;
  if (auto r = do_(ctx, "GET", "/blocks", std::nullopt, into(out)); !r) return fail(r.error());
  return std::move(out.Blocked);
}

// Blocking goes by username in a JSON body, while Unblock takes a user ID in the path. Both return
// only success or the error.
Result<> Client::Block(const Context& ctx, const std::string& username) const {
  Json body = Json::object();
  body["username"] = username;
  return do_(ctx, "POST", "/blocks", body);
}

Result<> Client::Unblock(const Context& ctx, const std::string& userID) const {
  return do_(ctx, "DELETE", "/blocks/" + pathEscape(userID));
}

}  // namespace velmo::api
