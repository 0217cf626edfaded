// Attachment blobs on disk, sealed with the server's own key.
//
// The clients' blobs are already end-to-end encrypted; the server seals them once more
// (AES-256-GCM, random nonce, the attachment id as additional data) with a 256-bit key kept in
// "blob.key" (0600) in the data directory, so a copied blob folder alone reveals nothing and a
// blob cannot be swapped for another id's. Files live under "blobs/<first two id chars>/<id>" and
// are written atomically. Safe for concurrent use (each id is written once).
#pragma once

#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"

namespace velmo::server {

class BlobStore {
 public:
  // Opens (creating when missing) the blob folder and key under `dataDir`.
  static Result<BlobStore> open(const std::string& dataDir);

  // `id` must be a server-made id (letters, digits, "-").
  Result<> put(std::string_view id, std::string_view data) const;
  Result<std::string> get(std::string_view id) const;
  void remove(std::string_view id) const;

 private:
  std::string path(std::string_view id) const;
  std::string dir_;
  Bytes key_;
};

}  // namespace velmo::server
