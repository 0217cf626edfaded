// Attachment upload (multipart form) and download (raw bytes with caps).
#include <atomic>
#include <regex>

#include <gtest/gtest.h>

#include "api/client.h"
#include "api/multipart.h"
#include "test_server.h"

namespace velmo::api {
namespace {

using testing::RunningServer;

// Builds a byte vector from a view; an argument such as std::string("\0\xff", 2) keeps its zero
// byte because its length is explicit.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(api_UploadForm, ExactBytesAndPartOrder) {
  // The expected form fixes the part order: one kind part, then one files[] part per blob in
  // order, then one declared_mimes[] part per type, then the boundary with two trailing dashes.
  // Each file name gains ".enc", an empty name becomes "file.enc", and every file part is typed
  // application/octet-stream whatever type was declared for it.
  std::string form = uploadForm("BND", "photo", {bytes("abc"), bytes(std::string("\0\xff", 2))},
                                {"a.jpg", ""}, {"image/jpeg", "image/png"});
  std::string want =
      "--BND\r\n"
      "Content-Disposition: form-data; name=\"kind\"\r\n\r\n"
      "photo"
      "\r\n--BND\r\n"
      "Content-Disposition: form-data; name=\"files[]\"; filename=\"a.jpg.enc\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "abc"
      "\r\n--BND\r\n"
      "Content-Disposition: form-data; name=\"files[]\"; filename=\"file.enc\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      std::string("\0\xff", 2) +
      "\r\n--BND\r\n"
      "Content-Disposition: form-data; name=\"declared_mimes[]\"\r\n\r\n"
      "image/jpeg"
      "\r\n--BND\r\n"
      "Content-Disposition: form-data; name=\"declared_mimes[]\"\r\n\r\n"
      "image/png"
      "\r\n--BND--\r\n";
  EXPECT_EQ(form, want);
}

TEST(api_UploadForm, FileNames) {
  struct Case {
    std::vector<std::string> names;
    size_t files;
    std::vector<std::string> want;
  };
  // Each case gives the names passed, how many blobs are uploaded and the filename values
  // expected. Blobs without a name fall back to "file.enc", quotes and backslashes get a backslash
  // escape, CR and LF are percent-encoded, and non-ASCII bytes pass through unchanged.
  const std::vector<Case> cases = {
      {{"a.jpg", ""}, 2, {"a.jpg.enc", "file.enc"}},
      {{"x"}, 3, {"x.enc", "file.enc", "file.enc"}},
      {{}, 1, {"file.enc"}},
      {{"a\"b\\c"}, 1, {"a\\\"b\\\\c.enc"}},
      // A line break must not end the part header early.
      {{"evil\r\nContent-Type: text/html"}, 1, {"evil%0D%0AContent-Type: text/html.enc"}},
      {{"фото.png"}, 1, {"фото.png.enc"}},
  };
  for (const auto& tc : cases) {
    std::vector<Bytes> files(tc.files, bytes("z"));
    std::string form = uploadForm("B", "file", files, tc.names, {});
    std::vector<std::string> got;
    std::string key = "filename=\"";
    // Collects every filename value by scanning from one match to the next; a value ends at the
    // quote that closes its header line, so an escaped quote inside it does not end it early.
    for (size_t p = form.find(key); p != std::string::npos; p = form.find(key, p + 1)) {
      size_t end = form.find("\"\r\n", p);
      got.push_back(form.substr(p + key.size(), end - p - key.size()));
    }
    EXPECT_EQ(got, tc.want);
    // The injected text must never show up as a real header line, whatever the case.
    EXPECT_EQ(form.find("\r\nContent-Type: text/html"), std::string::npos);
  }
}

TEST(api_UploadForm, BoundaryIsSixtyRandomHexDigits) {
  // Two calls that differ show the boundary is not fixed; the full match rules out short or
  // upper-case output.
  std::string a = newBoundary(), b = newBoundary();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{60}"))) << a;
  EXPECT_NE(a, b);
}

TEST(api_UploadAttachments, SendsTheFormAndReturnsTheRecords) {
  RunningServer srv([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"attachments":[{"id":"a1","kind":"photo","size":3,"position":0},)"
                    R"({"id":"a2","kind":"photo","size":2,"position":1}]})",
                    "application/json");
  });
  Client c = NewClient(srv.url(), "k", "");
  c.Token = "t";
  auto r = c.UploadAttachments(Context::background(), "photo",
                               {bytes("abc"), bytes(std::string("\0\x01", 2))},
                               {"one.jpg", "two \"q\".png"}, {"image/jpeg", "image/png"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].ID, "a1");
  EXPECT_EQ((*r)[1].ID, "a2");
  EXPECT_EQ((*r)[1].Position, 1);

