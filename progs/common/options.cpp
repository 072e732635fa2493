// Option values shared by grab and the server.
#include "options.h"

#include <stdlib.h>
#include <string.h>

#include "vornWire.h"

namespace {

const unsigned long kMaxBaud = 4000000;
const unsigned long kMaxTimeoutMs = 600000;

// Always returns false, so a parser can store the reason and fail in one return statement.
bool refuse(std::string& why, const std::string& message)
{
    why = message;
    return false;
}

std::string quoted(const char* s)
{
    return std::string("\"") + s + "\"";
}

}  // namespace

// out is written only on success, so a bad value leaves the caller's default alone. With lo 1 and
// hi 600000, "0" and "600001" fail the range test, while "007" passes as 7.
bool vorn_number_arg(const char* s, unsigned long lo, unsigned long hi, unsigned long& out)
{
    // Ten digits at most keeps strtoul clear of overflow; no range here is larger.
    size_t n = strlen(s);
    // strspn counts the leading digits, so "12a" gives 2 against a length of 3 and is refused.
    // This also stops a sign, which strtoul would accept: "-1" would wrap round to a huge number.
    if (n == 0 || n > 10 || strspn(s, "0123456789") != n)
        return false;
    unsigned long v = strtoul(s, nullptr, 10);
    if (v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool vorn_type_arg(const char* s, unsigned char& type, std::string& why)
{
    const VornTypeInfo* t = vorn_wire_type_by_word(s);
    if (!t)
        return refuse(why, "unknown image type " + quoted(s) + " (gray2, gray4, gray8, rgb12, rgb16 or jpeg)");
    // Reached only for a known word; after a refusal type keeps its old value. The words in the
    // message above are fixed text, so a new type has to be added there by hand.
    type = t->code;
    return true;
}

bool vorn_resolution_arg(const char* s, unsigned char& resolution, std::string& why)
{
    const VornResInfo* r = vorn_wire_resolution_by_word(s);
    if (!r)
        return refuse(why, "unknown resolution " + quoted(s) + " (small, medium or large)");
    resolution = r->code;
    return true;
}

bool vorn_baud_arg(const char* s, unsigned long& baud, std::string& why)
{
    if (!vorn_number_arg(s, 1, kMaxBaud, baud))
        return refuse(why, "bad line rate " + quoted(s) + " (bit/s, up to " + std::to_string(kMaxBaud) + ")");
    return true;
}

bool vorn_flow_arg(const char* s, bool& rtscts, std::string& why)
{
    if (strcmp(s, "rtscts") == 0)
        rtscts = true;
    else if (strcmp(s, "none") == 0)
        rtscts = false;
    else
        return refuse(why, "unknown flow control " + quoted(s) + " (rtscts or none)");
    return true;
}

bool vorn_timeout_arg(const char* s, unsigned& ms, std::string& why)
{
    unsigned long v;
    if (!vorn_number_arg(s, 1, kMaxTimeoutMs, v))
        return refuse(why, "bad time-out " + quoted(s) + " (1 to " + std::to_string(kMaxTimeoutMs) + " ms)");
    // The cast loses nothing, as v is at most 600000 here.
    ms = (unsigned)v;
    return true;
}

std::string vorn_default_port()
{
    // An empty value is how a service file or a shell says "none".
    const char* env = getenv("VORN_CAM_PORT");
    return env && *env ? env : "com1";
}
