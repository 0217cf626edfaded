// The engine as the library's four stores (identity keys, pre-keys, signed pre-keys, sessions).
// Each callback takes `mu` for its whole run; the library calls them while the engine holds
// `cipherMu`, or during construction.
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "signal/engine.h"
#include "signal/errors.h"
#include "signal/handles.h"
#include "signal/library.h"

namespace velmo::signal {

namespace {
// Rebuilds the same "name:device" key that Address::Key makes, so entries stored here match the
// engine's own lookups. Example: name "ab" with device 1 gives "ab:1".
std::string addressKey(const signal_protocol_address* a) {
  return Address{std::string(a->name, a->name_len), a->device_id}.Key();
}
// Sessions of one peer name: keys "name:device".
bool keyHasName(const std::string& key, std::string_view name) {
  // The separator must come right after the name. So name "ab" matches "ab:2" but not "abc:1" or a
  // bare "ab".
  return key.size() > name.size() && key.compare(0, name.size(), name) == 0 &&
         key[name.size()] == ':';
}
}  // namespace

// Caller holds mu. The cause is kept for libraryFailure to copy. kStoreFailure lies below the
// library's codes, so libraryError returns this stored Error unchanged.
int Engine::storeFailureLocked(Error e) {
  storeError_ = std::move(e);
  return kStoreFailure;
}

// These static functions are handed to the library as C callbacks, and each one's user data is the
// Engine, which self recovers. Each callback takes mu, so the library must never be called while
// engine code holds mu.
struct StoreCallbacks {
  static Engine& self(void* ud) { return *static_cast<Engine*>(ud); }

  // ---- identity keys ----
  static int getIdentityKeyPair(signal_buffer** pub, signal_buffer** priv, void* ud) {
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    // Both buffers are wiped when freed. If either allocation fails, neither is released to the
    // library.
    Buffer p(newBuffer(e.identityPublic_)), q(newBuffer(e.identityPrivate_));
    if (!p.get() || !q.get()) return SG_ERR_NOMEM;
    *pub = p.release();
    *priv = q.release();
    return SG_SUCCESS;
  }
  static int getLocalRegistrationID(void* ud, uint32_t* id) {
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    *id = e.registration_;
    return SG_SUCCESS;
  }
  static int saveIdentity(const signal_protocol_address* a, uint8_t* key, size_t len, void* ud) {
    // The library asks to forget a peer's key (null) when a pre-key message fails after its
    // identity was saved; the engine restores the earlier key itself, so this is a no-op.
    if (!key) return SG_SUCCESS;
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    // Overwrites any earlier key for that device; since isTrustedIdentity returns 1, a changed key
    // simply replaces the old one. If the write then fails, the new key stays in memory and the
    // failure reaches the library as kStoreFailure.
    e.identities_[addressKey(a)] = Bytes(key, key + len);
    if (auto r = e.persistLocked(); !r) return e.storeFailureLocked(r.error());
    return SG_SUCCESS;
  }
  static int isTrustedIdentity(const signal_protocol_address*, uint8_t*, size_t, void*) {
    // A peer's changed identity key is accepted and replaces the stored one.
    return 1;
  }

  // ---- one-time pre-keys ----
  static int loadPreKey(signal_buffer** record, uint32_t id, void* ud) {
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    auto it = e.preKeys_.find(id);
    if (it == e.preKeys_.end()) {
      // Set directly instead of through storeFailureLocked, so the library's own
      // SG_ERR_INVALID_KEY_ID is returned. libraryError then wraps this text.
      e.storeError_ = Error(format("prekey %d не знайдено", id));
      return SG_ERR_INVALID_KEY_ID;
    }
    Buffer b(newBuffer(toLibrary(it->second.record)));
    if (!b.get()) return SG_ERR_NOMEM;
    *record = b.release();
    return SG_SUCCESS;
  }
  static int storePreKey(uint32_t id, uint8_t* record, size_t len, void* ud) {
    // The record is parsed before mu is taken. The id the library passes replaces the record's own
    // id. The empty fileValue marks the entry as not yet in sealed file form.
    auto rec = preKeyFromLibrary(Bytes(record, record + len));
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    if (!rec) return e.storeFailureLocked(rec.error());
    rec->id = id;
    e.preKeys_[id] = Engine::PreKeyEntry{std::move(*rec), {}};
    if (auto r = e.persistLocked(); !r) return e.storeFailureLocked(r.error());
    return SG_SUCCESS;
  }
  static int containsPreKey(uint32_t id, void* ud) {
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    return e.preKeys_.count(id) ? 1 : 0;
  }
  static int removePreKey(uint32_t id, void* ud) {
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    // Erasing an id that is not held changes nothing, but the file is still rewritten.
    e.preKeys_.erase(id);
    if (auto r = e.persistLocked(); !r) return e.storeFailureLocked(r.error());
    return SG_SUCCESS;
  }

