// A real velmo-server on a loopback port chosen by the system, in a fresh data directory, and a
// small JSON client for it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "server.h"

namespace velmo::server::test {

// Runs an in-process server for each test on a system-chosen loopback port inside a temporary data
// directory, and gives tests a JSON client and account helpers on top of it. ServerFixture builds
// the Server lazily on the first http() or server() call, so a test may change options until then;
// TearDown stops it. Http::call adds the application key, platform and bearer headers and the
// /api/v1 prefix, and decodes JSON answers into Reply. The helpers signUp, signInNewDevice,
// direct, send and inbox chain these calls. They report problems with non-fatal EXPECTs and return
// empty values on failure. kAppKey is the one key both the fixture's options and the client use.
inline const std::string kAppKey = "test-app-key";

// Owns a unique directory for the lifetime of the object and removes it recursively on
// destruction.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-server-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it is given the string's writable buffer.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload is used so the destructor never throws; errors during removal are
    // ignored.
    std::filesystem::remove_all(path, ec);
  }
};

// status stays 0 and body stays unset when no answer arrived. raw always holds the answer's bytes,
// while body is filled only for JSON answers.
struct Reply {
  int status = 0;
  Json body;
  std::string raw;
  httplib::Headers headers;
  // "error"."message" of an error answer.
  std::string message() const {
    // An answer that is not an error object yields an empty string, so checks fail by comparison
    // instead of throwing.
    if (body.is_object() && body.contains("error") && body["error"].is_object())
      return body["error"].value("message", "");
    return "";
  }
  std::string code() const {
    if (body.is_object() && body.contains("error") && body["error"].is_object())
      return body["error"].value("code", "");
    return "";
  }
  // The first message for `field` in "errors".
  std::string field(const std::string& name) const {
    // Expects the shape "errors": {name: [messages...]} and returns the first message, or an empty
    // string when the name is absent or its list is empty.
    if (body.is_object() && body.contains("errors") && body["errors"].contains(name) &&
        !body["errors"][name].empty())
      return body["errors"][name][0];
    return "";
  }
};

class Http {
 public:
  // Reads wait up to 30 seconds before the call counts as having no answer.
  explicit Http(int port) : cli_("127.0.0.1", port) { cli_.set_read_timeout(30); }

  Reply call(const std::string& method, const std::string& path, const std::string& token,
             const std::optional<Json>& body = std::nullopt, const std::string& appKey = kAppKey) {
    httplib::Headers h = {{"X-Client-Platform", "linux"}};
    // An empty appKey leaves the header out entirely, which tests use to send requests without a
    // key.
    if (!appKey.empty()) h.emplace("X-App-Key", appKey);
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    // With no body the string is empty; GET never sends it.
    std::string b = body ? encodeJson(*body) : "";
    std::string full = "/api/v1" + path;
    httplib::Result r = [&] {
      if (method == "GET") return cli_.Get(full, h);
      if (method == "POST") return cli_.Post(full, h, b, "application/json");
      if (method == "PATCH") return cli_.Patch(full, h, b, "application/json");
      // Every method other than GET, POST and PATCH is sent as DELETE, with a JSON body only when
      // one is given.
      if (body) return cli_.Delete(full, h, b, "application/json");
      return cli_.Delete(full, h);
    }();
    Reply out;
    // A transport failure is a non-fatal failure, and the caller gets a Reply with status 0.
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": no answer (" << httplib::to_string(r.error())
                    << ")";
      return out;
    }
    out.status = r->status;
    out.raw = r->body;
    out.headers = r->headers;
    // The Content-Type is compared exactly, so only a bare "application/json" answer is parsed.
    if (!r->body.empty() && r->get_header_value("Content-Type") == "application/json") {
      auto j = parseJson(r->body);
      // When parsing fails, body stays unset and the text is still in raw.
      if (j) out.body = *j;
    }
    return out;
  }
  Reply get(const std::string& path, const std::string& token = "") {
    return call("GET", path, token);
  }
  Reply post(const std::string& path, const Json& body, const std::string& token = "") {
    return call("POST", path, token, body);
  }
  Reply patch(const std::string& path, const Json& body, const std::string& token) {
    return call("PATCH", path, token, body);
  }
  Reply del(const std::string& path, const std::string& token,
            const std::optional<Json>& body = std::nullopt) {
    return call("DELETE", path, token, body);
  }

  // Used for multipart uploads, which call cannot build; no default headers are added on this
  // path.
  httplib::Client& raw() { return cli_; }

 private:
  httplib::Client cli_;
};

// Returns 33 random bytes with the first byte forced to a fixed value, base64-encoded, so every
// call gives a distinct key of the same shape.
inline std::string randomKey() {
  Bytes k = randomBytes(33);
  k[0] = 0x05;
  return base64Encode(k);
}

