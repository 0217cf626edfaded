/*
 * Implements the shared request path of the REST client and the mapping of server errors.
 * `newRequest` joins `BaseURL` and the path and checks the address, `headers` adds the common
 * headers, and `send` carries the request through the shared `HttpClient`, wrapping a missing
 * answer as a connection failure. `do_` chains these for JSON endpoints and decodes only when a
 * decoder is given and the body is not empty. Error answers go through `parseError`, which uses
 * the server's JSON error body only when all of it decodes, and otherwise falls back to a fixed
 * text for the status.
 */
#include "api/client.h"

#include "base/format.h"
#include "base/platform.h"

namespace velmo::api {

namespace {

constexpr const char* kNoConnection = "немає зв'язку з сервером";
constexpr const char* kUnexpectedAnswer = "неочікувана відповідь сервера";

// Used only when the body gave no message; 401, 403, 404 and 429 have fixed texts, and any other
// status puts its number in the text, e.g. 502 gives "Помилка сервера (502)".
std::string statusMessage(int status) {
  switch (status) {
    case 401: return "Невірний логін або пароль";
    case 403: return "Сервер відхилив запит (403)";
    case 404: return "Не знайдено";
    case 429: return "Забагато запитів, спробуйте пізніше";
    default: return format("Помилка сервера (%d)", status);
  }
}

struct ErrorBody {
  std::string code, message, topMessage;
  std::map<std::string, std::vector<std::string>> errors;
};

// The error body counts only when all of it has the expected shape.
std::optional<ErrorBody> decodeErrorBody(std::string_view bytes) {
  auto j = parseJson(bytes);
  if (!j) return std::nullopt;
  ErrorBody b;
  ObjectReader top(*j, "errorBody");
  // An absent or null "error" is skipped; when present, its code and message must decode, or the
  // whole body is discarded.
  if (const Json* e = top.find("error"); e && !e->is_null()) {
    auto r = ObjectReader(*e, "errorBody.error").get("code", b.code).get("message", b.message).result();
    if (!r) return std::nullopt;
  }
  if (!top.get("message", b.topMessage).get("errors", b.errors).result()) return std::nullopt;
  return b;
}

}  // namespace

std::string errorText(const APIError& e) {
  if (!e.message.empty()) return e.message;
  if (!e.code.empty()) return e.code;
  return format("HTTP %d", e.status);
}

Error parseError(int status, std::string_view body) {
  APIError e;
  e.status = status;
  if (auto b = decodeErrorBody(body)) {
    e.code = b->code;
    // The nested error.message wins over the top-level "message".
    e.message = !b->message.empty() ? b->message : b->topMessage;
    if (!b->errors.empty()) {
      e.fields = b->errors;
      // `std::map` iterates in key order, so the first field with a non-empty list adds its first
      // message after a space: "Invalid" with {"password": ["too short"]} becomes "Invalid too
      // short".
      for (const auto& [field, msgs] : b->errors) {
        if (msgs.empty()) continue;
        e.message = e.message.empty() ? msgs.front() : e.message + " " + msgs.front();
        break;
      }
    }
  }
  if (e.message.empty()) e.message = statusMessage(status);
  std::string text = errorText(e);
  return Error::fromAPI(std::move(text), std::move(e));
}

// Looks only at `e` itself, so a connection error wrapping something else is never 401.
bool IsUnauthorized(const Error& e) { return e.api() && e.api()->status == 401; }

Client NewClient(std::string_view baseURL, std::string appKey, std::string platform) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  Client c;
  c.BaseURL = std::string(baseURL);
  c.AppKey = std::move(appKey);
  c.Platform = platform.empty() ? kPlatform : std::move(platform);
  HttpOptions o;
  o.timeout = std::chrono::seconds(45);
  c.HTTP = std::make_shared<HttpClient>(o);
  return c;
}

void Client::headers(Headers& h) const {
  setHeader(h, "Accept", "application/json");
  setHeader(h, "X-Client-Platform", Platform);
  setHeader(h, "X-App-Key", AppKey);
  setHeader(h, "X-Client-Name", "Velmo Desktop");
  setHeader(h, "X-Client-Version", kVersion);
  setHeader(h, "User-Agent", kUserAgent);
  // With an empty token no Authorization header is sent at all.
  if (!Token.empty()) setHeader(h, "Authorization", "Bearer " + Token);
}

Result<HttpRequest> Client::newRequest(std::string_view method, std::string_view path) const {
  HttpRequest req;
  req.method = std::string(method);
  // The path is appended unescaped; callers escape IDs with `pathEscape` first.
  req.url = BaseURL + std::string(path);
  if (auto r = checkURL(req.url); !r) return fail(r.error());
  return req;
}

Result<HttpResponse> Client::send(const Context& ctx, const HttpRequest& req) const {
  // A client with no HTTP transport reports the same way as an unreachable server.
  if (!HTTP) return failWrap(kNoConnection, Error("no HTTP client", ErrorKind::Transport));
  auto resp = HTTP->send(ctx, req);
  if (!resp) {
    // A request that cannot be built is not a connection problem.
    if (resp.error().kind() == ErrorKind::Generic) return fail(resp.error());
    return failWrap(kNoConnection, resp.error());
  }
  return resp;
}

Result<> Client::do_(const Context& ctx, std::string_view method, std::string_view path,
                     const std::optional<Json>& body, const Decoder& result) const {
  auto req = newRequest(method, path);
  if (!req) return fail(req.error());
  if (body) {
    req->body = encodeJson(*body);
    // Content-Type is set before `headers()`, which never sets Content-Type itself, so the JSON
    // type stays in place.
    setHeader(req->headers, "Content-Type", "application/json");
  }
  headers(req->headers);
  req->maxBody = req->maxErrorBody = kMaxJSONBody;

  auto resp = send(ctx, *req);
  if (!resp) return fail(resp.error());
  if (resp->readError) return fail(*resp->readError);
  if (resp->status >= 400) return fail(parseError(resp->status, resp->body));
  // A null decoder or an empty body returns success without decoding, leaving the caller's record
  // untouched.
  if (!result || resp->body.empty()) return {};
  auto j = parseJson(resp->body);
  // Both unparsable JSON and a record that does not decode are wrapped as an unexpected answer,
  // keeping the cause.
  if (!j) return failWrap(kUnexpectedAnswer, j.error());
  if (auto r = result(*j); !r) return failWrap(kUnexpectedAnswer, r.error());
  return {};
}

}  // namespace velmo::api
