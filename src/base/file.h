// Whole-file reads and the atomic replace used by every record file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo {

// Reads a whole file. A missing file fails with kind NotFound.
Result<std::string> readFile(const std::string& path);

// Writes `data` to path + ".tmp" (created or truncated, permissions `mode`), flushes it to disk,
// renames it over `path` and flushes the directory, so a crash leaves the old or the new file,
// never a torn one. On failure the old file is untouched and the ".tmp" file is removed.
Result<> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// Creates a directory and its parents with `mode` (existing ones are fine).
Result<> makeDirs(const std::string& path, unsigned mode = 0700);

// Removes a file; a missing file is success.
Result<> removeFile(const std::string& path);

std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace velmo
