// The argument records of the page's actions. Absent keys leave zero values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace velmo::core {

// Carries a device, conversation or blocked-user id, depending on the action.
struct idRequest { std::string ID; };
struct usernameRequest { std::string Username; };
struct queryRequest { std::string Query; };
struct themeRequest { std::string Theme; };
struct passwordRequest { std::string Password; };
struct changePasswordRequest { std::string CurrentPassword, Password; };
struct profileRequest {
  std::string DisplayName;
  // Optional so an absent key differs from false; discoverability changes only when it is set.
  std::optional<bool> Discoverable;
};
struct addMembersRequest {
  std::string ID;
  // Usernames to add to the conversation named by ID.
  std::vector<std::string> Usernames;
};
// Defaults to false, so an absent key means no confirmation.
struct confirmRequest { bool Confirm = false; };
// Shared by login and register; login does not use DisplayName or InviteCode.
struct authInput { std::string Username, DisplayName, Password, InviteCode; };

Result<> fromJson(const Json& j, idRequest& v);
Result<> fromJson(const Json& j, usernameRequest& v);
Result<> fromJson(const Json& j, queryRequest& v);
Result<> fromJson(const Json& j, themeRequest& v);
Result<> fromJson(const Json& j, passwordRequest& v);
Result<> fromJson(const Json& j, changePasswordRequest& v);
Result<> fromJson(const Json& j, profileRequest& v);
Result<> fromJson(const Json& j, addMembersRequest& v);
Result<> fromJson(const Json& j, confirmRequest& v);
Result<> fromJson(const Json& j, authInput& v);

}  // namespace velmo::core
