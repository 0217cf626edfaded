/*
 * Holds one user's Signal key material: the identity pair, a signed prekey, one-time prekeys,
 * sessions and known identity keys, all stored in a JSON keys file. NewEngine prepares the
 * library, then loads the file, and creates fresh keys only when the file does not exist. Private
 * values are stored sealed, and each entry keeps its sealed file text, so persistLocked seals only
 * entries that are new or were read in plain form. mu guards the key state; methods ending in
 * Locked expect it held, and every change ends by writing the whole file.
 */
#include "signal/engine.h"

#include <ctime>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/file.h"
#include "base/format.h"
#include "base/seal.h"
#include "signal/handles.h"
#include "signal/library.h"

namespace velmo::signal {

namespace {

constexpr size_t kPublicKeyLen = 33;
constexpr size_t kPrivateKeyLen = 32;
constexpr size_t kSignatureLen = 64;
constexpr uint32_t kInitialPreKeys = 100;

// The keys file as read, before its values are opened.
struct PersistedState {
  int64_t version = 0;
  uint32_t registration = 0;
  std::string identityPublic, identityPrivate, signedPreKey;
  uint32_t nextPreKeyID = 0;
  std::vector<std::string> preKeys;
  std::map<std::string, std::string> sessions, identities;
};

Result<> decodePersisted(std::string_view text, PersistedState& s) {
  auto j = parseJson(text);
  if (!j) return std::unexpected(j.error());
  ObjectReader r(*j, "persistedState");
  r.get("version", s.version)
      .get("registration_id", s.registration)
      .get("identity_public", s.identityPublic)
      .get("identity_private", s.identityPrivate)
      .get("signed_prekey", s.signedPreKey)
      .get("next_prekey_id", s.nextPreKeyID)
      .get("prekeys", s.preKeys)
      .get("sessions", s.sessions)
      .get("identities", s.identities);
  return r.result();
}

// A value of the file: sealed (or plain, from older files), standard base64 inside.
Result<Bytes> openValue(std::string_view value) {
  // unseal accepts both sealed values and plain ones from older files; either way the inner text
  // is base64.
  auto plain = unseal(value);
  if (!plain) return std::unexpected(plain.error());
  return base64Decode(*plain);
}

Result<std::string> sealValue(const Bytes& b) { return seal(base64Encode(b)); }

template <class R>
Result<R> openRecord(std::string_view value) {
  auto b = openValue(value);
  if (!b) return std::unexpected(b.error());
  auto j = parseJson(toString(*b));
  if (!j) return std::unexpected(j.error());
  R rec;
  if (auto res = fromJson(*j, rec); !res) return std::unexpected(res.error());
  return rec;
}

template <class R>
Result<std::string> sealRecord(const R& rec) {
  return seal(base64Encode(encodeJson(toJson(rec))));
}

// Same test as decodePoint: 33 bytes beginning with type byte 0x05.
bool validPoint(const Bytes& b) { return b.size() == kPublicKeyLen && b[0] == 0x05; }

struct KeyPair {
  Bytes publicKey, privateKey;
};

Result<KeyPair> generateKeyPair(signal_context* ctx) {
  Ref<ec_key_pair> pair;
  Buffer pub, priv;
  if (curve_generate_key_pair(ctx, pair.out()) != 0 ||
      ec_public_key_serialize(pub.out(), ec_key_pair_get_public(pair.get())) != 0 ||
      ec_private_key_serialize(priv.out(), ec_key_pair_get_private(pair.get())) != 0)
    return fail("не вдалося згенерувати ключі");
  return KeyPair{pub.bytes(), priv.bytes()};
}

uint32_t generateRegistrationID() {
  uint8_t b[4];
  // Falls back to ID 1 when the random source fails.
  if (RAND_bytes(b, sizeof b) != 1) return 1;
  // Only the first two of the four random bytes are used. Bytes 0x12 and 0x34 give 4660, and 4660
  // % 16380 + 1 = 4661, so every ID lies in 1..16380.
  uint32_t v = uint32_t(b[0]) << 8 | b[1];
  return v % 16380 + 1;
}

std::string dirOf(const std::string& path) {
  // "a/b/c" gives "a/b", "/x" gives "/" and "x" gives "", and an empty result skips directory
  // creation.
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// ---------------------------------------------------------------- public helpers

Json toJson(const OneTimePreKey& k) {
  Json j;
  j["key_id"] = k.KeyID;
  j["public_key"] = k.PublicKey;
  return j;
}

Result<> fromJson(const Json& j, OneTimePreKey& k) {
  return ObjectReader(j, "OneTimePreKey")
      .get("key_id", k.KeyID)
      .get("public_key", k.PublicKey)
      .result();
}

Address Addr(std::string_view userID, std::string_view deviceID) {
  Address a;
  // The session address is named by the device ID, then the user ID, then "unknown". The device
  // number is always 1, so sessions are keyed by that name alone.
  a.Name = !deviceID.empty() ? std::string(deviceID)
           : !userID.empty() ? std::string(userID)
                             : std::string("unknown");
  a.DeviceID = 1;
  return a;
}

Result<Bytes> decodePoint(std::string_view base64Text) {
  auto b = base64Decode(base64Text);
  if (!b) return b;
  // An empty decode reads as type 0, so empty text fails with "bad key type 0" rather than a
  // length error.
  int type = b->empty() ? 0 : (*b)[0];
  if (type != 0x05) return fail(format("bad key type %d", type));
  if (b->size() != kPublicKeyLen) return fail(format("bad key length %d", b->size()));
  return b;
}

// ---------------------------------------------------------------- construction

Engine::Engine(std::string path, std::unique_ptr<LibraryContext> lib)
    : lib_(std::move(lib)), path_(std::move(path)) {}

Engine::~Engine() {
  if (store_) signal_protocol_store_context_destroy(store_);
  // Private key bytes are wiped before the buffers are freed.
  OPENSSL_cleanse(identityPrivate_.data(), identityPrivate_.size());
  OPENSSL_cleanse(signedPreKey_.privateKey.data(), signedPreKey_.privateKey.size());
  for (auto& [id, e] : preKeys_)
    OPENSSL_cleanse(e.record.privateKey.data(), e.record.privateKey.size());
}

Result<std::unique_ptr<Engine>> NewEngine(const std::string& path) {
  auto lib = LibraryContext::create();
  if (!lib) return std::unexpected(lib.error());
  std::unique_ptr<Engine> e(new Engine(path, std::move(*lib)));
  if (auto r = e->setUpStore(); !r) return std::unexpected(r.error());
  bool missing = false;
  if (auto loaded = e->load(missing); !loaded) {
    // New keys are generated only when the file does not exist. A file that exists but cannot be
    // read or parsed is an error, so existing keys are never replaced by fresh ones.
    if (!missing) return std::unexpected(loaded.error());
    if (auto g = e->generate(); !g) return std::unexpected(g.error());
  }
  return e;
}

Result<> Engine::load(bool& missing) {
  auto text = readFile(path_);
  if (!text) {
    missing = text.error().kind() == ErrorKind::NotFound;
    return std::unexpected(text.error());
  }

  PersistedState st;
  // Every value is opened and checked into local variables first. A failure anywhere therefore
  // leaves the engine's current state untouched.
  if (auto r = decodePersisted(*text, st); !r) return failWrap("пошкоджено файл ключів", r.error());

  auto idPub = decodePoint(st.identityPublic);
  if (!idPub) return std::unexpected(idPub.error());
  auto idPriv = openValue(st.identityPrivate);
  if (!idPriv) return std::unexpected(idPriv.error());
  if (idPriv->size() != kPrivateKeyLen) return fail("пошкоджений identity key");

  auto spk = openRecord<SignedPreKeyRecord>(st.signedPreKey);
  if (!spk) return std::unexpected(spk.error());
  if (!validPoint(spk->publicKey) || spk->privateKey.size() != kPrivateKeyLen ||
      spk->signature.size() != kSignatureLen)
    return fail("пошкоджений signed prekey");

  std::map<uint32_t, PreKeyEntry> preKeys;
  for (const auto& v : st.preKeys) {
    auto pk = openRecord<PreKeyRecord>(v);
    if (!pk) return std::unexpected(pk.error());
    if (!validPoint(pk->publicKey) || pk->privateKey.size() != kPrivateKeyLen)
      return fail(format("пошкоджений prekey %d", pk->id));
    uint32_t id = pk->id;
    // The sealed file text is kept only when the stored value was sealed. A plain value keeps an
    // empty file value, so the next persistLocked seals it.
    preKeys[id] = PreKeyEntry{std::move(*pk), isSealed(v) ? v : std::string()};
  }

  std::map<std::string, SessionEntry> sessions;
  for (const auto& [key, v] : st.sessions) {
    auto rec = openRecord<SessionRecord>(v);
    if (!rec) return std::unexpected(rec.error());
    Bytes lib = toLibrary(*rec);
    // Let the library read it now, so that a record it cannot use fails here and not in the
    // middle of a conversation.
    Ref<session_record> check;
    if (session_record_deserialize(check.out(), lib.data(), lib.size(), lib_->get()) != 0)
      return fail(format("пошкоджений запис сесії %s", key));
    sessions[key] = SessionEntry{std::move(lib), isSealed(v) ? v : std::string()};
  }

  std::map<std::string, Bytes> identities;
  for (const auto& [key, v] : st.identities) {
    auto k = decodePoint(v);
    if (!k) return std::unexpected(k.error());
    identities[key] = std::move(*k);
  }

  std::lock_guard lk(mu);
  identityPublic_ = std::move(*idPub);
  identityPrivate_ = std::move(*idPriv);
  identityPrivateFile_ = isSealed(st.identityPrivate) ? st.identityPrivate : "";
  registration_ = st.registration;
  signedPreKey_ = std::move(*spk);
  signedPreKeyFile_ = isSealed(st.signedPreKey) ? st.signedPreKey : "";
  preKeys_ = std::move(preKeys);
  nextPreKeyID_ = st.nextPreKeyID;
  // Files without a next ID continue after the highest prekey held: prekeys 3 and 7 give 8.
  if (nextPreKeyID_ == 0 && !preKeys_.empty()) nextPreKeyID_ = preKeys_.rbegin()->first + 1;
  sessions_ = std::move(sessions);
  identities_ = std::move(identities);
  return {};
}

Result<> Engine::generate() {
  signal_context* ctx = lib_->get();
  Ref<ec_key_pair> identity;
  Buffer idPub, idPriv;
  if (curve_generate_key_pair(ctx, identity.out()) != 0 ||
      ec_public_key_serialize(idPub.out(), ec_key_pair_get_public(identity.get())) != 0 ||
      ec_private_key_serialize(idPriv.out(), ec_key_pair_get_private(identity.get())) != 0)
    return fail("не вдалося згенерувати ключі");

  auto spk = generateKeyPair(ctx);
  if (!spk) return std::unexpected(spk.error());
  Buffer signature;
  if (curve_calculate_signature(ctx, signature.out(), ec_key_pair_get_private(identity.get()),
                                spk->publicKey.data(), spk->publicKey.size()) != 0)
    return fail("не вдалося підписати signed prekey");

  std::lock_guard lk(mu);
  identityPublic_ = idPub.bytes();
  identityPrivate_ = idPriv.bytes();
  identityPrivateFile_.clear();
  registration_ = generateRegistrationID();
  // The signed prekey always gets ID 1 and records the creation time in seconds.
  signedPreKey_ = SignedPreKeyRecord{1, spk->publicKey, spk->privateKey, signature.bytes(),
                                     static_cast<int64_t>(std::time(nullptr))};
  // The copy left in the generated pair is wiped once the record holds its own copy.
  OPENSSL_cleanse(spk->privateKey.data(), spk->privateKey.size());
  signedPreKeyFile_.clear();
  nextPreKeyID_ = 1;
  return generatePreKeysLocked(kInitialPreKeys);
}

Result<> Engine::generatePreKeysLocked(uint32_t n) {
  uint32_t start = nextPreKeyID_ == 0 ? 1 : nextPreKeyID_;
  // Rejects a batch whose IDs would pass UINT32_MAX: with start 1, the largest allowed n is
  // UINT32_MAX - 1.
  if (n > UINT32_MAX - start) return fail("вичерпано ідентифікатори prekey");
  std::vector<PreKeyRecord> fresh;
  fresh.reserve(n);
  // All keys are generated before any are added, so a failed generation adds none.
  for (uint32_t i = 0; i < n; ++i) {
    auto kp = generateKeyPair(lib_->get());
    if (!kp) return std::unexpected(kp.error());
    fresh.push_back(PreKeyRecord{start + i, std::move(kp->publicKey), std::move(kp->privateKey)});
  }
  for (auto& r : fresh) {
    uint32_t id = r.id;
    preKeys_[id] = PreKeyEntry{std::move(r), {}};
  }
  // From start 1 and n 100, the IDs are 1..100 and the next ID becomes 101.
  nextPreKeyID_ = start + n;
  return persistLocked();
}

Result<std::string> Engine::sessionFileValue(const Bytes& record) const {
  auto rec = sessionFromLibrary(record);
  if (!rec) return std::unexpected(rec.error());
  return sealRecord(*rec);
}

Result<> Engine::persistLocked() {
  Json j;
  j["version"] = 1;
  j["registration_id"] = registration_;
  j["identity_public"] = base64Encode(identityPublic_);
  // Cached sealed text is reused, and each missing one is sealed now and stored back, so later
  // writes skip the sealing.
  if (identityPrivateFile_.empty()) {
    auto v = sealValue(identityPrivate_);
    if (!v) return std::unexpected(v.error());
    identityPrivateFile_ = std::move(*v);
  }
  j["identity_private"] = identityPrivateFile_;
  if (signedPreKeyFile_.empty()) {
    auto v = sealRecord(signedPreKey_);
    if (!v) return std::unexpected(v.error());
    signedPreKeyFile_ = std::move(*v);
  }
  j["signed_prekey"] = signedPreKeyFile_;
  j["next_prekey_id"] = nextPreKeyID_;
  if (preKeys_.empty()) {
    // An empty prekey set is written as null rather than as an empty list.
    j["prekeys"] = nullptr;
  } else {
    Json list = Json::array();
    for (auto& [id, e] : preKeys_) {
      if (e.fileValue.empty()) {
        auto v = sealRecord(e.record);
        if (!v) return std::unexpected(v.error());
        e.fileValue = std::move(*v);
      }
      list.push_back(e.fileValue);
    }
    j["prekeys"] = std::move(list);
  }
  Json sessions = Json::object();
  for (auto& [key, e] : sessions_) {
    if (e.fileValue.empty()) {
      auto v = sessionFileValue(e.record);
      if (!v) return std::unexpected(v.error());
      e.fileValue = std::move(*v);
    }
    sessions[key] = e.fileValue;
  }
  j["sessions"] = std::move(sessions);
  Json identities = Json::object();
  // Identity keys are public and are written as plain base64.
  for (const auto& [key, k] : identities_) identities[key] = base64Encode(k);
  j["identities"] = std::move(identities);

  if (std::string dir = dirOf(path_); !dir.empty()) {
    if (auto r = makeDirs(dir, 0700); !r) return r;
  }
  // The directory is created with mode 0700 and the file is written atomically with mode 0600, so
  // a failed write leaves the old file in place.
  return writeFileAtomic(path_, encodeJsonIndent(j), 0600);
}

// ---------------------------------------------------------------- key operations

PublicKeySet Engine::PublicKeys() const {
  std::lock_guard lk(mu);
  PublicKeySet s;
  s.RegistrationID = registration_;
  s.IdentityKey = base64Encode(identityPublic_);
  s.SignedPreKeyID = signedPreKey_.id;
  s.SignedPreKeyPublic = base64Encode(signedPreKey_.publicKey);
  s.SignedPreKeySignature = base64Encode(signedPreKey_.signature);
  s.PreKeys.reserve(preKeys_.size());
  for (const auto& [id, e] : preKeys_) s.PreKeys.push_back({id, base64Encode(e.record.publicKey)});
  return s;
}

Result<std::vector<OneTimePreKey>> Engine::GenerateMorePreKeys(uint32_t n) {
  std::lock_guard lk(mu);
  if (auto r = generatePreKeysLocked(n); !r) return std::unexpected(r.error());
  std::vector<OneTimePreKey> out;
  // The new keys are the last n IDs: after a batch of 50 starting at 101, the engine returns
  // 101..150.
  for (uint32_t id = nextPreKeyID_ - n; id < nextPreKeyID_; ++id) {
    auto it = preKeys_.find(id);
    if (it != preKeys_.end()) out.push_back({id, base64Encode(it->second.record.publicKey)});
  }
  return out;
}

bool Engine::HasSession(std::string_view userID, std::string_view deviceID) const {
  std::lock_guard lk(mu);
  // Looks up by Addr's key, so the device ID alone decides the match whenever it is non-empty.
  return sessions_.count(Addr(userID, deviceID).Key()) != 0;
}

void Engine::ResetSessions() {
  std::lock_guard lk(mu);
  sessions_.clear();
  (void)persistLocked();  // the sessions are gone either way; the next change writes again
}

}  // namespace velmo::signal
