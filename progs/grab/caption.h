// The caption of --title and --timestamp: one line of text in a black band
// along the bottom of the picture, drawn with libgd's built-in fonts. A
// build without libgd has no captions; a build with it loads the library
// on the first caption.
#ifndef GRAB_CAPTION_H
#define GRAB_CAPTION_H

#include <string>

// Whether captions can be drawn: false, with the reason, in a build without
// libgd or where the library cannot be loaded.
bool grab_captions_supported(std::string& why);

// Draws title at the left and stamp at the right of a band along the
// bottom of the picture, over what was there: the band's pixels become
// 0x00 and the text's 0xFF in every channel, black and white in every type
// (each sample's k bits are the top bits of its byte). pixels are rows of
// width pixels of channels bytes without gaps. Text past the edge is cut.
// False when the picture is too small for a band or libgd fails.
bool grab_draw_caption(unsigned char* pixels, unsigned width, unsigned height, unsigned channels,
                       const std::string& title, const std::string& stamp);

#endif
