// Password hashing, session tokens and random ids.
//
// Passwords are hashed with scrypt (OpenSSL) and a 16-byte random salt; the stored text names its
// parameters ("scrypt$<logN>$<r>$<p>$<salt>$<hash>", base64), so the cost can be raised later
// without breaking older hashes. Session tokens carry 256 random bits and are stored only as their
// SHA-256. All functions are safe to call from any thread; at most a few scrypt runs proceed at
// once, so a burst of sign-ins cannot exhaust memory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::server {

Result<std::string> hashPassword(std::string_view password, int logN);
// False for a wrong password and for a stored text that is not a valid hash.
bool verifyPassword(std::string_view password, std::string_view stored);
// Spends the time of one verification, for sign-ins of unknown users.
void burnPasswordCheck(int logN);

std::string newToken();                        // 64 hexadecimal digits
std::string tokenHash(std::string_view token);  // SHA-256, hexadecimal
std::string newID();                           // UUID (version 4) text

}  // namespace velmo::server
