// Password hashes, as the build has them: libcrypt's crypt_r
// (VORN_HAVE_CRYPT_R: bcrypt, SHA-256 and SHA-512 crypt, and more) or
// Openwall's crypt_blowfish (VORN_HAVE_CRYPT_BLOWFISH, the Windows build:
// bcrypt alone), or none. The one place that knows which.
#ifndef VORN_SERVE_HASHING_H
#define VORN_SERVE_HASHING_H

#include <string>

namespace vornserve {

// Whether this build checks any password hash; without, --auth-file and
// --hash-password are refused.
bool hashing_available();

// Whether hash is of a kind this build checks: bcrypt ($2y$, $2b$, $2a$)
// with either library, SHA-256 and SHA-512 crypt ($5$, $6$) with libcrypt.
bool hash_checked(const std::string& hash);

// The kinds hash_checked accepts, with their verb, in words that follow
// "only": "bcrypt and SHA-256 or SHA-512 crypt are", or "bcrypt is".
const char* hash_kinds_checked();

// crypt(3): the hash of password with the kind, cost and salt of setting
// (a whole hash, or a salt alone), in out. False when setting is of no kind
// hash_checked accepts or the library cannot read it (a bad cost, a salt
// cut short). The library's work area is wiped before it returns.
bool hash_with(const char* password, const std::string& setting, std::string& out);

// The cost of the hashes hash_new makes: bcrypt's log2 of its rounds.
const unsigned kNewHashCost = 12;

// A new bcrypt hash of password ("$2y$12$" and 53 characters), its salt
// from the system's random source. False, with the reason in why, when the
// random source gives nothing or the library fails.
bool hash_new(const char* password, std::string& hash, std::string& why);

}  // namespace vornserve

#endif