  // srv.last() is the most recent request as the server parsed it, so the checks below see the
  // form after the server split it into parts.
  auto req = srv.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v1/attachments");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer t");
  EXPECT_EQ(req.header("X-Client-Version"), "1.0.0");
  EXPECT_TRUE(std::regex_match(req.header("Content-Type"),
                               std::regex("multipart/form-data; boundary=[0-9a-f]{60}")))
      << req.header("Content-Type");
  // Gathers every part with one field name in arrival order; equal_range on the multimap yields
  // all duplicates, not just the first.
  auto one = [&](const std::string& name) {
    std::vector<httplib::MultipartFormData> out;
    auto [b, e] = req.files.equal_range(name);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
  };
  auto kind = one("kind");
  ASSERT_EQ(kind.size(), 1u);
  EXPECT_EQ(kind[0].content, "photo");
  EXPECT_EQ(kind[0].filename, "");
  auto files = one("files[]");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename, "one.jpg.enc");
  EXPECT_EQ(files[0].content, "abc");
  EXPECT_EQ(files[0].content_type, "application/octet-stream");
  EXPECT_EQ(files[1].content, std::string("\0\x01", 2));
  auto mimes = one("declared_mimes[]");
  ASSERT_EQ(mimes.size(), 2u);
  EXPECT_EQ(mimes[0].content, "image/jpeg");
  EXPECT_EQ(mimes[1].content, "image/png");
}

TEST(api_UploadAttachments, Failures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
    int apiStatus;  // 0: not a server answer
  };
  // An empty 200 body fails with the same text parseJson gives for "", and a wrongly shaped body
  // names the field path; a 413 with a JSON message uses that message, and a 502 with no body uses
  // the fixed server-error text. Only non-2xx answers carry an APIError.
  const std::vector<Case> cases = {
      {"empty success body", 200, "", std::string(parseJson("").error().message()), 0},
      {"wrong shape", 200, R"({"attachments":{}})",
       "cannot unmarshal object into uploadResult.attachments of type array", 0},
      {"too big", 413, R"({"message":"too big"})", "too big", 413},
      {"server error", 502, "", "Помилка сервера (502)", 502},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The handler refers to tc, which stays valid because srv is destroyed at the end of each loop
    // pass.
    RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
      res.status = tc.status;
      // An empty body gets no content at all, so the answer carries no Content-Type either.
      if (!tc.body.empty()) res.set_content(tc.body, "application/json");
    });
    Client c = NewClient(srv.url(), "k", "");
    auto r = c.UploadAttachments(Context::background(), "file", {bytes("x")}, {"x"}, {"a/b"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
    if (tc.apiStatus) {
      ASSERT_NE(r.error().api(), nullptr);
      EXPECT_EQ(r.error().api()->status, tc.apiStatus);
    } else {
      EXPECT_EQ(r.error().api(), nullptr);
    }
  }
}

TEST(api_DownloadAttachment, ReturnsTheBytes) {
  // Eleven bytes, among them a zero, 0xff and CRLF, show that the download returns raw bytes
  // untouched; the explicit length keeps the leading zero.
  const std::string blob("\x00\x01secret\xff\r\n", 11);
  RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(blob, "application/octet-stream");
  });
  Client c = NewClient(srv.url(), "k", "");
  auto r = c.DownloadAttachment(Context::background(), "a/b");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(toString(*r), blob);
  auto req = srv.last();
  EXPECT_EQ(req.method, "GET");
  // The id is percent-encoded as a single path segment, so "a/b" becomes "a%2Fb" and does not add
  // a path level.
  EXPECT_EQ(req.target, "/api/v1/attachments/a%2Fb");
  EXPECT_EQ(req.header("Accept"), "application/octet-stream");
  // The download asks for octet-stream in place of the usual JSON Accept; a count of one shows the
  // value is replaced rather than added.
  EXPECT_EQ(req.headers.count("Accept"), 1u);
  EXPECT_EQ(req.header("X-App-Key"), "k");
}

