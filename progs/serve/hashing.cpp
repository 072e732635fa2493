/*
 * Computes password hashes with whichever library the build defines, and makes new ones from
 * random salt. The preprocessor keeps one of three bodies of the same five functions, so callers
 * need not know which. In the two working bodies hash_new draws 16 random bytes, has the library
 * encode them into a setting, and runs that through hash_with, which first asks hash_checked. No
 * state is kept between calls.
 */
#include "hashing.h"

#include <errno.h>
#include <string.h>

#include <memory>

#if defined(VORN_HAVE_CRYPT_R)
#include <crypt.h>
#elif defined(VORN_HAVE_CRYPT_BLOWFISH)
extern "C" {
#include <crypt_blowfish.h>
}
#endif

#include "vornProcess.h"

namespace vornserve {

namespace {

// The helpers are marked unused-able because the body without a library calls none of them.
// compare() stops at the end of s, so a string shorter than the prefix, such as "$2" against
// "$2y$", is simply unequal.
[[maybe_unused]] bool starts(const std::string& s, const char* prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

[[maybe_unused]] bool bcrypt_kind(const std::string& hash)
{
    return starts(hash, "$2y$") || starts(hash, "$2b$") || starts(hash, "$2a$");
}

// What the random source gave, as bcrypt's salt wants it: 16 bytes.
[[maybe_unused]] bool salt_bytes(char (&bytes)[16], std::string& why)
{
    if (vorn_random_bytes(bytes, sizeof bytes))
        return true;
    why = std::string("the system's random source gave no salt: ") + strerror(errno);
    return false;
}

}  // namespace

#if defined(VORN_HAVE_CRYPT_R)

bool hashing_available()
{
    return true;
}

bool hash_checked(const std::string& hash)
{
    return bcrypt_kind(hash) || starts(hash, "$5$") || starts(hash, "$6$");
}

const char* hash_kinds_checked()
{
    return "bcrypt and SHA-256 or SHA-512 crypt are";
}

bool hash_with(const char* password, const std::string& setting, std::string& out)
{
    // Other kinds libcrypt may know, such as "$1$", stop here.
    if (!hash_checked(setting))
        return false;
    // crypt_data is 32 kB: not for a thread's stack.
    std::unique_ptr<crypt_data> work(new crypt_data());
    // The work area must be zeroed before its first use by crypt_r, which the value-initializing
    // new above does.
    const char* made = crypt_r(password, setting.c_str(), work.get());
    // Failure may come as null or as a text starting with '*'; a hash of the accepted kinds starts
    // with '$'.
    bool ok = made && made[0] != '*';
    if (ok)
        out = made;
    // made can point into the work area, so the copy to out comes before the wipe.
    vorn_wipe(work.get(), sizeof *work);
    return ok;
}

bool hash_new(const char* password, std::string& hash, std::string& why)
{
    char bytes[16];
    if (!salt_bytes(bytes, why))
        return false;
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    bool ok = crypt_gensalt_rn("$2y$", kNewHashCost, bytes, sizeof bytes, setting, sizeof setting) != nullptr;
    // Wiped before the result is looked at, so the failing path leaves no salt bytes on the stack
    // either.
    vorn_wipe(bytes, sizeof bytes);
    if (!ok) {
        why = std::string("libcrypt's crypt_gensalt_rn made no bcrypt salt: ") + strerror(errno);
        return false;
    }
    if (!hash_with(password, setting, hash)) {
        why = "libcrypt's crypt_r made no bcrypt hash";
        return false;
    }
    return true;
}

#elif defined(VORN_HAVE_CRYPT_BLOWFISH)

bool hashing_available()
{
    return true;
}

bool hash_checked(const std::string& hash)
{
    return bcrypt_kind(hash);
}

const char* hash_kinds_checked()
{
    return "bcrypt is";
}

bool hash_with(const char* password, const std::string& setting, std::string& out)
{
    if (!hash_checked(setting))
        return false;
    // "$2y$NN$", 22 characters of salt, 31 of hash, the NUL.
    char made[7 + 22 + 31 + 1];
    // On failure made may be unset, so it is copied only after a non-null return; out then keeps
    // its old value.
    bool ok = _crypt_blowfish_rn(password, setting.c_str(), made, sizeof made) != nullptr;
    if (ok)
        out = made;
    vorn_wipe(made, sizeof made);
    return ok;
}

bool hash_new(const char* password, std::string& hash, std::string& why)
{
    char bytes[16];
    if (!salt_bytes(bytes, why))
        return false;
    // "$2y$12$" is 7 characters, then 22 of salt and the NUL: 30 bytes.
    char setting[7 + 22 + 1];
    bool ok = _crypt_gensalt_blowfish_rn("$2y$", kNewHashCost, bytes, sizeof bytes, setting, sizeof setting) != nullptr;
    vorn_wipe(bytes, sizeof bytes);
    if (!ok) {
        why = std::string("crypt_blowfish made no bcrypt salt: ") + strerror(errno);
        return false;
    }
    if (!hash_with(password, setting, hash)) {
        why = "crypt_blowfish made no bcrypt hash";
        return false;
    }
    return true;
}

#else

bool hashing_available()
{
    return false;
}

bool hash_checked(const std::string& /*hash*/)
{
    return false;
}

const char* hash_kinds_checked()
{
    return "none is";
}

bool hash_with(const char* /*password*/, const std::string& /*setting*/, std::string& /*out*/)
{
    return false;
}

bool hash_new(const char* /*password*/, std::string& /*hash*/, std::string& why)
{
    // The only function of this body that can tell the caller why it failed.
    why = "this build has no password hashing";
    return false;
}

#endif

}  // namespace vornserve
