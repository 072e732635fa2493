// Output names, formats, encoding and safe writes of vorn_cam_grab's frames.
#include "output.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>  // strcasecmp: in the C library of both systems, nothing to wrap

#include <algorithm>
#include <atomic>

#include "caption.h"
#include "console.h"
#include "vornProcess.h"
#include "common/options.h"
#include "vornEncode.h"
#include "vornWire.h"

namespace {

// Frames written to standard output, counted with the files published.
std::atomic<unsigned long> to_stdout{0};
// An atomic that used a lock could hang the handler if the interrupted thread held it.
static_assert(std::atomic<unsigned long>::is_always_lock_free, "read by the stop handler");

// Once a run: where others may write and no sticky bit stops them, anyone
// who may write the folder can rename any file in it, the saved ones too.
void warn_if_shared(const std::string& dir)
{
    // Set only once a shared folder is found, so later frames that go to other folders are still
    // checked until then.
    static bool warned = false;
    if (warned || !vorn_folder_shared(dir))
        return;
    warned = true;
    grab_warn("the folder " + dir +
              " may be written by other users and has no sticky bit: another user can replace the files saved "
              "there once they are written");
}

// The conversions strftime knows everywhere (C99 and POSIX), with the E and
// O modifiers; %% is a percent sign. %n and %t (a line end, a tab) have no
// place in a file name.
const char kStrftimeFields[] = "aAbBcCdDeFgGhHIjmMprRSTuUVwWxXyYzZ";

struct Format {
    GrabFormat format;
    const char* word;
    // An unused second place is null, and format() has to test for that before it compares.
    const char* extensions[2];
};

const Format kFormats[] = {
    {GRAB_PNG, "png", {".png", nullptr}},
    {GRAB_JPG, "jpg", {".jpg", ".jpeg"}},
    {GRAB_PGM, "pgm", {".pgm", nullptr}},
    {GRAB_PPM, "ppm", {".ppm", nullptr}},
};

}  // namespace

bool grab_format_by_word(const std::string& word, GrabFormat& out)
{
    // The words must match in lower case, unlike the extensions in GrabOutputName::format, which
    // match in any case.
    for (const Format& f : kFormats)
        if (word == f.word || (f.format == GRAB_JPG && word == "jpeg")) {
            out = f.format;
            return true;
        }
    return false;
}

const char* grab_format_word(GrabFormat f)
{
    for (const Format& k : kFormats)
        if (k.format == f)
            return k.word;
    return "";
}

// Everything is built in p and copied over *this only on success, so a refused text leaves the
// object as it was. The kind chosen here tells name() how to read the other members: for TIMED
// prefix_ is a strftime pattern, for NUMBERED and PLAIN it is literal text.
bool GrabOutputName::parse(const std::string& text, bool strftime_fields, std::string& why)
{
    GrabOutputName p;
    p.text_ = text;
    if (text == "-") {
        p.kind_ = STDOUT;
        *this = p;
        return true;
    }
    if (text.empty()) {
        why = "the output name is empty";
        return false;
    }
    if (strftime_fields) {
        // Every field is checked, so that only known conversions reach strftime.
        bool any = false;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%')
                continue;
            size_t j = i + 1;
            // Stepping to the second percent sign lets the loop's own increment pass the pair, so
            // "%%Y" is a percent sign and a Y, not a field.
            if (j < text.size() && text[j] == '%') {
                i = j;
                continue;
            }
            // A modifier is skipped and the letter after it is what gets checked: for "%Ey" j ends
            // on the y. A text that ends after "%E" is refused by the length test below.
            if (j < text.size() && (text[j] == 'E' || text[j] == 'O'))
                ++j;
            if (j >= text.size() || !strchr(kStrftimeFields, text[j])) {
                why = "\"" + text + "\" has a field that strftime does not know";
                return false;
            }
            any = true;
            i = j;
        }
        p.kind_ = any ? TIMED : PLAIN;
        p.prefix_ = text;
        if (!any) {
            // %% alone: a plain name with percent signs.
            p.prefix_.clear();
            // With no field found, each percent sign that starts a pair is followed by its twin,
            // which the extra increment skips: "100%%.png" becomes "100%.png". This has to be done
            // here because name() returns a PLAIN prefix_ without passing it through strftime.
            for (size_t i = 0; i < text.size(); ++i) {
                p.prefix_ += text[i];
                if (text[i] == '%')
                    ++i;
            }
        }
        *this = p;
        return true;
    }

    int fields = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Chosen anew for each character: text goes to prefix_ until the number field has been
        // seen, and to suffix_ after it.
        std::string& into = fields ? p.suffix_ : p.prefix_;
        if (text[i] != '%') {
            into += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            // The pair is reduced to one sign at once, since prefix_ and suffix_ never go through
            // snprintf.
            into += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        std::string flags;
        while (j < text.size() && strchr("0-", text[j]))
            flags += text[j++];
        size_t w = j;
        while (j < text.size() && isdigit((unsigned char)text[j]))
            ++j;
        std::string width = text.substr(w, j - w);
        // The limit of two width digits is what keeps the fixed buffer in name() large enough;
        // allowing more means enlarging that buffer.
        if (j >= text.size() || !strchr("diu", text[j]) || width.size() > 2) {
            why = "\"" + text + "\" has a field other than one integer field like %04d";
            return false;
        }
        if (++fields > 1) {
            why = "\"" + text + "\" has more than one frame-number field";
            return false;
        }
        // The conversion is rebuilt with "lu" because name() passes an unsigned long, whichever of
        // d, i or u was written. "%04d" becomes "%04lu", and frame 7 gives "0007". Only the
        // checked flags and digits get into the format string.
        p.conversion_ = "%" + flags + width + "lu";
        i = j;
    }
    p.kind_ = fields ? NUMBERED : PLAIN;
    *this = p;
    return true;
}

