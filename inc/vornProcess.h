// What every program of the project does with its process: standard
// streams that are surely open, and console writes that are safe inside a
// signal handler.
#ifndef VORN_PROCESS_H
#define VORN_PROCESS_H

#include <stddef.h>

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so
// that the next open (a port, the X connection) never becomes standard
// output. Call first in main, before anything is opened. False when one
// could not be opened (then that descriptor stays closed).
bool vorn_guard_std_streams();

// Writes all n bytes to fd with write(2), resuming after EINTR and short
// writes; false, with errno, when a write fails. Async-signal-safe.
bool vorn_write_all(int fd, const void* data, size_t n);
// The same for a string.
bool vorn_put_fd(int fd, const char* text);
// The decimal form of v, written the same way.
bool vorn_put_number(int fd, unsigned long v);

#endif
