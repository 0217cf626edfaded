// The REST client: the program's only way to the server.
//
// A `Client` is a small value: the server's base address, the application key, the platform
// name, the bearer token and a shared reference to the `HttpClient` that carries its requests.
// It keeps no state between requests, so the service builds one per operation. A `Client` holds
// no lock and is meant for one task at a time; the `HttpClient` behind it may be shared by many
// clients and threads at once (it is not owned by any one of them, and must stay alive while a
// request runs, which the shared reference guarantees).
//
// Every method takes the caller's `Context` (its deadline and cancellation bound the exchange,
// in addition to the HTTP client's own time-out) and never throws. Failures come back as values:
//   - an answer with status 400 or higher: an `Error` that *is* the server's answer (`api()` is
//     set; text from `parseError`),
//   - no answer (connection, TLS, connector, time-out, cancelled context):
//     "немає зв'язку з сервером: ..." with the cause kept; never an answer, so `IsUnauthorized`
//     is false for it,
//   - a success answer that is not the expected JSON: "неочікувана відповідь сервера: ...".
// Nothing is retried or logged here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/records.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace velmo::api {

// Body caps: JSON answers, downloaded blobs, and error answers of a download.
inline constexpr size_t kMaxJSONBody = 8 << 20;
inline constexpr size_t kMaxDownload = 110 << 20;
inline constexpr size_t kMaxDownloadErrorBody = 1 << 20;

class Client {
 public:
  std::string BaseURL;   // no trailing "/"; endpoint paths are appended as plain text
  std::string AppKey;    // sent as X-App-Key, also when empty
  std::string Platform;  // sent as X-Client-Platform
  std::string Token;     // bearer token; empty sends no Authorization
  std::shared_ptr<HttpClient> HTTP;

  // Fills a result record from the JSON answer.
  using Decoder = std::function<Result<>(const Json&)>;
  template <class T>
  static Decoder into(T& out) {
    return [&out](const Json& j) { return fromJson(j, out); };
  }

  // Sets the common headers on `h`, replacing values already present under the same names.
  void headers(Headers& h) const;

  // The one JSON request path (`do`): sends `body` as JSON when present, reads at most 8 MiB of
  // the answer, turns statuses of 400 and above into the server's error, and fills `result`
  // (when given and the answer is not empty).
  Result<> do_(const Context& ctx, std::string_view method, std::string_view path,
               const std::optional<Json>& body = std::nullopt,
               const Decoder& result = nullptr) const;

  // ---- auth and account ----
  Result<PublicConfig> Config(const Context& ctx) const;
  Result<AuthResponse> Register(const Context& ctx, const RegisterRequest& req) const;
  Result<AuthResponse> Login(const Context& ctx, const LoginRequest& req) const;
  Result<> Logout(const Context& ctx) const;
  Result<MeResponse> Me(const Context& ctx) const;
  Result<> UpdateProfile(const Context& ctx, const ProfileUpdate& update) const;
  Result<> DeleteMe(const Context& ctx, const std::string& password) const;
  Result<> ChangePassword(const Context& ctx, const std::string& currentPassword,
                          const std::string& newPassword) const;

  // ---- devices and keys ----
  Result<std::vector<Device>> Devices(const Context& ctx) const;
  Result<> DeleteDevice(const Context& ctx, const std::string& deviceID) const;
  Result<api::PreKeyCount> PreKeyCount(const Context& ctx) const;
  // Returns the server's count after the upload. An absent signed pre-key is left out.
  Result<int64_t> UploadPreKeys(const Context& ctx,
                                const std::optional<SignedPreKey>& signedPreKey,
                                const std::vector<OneTimePreKey>& oneTimePreKeys) const;
  Result<api::UserKeys> UserKeys(const Context& ctx, const std::string& username) const;

  // ---- users and blocks ----
  Result<std::vector<User>> SearchUsers(const Context& ctx, const std::string& query) const;
  Result<std::vector<User>> Blocked(const Context& ctx) const;
  Result<> Block(const Context& ctx, const std::string& username) const;
  Result<> Unblock(const Context& ctx, const std::string& userID) const;

  // ---- conversations ----
  Result<std::vector<api::Conversation>> Conversations(const Context& ctx) const;
  Result<ConversationEnvelope> Conversation(const Context& ctx,
                                            const std::string& conversationID) const;
  Result<ConversationEnvelope> CreateDirect(const Context& ctx, const std::string& username) const;
  // An empty list of user names is sent as null.
  Result<ConversationEnvelope> CreateGroup(const Context& ctx, const std::string& title,
                                           const std::vector<std::string>& usernames) const;
  Result<ConversationEnvelope> AddMembers(const Context& ctx, const std::string& conversationID,
                                          const std::vector<std::string>& usernames) const;
  Result<> LeaveConversation(const Context& ctx, const std::string& conversationID) const;
  Result<std::vector<DeviceTarget>> ConversationDevices(const Context& ctx,
                                                        const std::string& conversationID) const;

  // ---- messages ----
  Result<SendMessageResponse> SendMessage(const Context& ctx, const std::string& conversationID,
                                          const std::string& kind,
                                          const std::vector<SendEnvelope>& envelopes,
                                          const std::vector<std::string>& attachmentIDs) const;
  // Values of zero or below are left out of the query.
  Result<std::vector<InboxEnvelope>> Inbox(const Context& ctx, int64_t afterID,
                                           int64_t limit) const;
  Result<> AckInbox(const Context& ctx, const std::vector<int64_t>& envelopeIDs) const;

  // ---- calls ----
  Result<api::RTCConfig> RTCConfig(const Context& ctx) const;
  Result<api::LiveKitToken> LiveKitToken(const Context& ctx, const std::string& conversationID,
                                         bool canPublish) const;
  Result<api::RTCRoomStatus> RTCRoomStatus(const Context& ctx,
                                           const std::string& conversationID) const;

  // ---- attachments ----
  // Uploads encrypted blobs as one multipart form; returns the server's records in its order.
  // Names and media types are matched to files by index; the lists may differ in length.
  Result<std::vector<Attachment>> UploadAttachments(const Context& ctx, const std::string& kind,
                                                    const std::vector<Bytes>& files,
                                                    const std::vector<std::string>& names,
                                                    const std::vector<std::string>& mimes) const;
  // Returns the blob, cut at 110 MiB (the caller's integrity check rejects a cut blob).
  Result<Bytes> DownloadAttachment(const Context& ctx, const std::string& attachmentID) const;

 private:
  // Builds the request for `path` with the common headers; fails on a malformed address.
  Result<HttpRequest> newRequest(std::string_view method, std::string_view path) const;
  // Sends through `HTTP`, turning a failure to get an answer into "немає зв'язку з сервером".
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) const;
};

// A client for `baseURL` (every trailing "/" removed) with its own HTTP client (45-second
// whole-request time-out). An empty platform becomes this build's platform name.
Client NewClient(std::string_view baseURL, std::string appKey, std::string platform);

// The server's error answer for `status` and the bytes of its body.
Error parseError(int status, std::string_view body);
// The text of an `APIError`: its message, else its code, else "HTTP <status>".
std::string errorText(const APIError& e);
// True exactly when `e` itself (not an error it wraps) is a server answer with status 401.
bool IsUnauthorized(const Error& e);

// Percent-encoding of one path segment and of a query component.
std::string pathEscape(std::string_view s);
std::string queryEscape(std::string_view s);

}  // namespace velmo::api
