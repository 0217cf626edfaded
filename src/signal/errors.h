// Wording of the library's failure codes (internal).
//
// libsignal-protocol-c reports a negative code and logs a warning line; several distinct causes
// share one code (a bad MAC, a message too far ahead and a session without a sending chain are
// all "invalid message"), so the warning lines of the failed call refine the code into the texts
// callers and users see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::signal {

// What a store callback returns when its own operation (a file write, a bad record) failed;
// below the library's range so it is never mistaken for a library code.
constexpr int kStoreFailure = -10000;

struct FailureDetails {
  std::vector<std::string> log;             // the library's warnings during the call
  std::optional<Error> storeError;          // why a store callback failed
  std::optional<uint32_t> missingSignedPreKey;
  std::string address;                      // the peer, "name:device"
};

Error libraryError(int code, const FailureDetails& d);

}  // namespace velmo::signal
