/*
 * Seals and opens values with a cached data key from the Secret Service or a key file. All state
 * lives in one process-wide Keys record guarded by its mutex, and the Locked helpers assume that
 * mutex is held. activeLocked picks the store for new values and seal uses it. unseal reads the
 * store from the value's own mark and loads that key without creating one.
 */
#include "base/seal.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <libsecret/secret.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/file.h"

namespace velmo {

namespace {

constexpr std::string_view kMark = "velmo-sealed:";
// Bound as additional authenticated data, so a value sealed under different associated data fails
// to open.
constexpr std::string_view kAAD = "velmo data protection v1";

const SecretSchema* keySchema() {
  // Keys are looked up by the single attribute purpose; the remaining fields are zero or null.
  static const SecretSchema schema = {
      "org.velmo.DataKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// configured tells whether the options are settled, by setSealOptions or from the environment;
// ssKey and fileKey cache each store's key, and active holds the store chosen for sealing.
struct Keys {
  std::mutex mu;
  bool configured = false;
  SealOptions opts;
  std::optional<Bytes> ssKey;
  std::optional<Bytes> fileKey;
  std::optional<std::string> active;
};

Keys& keys() {
  // Allocated once and never deleted, so it stays valid even during static destruction.
  static Keys* k = new Keys();
  return *k;
}

void configureLocked(Keys& k) {
  if (k.configured) return;
  k.configured = true;
  const char* ks = std::getenv("VELMO_KEYSTORE");
  std::string v = ks ? ks : "";
  if (v == "file") k.opts.store = KeyStore::File;
  else if (v == "secret-service") k.opts.store = KeyStore::SecretService;
}

Error unavailable(std::string_view why) {
  return Error("сховище ключів недоступне: " + std::string(why));
}

Result<Bytes> decodeKey(std::string_view text) {
  auto b = base64Decode(text);
  // A key must decode to exactly 32 bytes, the AES-256 key size.
  if (!b || b->size() != 32) return fail("ключ захисту даних пошкоджено");
  return *b;
}

// Loads the data key from the Secret Service, creating it when `create` is set.
Result<Bytes> secretServiceKey(bool create) {
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(keySchema(), nullptr, &err, "purpose", "data-key",
                                          nullptr);
  // A lookup error is reported first; a null pw without an error means no key is stored yet.
  if (err) {
    std::string msg = err->message;
    g_error_free(err);
    return fail(unavailable(msg));
  }
  if (pw) {
    auto key = decodeKey(pw);
    secret_password_free(pw);
    return key;
  }
  if (!create) return fail(unavailable("ключ захисту даних відсутній у Secret Service"));
  Bytes key = randomBytes(32);
  std::string text = base64Encode(key);
  gboolean ok = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT, "Velmo data key",
                                           text.c_str(), nullptr, &err, "purpose", "data-key",
                                           nullptr);
  if (!ok || err) {
    std::string msg = err ? err->message : "store failed";
    if (err) g_error_free(err);
    return fail(unavailable(msg));
  }
  return key;
}

Result<Bytes> fileKey(const std::string& path, bool create) {
  auto text = readFile(path);
  if (text) return decodeKey(*text);
  // Only a missing file may lead to creating a key; other read errors are reported as unavailable.
  if (!text.error().is(ErrorKind::NotFound)) return fail(unavailable(text.error().message()));
  if (!create) return fail(unavailable("ключ захисту даних відсутній: " + path));
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    // The directory is created with mode 0700 before the atomic 0600 write.
    if (auto r = makeDirs(path.substr(0, slash), 0700); !r) return fail(unavailable(r.error().message()));
  }
  Bytes key = randomBytes(32);
  if (auto r = writeFileAtomic(path, base64Encode(key), 0600); !r)
    return fail(unavailable(r.error().message()));
  return key;
}

std::string keyFilePathLocked(Keys& k) {
  return k.opts.keyFile.empty() ? defaultKeyFilePath() : k.opts.keyFile;
}

Result<Bytes> keyForLocked(Keys& k, std::string_view store, bool create) {
  if (store == "ss") {
    // Once a key is cached it is returned without asking the store again, whatever create says.
    if (!k.ssKey) {
      auto key = secretServiceKey(create);
      if (!key) return key;
      k.ssKey = *key;
    }
    return *k.ssKey;
  }
  if (store == "file") {
    if (!k.fileKey) {
      auto key = fileKey(keyFilePathLocked(k), create);
      if (!key) return key;
      k.fileKey = *key;
    }
    return *k.fileKey;
  }
  return fail(unavailable("невідоме сховище ключів"));
}

Result<std::string> activeLocked(Keys& k) {
  configureLocked(k);
  if (k.active) return *k.active;
  switch (k.opts.store) {
    case KeyStore::SecretService: {
      auto key = keyForLocked(k, "ss", true);
      if (!key) return std::unexpected(key.error());
      k.active = "ss";
      break;
    }
    case KeyStore::File: {
      auto key = keyForLocked(k, "file", true);
      if (!key) return std::unexpected(key.error());
      k.active = "file";
      break;
    }
    case KeyStore::Auto: {
      // Without a session bus there is no keyring to ask (and asking could try to launch one).
      const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      // Any Secret Service failure here, including a failure to create the key, falls through
      // silently to the file store.
      if (bus && *bus && keyForLocked(k, "ss", true)) {
        k.active = "ss";
        break;
      }
      auto key = keyForLocked(k, "file", true);
      if (!key) return std::unexpected(key.error());
      k.active = "file";
      break;
    }
  }
  // Only a success is cached, so a failing choice is tried again on the next call.
  return *k.active;
}

}  // namespace

std::string defaultKeyFilePath() {
  if (const char* p = std::getenv("VELMO_KEYFILE"); p && *p) return p;
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.local/share";
  } else {
    base = "/tmp";
  }
  return base + "/Velmo/datakey";
}