TEST(api_DownloadAttachment, ErrorAnswers) {
  struct Case {
    int status;
    std::string body, want;
  };
  // A 404 with no body and a 500 with non-JSON text get fixed texts, while a 403 with a structured
  // error uses its message; every case keeps its status in the APIError.
  const std::vector<Case> cases = {
      {404, "", "Не знайдено"},
      {403, R"({"error":{"code":"forbidden","message":"Немає доступу"}})", "Немає доступу"},
      {500, "<html>", "Помилка сервера (500)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
      res.status = tc.status;
      res.set_content(tc.body, "application/json");
    });
    auto r = NewClient(srv.url(), "k", "").DownloadAttachment(Context::background(), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
    ASSERT_NE(r.error().api(), nullptr);
    EXPECT_EQ(r.error().api()->status, tc.status);
  }
}

// Offers `total` bytes that start with `prefix`; counts what the socket took.
void serveBig(httplib::Response& res, int status, std::string prefix, size_t total,
              std::shared_ptr<std::atomic<size_t>> written) {
  res.status = status;
  // The provider is called again for each next range and writes at most 1 MiB per call, overlaying
  // prefix on the first bytes of the stream; past the prefix only 'x' is sent. Returning false
  // when sink.write fails ends the response, which is how a client that stops reading shows up
  // here.
  res.set_content_provider(total, "application/octet-stream",
                           [=](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::string chunk(std::min<size_t>(length, 1 << 20), 'x');
                             for (size_t i = 0; i < chunk.size() && offset + i < prefix.size(); ++i)
                               chunk[i] = prefix[offset + i];
                             if (!sink.write(chunk.data(), chunk.size())) return false;
                             *written += chunk.size();
                             return true;
                           });
}

TEST(api_DownloadAttachment, BlobIsCutAt110MiB) {
  // 400 MiB are offered; the client must keep exactly kMaxDownload bytes, beginning with the
  // prefix.
  constexpr size_t kTotal = 400u << 20;
  auto written = std::make_shared<std::atomic<size_t>>(0);
  RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
    serveBig(res, 200, "HEAD", kTotal, written);
  });
  auto r = NewClient(srv.url(), "k", "").DownloadAttachment(Context::background(), "big");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), kMaxDownload);
  EXPECT_EQ(toString(Bytes(r->begin(), r->begin() + 4)), "HEAD");
  // Stopping the server ends the provider, so written no longer changes once it is read.
  srv.stop();
  // Staying below half the total, 200 MiB, shows the client stopped near its cap instead of
  // draining the stream.
  EXPECT_LT(written->load(), kTotal / 2) << "the client read far past its cap";
}

TEST(api_DownloadAttachment, ErrorBodyIsReadUpToOneMiB) {
  // A message that runs past 1 MiB is cut, so the body is ignored.
  constexpr size_t kTotal = 64u << 20;
  {
    auto written = std::make_shared<std::atomic<size_t>>(0);
    RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
      // The message string does not close within the first MiB, so the cut body is not valid JSON
      // and the client falls back to the status text.
      serveBig(res, 400, R"({"message":")", kTotal, written);
    });
    auto r = NewClient(srv.url(), "k", "").DownloadAttachment(Context::background(), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Помилка сервера (400)");
    srv.stop();
    EXPECT_LT(written->load(), kTotal / 2);
  }
  // One that ends right at 1 MiB is read whole.
  std::string nearCap = R"({"message":")" + std::string(kMaxDownloadErrorBody - 14, 'm') + R"("})";
  // The JSON wrapper is 14 bytes, 12 for the opening part and 2 for the closing quote and brace,
  // so the body is exactly the cap.
  ASSERT_EQ(nearCap.size(), kMaxDownloadErrorBody);
  RunningServer srv([&](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(nearCap, "application/json");
  });
  auto r = NewClient(srv.url(), "k", "").DownloadAttachment(Context::background(), "x");
  ASSERT_FALSE(r);
  // The message is the whole run of m characters, the cap minus the 14 wrapper bytes, so nothing
  // at the cap was dropped.
  EXPECT_EQ(r.error().message().size(), kMaxDownloadErrorBody - 14);
}

}  // namespace
}  // namespace velmo::api