std::string GrabOutputName::name(unsigned long frame, time_t when) const
{
    switch (kind_) {
    case NUMBERED: {
        // The field is at most 99 wide and the number at most 20 digits.
        char field[128];
        snprintf(field, sizeof field, conversion_.c_str(), frame);
        return prefix_ + field + suffix_;
    }
    case TIMED: {
        struct tm local;
        char out[PATH_MAX];
        if (!localtime_r(&when, &local))
            return "";
        // strftime returns 0 when the result does not fit, so the name comes out empty, as it does
        // when the local time cannot be found; grab_name_fits refuses an empty name.
        size_t n = strftime(out, sizeof out, prefix_.c_str(), &local);
        return std::string(out, n);
    }
    case STDOUT:
        return "-";
    default:
        return prefix_;
    }
}

bool GrabOutputName::format(GrabFormat& out, std::string& why) const
{
    // The extension of the last component, fields left as written.
    std::string last = text_.substr(vorn_file_name_at(text_));
    size_t dot = last.rfind('.');
    std::string ext = dot == std::string::npos ? "" : last.substr(dot);
    for (const Format& f : kFormats)
        for (const char* e : f.extensions)
            if (e && strcasecmp(ext.c_str(), e) == 0) {
                out = f.format;
                return true;
            }
    why = "\"" + text_ + "\" " + (ext.empty() ? "has no extension" : "has the extension " + ext) +
          "; the format follows it: .png, .jpg, .jpeg, .pgm or .ppm";
    return false;
}

bool GrabOutputName::highest_existing(unsigned long& number) const
{
    if (kind_ != NUMBERED || number_in_folder_name())
        return false;
    const std::string dir = vorn_folder_of(prefix_ + "0");
    const std::string head = prefix_.substr(vorn_file_name_at(prefix_));
    std::vector<std::string> names;
    if (!vorn_folder_names(dir, names))
        return false;
    bool found = false;
    for (const std::string& name : names) {
        if (name.size() <= head.size() + suffix_.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0)
            continue;
        // A field like %4d pads with blanks, %04d with zeros.
        std::string digits = name.substr(head.size(), name.size() - head.size() - suffix_.size());
        digits.erase(0, digits.find_first_not_of(' '));
        while (!digits.empty() && digits.back() == ' ')
            digits.pop_back();
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        unsigned long n;
        if (!vorn_number_arg(digits.c_str(), 0, ULONG_MAX / 2, n))
            continue;
        if (!found || n > number)
            number = n;
        found = true;
    }
    return found;
}

bool grab_name_fits(const std::string& path)
{
    if (path.empty() || path.size() >= PATH_MAX)
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = start;
        while (slash < path.size() && !vorn_is_folder_separator(path[slash]))
            ++slash;
        if (slash - start > NAME_MAX)
            return false;
        start = slash + 1;
    }
    return true;
}

bool grab_folder_writable(const std::string& path, std::string& why)
{
    std::string dir = vorn_folder_of(path), error;
    switch (vorn_folder_state(dir, error)) {
    case VornFolderState::ok:
        return true;
    case VornFolderState::missing:
        why = "cannot write " + path + ": the folder " + dir + " does not exist";
        return false;
    case VornFolderState::not_folder:
        why = "cannot write " + path + ": " + dir + " is not a folder";
        return false;
    case VornFolderState::not_writable:
        why = "cannot write " + path + ": no permission to write in the folder " + dir + " (" + error + ")";
        return false;
    }
    return false;
}