void setSealOptions(SealOptions opts) {
  Keys& k = keys();
  std::lock_guard lk(k.mu);
  k.configured = true;
  k.opts = std::move(opts);
  k.ssKey.reset();
  k.fileKey.reset();
  k.active.reset();
}

bool isSealed(std::string_view value) { return value.starts_with(kMark); }

Result<std::string> activeKeyStore() {
  Keys& k = keys();
  std::lock_guard lk(k.mu);
  return activeLocked(k);
}

Result<std::string> seal(std::string_view plain) {
  Keys& k = keys();
  std::lock_guard lk(k.mu);
  auto store = activeLocked(k);
  if (!store) return store;
  auto key = keyForLocked(k, *store, true);
  if (!key) return std::unexpected(key.error());
  // A fresh random 12-byte nonce for each value, stored in front of the ciphertext because opening
  // needs it.
  Bytes nonce = randomBytes(12);
  auto ct = aesGcmSeal(*key, nonce, plain, kAAD);
  if (!ct) return std::unexpected(ct.error());
  Bytes all = nonce;
  all.insert(all.end(), ct->begin(), ct->end());
  return std::string(kMark) + *store + ":" + base64Encode(all);
}

Result<std::string> unseal(std::string_view value) {
  if (!isSealed(value)) return std::string(value);
  std::string_view rest = value.substr(kMark.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return fail("захищене значення пошкоджено");
  std::string_view store = rest.substr(0, colon);
  auto raw = base64Decode(rest.substr(colon + 1));
  // 28 bytes is the minimum: the 12-byte nonce plus the 16-byte tag of an empty plaintext.
  if (!raw || raw->size() < 12 + 16) return fail("захищене значення пошкоджено");
  Keys& k = keys();
  std::lock_guard lk(k.mu);
  configureLocked(k);
  // With create false, opening never makes a new key, so a value naming a missing key fails.
  auto key = keyForLocked(k, store, false);
  if (!key) return failWrap("не вдалося розкрити захищене значення", key.error());
  Bytes nonce(raw->begin(), raw->begin() + 12);
  auto plain = aesGcmOpen(*key, nonce, raw->data() + 12, raw->size() - 12, kAAD);
  if (!plain)
    return fail("не вдалося розкрити захищене значення: ключ сховища змінився або значення "
                "пошкоджено");
  return toString(*plain);
}

}  // namespace velmo
