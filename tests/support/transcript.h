// The reader's console text as the tests expect it, byte for byte.
#ifndef VORN_TRANSCRIPT_H
#define VORN_TRANSCRIPT_H

#include <string>

namespace vorntest {

const std::string PREFIX = "\nVorn-CAM Image Serial Reader :  ";

// The Ctrl-C handler's two lines.
const std::string BYE = PREFIX + "Closing connection ... Done!" + PREFIX + "Exiting ... Bye! \n";

// The configuration summary and the start prompt.
inline std::string summary(unsigned w, unsigned h, const std::string& type)
{
    return PREFIX + "Configuration: \n\n\twidth  = " + std::to_string(w) + "\n\theight = " + std::to_string(h) +
           "\n\ttype   = " + type + "\n\tbaud rate PC-Vorn = 38400\n" + PREFIX + "Press Enter to Start ";
}

// Everything up to the first frame line of a run that connected and configured.
inline std::string opening(unsigned w, unsigned h, const std::string& type)
{
    return summary(w, h, type) + PREFIX + "Connecting to port ... Done!" + PREFIX +
           "Configuring Vorn: Loading image settings ... Done!";
}

// A frame line up to its "Done!".
inline std::string frame_line(unsigned long k)
{
    return PREFIX + "Get image : frame n. " + std::to_string(k) + " ... ";
}

}  // namespace vorntest

#endif
