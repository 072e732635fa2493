// What both sides of vornProcess.h share beyond its own calls. Only
// platform/*/vornProcess.cpp and the common part itself include this.
#ifndef VORN_PROCESS_COMMON_H
#define VORN_PROCESS_COMMON_H

#include <stddef.h>

#include "vornProcess.h"

// The end of a secret line read a byte at a time into buf, of which length
// bytes came (only the first size - 1 kept) before its "\n" or the end of
// input: too_long where it did not fit and result says line; for a line, a
// "\r" before its "\n" left out and buf NUL-ended; for anything else, buf
// wiped and length 0. Returns the result.
VornSecretRead vorn_secret_bytes_end(VornSecretRead result, char* buf, size_t size, size_t& length);

#endif
