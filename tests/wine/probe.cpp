// A Windows program that holds the Win32 side of the platform layer to its
// contract under Wine: port names, why a port cannot open, the failing call
// named, the last error kept across a clean-up, the words for a Win32 code,
// guard-paged frame buffers, a folder's names, a library loaded and the
// bound of a cancelled read. One line per check ("ok NAME" or "FAIL NAME:
// why"); exit status 0 when every check held. argv[1] names a port mapped to
// the simulator.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vornFrameBuffer.h"
#include "vornLibrary.h"
#include "vornPlatform.h"
#include "vornPorts.h"
#include "vornSerial.h"
#include "vornWholeFile.h"

namespace {

// Runs five groups of checks on the vorn_ calls and compares their results with fixed values or
// with what Win32 itself reports afterwards. Each group reports through check, which prints the
// line and adds failures to this counter, so one failed check does not stop the later groups. Main
// turns the counter into the exit status. Many checks read the thread's last error, so the code
// clears it before the call under test and reads it before other work can overwrite it.
int failures = 0;

void check(bool ok, const char* name, const std::string& why = "")
{
    // The passing format has one conversion, so printf ignores the extra why argument.
    printf(ok ? "ok %s\n" : "FAIL %s: %s\n", name, why.c_str());
    if (!ok)
        failures++;
}

void port_names()
{
    struct {
        const char* name;
        const char* device;
    } cases[] = {{"com1", "\\\\.\\COM1"}, {"COM12", "\\\\.\\COM12"},   {"Com3", "\\\\.\\COM3"},
                 {"com0", "com0"},        {"com01", "com01"},          {"\\\\.\\COM10", "\\\\.\\COM10"},
                 {"comX", "comX"},        {"com1234567", "com1234567"}};
    for (auto& c : cases) {
        char path[64];
        bool ok = vorn_port_device(c.name, path, sizeof path);
        // The message is built even when the check holds or the call failed, so path must hold a
        // terminated string in both cases.
        check(ok && strcmp(path, c.device) == 0, "port_device", std::string(c.name) + " gave " + path);
    }
    // Six bytes would hold "com12" itself but not the device form, which needs nine characters and
    // a terminator. Failure must also leave an empty string.
    char small[6];
    check(!vorn_port_device("com12", small, sizeof small) && small[0] == '\0', "port_device_too_small");
}

void missing_port()
{
    Vorn_Serial rec;
    memset(&rec, 0, sizeof rec);
    SetLastError(0);
    int r = vorn_Serial_init(&rec, "\\\\.\\COM77", 38400);
    // Taken at once, because the printing in check may change the last error.
    DWORD err = GetLastError();
    check(r == 0 && rec.handlerCom == INVALID_HANDLE_VALUE, "missing_port_fails");
    check(err == ERROR_FILE_NOT_FOUND, "missing_port_error", "GetLastError " + std::to_string(err));
    check(strcmp(vorn_last_error_call(), "CreateFileA") == 0, "missing_port_call", vorn_last_error_call());
    VornPortReport rep = vorn_port_explain("\\\\.\\COM77", (int)err);
    check(rep.state == VORN_PORT_MISSING, "missing_port_explained", std::to_string(rep.state));
    check(vorn_port_explain("x", ERROR_ACCESS_DENIED).state == VORN_PORT_BUSY, "access_denied_is_busy");
    check(vorn_port_check("\\\\.\\COM77").state == VORN_PORT_MISSING, "missing_port_checked");
    const char* words = vorn_error_text(ERROR_FILE_NOT_FOUND);
    size_t n = strlen(words);
    // System messages usually end with a full stop and CR LF; the text must come without them.
    // Testing n > 0 first keeps words[n - 1] inside the string.
    check(n > 0 && words[n - 1] != '\n' && words[n - 1] != '\r' && words[n - 1] != '.', "error_text", words);
    check(strstr(vorn_error_text(0xDEADu), "57005") || strlen(vorn_error_text(0xDEADu)) > 0, "error_text_unknown");
}

void mapped_port(const char* port)
{
    Vorn_Serial rec;
    memset(&rec, 0, sizeof rec);
    int r = vorn_Serial_init(&rec, port, 38400);
    check(r == 1, "mapped_port_opens",
          "GetLastError " + std::to_string(GetLastError()) + " in " + vorn_last_error_call());
    // The remaining checks need an open handle.
    if (r != 1)
        return;
    check(rec.ctrl.BaudRate == 38400 && rec.ctrl.ByteSize == 8 && rec.ctrl.fOutxCtsFlow &&
              rec.ctrl.fRtsControl == RTS_CONTROL_HANDSHAKE && rec.ctrl.fDtrControl == DTR_CONTROL_ENABLE,
          "mapped_port_settings");
    // rec.ctrl is only the record's copy; reading the state back shows that the port took the
    // settings.
    DCB now;
    memset(&now, 0, sizeof now);
    now.DCBlength = sizeof now;
    check(GetCommState(rec.handlerCom, &now) && now.BaudRate == 38400 && now.ByteSize == 8 && now.Parity == NOPARITY,
          "mapped_port_state_applied");
    COMMTIMEOUTS t;
    // Times are in milliseconds. The write multiplier counts per byte, so two bytes add 20 s to
    // the limit.
    check(GetCommTimeouts(rec.handlerCom, &t) && t.ReadIntervalTimeout == 10000 &&
              t.ReadTotalTimeoutConstant == 10000 && t.WriteTotalTimeoutMultiplier == 10000,
          "mapped_port_timeouts_applied");
    // A failing transfer names its call and keeps the system's code.
    vorn_Serial_close(&rec);
    char b;
    SetLastError(0);
    check(vorn_Serial_getc(&rec, &b) == -1 && strcmp(vorn_last_error_call(), "ReadFile") == 0 &&
              GetLastError() == ERROR_INVALID_HANDLE,
          "closed_port_read", std::string(vorn_last_error_call()) + " " + std::to_string(GetLastError()));

    // Wine resolves a port mapped by a link in dosdevices/ only when it is
    // opened, so the listing cannot be checked here; it is shown.
    std::string listed;
    for (const auto& p : vorn_port_list(false))
        listed += " " + p;
    printf("info ports:%s\n", listed.c_str());
}

// A read blocked in another thread and cancelled as the server's stop
// cancels it (again every 50 ms until it ends: Windows drops a cancel that
// comes before the read) ends by the cancel where the port's driver
// honours CancelIoEx, failing with ERROR_OPERATION_ABORTED, and by its own
// time-out where it does not (Wine 8): never later. The board sends nothing
// unasked. The port stays open for its own thread to close.
void cancelled_read(const char* port)
{
    using Clock = std::chrono::steady_clock;
    Vorn_Serial rec{};
    const Vorn_Serial_settings s = {38400, true, 1500};
    if (vorn_Serial_open(&rec, port, &s) != 1) {
        check(false, "cancelled_read_opens", std::to_string(GetLastError()));
        return;
    }
    const double bound_ms = 2 * 1500;  // a byte: the multiplier's 1500 and the constant's 1500
    int got = 0;
    DWORD err = 0;
    const Clock::time_point t0 = Clock::now();
    double took_ms = 0;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char c;
        got = vorn_Serial_getc(&rec, &c);
        err = GetLastError();
        took_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        done = true;
    });
    while (!done && Clock::now() - t0 < std::chrono::seconds(20)) {
        vorn_Serial_cancel(&rec);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reader.join();
    const bool by_cancel = got == -1 && err == ERROR_OPERATION_ABORTED;
    const bool by_time_out = got == 0 && took_ms >= bound_ms - 100;
    const char* how = by_cancel ? "by the cancel" : by_time_out ? "at its time-out" : "neither";
    printf("info cancelled_read: ended after %.0f ms, %s (read %d, error %lu)\n", took_ms, how, got,
           (unsigned long)err);
    check((by_cancel || by_time_out) && took_ms <= bound_ms + 1500, "cancelled_read_bounded",
          std::to_string(took_ms) + " ms, read " + std::to_string(got) + ", error " + std::to_string(err));
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    check(GetCommState(rec.handlerCom, &dcb) != 0, "cancelled_port_stays_open");
    vorn_Serial_close(&rec);
}

