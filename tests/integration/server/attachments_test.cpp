// Multipart upload, limits, sealed storage and download rights.
#include <fstream>
#include <sstream>

#include "harness.h"

namespace velmo::server::test {
namespace {

// Adds a multipart upload helper built directly on raw(). It sets the app key, bearer token and
// Accept headers itself.
class server_attachments : public ServerFixture {
 protected:
  // blobs and mimes are separate lists. A mimes list shorter than blobs leaves the later files
  // without a declared type.
  Reply upload(const Account& a, const std::string& kind, const std::vector<std::string>& blobs,
               const std::vector<std::string>& mimes) {
    // kind goes first, as a plain field with no filename and no content type.
    httplib::MultipartFormDataItems form = {{"kind", kind, "", ""}};
    // Each blob becomes one files[] part named f<i>.enc with the generic binary type, so the
    // server learns the real type only from declared_mimes.
    for (size_t i = 0; i < blobs.size(); i++)
      form.push_back({"files[]", blobs[i], "f" + std::to_string(i) + ".enc", "application/octet-stream"});
    for (const auto& m : mimes) form.push_back({"declared_mimes[]", m, "", ""});
    auto r = http().raw().Post("/api/v1/attachments",
                               {{"X-App-Key", kAppKey}, {"Authorization", "Bearer " + a.token},
                                {"Accept", "application/json"}},
                               form);
    Reply out;
    // With no answer at all, a non-fatal failure is recorded and the default Reply is returned, so
    // the caller's status checks fail too.
    if (!r) {
      ADD_FAILURE() << "upload: no answer";
      return out;
    }
    out.status = r->status;
    out.raw = r->body;
    // body stays default when the answer is not JSON. raw keeps the text for failure messages.
    if (auto j = parseJson(r->body)) out.body = *j;
    return out;
  }
};

TEST_F(server_attachments, UploadStoresSealedBlobsAndDescribesThem) {
  Account a = signUp("alice");
  // This blob is a readable prefix plus 100000 filler bytes, and the second is 70000 zero bytes.
  // The prefix is later searched for in the stored file.
  std::string one = "first encrypted blob " + std::string(100000, 'x');
  std::string two(70000, '\0');
  // The uppercase "IMAGE/PNG" checks that declared types are lower-cased.
  auto r = upload(a, "photo", {one, two}, {"image/jpeg", "IMAGE/PNG"});
  ASSERT_EQ(r.status, 201) << r.raw;
  const Json& list = r.body["attachments"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["kind"], "photo");
  EXPECT_EQ(list[0]["mime"], "image/jpeg");
  EXPECT_EQ(list[1]["mime"], "image/png");
  EXPECT_EQ(list[0]["size"], int64_t(one.size()));
  EXPECT_EQ(list[0]["sha256"], hexEncode(sha256(one)));
  EXPECT_EQ(list[1]["sha256"], hexEncode(sha256(two)));
  EXPECT_EQ(list[0]["position"], 0);
  EXPECT_EQ(list[1]["position"], 1);
  // No encrypted_meta key appears when none was sent.
  EXPECT_FALSE(list[0].contains("encrypted_meta"));

  std::string id = list[0]["id"];
  // A blob is stored under the data directory at blobs/<first two characters of the id>/<id>.
  std::ifstream f(dataDir() + "/blobs/" + id.substr(0, 2) + "/" + id, std::ios::binary);
  ASSERT_TRUE(f.good());
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str().size(), one.size() + 28);  // nonce and tag around the sealed bytes
  // The readable prefix must not appear anywhere in the stored bytes.
  EXPECT_EQ(ss.str().find("first encrypted blob"), std::string::npos);

