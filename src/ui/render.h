// The single page the window shows, and the texts the host builds around it.
//
// The page files ("index.html", "app.css", "livekit-client.umd.js", "app.js") are embedded in
// the executable at build time; `Render` splices them into one HTML text. Everything here is a
// pure function of its inputs and safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::ui {

// The page assembled from the embedded files.
std::string Render();

// The same from given file texts; an absent "index.html" gives the fallback page, any other
// absent file counts as empty text.
std::string Render(std::optional<std::string_view> indexHTML, std::string_view appCSS,
                   std::string_view livekitJS, std::string_view appJS);

// The Content-Security-Policy for `page`: no remote code, the page's own inline <script> and
// <style> blocks allowed by their SHA-256 hashes, images and media from data: and blob: only,
// network access only over https and wss (what a call needs).
std::string ContentSecurityPolicy(std::string_view page);

// `page` with its policy as a <meta http-equiv> element placed before any inline block.
std::string WithContentSecurityPolicy(std::string_view page);

// The script that hands one event to the page:
//   window.__velmoEvent && window.__velmoEvent(<name as JSON string>, <payload or null>);
// A payload that is not valid JSON becomes null.
std::string EventScript(std::string_view name, std::string_view payload);

namespace detail {
// One page file as the build embedded it.
struct EmbeddedFile {
  const char* name;
  bool present;
  const char* data;
  size_t size;
};
// Defined by the generated source (index.html, app.css, livekit-client.umd.js, app.js).
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;
}  // namespace detail

}  // namespace velmo::ui
