// Data protection for secrets at rest (the bearer token, private key material).
//
// A random 256-bit data key seals values with AES-256-GCM. The key lives in the Secret Service
// (the desktop keyring, through libsecret) or, where none answers, in a 0600 file outside the
// data directory. A sealed value is text: "velmo-sealed:" + store ("ss" or "file") + ":" +
// standard base64 of nonce, ciphertext and tag; the store in the mark says which key opens it.
// Values without the mark are plain (older files) and are returned as they are.
// Safe to use from any thread; the key is loaded once per store and kept in memory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo {

enum class KeyStore { Auto, SecretService, File };

struct SealOptions {
  KeyStore store = KeyStore::Auto;
  std::string keyFile;  // empty: the default path (see defaultKeyFilePath)
};

// $VELMO_KEYFILE, else "Velmo/datakey" in $XDG_DATA_HOME (else ~/.local/share).
std::string defaultKeyFilePath();

// Process-wide options; read from VELMO_KEYSTORE ("file" or "secret-service") and VELMO_KEYFILE
// on first use unless set here first. Tests call this to point at their own key file.
void setSealOptions(SealOptions opts);

bool isSealed(std::string_view value);
Result<std::string> seal(std::string_view plain);
// Opens a sealed value; a plain value comes back unchanged.
Result<std::string> unseal(std::string_view value);

// Which store new values are sealed with ("ss" or "file"); opens it if needed.
Result<std::string> activeKeyStore();

}  // namespace velmo