bool grab_uses_pixels(GrabFormat format, unsigned type, bool captioned, bool turned)
{
    return !(format == GRAB_JPG && type == VORN_TYPE_JPEG && !captioned && !turned);
}

bool grab_encode(GrabFormat format, const GrabLook& look, const VornRunFrame& f, std::vector<unsigned char>& out,
                 VornReencoded& reencoded, std::string& caption_lost)
{
    reencoded = VORN_REENCODED_NO;
    caption_lost.clear();
    const int quality = look.quality;
    const bool caption = !look.title.empty() || !look.stamp.empty();
    // The board's stream keeps its blocks where it can.
    if (format == GRAB_JPG && f.type == VORN_TYPE_JPEG && !caption)
        return vorn_turn_jpeg(look.turn, f.stream, f.stream_size, f.image, f.width, f.picture_width, f.picture_height,
                              f.channels, quality, out, reencoded);
    if (look.turn != VORN_TURN_NONE || caption) {
        // Everything else is turned and captioned as pixels, then encoded
        // as it would have been; a caption on the board's JPEG means a new
        // encoding of its decoded picture.
        std::vector<unsigned char> pixels;
        VornRunFrame g = f;
        if (!vorn_turn_pixels(look.turn, f.image, f.width, f.picture_width, f.picture_height, f.channels, pixels,
                              g.picture_width, g.picture_height))
            return false;
        g.image = pixels.data();
        g.width = g.picture_width;
        g.height = g.picture_height;
        if (caption && !grab_draw_caption(pixels.data(), g.picture_width, g.picture_height, g.channels, look.title,
                                          look.stamp, caption_lost))
            return false;
        if (format == GRAB_JPG && f.type == VORN_TYPE_JPEG)
            return vorn_encode_jpeg(g.image, g.picture_width, g.picture_width, g.picture_height, g.channels, quality,
                                    out);
        GrabLook plain;
        plain.quality = quality;
        std::string none;
        return grab_encode(format, plain, g, out, reencoded, none);
    }
    switch (format) {
    case GRAB_PNG:
        return vorn_encode_png(f.type, f.image, f.width, f.picture_width, f.picture_height, out);
    case GRAB_JPG:
        return vorn_encode_frame_jpeg(f.type, f.image, f.width, f.picture_width, f.picture_height, f.stream,
                                      f.stream_size, quality, out);
    case GRAB_PGM:
    case GRAB_PPM:
        return vorn_encode_pnm(f.type, f.image, f.width, f.picture_width, f.picture_height, out);
    }
    return false;
}

// Turns a file result into an exit status and prints the message for a failure, so callers need
// only pass the status on. why is used only for failed; exists has its own text.
int GrabOutputFile::report(VornFileResult r, const std::string& why) const
{
    switch (r) {
    case VornFileResult::ok:
        return VORN_EXIT_OK;
    case VornFileResult::exists:
        return grab_fail(VORN_EXIT_FILE_EXISTS, path_ + " exists; not overwritten (use --force)");
    case VornFileResult::failed:
        break;
    }
    return grab_fail(VORN_EXIT_FILE, "cannot write " + path_ + ": " + why);
}

int GrabOutputFile::begin(const std::string& path, bool force)
{
    file_.drop();
    path_ = path;
    warn_if_shared(vorn_folder_of(path));
    std::string why;
    return report(file_.begin(path, force, why), why);
}

void GrabOutputFile::drop()
{
    file_.drop();
}

int GrabOutputFile::finish(const unsigned char* data, size_t n)
{
    std::string why;
    VornFileResult r = file_.write(data, n, why);
    if (r == VornFileResult::ok)
        r = file_.finish(why);
    return report(r, why);
}

int grab_output_to_stdout(const unsigned char* data, size_t n)
{
    // Straight to the descriptor: nothing else goes to standard output then.
    if (!grab_stdout_ok())
        return VORN_EXIT_STDOUT;
    // grab_stdout_ok above has flushed stdio's buffer, so text printed earlier comes out ahead of
    // these bytes.
    if (!vorn_write_all(VORN_STDOUT, data, n)) {
        grab_warn(std::string("cannot write to standard output: ") + strerror(errno));
        return VORN_EXIT_STDOUT;
    }
    // Counted only after the whole frame was written, so a partial one is not included in
    // grab_output_saved.
    ++to_stdout;
    return VORN_EXIT_OK;
}

void grab_output_drop_signal_safe()
{
    vorn_whole_file_drop_signal_safe();
}

unsigned long grab_output_saved()
{
    return vorn_whole_files_published() + to_stdout.load();
}