  // This goes through raw() to read the Content-Type header. The download comes back with the
  // generic type, not the declared image/jpeg, and with the exact uploaded bytes.
  auto down = http().raw().Get("/api/v1/attachments/" + id,
                               {{"X-App-Key", kAppKey}, {"Authorization", "Bearer " + a.token}});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(down->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(down->body, one);
}

TEST_F(server_attachments, UploadLimits) {
  options.publicConfig.Uploads_.MaxFileSizeMB = 1;
  options.publicConfig.Uploads_.MaxRequestSizeMB = 2;
  options.publicConfig.Uploads_.MaxPhotosPerMessage = 2;
  Account a = signUp("alice");
  // Exactly 1 MiB, which is the per-file limit set above.
  const std::string mib(1024 * 1024, 'a');
  struct Case {
    const char* what;
    std::string kind;
    std::vector<std::string> blobs;
    std::vector<std::string> mimes;
    int status;
    std::string message;  // error message, or the field message for 422
  };
  // mib + "b" is one byte over the file limit. Three exact-MiB files each pass the file limit but
  // total 3 MiB, over the 2 MiB request limit. Three photos exceed the per-message maximum of 2.
  std::vector<Case> cases = {
      {"file over 1 MiB", "file", {mib + "b"}, {}, 413, "Файл завеликий (максимум 1 МБ)"},
      {"three photos", "photo", {"a", "b", "c"}, {}, 413,
       "Забагато фото в одному повідомленні (максимум 2)"},
      {"request over 2 MiB", "file", {mib, mib, mib}, {}, 413, "Завеликий запит (максимум 2 МБ)"},
      {"unknown kind", "voice", {"a"}, {}, 422, "вид вкладення має бути photo, video або file"},
      {"no files", "file", {}, {}, 422, "не вибрано файлів"},
      {"gif as photo", "photo", {"a"}, {"image/gif"}, 422, "непідтримуваний тип фото image/gif"},
      {"webm as video", "video", {"a"}, {"video/webm"}, 422, "непідтримуваний тип відео video/webm"},
  };
  for (const auto& c : cases) {
    auto r = upload(a, c.kind, c.blobs, c.mimes);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
    // For 422 this takes the first message of the first field in errors. Any other status uses
    // error.message, or an empty string when it is absent.
    std::string got = r.status == 422 && r.body.contains("errors")
                          ? r.body["errors"].begin().value()[0].get<std::string>()
                          : r.body.value("error", Json::object()).value("message", "");
    EXPECT_EQ(got, c.message) << c.what;
  }
  // A file of exactly the limit passes; an undeclared type of a file becomes octet-stream.
  auto ok = upload(a, "file", {mib}, {});
  ASSERT_EQ(ok.status, 201) << ok.raw;
  // A file with no declared type is described as application/octet-stream.
  EXPECT_EQ(ok.body["attachments"][0]["mime"], "application/octet-stream");
}

TEST_F(server_attachments, UploadsCanBeDisabled) {
  // Disabling uploads gives 403 with a fixed message, before any form checks.
  options.publicConfig.Uploads_.Enabled = false;
  Account a = signUp("alice");
  auto r = upload(a, "file", {"x"}, {});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error"]["message"], "Завантаження файлів вимкнено на цьому сервері");
}

TEST_F(server_attachments, DownloadOnlyForTheUploaderAndMembersWhoReceivedIt) {
  Account a = signUp("alice");
  Account b = signUp("bob");
  Account c = signUp("carol");
  auto up = upload(a, "file", {"secret blob"}, {"application/pdf"});
  ASSERT_EQ(up.status, 201);
  std::string id = up.body["attachments"][0]["id"];
  // Before the upload is sent to anyone, only the uploader may fetch it. Others get 404 rather
  // than 403.
  EXPECT_EQ(http().get("/attachments/" + id, b.token).status, 404);  // not yet sent to bob

  // Bob cannot attach Alice's upload to a message of his own.
  std::string bc = direct(b, c);
  // The fourth argument of send lists attachment ids. Bob citing Alice's upload in his own
  // conversation is a field error on attachment_ids.
  auto steal = send(b, bc, {envelope(c.deviceID)}, {id});
  EXPECT_EQ(steal.status, 422);
  EXPECT_EQ(steal.field("attachment_ids"), "вкладення не знайдено");

  std::string ab = direct(a, b);
  // Once Alice sends the upload to Bob, his single inbox envelope lists the attachment with its
  // declared type and size, and the message kind becomes media.
  ASSERT_EQ(send(a, ab, {envelope(b.deviceID)}, {id}).status, 201);
  Json env = inbox(b);
  ASSERT_EQ(env.size(), 1u);
  const Json& att = env[0]["message"]["attachments"];
  ASSERT_EQ(att.size(), 1u);
  EXPECT_EQ(att[0]["id"], id);
  EXPECT_EQ(att[0]["mime"], "application/pdf");
  // 11 is the length of "secret blob".
  EXPECT_EQ(att[0]["size"], 11);
  EXPECT_EQ(env[0]["message"]["kind"], "media");

  EXPECT_EQ(http().get("/attachments/" + id, b.token).raw, "secret blob");
  // Carol shares a conversation with Bob but never received this message, so she gets 404 with the
  // not-found message.
  auto carol = http().get("/attachments/" + id, c.token);
  EXPECT_EQ(carol.status, 404);
  EXPECT_EQ(carol.message(), "Вкладення не знайдено");
  EXPECT_EQ(http().get("/attachments/no-such-id", a.token).status, 404);
  // An empty token is refused with 401 before any rights check.
  EXPECT_EQ(http().get("/attachments/" + id, "").status, 401);
}

TEST_F(server_attachments, ATamperedBlobFileIsReportedNotServed) {
  Account a = signUp("alice");
  auto up = upload(a, "file", {"original bytes"}, {});
  std::string id = up.body["attachments"][0]["id"];
  std::string path = dataDir() + "/blobs/" + id.substr(0, 2) + "/" + id;
  {
    // This flips one byte at offset 15. The stored file is 14 plaintext bytes plus 28, so the
    // offset lies inside it. XOR with 0x5a always changes the byte.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(15);
    char c = char(f.get());
    f.seekp(15);
    f.put(char(c ^ 0x5a));
  }
  auto r = http().get("/attachments/" + id, a.token);
  // The integrity failure answers 500 with a message instead of serving the altered content.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.message(), "Файл вкладення пошкоджено на сервері");
}

TEST_F(server_attachments, OversizedJsonBodyIsRefusedBeforeReading) {
  Account a = signUp("alice");
  // 9 MiB of spaces is not valid JSON, so the 413 rather than a 400 shows the size check runs
  // before any parsing.
  std::string big(9 * 1024 * 1024, ' ');
  auto r = http().raw().Post("/api/v1/inbox/ack",
                             {{"X-App-Key", kAppKey}, {"Authorization", "Bearer " + a.token}}, big,
                             "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_NE(r->body.find("Завеликий запит"), std::string::npos);
}

}  // namespace
}  // namespace velmo::server::test
