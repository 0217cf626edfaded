/*
 * Hashes and verifies passwords and makes random tokens and ids. Hashing and verification both go
 * through one scrypt wrapper. It checks the cost parameters, sizes OpenSSL's memory limit from
 * them and holds a slot of a process-wide semaphore while the derivation runs. verifyPassword
 * reads the parameters back out of the stored text, so hashes made with different costs can still
 * be checked.
 */
#include "secrets.h"

#include <semaphore>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/format.h"

namespace velmo::server {

namespace {

// Block size and parallelism for new hashes; a stored hash carries its own values, which
// verification uses instead.
constexpr int kR = 8, kP = 1;
constexpr size_t kHashLen = 32;

std::counting_semaphore<64>& kdfSlots() {
  // hardware_concurrency may report 0; the clamp still gives at least two slots and at most eight,
  // so two to eight derivations run at once.
  static std::counting_semaphore<64> slots(
      std::max<ptrdiff_t>(2, std::min<ptrdiff_t>(8, std::thread::hardware_concurrency())));
  return slots;
}

Result<Bytes> scrypt(std::string_view password, const Bytes& salt, int logN, int r, int p) {
  if (logN < 1 || logN > 22 || r < 1 || r > 32 || p < 1 || p > 16)
    return fail("непідтримувані параметри scrypt");
  uint64_t n = uint64_t(1) << logN;
  // The memory scrypt needs plus 1 MiB spare; with logN 15, r 8 and p 1 this is 128 × 32768 × 8 =
  // 32 MiB, plus 1 MiB.
  uint64_t maxmem = 128 * n * uint64_t(r) * uint64_t(p) + (1 << 20);
  Bytes out(kHashLen);
  kdfSlots().acquire();
  int ok = EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n,
                          uint64_t(r), uint64_t(p), maxmem, out.data(), out.size());
  kdfSlots().release();
  if (ok != 1) return fail("scrypt не вдався");
  return out;
}

// Keeps empty fields, so "a$$b" gives three parts and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? s.npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// Accepts one to three decimal digits, so the value is 0 to 999; scrypt then rejects anything
// outside its own ranges, which makes verification return false.
bool parseInt(std::string_view s, int& out) {
  if (s.empty() || s.size() > 3) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Result<std::string> hashPassword(std::string_view password, int logN) {
  Bytes salt = randomBytes(16);
  auto h = scrypt(password, salt, logN, kR, kP);
  if (!h) return std::unexpected(h.error());
  return format("scrypt$%d$%d$%d$%s$%s", logN, kR, kP, base64Encode(salt), base64Encode(*h));
}

bool verifyPassword(std::string_view password, std::string_view stored) {
  auto parts = split(stored, '$');
  int logN = 0, r = 0, p = 0;
  if (parts.size() != 6 || parts[0] != "scrypt" || !parseInt(parts[1], logN) ||
      !parseInt(parts[2], r) || !parseInt(parts[3], p))
    return false;
  auto salt = base64Decode(parts[4]);
  auto want = base64Decode(parts[5]);
  if (!salt || !want) return false;
  auto got = scrypt(password, *salt, logN, r, p);
  // A failed derivation, for example from out-of-range parameters in the stored text, also yields
  // false.
  return got && equalConstantTime(*got, *want);
}

void burnPasswordCheck(int logN) {
  // The salt is drawn once, on the first call, and the derived result is discarded.
  static const Bytes salt = randomBytes(16);
  (void)scrypt("velmo", salt, logN, kR, kP);
}

std::string newToken() { return hexEncode(randomBytes(32)); }

std::string tokenHash(std::string_view token) { return hexEncode(sha256(token)); }

std::string newID() {
  Bytes b = randomBytes(16);
  // Sets the version nibble to 4 and the top variant bits to binary 10, then prints the 32 hex
  // digits in groups of 8-4-4-4-12.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = hexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace velmo::server