  // ---- the signed pre-key ----
  static int loadSignedPreKey(signal_buffer** record, uint32_t id, void* ud) {
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    // Only one signed pre-key is held, so any other id counts as missing. Clearing storeError_
    // makes libraryError word this as the missing signed pre-key with its id, rather than as a
    // store failure.
    if (e.signedPreKey_.id != id) {
      // No record and no failure of the store: the library reports the missing key.
      e.storeError_.reset();
      e.missingSignedPreKey_ = id;
      return SG_ERR_INVALID_KEY_ID;
    }
    Buffer b(newBuffer(toLibrary(e.signedPreKey_)));
    if (!b.get()) return SG_ERR_NOMEM;
    *record = b.release();
    return SG_SUCCESS;
  }
  static int storeSignedPreKey(uint32_t id, uint8_t* record, size_t len, void* ud) {
    auto rec = signedPreKeyFromLibrary(Bytes(record, record + len));
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    if (!rec) return e.storeFailureLocked(rec.error());
    rec->id = id;
    e.signedPreKey_ = std::move(*rec);
    // Clearing the cached sealed form makes the next write seal the new record.
    e.signedPreKeyFile_.clear();
    if (auto r = e.persistLocked(); !r) return e.storeFailureLocked(r.error());
    return SG_SUCCESS;
  }
  static int containsSignedPreKey(uint32_t id, void* ud) {
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    return e.signedPreKey_.id == id ? 1 : 0;
  }
  static int removeSignedPreKey(uint32_t, void*) {
    // The one signed pre-key is never rotated or removed.
    return SG_SUCCESS;
  }

