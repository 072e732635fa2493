#include "auth.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Standard base64, its padding optional; false on any other byte.
bool base64_decode(const std::string& in, std::string& out)
{
    size_t n = in.size();
    while (n > 0 && in[n - 1] == '=' && in.size() - n < 2)
        --n;
    if (n % 4 == 1)
        return false;
    out.clear();
    uint32_t bits = 0;
    int have = 0;
    for (size_t i = 0; i < n; ++i) {
        int v = base64_value((unsigned char)in[i]);
        if (v < 0)
            return false;
        bits = (bits << 6) | (uint32_t)v;
        have += 6;
        if (have >= 8) {
            have -= 8;
            out += (char)((bits >> have) & 0xff);
        }
    }
    return true;
}

// What a hash costs to check, within its kind: bcrypt's cost (the log of
// its rounds), SHA crypt's rounds (5000 unless told).
unsigned long cost_of(const std::string& hash)
{
    if (hash.compare(0, 2, "$2") == 0)
        return strtoul(hash.c_str() + 4, nullptr, 10);
    const char rounds[] = "rounds=";
    if (hash.compare(3, sizeof rounds - 1, rounds) == 0)
        return strtoul(hash.c_str() + 3 + sizeof rounds - 1, nullptr, 10);
    return 5000;
}

// bcrypt's spellings ($2a$, $2b$, $2y$) are one kind.
char kind_key(const std::string& hash)
{
    return hash[1];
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

const char* password_file_help()
{
    // libcrypt takes both of htpasswd's kinds; crypt_blowfish (Windows)
    // bcrypt alone.
    if (hash_checked("$6$"))
        return "      --auth-file FILE   ask every client for a user's password from FILE,\n"
               "                         made by htpasswd with bcrypt or SHA-512 crypt;\n"
               "                         plain HTTP carries the password readably\n";
    return "      --auth-file FILE   ask every client for a user's password from FILE,\n"
           "                         made by htpasswd -B (Windows checks bcrypt lines\n"
           "                         only); plain HTTP carries the password readably\n";
}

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
    // A path's UTF-8, not the ANSI code page: Windows opens it by the wide name.
    std::ifstream in(std::filesystem::u8path(path));
    if (!in) {
        why = "cannot read the password file " + path + ": " + strerror(errno);
        return false;
    }
    std::string line;
    unsigned number = 0;
    users_.clear();
    // The costliest hash of each kind, and how long its check took here.
    struct Costliest {
        size_t user;
        unsigned long cost;
        double seconds;
    };
    std::vector<std::pair<char, Costliest>> costliest;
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
        auto t0 = std::chrono::steady_clock::now();
        std::string out;
        bool read = hash_with("", u.hash, out);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!read || out.size() != u.hash.size()) {
            why = where + "user " + u.name + " has a damaged hash; set the password again with htpasswd -B " + path +
                  " " + u.name;
            return false;
        }
        Costliest c{users_.size(), cost_of(u.hash), took};
        auto kind = std::find_if(costliest.begin(), costliest.end(),
                                 [&](const std::pair<char, Costliest>& k) { return k.first == kind_key(u.hash); });
        if (kind == costliest.end())
            costliest.push_back({kind_key(u.hash), c});
        else if (c.cost > kind->second.cost)
            kind->second = c;
        users_.push_back(u);
    }
    if (users_.empty()) {
        why = "the password file " + path + " names no user; add one with htpasswd -B " + path + " USER";
        return false;
    }
    // Within a kind the cost decides; between kinds (a few at most) only
    // the time taken can. The stand-in is a hash of a random password with
    // the costliest hash's salt and cost: it matches nothing anyone sends.
    const Costliest* slowest = &costliest.front().second;
    for (const auto& k : costliest)
        if (k.second.seconds > slowest->seconds)
            slowest = &k.second;
    unsigned char noise[16];
    vorn_random_bytes(noise, sizeof noise);
    std::string secret;
    for (unsigned char b : noise)
        secret += "0123456789abcdef"[b & 15];
    if (!hash_with(secret.c_str(), users_[slowest->user].hash, stand_in_))
        stand_in_ = users_[slowest->user].hash;
    vorn_wipe(&secret[0], secret.size());
    return true;
}

bool Passwords::verify(const char* user, const char* password) const
{
    if (users_.empty() || !user || !password)
        return false;
    const User* found = nullptr;
    for (const User& u : users_)
        if (!found && u.name == user)
            found = &u;
    const std::string& hash = found ? found->hash : stand_in_;
    std::string out;
    bool same = hash_with(password, hash, out) && same_bytes(out.data(), out.size(), hash.data(), hash.size());
    return same && found;
}

bool basic_credentials(const std::string& authorization, std::string& user, std::string& password)
{
    const char scheme[] = "basic";
    const size_t n = sizeof scheme - 1;
    if (authorization.size() <= n || (authorization[n] != ' ' && authorization[n] != '\t'))
        return false;
    for (size_t i = 0; i < n; ++i)
        if (tolower((unsigned char)authorization[i]) != scheme[i])
            return false;
    size_t from = authorization.find_first_not_of(" \t", n);
    size_t to = authorization.find_last_not_of(" \t");
    if (from == std::string::npos)
        return false;
    std::string pair;
    bool decoded = base64_decode(authorization.substr(from, to + 1 - from), pair);
    size_t colon = pair.find(':');
    bool ok = decoded && colon != std::string::npos && pair.find('\0') == std::string::npos;
    if (ok) {
        user = pair.substr(0, colon);
        password = pair.substr(colon + 1);
    }
    if (!pair.empty())
        vorn_wipe(&pair[0], pair.size());
    return ok;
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
