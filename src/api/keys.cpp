// Devices of the account and the pre-keys that let others start sessions with them.
#include "api/client.h"

namespace velmo::api {

// Only the Devices vector of the decoded list is returned, and a failed request passes its error
// on.
Result<std::vector<Device>> Client::Devices(const Context& ctx) const {
  DeviceList out;
  if (auto r = do_(ctx, "GET", "/devices", std::nullopt, into(out)); !r) return fail(r.error());
  return std::move(out.Devices);
}

Result<> Client::DeleteDevice(const Context& ctx, const std::string& deviceID) const {
  // The device ID is path-escaped, so it stays one segment after "/devices/".
  return do_(ctx, "DELETE", "/devices/" + pathEscape(deviceID));
}

Result<api::PreKeyCount> Client::PreKeyCount(const Context& ctx) const {
  api::PreKeyCount out;
  if (auto r = do_(ctx, "GET", "/devices/me/prekeys/count", std::nullopt, into(out)); !r)
    return fail(r.error());
  return out;
}

// The signed pre-key may be absent, and both key kinds are packed into one PreKeyUpload body.
Result<int64_t> Client::UploadPreKeys(const Context& ctx,
                                      const std::optional<SignedPreKey>& signedPreKey,
                                      const std::vector<OneTimePreKey>& oneTimePreKeys) const {
  PreKeyUpload body{signedPreKey, oneTimePreKeys};
  int64_t count = 0;
  // The answer is not decoded through into(...); this decoder reads only its "count" field into
  // the local that is returned on success.
  auto decode = [&count](const Json& j) {
    return ObjectReader(j, "prekeyUploadResult").get("count", count).result();
  };
  if (auto r = do_(ctx, "POST", "/devices/me/prekeys", toJson(body), decode); !r)
    return fail(r.error());
  return count;
}

Result<api::UserKeys> Client::UserKeys(const Context& ctx, const std::string& username) const {
  api::UserKeys out;
  // The username is path-escaped, so characters such as '/' or '?' cannot change the route.
  if (auto r = do_(ctx, "GET", "/users/" + pathEscape(username) + "/keys", std::nullopt, into(out));
      !r)
    return fail(r.error());
  return out;
}

}  // namespace velmo::api
