// The stored key records in two forms: the library's serialized structures (protocol buffers, as
// libsignal-protocol-c reads and writes them) and the JSON record forms of the keys file. Every
// record converts field by field both ways, so a session read back from the file behaves exactly
// as the one that was written. Byte members that the library may leave out are optional and
// appear as null in JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"

namespace velmo::signal {

using OptBytes = std::optional<Bytes>;

struct PreKeyRecord {
  uint32_t id = 0;
  Bytes publicKey;   // 33 bytes
  Bytes privateKey;  // 32 bytes
};

struct SignedPreKeyRecord {
  uint32_t id = 0;
  Bytes publicKey;   // 33 bytes
  Bytes privateKey;  // 32 bytes
  Bytes signature;   // 64 bytes
  int64_t timestamp = 0;  // Unix seconds at creation
};

struct ChainKey {
  Bytes key;
  uint32_t index = 0;
};

struct MessageKey {
  Bytes cipherKey;
  Bytes macKey;
  Bytes iv;
  uint32_t index = 0;
};

struct Chain {
  OptBytes senderRatchetKeyPublic;
  OptBytes senderRatchetKeyPrivate;  // only the sending chain holds one
  std::optional<ChainKey> chainKey;
  std::vector<MessageKey> messageKeys;
};

struct PendingPreKey {
  std::optional<uint32_t> preKeyID;
  uint32_t signedPreKeyID = 0;
  OptBytes baseKey;
};

struct PendingKeyExchange {
  uint32_t sequence = 0;
  OptBytes localBaseKeyPublic, localBaseKeyPrivate;
  OptBytes localRatchetKeyPublic, localRatchetKeyPrivate;
  OptBytes localIdentityKeyPublic, localIdentityKeyPrivate;
};

struct SessionState {
  OptBytes localIdentityPublic;
  uint32_t localRegistrationID = 0;
  bool needsRefresh = false;
  std::optional<PendingKeyExchange> pendingKeyExchange;
  std::optional<PendingPreKey> pendingPreKey;
  uint32_t previousCounter = 0;
  std::vector<Chain> receiverChains;
  OptBytes remoteIdentityPublic;
  uint32_t remoteRegistrationID = 0;
  OptBytes rootKey;
  OptBytes senderBaseKey;
  std::optional<Chain> senderChain;
  uint32_t sessionVersion = 0;
};

struct SessionRecord {
  std::optional<SessionState> state;
  std::vector<SessionState> previousStates;  // newest first
};

// ---- library (protocol-buffer) form ----
Bytes toLibrary(const PreKeyRecord& r);
Bytes toLibrary(const SignedPreKeyRecord& r);
Bytes toLibrary(const SessionRecord& r);
Result<PreKeyRecord> preKeyFromLibrary(const Bytes& b);
Result<SignedPreKeyRecord> signedPreKeyFromLibrary(const Bytes& b);
Result<SessionRecord> sessionFromLibrary(const Bytes& b);

// ---- JSON record form ----
Json toJson(const PreKeyRecord& r);
Json toJson(const SignedPreKeyRecord& r);
Json toJson(const SessionRecord& r);
Result<> fromJson(const Json& j, PreKeyRecord& r);
Result<> fromJson(const Json& j, SignedPreKeyRecord& r);
Result<> fromJson(const Json& j, SessionRecord& r);

}  // namespace velmo::signal
