// The caption of --title and --timestamp: a black band along the bottom of
// the picture, one line of text or two, drawn with libgd's built-in fonts. A
// build without libgd has no captions; a build with it loads the library
// on the first caption.
#ifndef GRAB_CAPTION_H
#define GRAB_CAPTION_H

#include <time.h>

#include <string>

// Whether captions can be drawn: false, with the reason, in a build without
// libgd or where the library cannot be loaded.
bool grab_captions_supported(std::string& why);

// The text of --timestamp at when: format's strftime fields in local time,
// however long they make it. Empty when the time cannot be broken down.
std::string grab_caption_stamp(const std::string& format, time_t when);

// Draws title and stamp in a band along the bottom of the picture, over
// what was there: the band's pixels become 0x00 and the text's 0xFF in every
// channel, black and white in every type (each sample's k bits are the top
// bits of its byte). pixels are rows of width pixels of channels bytes
// without gaps. The two never overlap:
// - one line, the title at the left and the stamp at the right, when both
//   fit with a character's room between them;
// - else two lines, the title above the stamp, while such a band takes at
//   most a third of the picture's height; else the stamp's line alone, the
//   title shortened into the room left at its left;
// - a text longer than its room is shortened with "...": the title loses its
//   end, the stamp its start (a time's finest fields are its last ones); a
//   room too narrow for a character and the dots leaves the text out.
// lost is then a note that says what was shortened or left out, else empty.
// False when the picture is too small for a band or libgd fails.
bool grab_draw_caption(unsigned char* pixels, unsigned width, unsigned height, unsigned channels,
                       const std::string& title, const std::string& stamp, std::string& lost);

#endif
