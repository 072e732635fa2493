// The option values that vorn_cam_grab and vorn_cam_serve take alike: the
// image type and resolution, the line rate, flow control and the
// time-outs. Each parser gives the value, or false with the
// usage message for a bad one (the caller adds its program's name).
#ifndef VORN_PROGS_OPTIONS_H
#define VORN_PROGS_OPTIONS_H

#include <string>

// A whole decimal number from lo to hi, digits only (no sign, no blanks).
bool vorn_number_arg(const char* s, unsigned long lo, unsigned long hi, unsigned long& out);

bool vorn_type_arg(const char* s, unsigned char& type, std::string& why);
bool vorn_resolution_arg(const char* s, unsigned char& resolution, std::string& why);
bool vorn_baud_arg(const char* s, unsigned long& baud, std::string& why);  // 1 to 4000000 bit/s
bool vorn_flow_arg(const char* s, bool& rtscts, std::string& why);         // rtscts or none
bool vorn_timeout_arg(const char* s, unsigned& ms, std::string& why);      // 1 to 600000 ms

// The port when none is named on the command line: VORN_CAM_PORT's value
// when it is set and not empty, else com1.
std::string vorn_default_port();

#endif
