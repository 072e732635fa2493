// Who may watch: the users and password hashes of an htpasswd file, read
// once at the start, and the check of a request's Basic credentials
// against them (hashing.h). A credential that passed is
// remembered by a keyed hash of it, never as text, so that a page polling
// the figures costs one bcrypt, not one a second.
#ifndef VORN_SERVE_AUTH_H
#define VORN_SERVE_AUTH_H

#include <stdint.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace vornserve {

// False when this build cannot check password hashes (neither libcrypt's
// crypt_r nor crypt_blowfish): --auth-file is then refused.
bool passwords_supported();

// The --help lines of --auth-file, for the hashes this build checks.
const char* password_file_help();

// The user and password of an Authorization header value of the Basic
// scheme, the scheme's name in any case (RFC 9110), one or more blanks,
// then user:password in base64. False for anything else: another scheme,
// base64 that does not decode, no colon, a NUL byte. The password is
// secret: wipe it (vorn_wipe) when done.
bool basic_credentials(const std::string& authorization, std::string& user, std::string& password);

class Passwords {
public:
    Passwords();
    Passwords(const Passwords&) = delete;
    Passwords& operator=(const Passwords&) = delete;

    // Reads path: one "user:hash" a line, blank lines and lines starting
    // with # skipped; the hashes bcrypt ($2y$, $2b$, $2a$), or SHA-256 or
    // SHA-512 crypt ($5$, $6$) where the build checks them (not on
    // Windows). False with a reason that names the file (and the line) when
    // it cannot be read, holds no user, or has a line that is no user:hash
    // or whose hash is of another kind (htpasswd's default $apr1$, {SHA},
    // plain text) or of a kind this build does not check, and always in a
    // build without hashing.
    bool load(const std::string& path, std::string& why);
    size_t users() const { return users_.size(); }

    // True when the Authorization header's value was verified before.
    bool remembered(const std::string& authorization);
    // True when user's hash is that of password (hash_with, compared in
    // constant time). An unknown user is checked against a stand-in hash of
    // the costliest kind and cost in the file, and is false: a wrong name
    // takes as long as a wrong password of the file's slowest user, so the
    // time tells which names exist only of users whose hash is cheaper.
    bool verify(const char* user, const char* password) const;
    // Keeps a keyed hash of a verified header value for remembered; the
    // oldest goes when the table is full.
    void remember(const std::string& authorization);

private:
    struct User {
        std::string name;
        std::string hash;
    };
    using Digest = std::array<uint64_t, 2>;
    Digest digest(const std::string& value) const;

    std::vector<User> users_;
    std::string stand_in_;  // the hash an unknown user is checked against
    uint64_t key_[4] = {0, 0, 0, 0};  // random for each run: the digests mean nothing elsewhere
    std::mutex mutex_;
    std::vector<Digest> known_;
    size_t next_ = 0;  // the slot remember fills when known_ is full
};

}  // namespace vornserve

#endif