// A device with valid-looking public keys and `oneTime` one-time pre-keys numbered from `firstID`.
inline api::DeviceRegistration makeDevice(int oneTime = 3, uint32_t firstID = 1,
                                          std::string name = "Velmo 1.0.0 · Linux x64") {
  // For example, oneTime 3 and firstID 100 give one-time pre-key ids 100, 101 and 102. The signed
  // pre-key always has id 1 and 64 random bytes as its signature.
  api::DeviceRegistration d;
  d.Name = std::move(name);
  d.RegistrationID = 1234;
  d.IdentityKey = randomKey();
  d.SignedPreKey_ = {1, randomKey(), base64Encode(randomBytes(64))};
  for (int i = 0; i < oneTime; i++) d.OneTimePreKeys.push_back({firstID + uint32_t(i), randomKey()});
  return d;
}

struct Account {
  std::string username, password, userID, deviceID, token;
  api::DeviceRegistration device;
};

class ServerFixture : public ::testing::Test {
 protected:
  // Tests adjust `options` before the server starts (first call to `http()` or `start()`).
  Options options = [] {
    // These defaults apply to every test unless the test changes options before the server starts.
    Options o;
    o.appKeys = {kAppKey};
    o.kdfLogN = 10;
    o.threads = 8;
    return o;
  }();

  // Does nothing once the server exists. Otherwise it overwrites options.dataDir and options.log,
  // so a test's own values for those two fields are lost.
  void start() {
    if (server_) return;
    options.dataDir = dir_.path;
    // The log callback may run on server threads, so lines are appended under logMu_.
    options.log = [this](std::string_view line) {
      std::lock_guard lk(logMu_);
      logLines_.emplace_back(line);
    };
    server_ = std::make_unique<Server>(options);
    auto port = server_->start();
    ASSERT_TRUE(port.has_value()) << port.error().message();
    http_ = std::make_unique<Http>(*port);
  }
  // The server is stopped first; dir_ is removed later, when the fixture object is destroyed.
  void TearDown() override {
    if (server_) server_->stop();
  }

  Http& http() {
    start();
    return *http_;
  }
  Server& server() {
    start();
    return *server_;
  }
  const std::string& dataDir() const { return dir_.path; }
  std::vector<std::string> logLines() {
    // Returns a copy taken under the lock, so callers can read it while the server keeps logging.
    std::lock_guard lk(logMu_);
    return logLines_;
  }

  // The password is "correct horse " plus the username, and the display name is "Name " plus the
  // username. On a failed registration the ids and token stay empty strings.
  Account signUp(const std::string& username, int oneTime = 3) {
    Account a;
    a.username = username;
    a.password = "correct horse " + username;
    a.device = makeDevice(oneTime);
    api::RegisterRequest req{username, "Name " + username, a.password, "", a.device};
    auto r = http().post("/auth/register", api::toJson(req));
    EXPECT_EQ(r.status, 201) << r.raw;
    a.userID = r.body["user"].value("id", "");
    a.deviceID = r.body.value("device_id", "");
    a.token = r.body.value("token", "");
    return a;
  }

  // Signs the account in on a new device.
  Account signInNewDevice(const Account& a, int oneTime = 3) {
    // The copy keeps username, password and userID and replaces only the device, deviceID and
    // token. Its pre-keys are numbered from 100 so they do not clash with the first device's ids 1
    // to 3.
    Account b = a;
    b.device = makeDevice(oneTime, 100);
    api::LoginRequest req{a.username, a.password, b.device};
    auto r = http().post("/auth/login", api::toJson(req));
    EXPECT_EQ(r.status, 200) << r.raw;
    b.deviceID = r.body.value("device_id", "");
    b.token = r.body.value("token", "");
    return b;
  }

  std::string direct(const Account& a, const Account& b) {
    auto r = http().post("/conversations", Json{{"type", "direct"}, {"username", b.username}},
                         a.token);
    // Either 200 or 201 is accepted as success.
    EXPECT_TRUE(r.status == 200 || r.status == 201) << r.raw;
    return r.body["conversation"].value("id", "");
  }

  Json envelope(const std::string& device, const std::string& text = "hello") {
    return Json{{"recipient_device_id", device},
                {"ciphertext", base64Encode(text)},
                {"type", "message"}};
  }

  Reply send(const Account& from, const std::string& conversation, const std::vector<Json>& envs,
             const std::vector<std::string>& attachments = {}) {
    // kind becomes "media" exactly when attachment ids are given, and attachment_ids is added only
    // then.
    Json body = {{"kind", attachments.empty() ? "text" : "media"}, {"envelopes", envs}};
    if (!attachments.empty()) body["attachment_ids"] = attachments;
    return http().post("/conversations/" + conversation + "/messages", body, from.token);
  }

  Json inbox(const Account& a, const std::string& query = "") {
    // The query is appended as written, for example "?after_id=7&limit=5".
    auto r = http().get("/inbox" + query, a.token);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["envelopes"];
  }

 private:
  // dir_ is declared before server_, so it is destroyed after the server; the directory outlives
  // every server that uses it.
  TempDir dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Http> http_;
  std::mutex logMu_;
  std::vector<std::string> logLines_;
};

}  // namespace velmo::server::test
