/*
 * Turns a library failure code, plus the details gathered around the call, into the Error callers
 * see. A switch on the code picks the wording. For codes shared by several causes, it scans the
 * call's warning lines, taking the first line that matches a known text or prefix, and falls back
 * to a generic text. A store callback's own failure is returned as the store recorded it.
 */
#include "signal/errors.h"

#include <cstdio>
#include <string_view>

#include <signal/signal_protocol.h>

#include "base/format.h"

namespace velmo::signal {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The most specific reason among the warnings of an "invalid message" failure. The library tries
// every stored state and ends with a generic line, so the first specific line wins.
std::optional<std::string> invalidMessageReason(const std::vector<std::string>& log) {
  for (const auto& line : log) {
    if (line == "Message mac not verified" || line == "Bad MAC")
      return "mismatching MAC in signal message";
    if (startsWith(line, "Over 2000 messages into the future"))
      return "message index is over 2000 messages into the future";
    if (startsWith(line, "Uninitialized session")) return "uninitialized session";
    if (startsWith(line, "Message version")) return "wrong message version";
    if (startsWith(line, "Unknown version")) return "unknown message version";
    if (startsWith(line, "Incomplete message")) return "incomplete message";
    if (startsWith(line, "Message body does not exist")) return "incomplete message";
  }
  return std::nullopt;
}

}  // namespace

Error libraryError(int code, const FailureDetails& d) {
  switch (code) {
    case kStoreFailure:
      // No stored cause means a callback returned kStoreFailure without recording one, so a
      // generic store text is used.
      if (d.storeError) return *d.storeError;
      return Error("помилка сховища ключів");
    case SG_ERR_NO_SESSION:
      return Error("no session found for user " + d.address);
    case SG_ERR_DUPLICATE_MESSAGE: {
      for (const auto& line : d.log) {
        // Only a line that yields both numbers is used. Example: "Received message with old
        // counter: 3, 5" becomes "(index: 3, count: 5)". Otherwise the text carries no numbers.
        unsigned index = 0, counter = 0;
        if (std::sscanf(line.c_str(), "Received message with old counter: %u, %u", &index,
                        &counter) == 2)
          return Error(format("received message with old counter (index: %d, count: %d)", index,
                              counter));
      }
      return Error("received message with old counter");
    }
    case SG_ERR_INVALID_MESSAGE:
      if (auto why = invalidMessageReason(d.log)) return Error(*why);
      return Error("invalid message");
    case SG_ERR_INVALID_KEY:
      for (const auto& line : d.log) {
        if (startsWith(line, "invalid signature on device key"))
          return Error("invalid signature on device key");
        if (startsWith(line, "no signed pre key")) return Error("no signed prekey found in bundle");
      }
      return Error("bad key type");
    case SG_ERR_INVALID_KEY_ID:
      // A cause recorded by loadPreKey is checked before the missing signed pre-key.
      // beginLibraryCall clears both fields before each call.
      if (d.storeError) return Error::wrap("prekey store didn't return one", *d.storeError);
      if (d.missingSignedPreKey)
        return Error(format("no signed prekey found in bundle (id %d)", *d.missingSignedPreKey));
      return Error("invalid key id");
    case SG_ERR_INVALID_MAC:
      return Error("mismatching MAC in signal message");
    case SG_ERR_INVALID_VERSION:
      return Error("unknown message version");
    case SG_ERR_LEGACY_MESSAGE:
      return Error("too old message version");
    case SG_ERR_INVALID_PROTO_BUF:
    case SG_ERR_INVAL:
      // Unparseable or too short to hold a message.
      return Error("incomplete message");
    case SG_ERR_UNTRUSTED_IDENTITY:
      return Error("untrusted identity for " + d.address);
    case SG_ERR_STALE_KEY_EXCHANGE:
      return Error("stale key exchange");
    case SG_ERR_NOMEM:
      return Error("out of memory");
    // Any other code keeps its number in the text, e.g. "signal error -1005".
    default:
      return Error(format("signal error %d", code));
  }
}

}  // namespace velmo::signal
