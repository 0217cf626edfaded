/*
 * Sets up the library context with three parts: a crypto provider on OpenSSL, a mutex the library
 * takes around its own work, and a log sink for warning lines. The provider supplies random bytes,
 * HMAC-SHA256, SHA-512 and AES in CBC and CTR modes. The engine clears the log before each library
 * call and reads it when the call fails; both steps hold logMu_. In the provider, OpenSSL failures
 * become SG_ERR_UNKNOWN and allocation failures become SG_ERR_NOMEM.
 */
#include "signal/library.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <signal/signal_protocol.h>

namespace velmo::signal {

namespace {

// ---- crypto provider on OpenSSL ----

int randomBytes(uint8_t* data, size_t len, void*) {
  // A zero length returns at once. RAND_bytes takes an int length, so larger requests are refused
  // rather than truncated.
  if (len == 0) return SG_SUCCESS;
  if (len > INT32_MAX) return SG_ERR_INVAL;
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

EVP_MAC* hmacAlgorithm() {
  // Fetched once; OpenSSL keeps the algorithm for the life of the process.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

int hmacInit(void** ctx, const uint8_t* key, size_t keyLen, void*) {
  EVP_MAC* mac = hmacAlgorithm();
  if (!mac) return SG_ERR_UNKNOWN;
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  if (!c) return SG_ERR_NOMEM;
  // This is a writable array because OSSL_PARAM_construct_utf8_string takes a non-const pointer.
  // Size 0 lets OpenSSL take the length from the terminator.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A null key means "keep the previous key" to OpenSSL; an empty key must still be a key.
  static const uint8_t empty = 0;
  if (EVP_MAC_init(c, key ? key : &empty, keyLen, params) != 1) {
    EVP_MAC_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return SG_SUCCESS;
}

int hmacUpdate(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx), data, len) == 1 ? SG_SUCCESS
                                                                        : SG_ERR_UNKNOWN;
}

int hmacFinal(void* ctx, signal_buffer** output, void*) {
  uint8_t md[EVP_MAX_MD_SIZE];
  size_t n = 0;
  // md is sized for any digest; for SHA-256, n comes back as 32.
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx), md, &n, sizeof md) != 1) return SG_ERR_UNKNOWN;
  signal_buffer* b = signal_buffer_create(md, n);
  if (!b) return SG_ERR_NOMEM;
  *output = b;
  return SG_SUCCESS;
}

void hmacCleanup(void* ctx, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx)); }

int sha512Init(void** ctx, void*) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(c, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return SG_SUCCESS;
}

int sha512Update(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, len) == 1 ? SG_SUCCESS
                                                                         : SG_ERR_UNKNOWN;
}

int sha512Final(void* ctx, signal_buffer** output, void*) {
  auto* c = static_cast<EVP_MD_CTX*>(ctx);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(c, md, &n) != 1) return SG_ERR_UNKNOWN;
  // The library reuses the context after final.
  if (EVP_DigestInit_ex(c, EVP_sha512(), nullptr) != 1) return SG_ERR_UNKNOWN;
  signal_buffer* b = signal_buffer_create(md, n);
  if (!b) return SG_ERR_NOMEM;
  *output = b;
  return SG_SUCCESS;
}

