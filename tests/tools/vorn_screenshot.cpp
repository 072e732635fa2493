// vorn_screenshot TITLE FILE.png: saves the mapped window of that title on
// $DISPLAY as a PNG. Used by the run script and for the README's picture.
#include <stdio.h>

#include "testsupport.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: vorn_screenshot TITLE FILE.png\n");
        return 2;
    }
    vorntest::Shot shot;
    if (!vorntest::grab_window(argv[1], shot, 10)) {
        fprintf(stderr, "vorn_screenshot: no window titled \"%s\" on the display\n", argv[1]);
        return 1;
    }
    if (!vorntest::write_png(argv[2], shot)) {
        perror(argv[2]);
        return 1;
    }
    return 0;
}
