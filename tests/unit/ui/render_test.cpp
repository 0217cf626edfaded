/*
 * Tests for the ui rendering helpers. Render splices a stylesheet and two scripts into an HTML
 * template at comment placeholders, and with no arguments returns an embedded page that must equal
 * the page built from the source files. ContentSecurityPolicy hashes the page's inline blocks into
 * its script and style directives, and WithContentSecurityPolicy inserts that policy as a meta tag
 * ahead of them. EventScript builds a JavaScript call whose name and payload can only be data. The
 * directive helper cuts one directive out of a policy so each can be compared whole.
 */
#include "ui/render.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace velmo::ui {
namespace {

// When no template is given, the three asset strings are ignored and a fixed fallback page is
// returned.
TEST(Render, MissingIndexGivesFallbackPage) {
  std::string page = Render(std::nullopt, "body{}", "var lk;", "var app;");
  EXPECT_EQ(page, "<!doctype html>\n<meta charset=\"utf-8\">\n<p>UI assets missing</p>\n");
}

// The cases show that each placeholder is replaced only at its first occurrence, in the order CSS,
// LiveKit, app script. An earlier insert can therefore supply a placeholder that a later step
// fills. Replacement text is copied literally, with no $ patterns. An empty template counts as
// present, so it yields "" rather than the fallback page.
TEST(Render, SplicesEachPlaceholderOnceInOrder) {
  struct Case {
    const char* what;
    const char* html;
    const char* css;
    const char* lk;
    const char* js;
    const char* want;
  } cases[] = {
      {"all three", "<head><!--APP_CSS--></head><!--LIVEKIT_JS--><!--APP_JS-->", "a{}", "LK",
       "JS", "<head><style>\na{}\n</style></head><script>\nLK\n</script><script>\nJS\n</script>"},
      {"empty files still wrap", "<!--APP_CSS-->|<!--LIVEKIT_JS-->|<!--APP_JS-->", "", "", "",
       "<style>\n\n</style>|<script>\n\n</script>|<script>\n\n</script>"},
      {"absent placeholders left alone", "<p>x</p><!--APP_JS-->", "a{}", "LK", "JS",
       "<p>x</p><script>\nJS\n</script>"},
      {"only the first occurrence", "<!--APP_JS--><!--APP_JS-->", "", "", "JS",
       "<script>\nJS\n</script><!--APP_JS-->"},
      {"later steps see earlier inserts", "<!--APP_CSS-->", "/*<!--APP_JS-->*/", "", "JS",
       "<style>\n/*<script>\nJS\n</script>*/\n</style>"},
      {"replacement text is literal", "<!--APP_JS-->", "", "", "s.replace(/x/, '$&$1$$')",
       "<script>\ns.replace(/x/, '$&$1$$')\n</script>"},
      {"no placeholders at all", "<!doctype html><p>plain</p>", "a{}", "LK", "JS",
       "<!doctype html><p>plain</p>"},
      {"empty index is not missing", "", "a{}", "LK", "JS", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(std::string_view(c.html), c.css, c.lk, c.js), c.want) << c.what;
  }
}

// Opens in binary mode so bytes, including CR LF pairs, are read unchanged for the byte-for-byte
// check. Returns nullopt when the file cannot be opened.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The embedded copy must be byte for byte the files it was built from.
TEST(Render, EmbeddedPageEqualsThePageFiles) {
  std::string ui = std::string(VELMO_SOURCE_DIR) + "/src/ui/";
  auto html = readFile(ui + "index.html");
  auto css = readFile(ui + "app.css");
  auto js = readFile(ui + "app.js");
  // The LiveKit client is read from the build tree, under the npm install, not from the source
  // tree.
  auto lk = readFile(std::string(VELMO_BINARY_DIR) +
                     "/src/ui/npm/node_modules/livekit-client/dist/livekit-client.umd.js");
  // Both checks are fatal because html and lk are dereferenced below. The css and js files may be
  // absent and then count as empty.
  ASSERT_TRUE(lk) << "the build installs the LiveKit client";
  ASSERT_TRUE(html);
  EXPECT_NE(lk->find("LivekitClient"), std::string::npos);
  std::string want = Render(*html, css.value_or(""), *lk, js.value_or(""));
  std::string got = Render();
  // The size check gives a short failure message. The content is compared through EXPECT_TRUE so a
  // mismatch does not print both full pages.
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  // Confirms the placeholder was actually consumed in the embedded page.
  EXPECT_EQ(got.find("<!--APP_JS-->"), std::string::npos);
}

// Hashes below were computed with `printf %s TEXT | openssl dgst -sha256 -binary | base64`.
constexpr const char* kAlertHash = "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='";
// Each value is a quoted CSP hash source. By the cases below, kAlertHash matches the text
// alert(1), kStyleHash matches body{color:red}, and kVarHash matches the var block once its line
// endings are normalised to LF.
constexpr const char* kStyleHash = "'sha256-FcQqt3aNlV7AZnGV4zkQRVeCeJOxbMPnQSx258L803E='";
constexpr const char* kVarHash = "'sha256-UXNer4npOCf/F4eCtHkKG99a5wMJMyYh4BeQWH3QeYQ='";

// Returns the directive from its name up to the next ';' (or the end), or "" if absent. The
// trailing space in the search keeps "script-src" from matching "script-src-elem". Example: for
// "default-src 'none'; img-src data: blob:" and "img-src", the match is found at "; img-src ", at
// moves two past it, and the result is "img-src data: blob:".
std::string directive(const std::string& csp, const std::string& name) {
  size_t at = csp.find("; " + name + " ");
  // rfind at position 0 acts as a starts-with test for a directive that opens the policy.
  if (at == std::string::npos && csp.rfind(name + " ", 0) == 0) at = 0;
  else if (at != std::string::npos) at += 2;
  if (at == std::string::npos) return "";
  size_t end = csp.find(';', at);
  return csp.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// From the cases: a lone CR or CR LF hashes as LF, and tag names match case-insensitively.
// Identical blocks are listed once. A src attribute, but not data-src, leaves a block unhashed.
// Blocks inside HTML comments are skipped, and a quoted '>' does not end the tag. Names must match
// exactly, and a directive with nothing to allow reads 'none'.
TEST(ContentSecurityPolicy, AllowsExactlyTheInlineBlocks) {
  struct Case {
    const char* what;
    std::string page;
    std::string scripts;
    std::string styles;
  } cases[] = {
      {"one of each", "<head><style>body{color:red}</style><script>alert(1)</script></head>",
       std::string("script-src ") + kAlertHash, std::string("style-src-elem ") + kStyleHash},
      {"CR LF counts as LF", "<script>\r\nvar a = 1;\r\n</script>",
       std::string("script-src ") + kVarHash, "style-src-elem 'none'"},
      {"lone CR counts as LF", "<script>\rvar a = 1;\r</script>",
       std::string("script-src ") + kVarHash, "style-src-elem 'none'"},
      {"upper case tags and attributes", "<SCRIPT type=\"text/javascript\">alert(1)</SCRIPT >",
       std::string("script-src ") + kAlertHash, "style-src-elem 'none'"},
      {"duplicates listed once", "<script>alert(1)</script><script>alert(1)</script>",
       std::string("script-src ") + kAlertHash, "style-src-elem 'none'"},
      {"external scripts get no hash", "<script src=\"x.js\">alert(1)</script>",
       "script-src 'none'", "style-src-elem 'none'"},
      {"a data-src attribute is not src", "<script data-src=\"x\">alert(1)</script>",
       std::string("script-src ") + kAlertHash, "style-src-elem 'none'"},
      {"commented-out blocks are not allowed", "<!-- <script>alert(1)</script> -->",
       "script-src 'none'", "style-src-elem 'none'"},
      {"'>' inside a quoted attribute", "<script nonce=\"a>b\">alert(1)</script>",
       std::string("script-src ") + kAlertHash, "style-src-elem 'none'"},
      {"<scripts> and <stylesheet> are not blocks",
       "<script>alert(1)</script><scripts>x</scripts><stylesheet>",
       std::string("script-src ") + kAlertHash, "style-src-elem 'none'"},
      {"nothing inline", "<p>hello</p>", "script-src 'none'", "style-src-elem 'none'"},
  };
  for (const auto& c : cases) {
    std::string csp = ContentSecurityPolicy(c.page);
    EXPECT_EQ(directive(csp, "script-src"), c.scripts) << c.what << "\n" << csp;
    EXPECT_EQ(directive(csp, "style-src-elem"), c.styles) << c.what << "\n" << csp;
  }
}

TEST(ContentSecurityPolicy, ForbidsRemoteCodeAndInlineHandlers) {
  std::string csp = ContentSecurityPolicy("<script>alert(1)</script>");
  EXPECT_EQ(directive(csp, "default-src"), "default-src 'none'");
  EXPECT_EQ(directive(csp, "img-src"), "img-src data: blob:");
  EXPECT_EQ(directive(csp, "media-src"), "media-src data: blob:");
  EXPECT_EQ(directive(csp, "object-src"), "object-src 'none'");
  EXPECT_EQ(directive(csp, "base-uri"), "base-uri 'none'");
  // The leading space makes " *" match only a bare wildcard source.
  for (const char* loose : {"unsafe-eval", "unsafe-hashes", "strict-dynamic", "http:", " *"})
    EXPECT_EQ(directive(csp, "script-src").find(loose), std::string::npos) << loose;
  // The first 'unsafe-inline' must be the one just before img-src, so no earlier directive carries
  // it.
  EXPECT_EQ(csp.find("'unsafe-inline'; img-src"), csp.find("'unsafe-inline'"))
      << "only style attributes may be inline: " << csp;
}

// The meta goes right after a head start tag, which may have attributes and any case, but not
// after header. Without a head it goes after the doctype, and with neither at the very start.
TEST(ContentSecurityPolicy, MetaGoesBeforeEveryInlineBlock) {
  struct Case {
    const char* what;
    std::string page;
    std::string before;  // text the meta must directly follow
  } cases[] = {
      {"after head", "<!doctype html><html><head><meta charset=\"utf-8\"><script>a</script>",
       "<!doctype html><html><head>"},
      {"head with attributes", "<!DOCTYPE html><HEAD lang=\"uk\"><style>a{}</style>",
       "<!DOCTYPE html><HEAD lang=\"uk\">"},
      {"<header> is not head", "<!doctype html><header></header><head><script>a</script>",
       "<!doctype html><header></header><head>"},
      {"no head: after the doctype", "<!doctype html>\n<meta charset=\"utf-8\">\n<p>x</p>",
       "<!doctype html>"},
      {"neither: first", "<script>a</script>", ""},
  };
  for (const auto& c : cases) {
    std::string out = WithContentSecurityPolicy(c.page);
    std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                       ContentSecurityPolicy(c.page) + "\">";
    // The output must be the untouched prefix, then the meta built from the original page, then
    // the untouched rest.
    EXPECT_EQ(out.substr(0, c.before.size() + meta.size()), c.before + meta) << c.what;
    EXPECT_EQ(out.substr(c.before.size() + meta.size()), c.page.substr(c.before.size()))
        << c.what;
  }
}

// The name is written as a JSON string with quotes, backslashes, control characters, < and >, and
// U+2028/U+2029 escaped, so it cannot close the script or the string. The payload is kept only if
// it is one complete strict JSON value in valid UTF-8, otherwise null. Its line separators are
// escaped too. The guard skips the call when no handler exists.
TEST(EventScript, NameAndPayloadStayData) {
  struct Case {
    const char* what;
    std::string name;
    std::string payload;
    std::string want;
  } cases[] = {
      {"plain", "rpc", R"({"id":1,"ok":true})",
       R"(window.__velmoEvent && window.__velmoEvent("rpc", {"id":1,"ok":true});)"},
      {"quotes and backslashes in the name", "a\"b\\c');alert(1);//", "null",
       R"(window.__velmoEvent && window.__velmoEvent("a\"b\\c');alert(1);//", null);)"},
      {"script end tag in the name", "</script><script>x", "1",
       R"(window.__velmoEvent && window.__velmoEvent("\u003c/script\u003e\u003cscript\u003ex", 1);)"},
      {"line separators in the name", "a\u2028b\u2029c", "[]",
       R"(window.__velmoEvent && window.__velmoEvent("a\u2028b\u2029c", []);)"},
      {"line separators in the payload", "m", "[\"x\u2028y\u2029z\"]",
       R"(window.__velmoEvent && window.__velmoEvent("m", ["x\u2028y\u2029z"]);)"},
      {"not JSON becomes null", "m", "alert(1)",
       R"(window.__velmoEvent && window.__velmoEvent("m", null);)"},
      {"trailing code becomes null", "m", "{} ); alert(1); (",
       R"(window.__velmoEvent && window.__velmoEvent("m", null);)"},
      {"empty payload becomes null", "m", "",
       R"(window.__velmoEvent && window.__velmoEvent("m", null);)"},
      {"invalid UTF-8 payload becomes null", "m", "\"\xff\"",
       R"(window.__velmoEvent && window.__velmoEvent("m", null);)"},
      {"JSON with comments becomes null", "m", "/*x*/1",
       R"(window.__velmoEvent && window.__velmoEvent("m", null);)"},
      {"control characters in the name", std::string("a\nb\0c", 5), "true",
       R"(window.__velmoEvent && window.__velmoEvent("a\nb\u0000c", true);)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventScript(c.name, c.payload), c.want) << c.what;
  }
}

}  // namespace
}  // namespace velmo::ui
