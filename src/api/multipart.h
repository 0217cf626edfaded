// The multipart/form-data body of an attachment upload, built whole in memory.
#pragma once

#include <string>
#include <vector>

#include "base/base64.h"

namespace velmo::api {

// A random boundary: 60 lower-case hexadecimal characters from 30 random bytes.
std::string newBoundary();

// The form: a "kind" field, one "files[]" part per file (named after `names[i]`, or "file" when
// that name is missing or empty, with ".enc" appended), then one "declared_mimes[]" field per
// media type, then the closing boundary.
std::string uploadForm(const std::string& boundary, const std::string& kind,
                       const std::vector<Bytes>& files, const std::vector<std::string>& names,
                       const std::vector<std::string>& mimes);

// A file name as it goes inside the quoted filename parameter.
std::string escapeFileName(const std::string& name);

}  // namespace velmo::api
