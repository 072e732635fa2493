// vorn_cam_serial: reads frames from the Vorn-CAM board over a serial line
// and shows them in a window, continuously ("video") or one per Enter
// ("snap"). Ends on the first error (status 1) or on Ctrl-C (status 0).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>

#include "vornCAM.h"
#include "vornGUI.h"
#include "vornProcess.h"
#include "vornSignal.h"

using std::cout;
using std::endl;

#define PREFIX "\nVorn-CAM Image Serial Reader :  "
#define PROGRAM_NAME "vorn_cam_serial"

VornCAM driver;

static void print_help()
{
    printf("\n");
    printf("*** Vorn-CAM Image Serial Reader ***\n\n");
    printf("Usage :  ");
    printf(PROGRAM_NAME);
    printf(" <video|snap> <type> [port]\n\n");
    printf("  video : Configure vorn for video (continous image stream) \n");
    printf("  snap  : Configure vorn for snapshot (single image) \n\n");
    printf("  type  : the type of the image, could be one of the following: \n");
    printf("            gray2 - Gray scale 2 bit \n");
    printf("            gray4 - Gray scale 4 bit \n");
    printf("            gray8 - Gray scale 8 bit \n");
    printf("            rgb16 - RGB 16 bit (R:5 - G:6 - B:5)\n");
    printf("            rgb12 - RGB 12 bit (R:4 - G:4 - B:4)\n");
    printf("            jpeg  - Jpeg compressed image \n\n");
    printf("  port  : the serial port to connect; default is com1 (windows)\n\n");
    printf("Examples : ");
    printf(PROGRAM_NAME);
    printf(" video jpeg\n");
    printf("           ");
    printf(PROGRAM_NAME);
    printf(" snap  rgb12\n");
    printf("           ");
    printf(PROGRAM_NAME);
    printf(" video gray2 com1\n");
    printf("           ");
    printf(PROGRAM_NAME);
    printf(" video jpeg com3\n\n");
    printf("NOTE: Use Ctrl-c to interrupt the execution\n\n");
    printf("Version : ");
    printf("0.1\n");
    printf("Authors : ");
    printf("board software by the Vorn-CAM board team\n");
    printf("          ");
    printf("PC reader by the Vorn-CAM PC software team\n\n");
    printf("\n");
    exit(1);
}

// The handler may land anywhere: in a console write, a transfer, an
// allocation, a window update. So it only writes with write(2), closes the
// driver (close(2) and munmap(2) underneath) and ends with _exit(2), or
// their Win32 counterparts, through the platform layer.
// Standard output is unbuffered (see main), so nothing of the main flow's
// text is pending in a buffer that these lines could overtake.
static void put(const char* text)
{
    vorn_put_fd(VORN_STDOUT, text);
}

// Services the window while the snap prompt waits for its key, so the
// snapshot on screen survives being covered and uncovered.
static void service_window()
{
    Fl::wait(0.05);
}

static void close_handler(int signo)
{
    (void)signo;
    put(PREFIX "Closing connection ... ");
    driver.close();
    put("Done!");
    put(PREFIX "Exiting ... Bye! \n");
    vorn_exit_now(0);
}

