// Sessions and messages: bundles, encryption, decryption.
#include <memory>

#include "base/format.h"
#include "signal/engine.h"
#include "signal/errors.h"
#include "signal/handles.h"
#include "signal/library.h"

#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>

namespace velmo::signal {

namespace {

// Builds the library's view of the peer. The struct borrows `a.Name`'s characters, so the Address
// must outlive every library call that is given the result.
signal_protocol_address libraryAddress(const Address& a) {
  return signal_protocol_address{a.Name.c_str(), a.Name.size(), a.DeviceID};
}

// These deleters let a builder or cipher be freed on every early return. A unique_ptr does not
// call its deleter when `raw` stayed null because creation failed.
struct BuilderFree {
  void operator()(session_builder* b) const { session_builder_free(b); }
};
struct CipherFree {
  void operator()(session_cipher* c) const { session_cipher_free(c); }
};
using BuilderPtr = std::unique_ptr<session_builder, BuilderFree>;
using CipherPtr = std::unique_ptr<session_cipher, CipherFree>;

}  // namespace

// Must run before each library call whose failure may be worded. Otherwise the log, storeError_
// and missingSignedPreKey_ still hold reasons from an earlier call, and libraryFailure would pair
// them with the new code. The log is cleared under its own lock, and mu is held only for the two
// fields, so mu is never held while the library runs.
void Engine::beginLibraryCall() {
  lib_->clearLog();
  std::lock_guard lk(mu);
  storeError_.reset();
  missingSignedPreKey_.reset();
}

// Call this right after the failing library call, before anything clears the details. The two
// store fields are copied under mu and released before wording, so libraryError runs without the
// lock.
Error Engine::libraryFailure(int code, const Address& a) {
  FailureDetails d;
  d.log = lib_->log();
  d.address = a.Key();
  {
    std::lock_guard lk(mu);
    d.storeError = storeError_;
    d.missingSignedPreKey = missingSignedPreKey_;
  }
  return libraryError(code, d);
}

// Compares the entry as it is now with the snapshot; when both are absent or the bytes are equal,
// nothing is written. Otherwise it puts back the old key, or erases a key the attempt added.
// Example: no key before the attempt and K saved during it, so `now` is K, differs from nullopt,
// and the entry is erased.
void Engine::restoreIdentity(const std::string& key, const std::optional<Bytes>& before) {
  std::lock_guard lk(mu);
  auto it = identities_.find(key);
  std::optional<Bytes> now;
  if (it != identities_.end()) now = it->second;
  if (now == before) return;
  if (before) identities_[key] = *before;
  else identities_.erase(key);
  // Best effort: the attempt has already failed, and the next write carries this anyway.
  (void)persistLocked();
}

Result<> Engine::ProcessBundle(std::string_view userID, std::string_view deviceID,
                               uint32_t registrationID, std::optional<uint32_t> preKeyID,
                               std::string_view preKeyPublic, uint32_t signedPreKeyID,
                               std::string_view signedPreKeyPublic,
                               std::string_view signedPreKeySignature,
                               std::string_view identityKey) {
  std::lock_guard ck(cipherMu);
  auto identity = decodePoint(identityKey);
  if (!identity) return std::unexpected(identity.error());
  auto signedKey = decodePoint(signedPreKeyPublic);
  if (!signedKey) return std::unexpected(signedKey.error());
  std::optional<Bytes> oneTime;
  // A one-time pre-key is used only when both its id and its key text are given. Either one alone
  // is ignored, and the bundle is built without a one-time key.
  if (!preKeyPublic.empty() && preKeyID) {
    auto k = decodePoint(preKeyPublic);
    if (!k) return std::unexpected(k.error());
    oneTime = std::move(*k);
  }
  auto signature = base64Decode(signedPreKeySignature);
  if (!signature) return std::unexpected(signature.error());
  if (signature->size() != 64)
    return fail(format("невірний підпис signed prekey (%d байт)", signature->size()));

  Address a = Addr(userID, deviceID);
  signal_protocol_address addr = libraryAddress(a);
  signal_context* ctx = lib_->get();
  beginLibraryCall();

  Ref<ec_public_key> identityPub, signedPub, oneTimePub;
  // Each decode runs only while the previous one succeeded, so rc holds the first failure. The Ref
  // handles unref whatever was decoded on every return.
  int rc = curve_decode_point(identityPub.out(), identity->data(), identity->size(), ctx);
  if (rc == 0) rc = curve_decode_point(signedPub.out(), signedKey->data(), signedKey->size(), ctx);
  if (rc == 0 && oneTime) rc = curve_decode_point(oneTimePub.out(), oneTime->data(), oneTime->size(), ctx);
  if (rc < 0) return failWrap("не вдалося встановити сесію", libraryFailure(rc, a));

  Ref<session_pre_key_bundle> bundle;
  // The device number is fixed at 1, as Addr does. When no one-time key is used, the pre-key id is
  // passed as 0 and oneTimePub.get() is null.
  rc = session_pre_key_bundle_create(bundle.out(), registrationID, 1, oneTime ? *preKeyID : 0,
                                     oneTimePub.get(), signedPreKeyID, signedPub.get(),
                                     signature->data(), signature->size(), identityPub.get());
  if (rc < 0) return failWrap("не вдалося встановити сесію", libraryFailure(rc, a));

  session_builder* raw = nullptr;
  rc = session_builder_create(&raw, store_, &addr, ctx);
  BuilderPtr builder(raw);
  if (rc < 0) return failWrap("не вдалося встановити сесію", libraryFailure(rc, a));
  // The resulting session and the peer identity reach sessions_ and identities_ through
  // storeSession and saveIdentity, each of which writes the file. If one of those writes fails,
  // its callback returns kStoreFailure and the failure is worded from storeError_.
  rc = session_builder_process_pre_key_bundle(builder.get(), bundle.get());
  if (rc < 0) return failWrap("не вдалося встановити сесію", libraryFailure(rc, a));
  return {};
}

Result<Encrypted> Engine::Encrypt(std::string_view userID, std::string_view deviceID,
                                  std::string_view plaintext) {
  std::lock_guard ck(cipherMu);
  Address a = Addr(userID, deviceID);
  {
    // The library would start from an empty record and fail without saying why.
    std::lock_guard lk(mu);
    // The check holds mu only briefly and releases it before the library runs, because the store
    // callbacks take mu themselves.
    if (!sessions_.count(a.Key())) return failWrap("шифрування", Error("uninitialized session"));
  }
  signal_protocol_address addr = libraryAddress(a);
  beginLibraryCall();
  session_cipher* raw = nullptr;
  int rc = session_cipher_create(&raw, store_, &addr, lib_->get());
  CipherPtr cipher(raw);
  if (rc < 0) return failWrap("шифрування", libraryFailure(rc, a));

  Ref<ciphertext_message> message;
  // The advanced sending chain is stored through storeSession before this returns. The file
  // therefore holds the new state even if the caller never sends the message.
  rc = session_cipher_encrypt(cipher.get(), reinterpret_cast<const uint8_t*>(plaintext.data()),
                              plaintext.size(), message.out());
  if (rc < 0) return failWrap("шифрування", libraryFailure(rc, a));

  signal_buffer* serialized = ciphertext_message_get_serialized(message.get());
  Encrypted out;
  out.Ciphertext = base64Encode(signal_buffer_const_data(serialized), signal_buffer_len(serialized));
  // Any message type other than CIPHERTEXT_PREKEY_TYPE is labelled "message".
  out.Type = ciphertext_message_get_type(message.get()) == CIPHERTEXT_PREKEY_TYPE ? "prekey"
                                                                                  : "message";
  return out;
}

Result<std::string> Engine::Decrypt(std::string_view userID, std::string_view deviceID,
                                    std::string_view ciphertext, std::string_view type) {
  std::lock_guard ck(cipherMu);
  auto data = base64Decode(ciphertext);
  if (!data) return failWrap("пошкоджений шифротекст", data.error());
  Address a = Addr(userID, deviceID);
  signal_protocol_address addr = libraryAddress(a);
  signal_context* ctx = lib_->get();

  // This is the shared tail of both attempts. It creates a cipher for the peer and runs the given
  // decrypt call into a Buffer that is wiped when freed. It then copies the plaintext into a
  // string and zeroes the intermediate Bytes copy. CipherPtr frees the cipher on every path.
  auto withCipher = [&](auto&& run) -> Result<std::string> {
    session_cipher* raw = nullptr;
    int rc = session_cipher_create(&raw, store_, &addr, ctx);
    CipherPtr cipher(raw);
    if (rc < 0) return fail(libraryFailure(rc, a));
    // The input is decoded and checked before the library is touched, so a malformed bundle fails
    // with the decoding error. No session or identity is stored in that case.
    Buffer plain;
    rc = run(cipher.get(), plain);
    if (rc < 0) return fail(libraryFailure(rc, a));
    Bytes b = plain.bytes();
    std::string out(b.begin(), b.end());
    std::fill(b.begin(), b.end(), 0);
    return out;
  };

  // Builds (or replaces) the session from a pre-key message and consumes its one-time pre-key.
  auto preKeyAttempt = [&]() -> Result<std::string> {
    beginLibraryCall();
    Ref<pre_key_signal_message> message;
    int rc = pre_key_signal_message_deserialize(message.out(), data->data(), data->size(), ctx);
    if (rc < 0) return fail(libraryFailure(rc, a));
    // Snapshot of the peer's identity key. Processing a pre-key message can save the sender's
    // identity through saveIdentity even when decryption then fails, and restoreIdentity needs
    // this snapshot to undo that.
    std::optional<Bytes> identityBefore;
    {
      std::lock_guard lk(mu);
      if (auto it = identities_.find(a.Key()); it != identities_.end()) identityBefore = it->second;
    }
    auto r = withCipher([&](session_cipher* c, Buffer& plain) {
      return session_cipher_decrypt_pre_key_signal_message(c, message.get(), nullptr, plain.out());
    });
    if (!r) restoreIdentity(a.Key(), identityBefore);
    return r;
  };
  auto normalAttempt = [&]() -> Result<std::string> {
    beginLibraryCall();
    Ref<signal_message> message;
    int rc = signal_message_deserialize(message.out(), data->data(), data->size(), ctx);
    if (rc < 0) return fail(libraryFailure(rc, a));
    return withCipher([&](session_cipher* c, Buffer& plain) {
      return session_cipher_decrypt_signal_message(c, message.get(), nullptr, plain.out());
    });
  };

  // The declared kind is tried first and the other kind second, so a wrongly labelled message
  // still decrypts. Example: a "message" whose bytes are a pre-key message fails to parse in
  // normalAttempt, then succeeds in preKeyAttempt. When both attempts fail, the declared kind's
  // error is returned, and each attempt's beginLibraryCall keeps its details separate.
  if (type == "prekey") {
    auto first = preKeyAttempt();
    if (first) return first;
    if (auto second = normalAttempt()) return second;
    return failWrap("розшифрування prekey", first.error());
  }
  auto first = normalAttempt();
  if (first) return first;
  if (auto second = preKeyAttempt()) return second;
  return failWrap("розшифрування", first.error());
}

}  // namespace velmo::signal
