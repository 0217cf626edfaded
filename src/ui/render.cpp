/*
 * Assembles the single HTML page from the embedded assets, derives a Content-Security-Policy for
 * it, and builds the scripts that deliver events to the page. Render fills the placeholders of
 * index.html with the stylesheet and the scripts. ContentSecurityPolicy then scans the finished
 * text for inline script and style elements and allows only their SHA-256 hashes, so it must see
 * the page after every insertion. WithContentSecurityPolicy places that policy in a meta tag.
 */
#include "ui/render.h"

#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"

namespace velmo::ui {

namespace {

constexpr std::string_view kFallbackPage =
    "<!doctype html>\n<meta charset=\"utf-8\">\n<p>UI assets missing</p>\n";

// Only the first occurrence is replaced; a page without the placeholder is left as it is.
void replaceFirst(std::string& text, std::string_view placeholder, std::string_view insert) {
  size_t at = text.find(placeholder);
  if (at == std::string::npos) return;
  text.replace(at, placeholder.size(), insert);
}

// The newlines after the open tag and before the close tag become part of the element text, and so
// of its hash.
std::string wrap(std::string_view open, std::string_view body, std::string_view close) {
  std::string out;
  out.reserve(open.size() + body.size() + close.size() + 2);
  out.append(open).append("\n").append(body).append("\n").append(close);
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive search for an ASCII needle.
size_t findNoCase(std::string_view hay, std::string_view needle, size_t from = 0) {
  // Only the page side is lowered, so needles must be lowercase ASCII; e.g. script matches SCRIPT
  // in the page.
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool isTagEnd(char c) {
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The '>' that ends the start tag beginning at `from`, skipping quoted attribute values.
size_t tagEnd(std::string_view page, size_t from) {
  // A '>' inside a quoted value does not end the tag: for <script data-x="a>b"> the result is the
  // last '>'.
  char quote = 0;
  for (size_t i = from; i < page.size(); ++i) {
    char c = page[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Whether a start tag's attribute text names `attr` (as a whole attribute name).
bool hasAttribute(std::string_view tag, std::string_view attr) {
  for (size_t at = findNoCase(tag, attr); at != std::string_view::npos;
       at = findNoCase(tag, attr, at + 1)) {
    // The name must follow white space and be followed by '=' or a tag-end character, so data-src
    // and srcset do not count as src.
    bool startOk = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n' ||
                              tag[at - 1] == '\r' || tag[at - 1] == '\f');
    size_t end = at + attr.size();
    bool endOk = end >= tag.size() || tag[end] == '=' || isTagEnd(tag[end]);
    if (startOk && endOk) return true;
  }
  return false;
}

// The HTML parser turns CR LF and lone CR into LF before scripts see their text, and the
// browser hashes that text.
std::string normalizeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Example: a\r\nb\rc becomes a\nb\nc, one LF for each line break.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string hashSource(std::string_view body) {
  std::string norm = normalizeNewlines(body);
  return "'sha256-" + base64Encode(sha256(norm)) + "'";
}

struct InlineHashes {
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
};

InlineHashes inlineHashes(std::string_view page) {
  InlineHashes out;
  std::set<std::string> seenScripts, seenStyles;
  size_t i = 0;
  // Scans from each '<' and skips whole comments; an unterminated comment ends the scan, so
  // elements after it get no hash.
  while ((i = page.find('<', i)) != std::string_view::npos) {
    if (page.substr(i, 4) == "<!--") {
      size_t end = page.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    std::string_view kind;
    for (std::string_view k : {std::string_view("script"), std::string_view("style")}) {
      size_t n = 1 + k.size();
      if (i + n < page.size() && findNoCase(page.substr(i + 1, k.size()), k) == 0 &&
          isTagEnd(page[i + n])) {
        kind = k;
        break;
      }
    }
    if (kind.empty()) {
      ++i;
      continue;
    }
    size_t open = tagEnd(page, i);
    if (open == std::string_view::npos) break;
    std::string close = "</" + std::string(kind);
    size_t end = open + 1;
    // Looks for a close tag followed by a tag-end character or the end of the page, stepping over
    // text such as </scriptx; with no close tag the body runs to the end of the page.
    for (;;) {
      end = findNoCase(page, close, end);
      if (end == std::string_view::npos || end + close.size() >= page.size() ||
          isTagEnd(page[end + close.size()]))
        break;
      end += close.size();
    }
    if (end == std::string_view::npos) end = page.size();
    std::string_view tag = page.substr(i, open - i);
    std::string_view body = page.substr(open + 1, end - open - 1);
    if (kind == "script") {
      // Scripts with a src attribute have no inline text to hash; style elements are hashed in
      // every case.
      if (!hasAttribute(tag, "src")) {
        std::string h = hashSource(body);
        // The set drops repeated hashes while the vector keeps the order of first appearance.
        if (seenScripts.insert(h).second) out.scripts.push_back(h);
      }
    } else {
      std::string h = hashSource(body);
      if (seenStyles.insert(h).second) out.styles.push_back(h);
    }
    i = end;
  }
  return out;
}

// Where the policy's <meta> goes: right after <head ...>, else after the doctype, else first.
size_t metaPosition(std::string_view page) {
  for (size_t at = findNoCase(page, "<head"); at != std::string_view::npos;
       at = findNoCase(page, "<head", at + 1)) {
    // The character after <head must end the name, so <header> is passed over.
    if (at + 5 < page.size() && isTagEnd(page[at + 5])) {
      size_t end = tagEnd(page, at);
      if (end != std::string_view::npos) return end + 1;
    }
  }
  size_t start = 0;
  // A UTF-8 byte order mark and leading white space are skipped before the doctype, which is
  // matched without regard to case.
  if (page.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
  while (start < page.size() && (page[start] == ' ' || page[start] == '\n' ||
                                 page[start] == '\r' || page[start] == '\t'))
    ++start;
  if (findNoCase(page.substr(start, 9), "<!doctype") == 0) {
    size_t end = page.find('>', start);
    if (end != std::string_view::npos) return end + 1;
  }
  return 0;
}

// Valid JSON never holds a raw U+2028/U+2029 outside a string, so escaping them is exact, and
// script parsers that still treat them as line breaks see none.
std::string escapeLineSeparators(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string Render(std::optional<std::string_view> indexHTML, std::string_view appCSS,
                   std::string_view livekitJS, std::string_view appJS) {
  // Without index.html the fixed fallback page is returned and no asset is inserted.
  if (!indexHTML) return std::string(kFallbackPage);
  std::string page(*indexHTML);
  // Each replacement works on the previous result, so a placeholder text inside an inserted
  // file can be hit by a later replacement, as in every host of this page.
  replaceFirst(page, "<!--APP_CSS-->", wrap("<style>", appCSS, "</style>"));
  replaceFirst(page, "<!--LIVEKIT_JS-->", wrap("<script>", livekitJS, "</script>"));
  replaceFirst(page, "<!--APP_JS-->", wrap("<script>", appJS, "</script>"));
  return page;
}

std::string Render() {
  // Finds an embedded file by name; a listed file that is not present counts as missing, and a
  // missing stylesheet or script is inserted as empty text.
  auto file = [](std::string_view name) -> std::optional<std::string_view> {
    for (size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
      const auto& f = detail::kEmbeddedFiles[i];
      if (name == f.name && f.present) return std::string_view(f.data, f.size);
    }
    return std::nullopt;
  };
  return Render(file("index.html"), file("app.css").value_or(""),
                file("livekit-client.umd.js").value_or(""), file("app.js").value_or(""));
}

std::string ContentSecurityPolicy(std::string_view page) {
  InlineHashes h = inlineHashes(page);
  auto sources = [](const std::vector<std::string>& v) {
    // An empty list gives 'none', so a page without inline scripts allows no script at all.
    if (v.empty()) return std::string(" 'none'");
    std::string s;
    for (const auto& x : v) s += " " + x;
    return s;
  };
  // Style elements are limited to their hashes, while inline style attributes are allowed as a
  // whole.
  return "default-src 'none'; script-src" + sources(h.scripts) +
         "; style-src-elem" + sources(h.styles) +
         "; style-src-attr 'unsafe-inline'"
         "; img-src data: blob:; media-src data: blob:; font-src data:"
         "; connect-src https: wss: data: blob:"
         "; object-src 'none'; frame-src 'none'; worker-src 'none'; manifest-src 'none'"
         "; base-uri 'none'; form-action 'none'";
}

std::string WithContentSecurityPolicy(std::string_view page) {
  // The policy text holds single quotes and base64 but no double quote, so it fits unescaped in
  // the content attribute; the meta tag holds no script or style, so inserting it leaves the
  // hashes valid.
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                     ContentSecurityPolicy(page) + "\">";
  size_t at = metaPosition(page);
  std::string out;
  out.reserve(page.size() + meta.size());
  out.append(page.substr(0, at)).append(meta).append(page.substr(at));
  return out;
}

std::string EventScript(std::string_view name, std::string_view payload) {
  // A payload that is not valid JSON, the empty string included, is sent as null rather than
  // spliced into the script.
  bool valid = nlohmann::json::accept(payload.begin(), payload.end());
  std::string script = "window.__velmoEvent && window.__velmoEvent(";
  // The name goes in as a JSON string literal, so its quotes are escaped; the guard lets the call
  // do nothing before the page defines its handler. Example: name msg with payload {"a":1} gives
  // window.__velmoEvent && window.__velmoEvent("msg", {"a":1});
  script += encodeJson(Json(std::string(name)));
  script += ", ";
  script += valid ? escapeLineSeparators(payload) : std::string("null");
  script += ");";
  return script;
}

}  // namespace velmo::ui