int main(int argc, char* argv[])
{
    const char* port_name = nullptr;
    unsigned char type = 0;
    unsigned char size = RES_SMALL;
    unsigned long baud_rate = 38400;
    bool is_video = false;
    bool first_gui = true;
    unsigned long frame_count = 0;
    unsigned char* image = nullptr;
    unsigned int w, h, c;
    const char* out_str;
    struct sigaction n, v;

    // A closed standard stream would be handed to the next open: the port,
    // or the X connection, would receive the console text.
    vorn_guard_std_streams();

    // Every byte goes out as it is written, so the Ctrl-C handler's lines,
    // written with write(2), can neither overtake nor lose earlier text.
    setvbuf(stdout, nullptr, _IONBF, 0);  // NOLINT(cert-err33-c): unbuffered needs no memory; cannot fail
    // Nor is any input held back in stdio's buffer: what the start prompt
    // left is still there for the wait at the snap prompt to see.
    setvbuf(stdin, nullptr, _IONBF, 0);  // NOLINT(cert-err33-c): unbuffered needs no memory; cannot fail

    // Started from Explorer: the usage stays on the screen until a key.
    if (argc == 1 && vorn_console_is_own())
        vorn_hold_console_at_exit(
            "\nThis is a command-line program: open a Command Prompt or\n"
            "PowerShell in its folder (in Explorer, type cmd in the folder's address bar)\n"
            "and type, for example:\n"
            "    " PROGRAM_NAME " video jpeg com3\n"
            "The port's number is in Device Manager, under Ports (COM & LPT).\n"
            "Press a key to close this window.\n");

    // Command line.
    if (argc - 1 <= 1)
        print_help();

    if (strcmp(argv[1], "snap") == 0) {
        is_video = false;
    } else if (strcmp(argv[1], "video") == 0) {
        is_video = true;
    } else {
        cout << PREFIX << "Error: Bad Params, check out help " << endl;
        print_help();
    }

    const VornTypeInfo* type_info = vorn_wire_type_by_word(argv[2]);
    if (type_info) {
        type = type_info->code;
    } else {
        cout << PREFIX << "Error: Bad Params, check out help " << endl;
        print_help();
    }

    if (argc - 1 > 2)
        port_name = argv[3];

    // Ctrl-C. The handler is installed here, with sigaction, because it
    // is the reader's own: what it writes, that it closes the driver and
    // that it ends with status 0. vornSignal.h supplies sigaction where the
    // system has none (Windows).
    n.sa_handler = close_handler;
    sigemptyset(&n.sa_mask);
    n.sa_flags = 0;
    if (sigaction(SIGINT, &n, &v) == -1) {
        cout << PREFIX << "Handler Install Error " << endl;
        return 1;
    }

    // Image settings and geometry.
    if (!driver.set_image_type(type, size, is_video)) {
        cout << PREFIX << "Set Image Type Error : ErrorCode=" << driver.get_error() << endl;
        return 1;
    }
    driver.set_baud_rate_pc(baud_rate);
    w = driver.get_width();
    h = driver.get_height();
    c = driver.get_channel();

    VornGUI gui(w + 40, h + 30, "Vorn-CAM");

    out_str = type_info->summary;

    cout << PREFIX << "Configuration: " << endl
         << endl
         << "\twidth  = " << w << endl
         << "\theight = " << h << endl
         << "\ttype   = " << out_str << endl
         << "\tbaud rate PC-Vorn = " << baud_rate << endl;

    cout << PREFIX << "Press Enter to Start ";
    getchar();

    // Connect and configure.
    cout << PREFIX << "Connecting to port ... ";
    fflush(stdout);
    Sleep(1000);
    if (!driver.connect(port_name)) {
        cout << PREFIX << "Connection Error : ErrorCode=" << driver.get_error() << endl;
        return 1;
    }
    cout << "Done!";

    cout << PREFIX << "Configuring Vorn: ";
    fflush(stdout);
    Sleep(2000);
    if (!driver.configure(port_name)) {
        cout << PREFIX << "Configuration Error : ErrorCode=" << driver.get_error() << endl;
        return 1;
    }
    cout << "Done!";
    Sleep(2000);

    // Frames, until an error or Ctrl-C.
    for (;;) {
        cout << PREFIX << "Get image : frame n. " << ++frame_count << " ... ";
        fflush(stdout);
        if (!driver.get_image(image)) {
            cout << PREFIX << "Get Image Error : ErrorCode=" << driver.get_error() << endl;
            return 1;
        }
        cout << "Done!";

        if (first_gui) {
            first_gui = false;
            gui.show_gui();
            Fl::check();
            // The frame goes on screen only once the window is there to
            // show it; otherwise it would stay blank until the next frame.
            gui.wait_drawn(1.0);
        }
        if (!gui.image_show(image, w, h, c)) {
            cout << PREFIX << "Show Image Error " << endl;
            return 1;
        }
        Fl::check();

        if (!is_video) {
            cout << endl << PREFIX << "Press Enter for another snap ";
            vorn_getchar_serviced(service_window);
        }
    }
}
