#include "auth.h"

#include <errno.h>
#include <string.h>

#include <fstream>

#include "hashing.h"
#include "vornProcess.h"

namespace vornserve {

namespace {

// Verified credentials kept at most; a household's browsers and players.
const size_t kRemembered = 64;

uint64_t rotl(uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

// SipHash-2-4: a keyed hash made for short inputs, so that a table of
// digests gives nothing away without the key.
uint64_t siphash(const uint64_t k0, const uint64_t k1, const std::string& in)
{
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    const unsigned char* p = (const unsigned char*)in.data();
    size_t n = in.size(), whole = n & ~(size_t)7;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        for (int b = 0; b < 8; ++b)
            m |= (uint64_t)p[i + b] << (8 * b);
        v3 ^= m, round(), round(), v0 ^= m;
    }
    uint64_t last = (uint64_t)(n & 0xff) << 56;
    for (size_t b = 0; b < (n & 7); ++b)
        last |= (uint64_t)p[whole + b] << (8 * b);
    v3 ^= last, round(), round(), v0 ^= last;
    v2 ^= 0xff;
    for (int r = 0; r < 4; ++r)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

bool same_bytes(const char* a, size_t an, const char* b, size_t bn)
{
    // Every byte of the longer is looked at, whatever differs first.
    size_t n = an > bn ? an : bn;
    unsigned char diff = an != bn;
    for (size_t i = 0; i < n; ++i)
        diff |= (unsigned char)((i < an ? a[i] : 0) ^ (i < bn ? b[i] : 0));
    return diff == 0;
}

// The kind of a hash that is not checked here, in the file's own words.
std::string kind_of(const std::string& hash)
{
    if (hash.compare(0, 6, "$apr1$") == 0)
        return "$apr1$ (htpasswd's default, Apache MD5)";
    if (hash.compare(0, 5, "{SHA}") == 0)
        return "{SHA} (htpasswd -s)";
    if (hash.compare(0, 3, "$1$") == 0)
        return "$1$ (MD5 crypt)";
    if (!hash.empty() && hash[0] == '$')
        return hash.substr(0, hash.find('$', 1) + 1);
    return "plain text or DES crypt";
}

// The kinds some build of this program checks (bcrypt, SHA-256 and
// SHA-512 crypt); hash_checked says which this one does.
bool known_kind(const std::string& hash)
{
    for (const char* prefix : {"$2y$", "$2b$", "$2a$", "$5$", "$6$"})
        if (hash.compare(0, strlen(prefix), prefix) == 0)
            return true;
    return false;
}

// A known kind's name, for a build that does not check it.
std::string name_of(const std::string& hash)
{
    if (hash.compare(0, 3, "$5$") == 0)
        return "SHA-256 crypt ($5$)";
    if (hash.compare(0, 3, "$6$") == 0)
        return "SHA-512 crypt ($6$)";
    return "bcrypt (" + hash.substr(0, 4) + ")";
}

}  // namespace

bool passwords_supported()
{
    return hashing_available();
}

Passwords::Passwords()
{
    // Without a random key the digests would be those of any other run;
    // a key of zeros still hides the value, only less well.
    vorn_random_bytes(key_, sizeof key_);
}

bool Passwords::load(const std::string& path, std::string& why)
{
    if (!hashing_available()) {
        why =
            "--auth-file is not available in this build: it needs libcrypt's crypt_r, which was not found when it "
            "was built";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        why = "cannot read the password file " + path + ": " + strerror(errno);
        return false;
    }
    std::string line;
    unsigned number = 0;
    users_.clear();
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::string where = path + ", line " + std::to_string(number) + ": ";
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size()) {
            why = where + "not user:hash; make the file with htpasswd -B -c " + path + " USER";
            return false;
        }
        User u{line.substr(0, colon), line.substr(colon + 1)};
        if (!known_kind(u.hash)) {
            why = where + "user " + u.name + " has a hash of the kind " + kind_of(u.hash) +
                  ", which this program does not check; only " + hash_kinds_checked() +
                  ": set the password "
                  "again with htpasswd -B " +
                  path + " " + u.name;
            return false;
        }
        // Another build's kind: the line to make instead, with either tool.
        if (!hash_checked(u.hash)) {
            why = where + "user " + u.name + " has a " + name_of(u.hash) +
                  " hash, which this build does not check; only " + hash_kinds_checked() +
                  ": set the password again with htpasswd -B " + path + " " + u.name +
                  ", or make its line with vorn_cam_serve --hash-password " + u.name;
            return false;
        }
        // A hash the library cannot read (a bad cost), or one cut short or
        // run on (the library reads only its salt), would refuse every
        // password: say so now.
        std::string out;
        if (!hash_with("", u.hash, out) || out.size() != u.hash.size()) {
            why = where + "user " + u.name + " has a damaged hash; set the password again with htpasswd -B " + path +
                  " " + u.name;
            return false;
        }
        users_.push_back(u);
    }
    if (users_.empty()) {
        why = "the password file " + path + " names no user; add one with htpasswd -B " + path + " USER";
        return false;
    }
    return true;
}

bool Passwords::verify(const char* user, const char* password) const
{
    if (users_.empty() || !user || !password)
        return false;
    // An unknown user is checked against the first user's hash, so that the
    // time taken does not tell which names exist.
    const User* found = nullptr;
    for (const User& u : users_)
        if (!found && u.name == user)
            found = &u;
    const std::string& hash = found ? found->hash : users_.front().hash;
    std::string out;
    bool same = hash_with(password, hash, out) && same_bytes(out.data(), out.size(), hash.data(), hash.size());
    return same && found;
}

Passwords::Digest Passwords::digest(const std::string& value) const
{
    return {siphash(key_[0], key_[1], value), siphash(key_[2], key_[3], value)};
}

bool Passwords::remembered(const std::string& authorization)
{
    Digest d = digest(authorization);
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t found = 0;
    for (const Digest& k : known_)
        found |= (uint64_t)(((k[0] ^ d[0]) | (k[1] ^ d[1])) == 0);
    return found != 0;
}

void Passwords::remember(const std::string& authorization)
{
    Digest d = digest(authorization);
    std::lock_guard<std::mutex> lock(mutex_);
    if (known_.size() < kRemembered) {
        known_.push_back(d);
        return;
    }
    known_[next_] = d;
    next_ = (next_ + 1) % kRemembered;
}

}  // namespace vornserve