void last_error_kept()
{
    SetLastError(ERROR_ACCESS_DENIED);
    vorn_name_failure("CreateFileA");
    // Saves the code and the call name together, since the simulated clean-up below overwrites
    // both.
    VornLastError saved = vorn_last_error_save();
    SetLastError(0);
    vorn_name_failure("CloseHandle");
    vorn_last_error_restore(saved);
    check(GetLastError() == ERROR_ACCESS_DENIED && strcmp(vorn_last_error_call(), "CreateFileA") == 0,
          "last_error_restored");
    Vorn_Serial rec;
    memset(&rec, 0, sizeof rec);
    check(vorn_Serial_open(&rec, "com5", nullptr) == 0 && GetLastError() == ERROR_INVALID_PARAMETER &&
              strcmp(vorn_last_error_call(), "vorn_Serial_open") == 0,
          "null_settings_refused");
}

void frame_buffers()
{
    const size_t sizes[] = {1, 4800, 4096, 80 * 64 * 3};
    for (size_t n : sizes) {
        unsigned char* b = vorn_frame_alloc(n);
        check(b != nullptr, "frame_alloc");
        if (!b)
            continue;
        bool zero = true;
        for (size_t i = 0; i < n; i++)
            zero = zero && b[i] == 0;
        memset(b, 0xAB, n);  // every byte writable
        check(zero, "frame_zeroed");
        MEMORY_BASIC_INFORMATION after;
        // VirtualQuery describes the page holding b + n, so the buffer must end exactly on a page
        // boundary. With 4096-byte pages, 4800 bytes would start 3392 bytes into the first of two
        // pages.
        check(VirtualQuery(b + n, &after, sizeof after) && after.Protect == PAGE_NOACCESS && after.State == MEM_COMMIT,
              "frame_ends_at_guard", std::to_string(n));
        void* base = nullptr;
        MEMORY_BASIC_INFORMATION mine;
        // The allocation base may lie before b and must be found before the free. Memory merely
        // decommitted would show MEM_RESERVE, not MEM_FREE.
        if (VirtualQuery(b, &mine, sizeof mine))
            base = mine.AllocationBase;
        vorn_frame_free(b, n);
        MEMORY_BASIC_INFORMATION gone;
        check(base && VirtualQuery(base, &gone, sizeof gone) && gone.State == MEM_FREE, "frame_released",
              std::to_string(n));
    }
}

