// The calls of vornProcess.h that are the same on every system, written
// once over the ones that are not.
#include "vornProcessCommon.h"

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

VornSecretRead vorn_secret_bytes_end(VornSecretRead result, char* buf, size_t size, size_t& length)
{
    if (result == VornSecretRead::line && length + 1 > size)
        result = VornSecretRead::too_long;
    if (result == VornSecretRead::line && length > 0 && buf[length - 1] == '\r')
        --length;
    if (result != VornSecretRead::line) {
        vorn_wipe(buf, size);
        length = 0;
    } else {
        buf[length] = '\0';
    }
    return result;
}
