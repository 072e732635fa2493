// Fuzz harness over the parsers of command-line and request text: grab's
// output names, the options grab and the server share, the server's
// --listen and its Host check. Input: a selector byte, a settings byte, then
// the text, cut at its first null byte (as a command line or a header
// arrives).
//
// Each parser must end, and what it accepts must hold what its header says;
// a wrong result aborts.
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/options.h"
#include "grab/output.h"
#include "serve/hosts.h"
#include "serve/http.h"

#include "fuzz_main.h"

namespace {

[[noreturn]] void wrong(const char* what, const std::string& text)
{
    fprintf(stderr, "fuzz_parse: %s for \"%s\"\n", what, text.c_str());
    abort();
}

void output_name(const std::string& text, unsigned char settings)
{
    const bool strftime_fields = settings & 1;
    GrabOutputName n;
    std::string why;
    if (!n.parse(text, strftime_fields, why)) {
        if (why.empty())
            wrong("a refused output name has no reason", text);
        if (n.kind() != GrabOutputName::PLAIN || !n.text().empty())
            wrong("a refused output name changed the name", text);
        return;
    }
    if ((n.kind() == GrabOutputName::STDOUT) != (text == "-"))
        wrong("standard output is \"-\" and nothing else", text);
    if (n.kind() == GrabOutputName::TIMED && !strftime_fields)
        wrong("strftime fields without --strftime", text);
    const time_t times[] = {0, 1700000000, (time_t)(settings >> 1) * 86400 * 365};
    const unsigned long frames[] = {0, 7, 8, ULONG_MAX};
    for (time_t when : times) {
        for (unsigned long frame : frames) {
            const std::string name = n.name(frame, when);
            if (n.kind() == GrabOutputName::PLAIN && name != n.name(0, 0))
                wrong("a plain name changes with the frame or the time", text);
            if (n.kind() == GrabOutputName::NUMBERED && frame != 0 && name == n.name(frame - 1, when))
                wrong("two frames get the same numbered name", text);
            if (name.size() > PATH_MAX + 256)
                wrong("a name longer than any path", text);
        }
    }
    GrabFormat f;
    why.clear();
    if (!n.format(f, why) && why.empty())
        wrong("a refused extension has no reason", text);
}

void option_value(const std::string& text, unsigned char settings)
{
    const char* s = text.c_str();
    std::string why;
    switch (settings % 6) {
    case 0: {
        const unsigned long lo = settings & 8 ? 1 : 0, hi = settings & 16 ? 4000000 : 600000;
        unsigned long v = 12345;
        if (vorn_number_arg(s, lo, hi, v)) {
            if (v < lo || v > hi || text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
                v != strtoul(s, nullptr, 10))
                wrong("a number out of its range, or not all digits, was taken", text);
        } else if (v != 12345) {
            wrong("a refused number changed the value", text);
        }
        return;
    }
    case 1: {
        VornImageType type = VORN_TYPE_JPEG;
        if (vorn_type_arg(s, type, why) ? !vorn_image_type_word(type) || strcmp(vorn_image_type_word(type), s) != 0
                                        : why.empty())
            wrong("the image type word and its code disagree", text);
        return;
    }
    case 2: {
        VornResolution res = VORN_RES_SMALL;
        if (vorn_resolution_arg(s, res, why) ? !vorn_resolution_word(res) || strcmp(vorn_resolution_word(res), s) != 0
                                             : why.empty())
            wrong("the resolution word and its code disagree", text);
        return;
    }
    case 3: {
        unsigned long baud = 0;
        if (vorn_baud_arg(s, baud, why) ? baud < 1 || baud > 4000000 : why.empty())
            wrong("a line rate out of range was taken", text);
        return;
    }
    case 4: {
        bool rtscts = false;
        if (vorn_flow_arg(s, rtscts, why) ? rtscts != (text == "rtscts") : why.empty())
            wrong("the flow control word and its value disagree", text);
        return;
    }
    default: {
        unsigned ms = 0;
        if (vorn_timeout_arg(s, ms, why) ? ms < 1 || ms > 600000 : why.empty())
            wrong("a time-out out of range was taken", text);
        return;
    }
    }
}

void listen_address(const std::string& text)
{
    VornAddress addr;
    std::string why;
    if (!vornserve::parse_listen(text, addr, why)) {
        if (why.empty())
            wrong("a refused address has no reason", text);
        return;
    }
    // What was taken prints back as an address that parses to the same.
    const std::string host = vorn_address_text(addr, false);
    std::string again;
    if (addr.family == VornAddress::v4)
        again = host + ":" + std::to_string(addr.port);
    else if (addr.family == VornAddress::v6)
        again = "[" + host + "]:" + std::to_string(addr.port);
    else
        wrong("an address of no family", text);
    if (strtoul(text.substr(text.rfind(':') + 1).c_str(), nullptr, 10) != addr.port)
        wrong("the port differs from the one given", text);
    VornAddress addr2;
    if (!vornserve::parse_listen(again, addr2, why) || addr2.family != addr.family || addr2.port != addr.port ||
        memcmp(addr.ip, addr2.ip, sizeof addr.ip) != 0)
        wrong("the address does not parse back to itself", text);
}

void host_header(const std::string& text)
{
    const std::string host = vornserve::host_of(text);
    const bool loopback = vornserve::loopback_name(host);
    // A port after a name or an IPv4 address changes nothing (blanks
    // around the value are the header's, not the name's).
    if (text.find_first_of(":[ \t") == std::string::npos && vornserve::host_of(text + ":8080") != host)
        wrong("a port after the host changes the Host check", text);
    // Nor does the case of the letters.
    std::string upper = text;
    for (char& c : upper)
        c = (char)toupper((unsigned char)c);
    if (vornserve::loopback_name(vornserve::host_of(upper)) != loopback)
        wrong("the case of the Host changes the loopback check", text);
    // What it gives is a name or an address and nothing else.
    for (char c : host)
        if ((unsigned char)c <= 0x20 || c == 0x7f || c == '/' || c == '@')
            wrong("the host holds a character no host name has", text);
}

}  // namespace

static void vorn_fuzz_one(const unsigned char* data, size_t len)
{
    if (len < 2)
        return;
    const unsigned char which = data[0], settings = data[1];
    const std::string text((const char*)data + 2, strnlen((const char*)data + 2, len - 2));
    switch (which % 4) {
    case 0:
        output_name(text, settings);
        break;
    case 1:
        option_value(text, settings);
        break;
    case 2:
        listen_address(text);
        break;
    default:
        host_header(text);
        break;
    }
}
