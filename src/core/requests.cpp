/*
 * Decodes each action's argument record from parsed JSON. Each overload names its keys on one
 * ObjectReader chain together with the record's name and returns the chain's combined result, so a
 * problem with any key fails the whole record.
 */
#include "core/requests.h"

namespace velmo::core {

Result<> fromJson(const Json& j, idRequest& v) {
  return ObjectReader(j, "idRequest").get("id", v.ID).result();
}
Result<> fromJson(const Json& j, usernameRequest& v) {
  return ObjectReader(j, "usernameRequest").get("username", v.Username).result();
}
Result<> fromJson(const Json& j, queryRequest& v) {
  return ObjectReader(j, "queryRequest").get("query", v.Query).result();
}
Result<> fromJson(const Json& j, themeRequest& v) {
  return ObjectReader(j, "themeRequest").get("theme", v.Theme).result();
}
Result<> fromJson(const Json& j, passwordRequest& v) {
  return ObjectReader(j, "passwordRequest").get("password", v.Password).result();
}
Result<> fromJson(const Json& j, changePasswordRequest& v) {
  return ObjectReader(j, "changePasswordRequest")
      .get("current_password", v.CurrentPassword).get("password", v.Password)
      .result();
}
Result<> fromJson(const Json& j, profileRequest& v) {
  // discoverable goes into an optional<bool>, which lets an absent key be told apart from false.
  return ObjectReader(j, "profileRequest")
      .get("display_name", v.DisplayName).get("discoverable", v.Discoverable)
      .result();
}
Result<> fromJson(const Json& j, addMembersRequest& v) {
  // The id names the conversation that the listed usernames join.
  return ObjectReader(j, "addMembersRequest").get("id", v.ID).get("usernames", v.Usernames).result();
}
Result<> fromJson(const Json& j, confirmRequest& v) {
  return ObjectReader(j, "confirmRequest").get("confirm", v.Confirm).result();
}
Result<> fromJson(const Json& j, authInput& v) {
  // Login and register share these four keys.
  return ObjectReader(j, "authInput")
      .get("username", v.Username).get("display_name", v.DisplayName)
      .get("password", v.Password).get("invite_code", v.InviteCode)
      .result();
}

}  // namespace velmo::core
