/*
 * Builds multipart/form-data request bodies for uploads. uploadForm writes a "kind" field, then
 * one "files[]" part for each file named after the matching entry of names plus ".enc", then one
 * "declared_mimes[]" field for each mime. FormWriter adds the boundary delimiter before each part
 * and the closing delimiter at the end, and escapeFileName keeps quoted names from ending a header
 * line.
 */
#include "api/multipart.h"

#include "base/crypto.h"

namespace velmo::api {

namespace {

class FormWriter {
 public:
  // boundary_ is a reference, so the boundary string must outlive the writer; in uploadForm it is
  // the caller's argument, which does.
  FormWriter(const std::string& boundary, size_t expected) : boundary_(boundary) {
    out_.reserve(expected);
  }

  void field(const std::string& name, const std::string& value) {
    begin();
    out_ += "Content-Disposition: form-data; name=\"" + escapeFileName(name) + "\"\r\n\r\n";
    out_ += value;
  }
  void file(const std::string& name, const std::string& fileName, const Bytes& content) {
    begin();
    out_ += "Content-Disposition: form-data; name=\"" + escapeFileName(name) + "\"; filename=\"" +
            escapeFileName(fileName) + "\"\r\n";
    out_ += "Content-Type: application/octet-stream\r\n\r\n";
    out_.append(content.begin(), content.end());
  }
  std::string close() {
    // The delimiter after a part starts with CRLF, which ends that part's content. With no parts,
    // only "--" + boundary + "--\r\n" is written.
    out_ += (first_ ? "--" : "\r\n--") + boundary_ + "--\r\n";
    return std::move(out_);
  }

 private:
  void begin() {
    out_ += (first_ ? "--" : "\r\n--") + boundary_ + "\r\n";
    first_ = false;
  }
  const std::string& boundary_;
  std::string out_;
  bool first_ = true;
};

}  // namespace

// 30 random bytes give a 60-character hex boundary, which is within the 70-character limit that
// MIME sets for boundaries.
std::string newBoundary() { return hexEncode(randomBytes(30)); }

std::string escapeFileName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Backslash and double quote get a backslash in front, so the name cannot close its quoted
    // string.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";  // a line break would end the part header and let the name forge headers
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string uploadForm(const std::string& boundary, const std::string& kind,
                       const std::vector<Bytes>& files, const std::vector<std::string>& names,
                       const std::vector<std::string>& mimes) {
  // About 256 bytes are allowed for the headers of each part and the closing delimiter, plus the
  // file sizes; the value only sizes the reserve.
  size_t total = 256 * (files.size() + mimes.size() + 2);
  for (const auto& f : files) total += f.size();
  FormWriter w(boundary, total);
  w.field("kind", kind);
  for (size_t i = 0; i < files.size(); ++i) {
    // A missing or empty name gives "file", so that part's filename is "file.enc".
    std::string name = i < names.size() && !names[i].empty() ? names[i] : "file";
    w.file("files[]", name + ".enc", files[i]);
  }
  for (const auto& m : mimes) w.field("declared_mimes[]", m);
  return w.close();
}

}  // namespace velmo::api