  // ---- sessions ----
  static int loadSession(signal_buffer** record, signal_buffer** userRecord,
                         const signal_protocol_address* a, void* ud) {
    (void)userRecord;
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    auto it = e.sessions_.find(addressKey(a));
    // Returns 1 with a record, 0 when the peer has no session, or a negative code on allocation
    // failure.
    if (it == e.sessions_.end()) return 0;  // the library starts a fresh record, not stored
    Buffer b(newBuffer(it->second.record));
    if (!b.get()) return SG_ERR_NOMEM;
    *record = b.release();
    return 1;
  }
  static int getSubDeviceSessions(signal_int_list** sessions, const char* name, size_t nameLen,
                                  void* ud) {
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    signal_int_list* list = signal_int_list_alloc();
    if (!list) return SG_ERR_NOMEM;
    std::string_view n(name, nameLen);
    for (const auto& [key, entry] : e.sessions_) {
      if (!keyHasName(key, n)) continue;
      // The digits after "name:" give the device number. Device 1 is left out and the count of the
      // rest is returned. Example: keys "ab:1", "ab:2" and "ab:3" give the list {2, 3} and return
      // 2.
      int device = std::atoi(key.c_str() + n.size() + 1);
      if (device != 1) signal_int_list_push_back(list, device);
    }
    *sessions = list;
    return static_cast<int>(signal_int_list_size(list));
  }
  static int storeSession(const signal_protocol_address* a, uint8_t* record, size_t len,
                          uint8_t*, size_t, void* ud) {
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    // Replaces any earlier record for that device. The empty fileValue makes the next write seal
    // it anew.
    e.sessions_[addressKey(a)] = Engine::SessionEntry{Bytes(record, record + len), {}};
    if (auto r = e.persistLocked(); !r) return e.storeFailureLocked(r.error());
    return SG_SUCCESS;
  }
  static int containsSession(const signal_protocol_address* a, void* ud) {
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    return e.sessions_.count(addressKey(a)) ? 1 : 0;
  }
  static int deleteSession(const signal_protocol_address* a, void* ud) {
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    // Returns 0 without writing when there was no session, and 1 after a removal that was written.
    if (e.sessions_.erase(addressKey(a)) == 0) return 0;
    if (auto r = e.persistLocked(); !r) return e.storeFailureLocked(r.error());
    return 1;
  }
  static int deleteAllSessions(const char* name, size_t nameLen, void* ud) {
    Engine& e = self(ud);
    std::lock_guard lk(e.mu);
    std::string_view n(name, nameLen);
    int removed = 0;
    // erase returns the following iterator, which keeps the loop valid while entries are removed.
    for (auto it = e.sessions_.begin(); it != e.sessions_.end();) {
      if (keyHasName(it->first, n)) {
        it = e.sessions_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    // The file is rewritten only when something was removed. The number removed is returned to the
    // library.
    if (removed > 0) {
      if (auto r = e.persistLocked(); !r) return e.storeFailureLocked(r.error());
    }
    return removed;
  }
};

// Runs during construction. Each of the four store tables gets its callbacks and `this` as user
// data. If context creation fails, store_ is left null.
Result<> Engine::setUpStore() {
  if (signal_protocol_store_context_create(&store_, lib_->get()) != 0) {
    store_ = nullptr;
    return fail("не вдалося ініціалізувати бібліотеку Signal");
  }
  // Value-initialising with {} leaves every callback not assigned below null.
  signal_protocol_session_store sessions{};
  sessions.load_session_func = StoreCallbacks::loadSession;
  sessions.get_sub_device_sessions_func = StoreCallbacks::getSubDeviceSessions;
  sessions.store_session_func = StoreCallbacks::storeSession;
  sessions.contains_session_func = StoreCallbacks::containsSession;
  sessions.delete_session_func = StoreCallbacks::deleteSession;
  sessions.delete_all_sessions_func = StoreCallbacks::deleteAllSessions;
  sessions.user_data = this;

  signal_protocol_pre_key_store preKeys{};
  preKeys.load_pre_key = StoreCallbacks::loadPreKey;
  preKeys.store_pre_key = StoreCallbacks::storePreKey;
  preKeys.contains_pre_key = StoreCallbacks::containsPreKey;
  preKeys.remove_pre_key = StoreCallbacks::removePreKey;
  preKeys.user_data = this;

  signal_protocol_signed_pre_key_store signedPreKeys{};
  signedPreKeys.load_signed_pre_key = StoreCallbacks::loadSignedPreKey;
  signedPreKeys.store_signed_pre_key = StoreCallbacks::storeSignedPreKey;
  signedPreKeys.contains_signed_pre_key = StoreCallbacks::containsSignedPreKey;
  signedPreKeys.remove_signed_pre_key = StoreCallbacks::removeSignedPreKey;
  signedPreKeys.user_data = this;

  signal_protocol_identity_key_store identities{};
  identities.get_identity_key_pair = StoreCallbacks::getIdentityKeyPair;
  identities.get_local_registration_id = StoreCallbacks::getLocalRegistrationID;
  identities.save_identity = StoreCallbacks::saveIdentity;
  identities.is_trusted_identity = StoreCallbacks::isTrustedIdentity;
  identities.user_data = this;

  if (signal_protocol_store_context_set_session_store(store_, &sessions) != 0 ||
      signal_protocol_store_context_set_pre_key_store(store_, &preKeys) != 0 ||
      signal_protocol_store_context_set_signed_pre_key_store(store_, &signedPreKeys) != 0 ||
      signal_protocol_store_context_set_identity_key_store(store_, &identities) != 0)
    return fail("не вдалося ініціалізувати бібліотеку Signal");
  return {};
}

}  // namespace velmo::signal