std::string joined(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names)
        s += "[" + n + "]";
    return s;
}

// Files, a folder, and two names the ANSI code page cannot hold exactly (a
// Cyrillic letter; a full-width digit, which best fit would make a "1").
void folder_names()
{
    char tmp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof tmp, tmp);
    std::string dir = std::string(tmp, n) + "vorn-probe-" + std::to_string(GetCurrentProcessId());
    if (!CreateDirectoryA(dir.c_str(), nullptr)) {
        check(false, "folder_made", vorn_error_text(GetLastError()));
        return;
    }
    std::vector<std::string> names = {"x"};
    check(vorn_folder_names(dir, names) && names.empty(), "folder_empty", joined(names));

    const std::wstring wdir(dir.begin(), dir.end());  // the temporary folder's name is ASCII
    const wchar_t* files[] = {L"f0001.png", L"notes", L"\x0436.png", L"f\xFF11.png"};
    for (const wchar_t* f : files) {
        HANDLE h = CreateFileW((wdir + L"\\" + f).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        check(h != INVALID_HANDLE_VALUE, "folder_file_made", vorn_error_text(GetLastError()));
        CloseHandle(h);
    }
    CreateDirectoryA((dir + "\\sub").c_str(), nullptr);

    // Every name, in UTF-8, whatever the code page.
    std::vector<std::string> want = {"f0001.png", "notes", "sub", "\xD0\xB6.png", "f\xEF\xBC\x91.png"};
    std::sort(want.begin(), want.end());
    for (const std::string& form : {dir, dir + "\\", dir + "/"}) {
        bool ok = vorn_folder_names(form, names);
        std::sort(names.begin(), names.end());
        check(ok && names == want, "folder_names", form + ": " + joined(names));
    }
    names = {"x"};
    check(!vorn_folder_names(dir + "\\none", names) && names.empty(), "folder_missing", joined(names));

    for (const wchar_t* f : files)
        DeleteFileW((wdir + L"\\" + f).c_str());
    RemoveDirectoryA((dir + "\\sub").c_str());
    RemoveDirectoryA(dir.c_str());
}

void library()
{
    std::string why;
    void* lib = vorn_library_load("kernel32.dll", why);
    check(lib != nullptr, "library_loads", why);
    void* f = vorn_library_function(lib, "GetTickCount");
    FARPROC want = GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount");
    check(f != nullptr && memcmp(&f, &want, sizeof f) == 0, "library_function");
    check(vorn_library_function(lib, "vorn_no_such_function") == nullptr, "library_function_missing");
    why.clear();
    check(vorn_library_load("vorn-no-such-library.dll", why) == nullptr && !why.empty(), "library_missing", why);
}

// Once the process's names are UTF-8, the link opens its port by the wide
// call, with the same error. Last: the setting is for the process's life.
void utf8_port_names()
{
    vorn_port_names_utf8();
    Vorn_Serial rec;
    memset(&rec, 0, sizeof rec);
    SetLastError(0);
    int r = vorn_Serial_init(&rec, "\\\\.\\COM77", 38400);
    DWORD err = GetLastError();
    check(r == 0 && err == ERROR_FILE_NOT_FOUND, "utf8_port_fails", "GetLastError " + std::to_string(err));
    check(strcmp(vorn_last_error_call(), "CreateFileW") == 0, "utf8_port_call", vorn_last_error_call());
}

}  // namespace

int main(int argc, char** argv)
{
    port_names();
    missing_port();
    last_error_kept();
    frame_buffers();
    folder_names();
    library();
    if (argc > 1) {
        mapped_port(argv[1]);
        cancelled_read(argv[1]);
    } else
        check(false, "mapped_port", "no port named");
    utf8_port_names();
    return failures == 0 ? 0 : 1;
}
