/*
 * Stores attachment contents as AES-GCM-encrypted files under dataDir/blobs, in subdirectories
 * named after the first two characters of the id. One 32-byte key is kept as base64 in
 * dataDir/blob.key. open loads that key, creating it only when the file is missing. put, get and
 * remove check the id first, and the id is also passed as associated data, so a file moved to
 * another id's path fails to open.
 */
#include "blobs.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"

namespace velmo::server {

namespace {
bool safeID(std::string_view id) {
  // 3 to 64 characters of a–z, 0–9 or '-', so no '/' or '.' can reach a path.
  if (id.size() < 3 || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}
}  // namespace

Result<BlobStore> BlobStore::open(const std::string& dataDir) {
  BlobStore s;
  s.dir_ = joinPath(dataDir, "blobs");
  if (auto r = makeDirs(s.dir_, 0700); !r) return std::unexpected(r.error());
  std::string keyPath = joinPath(dataDir, "blob.key");
  auto text = readFile(keyPath);
  if (text) {
    auto k = base64Decode(*text);
    // A present but malformed key fails open rather than being replaced, since a new key could not
    // read existing files.
    if (!k || k->size() != 32) return fail(format("пошкоджений ключ сховища %s", keyPath));
    s.key_ = *k;
  } else if (text.error().kind() == ErrorKind::NotFound) {
    s.key_ = randomBytes(32);
    if (auto r = writeFileAtomic(keyPath, base64Encode(s.key_), 0600); !r)
      return std::unexpected(r.error());
  } else {
    return std::unexpected(text.error());
  }
  return s;
}

std::string BlobStore::path(std::string_view id) const {
  // Example: "ab12" maps to blobs/ab/ab12.
  return joinPath(joinPath(dir_, id.substr(0, 2)), id);
}

Result<> BlobStore::put(std::string_view id, std::string_view data) const {
  if (!safeID(id)) return fail("некоректний ідентифікатор вкладення");
  Bytes nonce = randomBytes(12);
  auto sealed = aesGcmSeal(key_, nonce, data, id);
  if (!sealed) return std::unexpected(sealed.error());
  // File layout: the 12-byte nonce, then the sealed output.
  std::string out = toString(nonce);
  out.append(sealed->begin(), sealed->end());
  if (auto r = makeDirs(joinPath(dir_, id.substr(0, 2)), 0700); !r) return r;
  return writeFileAtomic(path(id), out, 0600);
}

Result<std::string> BlobStore::get(std::string_view id) const {
  if (!safeID(id)) return fail("вкладення не знайдено", ErrorKind::NotFound);
  auto data = readFile(path(id));
  if (!data) return std::unexpected(data.error());
  // Shorter than the nonce plus the 16-byte GCM tag cannot be valid.
  if (data->size() < 12 + 16) return fail("пошкоджений файл вкладення");
  Bytes nonce(data->begin(), data->begin() + 12);
  auto plain = aesGcmOpen(key_, nonce, reinterpret_cast<const uint8_t*>(data->data()) + 12,
                          data->size() - 12, id);
  if (!plain) return fail("пошкоджений файл вкладення");
  return toString(*plain);
}

void BlobStore::remove(std::string_view id) const {
  if (safeID(id)) (void)removeFile(path(id));
}

}  // namespace velmo::server
