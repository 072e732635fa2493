// Option values shared by grab and the server.
#include "options.h"

#include <stdlib.h>
#include <string.h>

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

bool vorn_type_arg(const char* s, VornImageType& type, std::string& why)
{
    if (!vorn_image_type_by_word(s, type))
        return refuse(why, "unknown image type " + quoted(s) + " (gray2, gray4, gray8, rgb12, rgb16 or jpeg)");
    return true;
}

bool vorn_resolution_arg(const char* s, VornResolution& resolution, std::string& why)
{
    if (!vorn_resolution_by_word(s, resolution))
        return refuse(why, "unknown resolution " + quoted(s) + " (small, medium or large)");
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

bool vorn_rotate_arg(const char* s, unsigned& degrees, std::string& why)
{
    unsigned long v;
    if (!vorn_number_arg(s, 0, 270, v) || v % 90 != 0)
        return refuse(why, "bad rotation " + quoted(s) + " (0, 90, 180 or 270 degrees clockwise)");
    degrees = (unsigned)v;
    return true;
}

bool vorn_flip_arg(const char* s, char& flip, std::string& why)
{
    if (strcmp(s, "h") != 0 && strcmp(s, "v") != 0)
        return refuse(why, "unknown flip " + quoted(s) + " (h: left and right, v: top and bottom)");
    flip = s[0];
    return true;
}

bool vorn_port_operand(int n, char* const* operands, std::string& port, std::string& why)
{
    if (n > 1)
        return refuse(why, "more than one port given");
    port = n == 1 ? std::string(operands[0]) : vorn_default_port();
    return true;
}

std::vector<option> vorn_option_rows(const option* own)
{
    std::vector<option> rows = {{"type", required_argument, nullptr, 't'},
                                {"resolution", required_argument, nullptr, 'r'},
                                {"baud", required_argument, nullptr, VORN_OPTION_BAUD},
                                {"flow", required_argument, nullptr, VORN_OPTION_FLOW},
                                {"timeout", required_argument, nullptr, VORN_OPTION_TIMEOUT},
                                {"reconnect", no_argument, nullptr, VORN_OPTION_RECONNECT},
                                {"rotate", required_argument, nullptr, VORN_OPTION_ROTATE},
                                {"flip", required_argument, nullptr, VORN_OPTION_FLIP},
                                {"quiet", no_argument, nullptr, 'q'},
                                {"verbose", no_argument, nullptr, 'v'}};
    for (; own->name; ++own)
        rows.push_back(*own);
    rows.push_back({nullptr, 0, nullptr, 0});
    return rows;
}

VornOptionTaken vorn_shared_option(int c, const char* arg, const char* given, VornSharedOptions& o, std::string& why)
{
    bool good = true;
    switch (c) {
    case 't':
        good = vorn_type_arg(arg, o.run.type, why);
        break;
    case 'r':
        good = vorn_resolution_arg(arg, o.run.resolution, why);
        break;
    case VORN_OPTION_BAUD:
        good = vorn_baud_arg(arg, o.run.baud, why);
        break;
    case VORN_OPTION_FLOW:
        good = vorn_flow_arg(arg, o.run.rtscts, why);
        break;
    case VORN_OPTION_TIMEOUT:
        good = vorn_timeout_arg(arg, o.run.timeout_ms, why);
        break;
    case VORN_OPTION_RECONNECT:
        o.reconnect = true;
        break;
    case VORN_OPTION_ROTATE:
        good = vorn_rotate_arg(arg, o.rotate, why);
        break;
    case VORN_OPTION_FLIP:
        good = vorn_flip_arg(arg, o.flip, why);
        break;
    case 'q':
        o.verbosity = 0;
        o.quiet = true;
        break;
    case 'v':
        o.verbosity = 2;
        break;
    case ':':
        good = refuse(why, std::string("option ") + given + " needs a value");
        break;
    case '?':
        good = refuse(why, vorn_unknown_option(given));
        break;
    default:
        return VornOptionTaken::no;
    }
    return good ? VornOptionTaken::yes : VornOptionTaken::bad;
}

std::string vorn_unknown_option(const char* given)
{
    return std::string("unknown option ") + given;
}

int vorn_read_options(int argc, char* argv[], const char* letters, const option* own, VornSharedOptions& o,
                      const std::function<int(int c, const char* arg, const char* given)>& take_own,
                      int (*usage_error)(const std::string& message))
{
    const std::vector<option> rows = vorn_option_rows(own);
    std::string why;
    int c;
    int status = VORN_OPTIONS_GO_ON;
    opterr = 0;
    while (status == VORN_OPTIONS_GO_ON && (c = getopt_long(argc, argv, letters, rows.data(), nullptr)) != -1) {
        switch (vorn_shared_option(c, optarg, argv[optind - 1], o, why)) {
        case VornOptionTaken::yes:
            break;
        case VornOptionTaken::bad:
            status = usage_error(why);
            break;
        case VornOptionTaken::no:
            status = take_own(c, optarg, argv[optind - 1]);
            break;
        }
    }
    return status;
}
