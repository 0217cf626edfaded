// Server configuration, sign-in and the signed-in account.
#include "api/client.h"

namespace velmo::api {

// GET /config with no request body; `into(out)` fills the record from the JSON answer, and an
// empty answer body leaves `out` default-constructed because `do_` skips decoding then.
Result<PublicConfig> Client::Config(const Context& ctx) const {
  PublicConfig out;
  if (auto r = do_(ctx, "GET", "/config", std::nullopt, into(out)); !r) return fail(r.error());
  return out;
}

// Register and Login below serialize the request record with `toJson` and decode the same
// `AuthResponse` shape; a 401 answer becomes an `Error` for which `IsUnauthorized` is true.
Result<AuthResponse> Client::Register(const Context& ctx, const RegisterRequest& req) const {
  AuthResponse out;
  if (auto r = do_(ctx, "POST", "/auth/register", toJson(req), into(out)); !r)
    return fail(r.error());
  return out;
}

Result<AuthResponse> Client::Login(const Context& ctx, const LoginRequest& req) const {
  AuthResponse out;
  if (auto r = do_(ctx, "POST", "/auth/login", toJson(req), into(out)); !r) return fail(r.error());
  return out;
}

// Sends no body and passes no decoder, so any status below 400 counts as success whatever the
// answer contains.
Result<> Client::Logout(const Context& ctx) const { return do_(ctx, "POST", "/auth/logout"); }

Result<MeResponse> Client::Me(const Context& ctx) const {
  MeResponse out;
  if (auto r = do_(ctx, "GET", "/me", std::nullopt, into(out)); !r) return fail(r.error());
  return out;
}

Result<> Client::UpdateProfile(const Context& ctx, const ProfileUpdate& update) const {
  return do_(ctx, "PATCH", "/me", toJson(update));
}

// The password travels in the JSON body of the DELETE request, under the key "password".
Result<> Client::DeleteMe(const Context& ctx, const std::string& password) const {
  Json body = Json::object();
  body["password"] = password;
  return do_(ctx, "DELETE", "/me", body);
}

// The server receives the old password as "current_password" and the new one as "password".
Result<> Client::ChangePassword(const Context& ctx, const std::string& currentPassword,
                                const std::string& newPassword) const {
  Json body = Json::object();
  body["current_password"] = currentPassword;
  body["password"] = newPassword;
  return do_(ctx, "POST", "/me/password", body);
}

}  // namespace velmo::api
