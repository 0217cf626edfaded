// Upload (multipart form) and download of encrypted attachment blobs.
#include "app.h"
#include "base/crypto.h"
#include "base/format.h"
#include "secrets.h"

namespace velmo::server {

namespace {

// A fixed per-request file limit that applies even when the configured limits are zero; kMiB turns
// the configured megabyte limits into bytes.
constexpr size_t kMaxFilesPerRequest = 16;
constexpr int64_t kMiB = 1024 * 1024;

// Accepts a lowercase type/subtype with exactly one slash that is neither first nor last:
// "image/jpeg" passes, while "image", "/jpeg", "image/" and "a/b/c" fail. Because a slash at index
// 0 is refused, slash can safely use 0 to mean none was seen.
bool validMime(std::string_view m) {
  if (m.empty() || m.size() > 100) return false;
  size_t slash = 0;
  for (size_t i = 0; i < m.size(); i++) {
    char c = m[i];
    if (c == '/') {
      if (slash || i == 0 || i + 1 == m.size()) return false;
      slash = i;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '+' ||
                 c == '.' || c == '_')) {
      return false;
    }
  }
  return slash != 0;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

Answer upload(Call& c) {
  const auto& up = c.app.opt.publicConfig.Uploads_;
  if (!up.Enabled)
    return failure(403, "uploads_disabled", "Завантаження файлів вимкнено на цьому сервері");
  if (!c.req.is_multipart_form_data())
    return failure(400, "bad_request", "Очікується форма multipart/form-data");
  // The kind arrives as a plain form field, read through the same multipart API as the files.
  std::string kind = c.req.has_file("kind") ? trimSpace(c.req.get_file_value("kind").content) : "";
  if (kind != "photo" && kind != "video" && kind != "file")
    return invalid("kind", "вид вкладення має бути photo, video або file");
  std::vector<const httplib::MultipartFormData*> files;
  std::vector<std::string> mimes;
  // files[] and declared_mimes[] are paired by their order in the form: the i-th declared type
  // belongs to the i-th file.
  auto [fb, fe] = c.req.files.equal_range("files[]");
  for (auto it = fb; it != fe; ++it) files.push_back(&it->second);
  auto [mb, me] = c.req.files.equal_range("declared_mimes[]");
  for (auto it = mb; it != me; ++it) mimes.push_back(lowerASCII(trimSpace(it->second.content)));
  if (files.empty()) return invalid("files", "не вибрано файлів");
  // A configured limit of zero or less turns that check off; this applies to the photo count and
  // both size limits below.
  if (kind == "photo" && up.MaxPhotosPerMessage > 0 &&
      int64_t(files.size()) > up.MaxPhotosPerMessage)
    return failure(413, "too_many_files",
                   format("Забагато фото в одному повідомленні (максимум %d)",
                          up.MaxPhotosPerMessage));
  if (files.size() > kMaxFilesPerRequest)
    return failure(413, "too_many_files",
                   format("Забагато файлів в одному запиті (максимум %d)", kMaxFilesPerRequest));
  int64_t total = 0;
  for (const auto* f : files) {
    int64_t size = int64_t(f->content.size());
    if (up.MaxFileSizeMB > 0 && size > up.MaxFileSizeMB * kMiB)
      return failure(413, "file_too_large",
                     format("Файл завеликий (максимум %d МБ)", up.MaxFileSizeMB));
    total += size;
  }
  if (up.MaxRequestSizeMB > 0 && total > up.MaxRequestSizeMB * kMiB)
    return failure(413, "request_too_large",
                   format("Завеликий запит (максимум %d МБ)", up.MaxRequestSizeMB));

  std::vector<api::Attachment> out;
  for (size_t i = 0; i < files.size(); i++) {
    // A missing or malformed declared type becomes application/octet-stream, which then fails a
    // non-empty photo or video allow-list unless that list contains it.
    std::string mime = i < mimes.size() && validMime(mimes[i]) ? mimes[i] : "application/octet-stream";
    if (kind == "photo" && !up.PhotoMimes.empty() && !contains(up.PhotoMimes, mime))
      return invalid("declared_mimes", format("непідтримуваний тип фото %s", mime));
    if (kind == "video" && !up.VideoMimes.empty() && !contains(up.VideoMimes, mime))
      return invalid("declared_mimes", format("непідтримуваний тип відео %s", mime));
    // All metadata, ids and hashes are built before any blob is stored, so a rejected type leaves
    // nothing written.
    api::Attachment a;
    a.ID = newID();
    a.Kind = kind;
    a.Mime = mime;
    a.Size = int64_t(files[i]->content.size());
    a.SHA256 = hexEncode(sha256(files[i]->content));
    // Position records the file's index in the request's files[] order.
    a.Position = int64_t(i);
    out.push_back(std::move(a));
  }
  std::vector<std::string> written;
  // Removes only the blobs already written by this request: if the third put fails, the first two
  // are removed.
  auto unwind = [&] {
    for (const auto& id : written) c.app.blobs.remove(id);
  };
  for (size_t i = 0; i < files.size(); i++) {
    if (auto r = c.app.blobs.put(out[i].ID, files[i]->content); !r) {
      unwind();
      c.app.log("attachment store: " + r.error().message());
      return failure(500, "storage", "Не вдалося зберегти файл");
    }
    written.push_back(out[i].ID);
  }
  try {
    WriteTx tx(c.db);
    int64_t now = nowNanos();
    for (const auto& a : out)
      c.db.exec(
          "INSERT INTO attachments (id, uploader_id, kind, mime, size, sha256, position, "
          "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          a.ID, c.session.userID, a.Kind, a.Mime, a.Size, a.SHA256, a.Position, now);
    tx.commit();
  } catch (const StorageError&) {
    unwind();
    throw;
  }
  Json list = Json::array();
  for (const auto& a : out) list.push_back(api::toJson(a));
  return json(Json{{"attachments", list}}, 201);
}

Answer download(Call& c) {
  std::string id = c.param(1);
  // The uploader, or a member of a conversation where a message carries the attachment.
  bool allowed =
      c.db.query("SELECT 1 FROM attachments WHERE id = ? AND uploader_id = ?", id,
                 c.session.userID)
          .step() ||
      c.db.query(
              "SELECT 1 FROM message_attachments ma JOIN messages m ON m.id = ma.message_id JOIN "
              "members mb ON mb.conversation_id = m.conversation_id AND mb.user_id = ? WHERE "
              "ma.attachment_id = ? LIMIT 1",
              c.session.userID, id)
          .step();
  // Answers the same 404 whether the attachment does not exist or the caller may not see it.
  if (!allowed) return notFound("Вкладення не знайдено");
  auto data = c.app.blobs.get(id);
  if (!data) {
    c.app.log("attachment " + id + ": " + data.error().message());
    // A blob missing from storage still answers 404; any other storage error answers 500.
    if (data.error().kind() == ErrorKind::NotFound) return notFound("Вкладення не знайдено");
    return failure(500, "storage", "Файл вкладення пошкоджено на сервері");
  }
  // The bytes are sent as application/octet-stream whatever mime was recorded at upload.
  return Reply{200, std::move(*data), "application/octet-stream"};
}

}  // namespace

std::vector<Route> attachmentRoutes() {
  return {
      {"POST", "/attachments", Access::Session, upload},
      {"GET", "/attachments/([^/]+)", Access::Session, download},
  };
}

}  // namespace velmo::server