void sha512Cleanup(void* ctx, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

// Returns nullptr for any other mode or key length, which aes reports as SG_ERR_INVAL. Example:
// CBC with a 24-byte key selects AES-192-CBC.
const EVP_CIPHER* aesCipher(int mode, size_t keyLen) {
  if (mode == SG_CIPHER_AES_CBC_PKCS5) {
    switch (keyLen) {
      case 16: return EVP_aes_128_cbc();
      case 24: return EVP_aes_192_cbc();
      case 32: return EVP_aes_256_cbc();
    }
  } else if (mode == SG_CIPHER_AES_CTR_NOPADDING) {
    switch (keyLen) {
      case 16: return EVP_aes_128_ctr();
      case 24: return EVP_aes_192_ctr();
      case 32: return EVP_aes_256_ctr();
    }
  }
  return nullptr;
}

int aes(bool encrypt, signal_buffer** output, int mode, const uint8_t* key, size_t keyLen,
        const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen) {
  const EVP_CIPHER* cipher = aesCipher(mode, keyLen);
  // The IV must be one 16-byte AES block. The 32 spare output bytes leave room for a padding
  // block, and the length limit keeps inLen + 32 within the int that OpenSSL takes.
  if (!cipher || ivLen != 16 || inLen > INT32_MAX - 32) return SG_ERR_INVAL;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return SG_ERR_NOMEM;
  int result = SG_ERR_UNKNOWN;
  std::vector<uint8_t> out(inLen + 32);
  int n1 = 0, n2 = 0;
  // Padding is on only for CBC, so CTR output has the input's length. The chain stops at the first
  // failing step and leaves result as SG_ERR_UNKNOWN.
  bool ok = EVP_CipherInit_ex(c, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, mode == SG_CIPHER_AES_CBC_PKCS5 ? 1 : 0) == 1 &&
            EVP_CipherUpdate(c, out.data(), &n1, in, static_cast<int>(inLen)) == 1 &&
            EVP_CipherFinal_ex(c, out.data() + n1, &n2) == 1;
  if (ok) {
    signal_buffer* b = signal_buffer_create(out.data(), static_cast<size_t>(n1 + n2));
    if (b) {
      *output = b;
      result = SG_SUCCESS;
    } else {
      result = SG_ERR_NOMEM;
    }
  }
  // The working copy may hold plaintext or key-derived data, so it is wiped whether or not the
  // operation succeeded.
  OPENSSL_cleanse(out.data(), out.size());
  EVP_CIPHER_CTX_free(c);
  return result;
}

int aesEncrypt(signal_buffer** output, int mode, const uint8_t* key, size_t keyLen,
               const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen, void*) {
  return aes(true, output, mode, key, keyLen, iv, ivLen, in, inLen);
}

int aesDecrypt(signal_buffer** output, int mode, const uint8_t* key, size_t keyLen,
               const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen, void*) {
  return aes(false, output, mode, key, keyLen, iv, ivLen, in, inLen);
}

}  // namespace

Result<std::unique_ptr<LibraryContext>> LibraryContext::create() {
  std::unique_ptr<LibraryContext> lc(new LibraryContext());
  // The context's user data is this object, which lock, unlock, logLine and the provider receive.
  // On failure ctx_ is nulled so the destructor skips signal_context_destroy.
  if (signal_context_create(&lc->ctx_, lc.get()) != 0) {
    lc->ctx_ = nullptr;
    return fail("не вдалося ініціалізувати бібліотеку Signal");
  }
  signal_crypto_provider provider{};
  provider.random_func = randomBytes;
  provider.hmac_sha256_init_func = hmacInit;
  provider.hmac_sha256_update_func = hmacUpdate;
  provider.hmac_sha256_final_func = hmacFinal;
  provider.hmac_sha256_cleanup_func = hmacCleanup;
  provider.sha512_digest_init_func = sha512Init;
  provider.sha512_digest_update_func = sha512Update;
  provider.sha512_digest_final_func = sha512Final;
  provider.sha512_digest_cleanup_func = sha512Cleanup;
  provider.encrypt_func = aesEncrypt;
  provider.decrypt_func = aesDecrypt;
  provider.user_data = lc.get();
  if (signal_context_set_crypto_provider(lc->ctx_, &provider) != 0 ||
      signal_context_set_locking_functions(lc->ctx_, &LibraryContext::lock,
                                           &LibraryContext::unlock) != 0 ||
      signal_context_set_log_function(lc->ctx_, &LibraryContext::logLine) != 0)
    return fail("не вдалося ініціалізувати бібліотеку Signal");
  return lc;
}

LibraryContext::~LibraryContext() {
  if (ctx_) signal_context_destroy(ctx_);
}

void LibraryContext::lock(void* self) { static_cast<LibraryContext*>(self)->libMu_.lock(); }
void LibraryContext::unlock(void* self) { static_cast<LibraryContext*>(self)->libMu_.unlock(); }

void LibraryContext::logLine(int level, const char* message, size_t len, void* self) {
  // Lower levels are more severe, so only warnings and errors are kept. Null messages are skipped.
  if (level > SG_LOG_WARNING || !message) return;
  auto* lc = static_cast<LibraryContext*>(self);
  std::lock_guard lk(lc->logMu_);
  // A bound keeps a long session of failures from growing the buffer.
  if (lc->log_.size() < 64) lc->log_.emplace_back(message, len);
}

// Returns a copy, so the caller reads the lines after logMu_ is released.
std::vector<std::string> LibraryContext::log() const {
  std::lock_guard lk(logMu_);
  return log_;
}

void LibraryContext::clearLog() {
  std::lock_guard lk(logMu_);
  log_.clear();
}

}  // namespace velmo::signal
