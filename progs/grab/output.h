// Where vorn_cam_grab's frames go and in what form: the output name (a
// plain name, a frame-number pattern, a strftime pattern or standard
// output), the format its extension chooses, the encoding of a frame, and
// each file written completely or not at all. This module owns the
// temporary file of the frame in progress; a signal handler asks it to drop
// the file through grab_output_drop_signal_safe().
#ifndef GRAB_OUTPUT_H
#define GRAB_OUTPUT_H

#include <stddef.h>
#include <time.h>

#include <string>
#include <vector>

#include "vornEncode.h"
#include "vornWholeFile.h"
#include "vorncam/vorncam.h"

enum GrabFormat { GRAB_PNG, GRAB_JPG, GRAB_PGM, GRAB_PPM };

// The format of a --format word ("png", "jpg" or "jpeg", "pgm", "ppm"); false if none.
bool grab_format_by_word(const std::string& word, GrabFormat& out);
const char* grab_format_word(GrabFormat f);

// The output named on the command line.
class GrabOutputName {
public:
    enum Kind {
        PLAIN,     // one name for every frame
        NUMBERED,  // one printf-style frame-number field
        TIMED,     // strftime fields (--strftime)
        STDOUT     // "-"
    };

    // Numbered: only %% and one %[0-][width]d, i or u (width up to two
    // digits); the field is rebuilt from its parts, so the user's text never
    // reaches printf as a format. Timed: % fields are strftime's, of a known
    // conversion. A name without a field is plain. False with the reason.
    bool parse(const std::string& text, bool strftime_fields, std::string& why);
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // The name of that frame taken at that time, in full; empty when a
    // strftime name comes out empty or too long to make.
    std::string name(unsigned long frame, time_t when) const;
    // The extension's format; false (with the reason) for any other
    // extension, or none. Meaningless for STDOUT.
    bool format(GrabFormat& out, std::string& why) const;
    // NUMBERED: the highest number of the files in the name's folder that
    // the name makes (its text before and after the field, digits between);
    // false when there is none, or the folder cannot be read. The field
    // must be in the file's own name, not in a folder's.
    bool highest_existing(unsigned long& number) const;
    bool number_in_folder_name() const
    {
        for (char ch : suffix_)
            if (vorn_is_folder_separator(ch))
                return true;
        return false;
    }

private:
    Kind kind_ = PLAIN;
    std::string text_, prefix_, suffix_, conversion_;
};

// Whether the system can take path as a file name: no component over
// NAME_MAX bytes, the whole under PATH_MAX with its terminating null.
bool grab_name_fits(const std::string& path);

// Whether a file can be made at path: its folder exists, is a folder and
// may be written. False with the reason, which names path.
bool grab_folder_writable(const std::string& path, std::string& why);

// What is done to the picture before it is saved.
struct GrabLook {
    int quality = 90;                // JPEG quality of what is encoded on the PC
    VornTurn turn = VORN_TURN_NONE;  // --rotate, then --flip
    std::string title, stamp;        // the caption (--title, --timestamp made); none when both are empty
};

// Whether grab_encode may read the frame's decoded pixels for a frame of
// that type; false where it takes the board's JPEG stream alone (JPEG
// output, not captioned, not turned: a turn that cannot move the blocks
// encodes the decoded picture again), so the driver need only check it.
bool grab_uses_pixels(GrabFormat format, unsigned type, bool captioned, bool turned);

// The file of a frame in that format, turned, then captioned: PNG at the
// data's own depth, JPEG as the board sent it (-t jpeg; turned without loss
// where its size and sampling allow, else encoded again at quality from the
// driver's pixels, and reencoded says why; with a caption always encoded
// again) or encoded at quality, PGM/PPM. caption_lost is grab_draw_caption's
// note of what the caption lost to fit the picture, else empty. False when
// the encoder fails or the caption cannot be drawn.
bool grab_encode(GrabFormat format, const GrabLook& look, const VornRunFrame& frame, std::vector<unsigned char>& out,
                 VornReencoded& reencoded, std::string& caption_lost);

// One output file, written whole or not at all, under a name that no other
// process can plant or swap (vornWholeFile.h says how). begin() makes the
// file before the frame is asked for; finish() writes data into it,
// flushes it to disk and gives it path (over an existing file only with
// force), in one step, so that a reader sees the old file or the new one,
// never a part; drop() removes it. One file at a time. In a folder that
// others may write and that has no sticky bit, begin() warns once per run
// that another user can still replace the files once written.
//
// Each returns an exit status: VORN_EXIT_FILE_EXISTS when path exists and
// force is off, VORN_EXIT_FILE for any other failure; the message is
// printed here and names path, and the temporary file where that is what
// failed or was replaced.
class GrabOutputFile {
public:
    GrabOutputFile() = default;
    GrabOutputFile(const GrabOutputFile&) = delete;
    GrabOutputFile& operator=(const GrabOutputFile&) = delete;
    ~GrabOutputFile() { drop(); }
    int begin(const std::string& path, bool force);
    int finish(const unsigned char* data, size_t n);
    void drop();
    const std::string& path() const { return path_; }

private:
    int report(VornFileResult r, const std::string& why) const;
    VornWholeFile file_;
    std::string path_;
};

// Writes a whole file to standard output; VORN_EXIT_STDOUT (reported) on failure.
int grab_output_to_stdout(const unsigned char* data, size_t n);

// Removes the temporary file of the frame in progress, if any.
// Async-signal-safe.
void grab_output_drop_signal_safe();
// Frames delivered so far (files saved, or written to standard output).
// Async-signal-safe.
unsigned long grab_output_saved();

#endif
