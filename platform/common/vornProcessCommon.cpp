// The calls of vornProcess.h that are the same on every system, written
// once over the ones that are not.
#include "vornProcess.h"

bool vorn_put_number(int fd, unsigned long v)
{
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = '\0';
    do
        *--p = (char)('0' + v % 10);
    while ((v /= 10) != 0);
    return vorn_put_fd(fd, p);
}
