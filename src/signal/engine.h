// The local half of the Signal protocol for one account.
//
// An `Engine` owns the account's identity key pair, registration id, signed pre-key, one-time
// pre-keys, one session per peer device and the last identity key seen per peer device. It keeps
// all of it in memory and rewrites its keys file (owner-only, written atomically, private
// material sealed) after every change, so there is no close step and a crash loses nothing that
// a caller was told had succeeded. The protocol work (X3DH, Double Ratchet, message formats) is
// done by libsignal-protocol-c; the engine is the library's key store, words its failures and
// serialises access.
//
// Thread safety: an Engine is safe to use from several threads without external locking.
// `ProcessBundle`, `Encrypt` and `Decrypt` hold `cipherMu` for their whole run, so at most one of
// them works at a time; every store access and file write holds `mu` (always taken after
// `cipherMu`, never before). `PublicKeys`, `GenerateMorePreKeys`, `HasSession` and
// `ResetSessions` take `mu` only and may run beside a cipher operation.
//
// Failures: every operation returns its failure as an `Error` whose text the user may see; no
// exception escapes. A failed keys-file write is reported by the operation that changed the
// state, and the change stays in memory. An existing keys file that cannot be read or decoded is
// never overwritten.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"
#include "signal/records.h"

struct signal_protocol_store_context;

namespace velmo::signal {

class LibraryContext;
struct StoreCallbacks;

// A one-time pre-key as the server receives it.
struct OneTimePreKey {
  uint32_t KeyID = 0;
  std::string PublicKey;  // base64 of 33 bytes
};
Json toJson(const OneTimePreKey& k);
Result<> fromJson(const Json& j, OneTimePreKey& k);

// The engine's public material, from which the device registration is built.
struct PublicKeySet {
  uint32_t RegistrationID = 0;
  std::string IdentityKey;  // base64 of 33 bytes
  uint32_t SignedPreKeyID = 0;
  std::string SignedPreKeyPublic;     // base64 of 33 bytes
  std::string SignedPreKeySignature;  // base64 of 64 bytes
  std::vector<OneTimePreKey> PreKeys;  // every pre-key held, in no particular order
};

// A peer as the library addresses it: the server's device id (else the user id, else
// "unknown") and device number 1.
struct Address {
  std::string Name;
  int32_t DeviceID = 1;
  // The key of the session and identity maps: name, ":" and the device number.
  std::string Key() const { return Name + ":" + std::to_string(DeviceID); }
};
Address Addr(std::string_view userID, std::string_view deviceID);

// Decodes a public key from standard base64: type byte 0x05 and 32 key bytes.
Result<Bytes> decodePoint(std::string_view base64Text);

// One encrypted message for one device.
struct Encrypted {
  std::string Ciphertext;  // standard base64 of the serialized message
  std::string Type;        // "prekey" or "message"
};

class Engine;

// Opens the keys file at `path`, or creates fresh keys there when the file does not exist. Any
// other read or decode failure is returned and the file is left as it is.
Result<std::unique_ptr<Engine>> NewEngine(const std::string& path);

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& Path() const { return path_; }

  PublicKeySet PublicKeys() const;

  // Generates `n` new one-time pre-keys, writes the file and returns them in ascending id
  // order. Fails on a key-generation failure (nothing added) or a write failure (the keys stay
  // in memory).
  Result<std::vector<OneTimePreKey>> GenerateMorePreKeys(uint32_t n);

  // Builds a session with a peer device from its pre-key bundle (values as the server gives
  // them; `preKeyID` absent or `preKeyPublic` empty means no one-time pre-key) and stores it.
  Result<> ProcessBundle(std::string_view userID, std::string_view deviceID,
                         uint32_t registrationID, std::optional<uint32_t> preKeyID,
                         std::string_view preKeyPublic, uint32_t signedPreKeyID,
                         std::string_view signedPreKeyPublic,
                         std::string_view signedPreKeySignature, std::string_view identityKey);

  bool HasSession(std::string_view userID, std::string_view deviceID) const;

  // Encrypts for one device; the session (and so the file) is advanced before this returns.
  Result<Encrypted> Encrypt(std::string_view userID, std::string_view deviceID,
                            std::string_view plaintext);

  // Decrypts a message of `type` ("prekey" or "message") from a sender's device. A failed
  // attempt changes nothing; a successful one stores the advanced session (and consumes the
  // one-time pre-key a pre-key message names).
  Result<std::string> Decrypt(std::string_view userID, std::string_view deviceID,
                              std::string_view ciphertext, std::string_view type);

  // Drops every session (peers' identity keys stay) and writes the file; a write failure is
  // ignored.
  void ResetSessions();

 private:
  friend Result<std::unique_ptr<Engine>> NewEngine(const std::string& path);
  friend struct StoreCallbacks;

  struct PreKeyEntry {
    PreKeyRecord record;
    std::string fileValue;  // sealed file form; empty until first written
  };
  struct SessionEntry {
    Bytes record;           // the library's serialized session record
    std::string fileValue;  // sealed file form; empty until first written
  };

  Engine(std::string path, std::unique_ptr<LibraryContext> lib);
  Result<> setUpStore();
  Result<> load(bool& missing);  // `missing`: the file does not exist
  Result<> generate();
  Result<> generatePreKeysLocked(uint32_t n);
  Result<> persistLocked();
  Result<std::string> sessionFileValue(const Bytes& record) const;

  // Records why a store callback failed and returns the code that says so to the library.
  int storeFailureLocked(Error e);
  // Clears what the previous library call left behind (log lines, store failures).
  void beginLibraryCall();
  // Words the failure `code` of the library call just made for peer `a`.
  Error libraryFailure(int code, const Address& a);
  // Puts back the peer's identity key as it was before a failed decryption attempt.
  void restoreIdentity(const std::string& key, const std::optional<Bytes>& before);

  mutable std::mutex mu;
  std::mutex cipherMu;

  std::unique_ptr<LibraryContext> lib_;
  signal_protocol_store_context* store_ = nullptr;
  std::string path_;

  // Guarded by mu.
  Bytes identityPublic_;   // 33 bytes
  Bytes identityPrivate_;  // 32 bytes
  std::string identityPrivateFile_;
  uint32_t registration_ = 0;
  SignedPreKeyRecord signedPreKey_;
  std::string signedPreKeyFile_;
  std::map<uint32_t, PreKeyEntry> preKeys_;
  uint32_t nextPreKeyID_ = 0;
  std::map<std::string, SessionEntry> sessions_;
  std::map<std::string, Bytes> identities_;
  // Why the last store call failed, for wording the library's failure code.
  std::optional<Error> storeError_;
  std::optional<uint32_t> missingSignedPreKey_;
};

}  // namespace velmo::signal
