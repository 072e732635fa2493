// Standard streams, console writes safe in a console-control handler, and
// the keyboard, on Windows.
#define _CRT_RAND_S  // rand_s
#include "vornProcess.h"

#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "vornPlatform.h"
#include "vornWide.h"

#include <shellapi.h>  // after <windows.h>, which it needs

bool vorn_guard_std_streams()
{
    bool ok = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != (intptr_t)INVALID_HANDLE_VALUE)
            continue;
        // A program started without a console or with a stream closed has
        // no handle there: the C library's writes would fail unseen.
        int nul = _open("NUL", _O_RDWR | _O_BINARY);
        if (nul < 0 || _dup2(nul, fd) != 0)
            ok = false;
        if (nul >= 0 && nul != fd)
            _close(nul);
    }
    return ok;
}

namespace {

// The console's output code page before this program set UTF-8; 0 when it
// was not changed.
std::atomic<UINT> console_cp_before{0};

void restore_console_cp()
{
    UINT cp = console_cp_before.exchange(0);
    if (cp != 0)
        SetConsoleOutputCP(cp);
}

}  // namespace

bool vorn_use_utf8(int& argc, char**& argv)
{
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide)
        return false;
    vorn_port_names_utf8();
    // A console shared with a Command Prompt is left as it was found.
    UINT cp = GetConsoleOutputCP();
    if (cp != 0 && cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        console_cp_before.store(cp);
        atexit(restore_console_cp);
    }
    // Kept for the process's life, as the C library keeps its argv.
    static std::vector<std::string> words;
    static std::vector<char*> pointers;
    words.clear();
    for (int i = 0; i < n; i++)
        words.push_back(vorn_utf8_of(wide[i]));
    LocalFree(wide);
    pointers.clear();
    for (std::string& w : words)
        pointers.push_back(&w[0]);
    pointers.push_back(nullptr);
    argc = n;
    argv = pointers.data();
    return true;
}

bool vorn_put_text(FILE* stream, const char* text)
{
    HANDLE h = (HANDLE)_get_osfhandle(_fileno(stream));
    DWORD mode;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode))
        return fputs(text, stream) >= 0;
    fflush(stream);
    std::wstring wide;
    for (wchar_t ch : vorn_wide_of(text)) {
        if (ch == L'\n')
            wide += L'\r';
        wide += ch;
    }
    for (size_t at = 0; at < wide.size();) {
        DWORD chunk = wide.size() - at > 16384 ? 16384 : (DWORD)(wide.size() - at), done = 0;
        if (!WriteConsoleW(h, wide.data() + at, chunk, &done, nullptr) || done == 0)
            return false;
        at += done;
    }
    return true;
}

bool vorn_is_terminal(int fd)
{
    // A console; _isatty also says yes to NUL and the other character devices.
    DWORD mode;
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

bool vorn_binary_stream(int fd)
{
    return _setmode(fd, _O_BINARY) != -1;
}

void vorn_wipe(void* p, size_t n)
{
    SecureZeroMemory(p, n);
}

bool vorn_random_bytes(void* out, size_t n)
{
    // rand_s is the system's cryptographic generator (RtlGenRandom).
    unsigned char* p = (unsigned char*)out;
    for (size_t i = 0; i < n; i += sizeof(unsigned int)) {
        unsigned int v;
        if (rand_s(&v) != 0) {
            errno = EIO;
            return false;
        }
        memcpy(p + i, &v, n - i < sizeof v ? n - i : sizeof v);
    }
    return true;
}

bool vorn_write_all(int fd, const void* data, size_t n)
{
    // The handle, not the C library's write: that takes a lock the
    // interrupted main flow may hold.
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    const char* p = (const char*)data;
    while (n > 0) {
        DWORD chunk = n > 0x40000000u ? 0x40000000u : (DWORD)n;
        DWORD done = 0;
        if (!WriteFile(h, p, chunk, &done, nullptr)) {
            vorn_name_failure("WriteFile");
            return false;
        }
        p += done;
        n -= done;
    }
    return true;
}

bool vorn_put_fd(int fd, const char* text)
{
    // Text mode's end of line, in pieces on the stack: no allocation.
    char out[256];
    size_t k = 0;
    for (const char* p = text; *p; ++p) {
        if (k + 2 > sizeof out) {
            if (!vorn_write_all(fd, out, k))
                return false;
            k = 0;
        }
        if (*p == '\n')
            out[k++] = '\r';
        out[k++] = *p;
    }
    return vorn_write_all(fd, out, k);
}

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

void vorn_exit_now(int status)
{
    // ExitProcess would run the libraries' clean-up, which takes locks that
    // a suspended or ended thread may hold. The console's code page is no
    // clean-up of ours to skip: the Command Prompt goes on with it.
    restore_console_cp();
    TerminateProcess(GetCurrentProcess(), (UINT)status);
    for (;;)
        Sleep(INFINITE);
}

namespace {

// A pipe for standard input cannot be watched here (PeekNamedPipe fails on
// some systems' pipes), so a thread of its own calls getchar for the main
// flow, one character per request, and the main flow services meanwhile.
HANDLE key_wanted;
HANDLE key_read;
int key_result;
int key_thread;  // 0 not yet tried, 1 running, -1 could not be started

DWORD WINAPI key_reader(void*)
{
    for (;;) {
        WaitForSingleObject(key_wanted, INFINITE);
        key_result = getchar();
        SetEvent(key_read);
    }
}

}  // namespace

namespace {

// The console's input mode while a secret is read without echo, for the
// console-control handler to put back.
HANDLE secret_console;
DWORD secret_mode;

BOOL WINAPI restore_echo(DWORD /*event*/)
{
    SetConsoleMode(secret_console, secret_mode);
    return FALSE;  // the next handler, the system's, ends the process
}

// The console's line as UTF-16, up to its end (L'\n'), into wide; false on
// an error.
bool read_console_line(HANDLE in, std::wstring& wide)
{
    wchar_t piece[64];
    for (;;) {
        DWORD n = 0;
        if (!ReadConsoleW(in, piece, sizeof piece / sizeof piece[0], &n, nullptr)) {
            vorn_wipe(piece, sizeof piece);
            return false;
        }
        wide.append(piece, n);
        vorn_wipe(piece, sizeof piece);
        if (n == 0 || wide.find(L'\n') != std::wstring::npos)
            return true;
    }
}

}  // namespace

VornSecretRead vorn_read_secret(const char* prompt, char* buf, size_t size, size_t& length)
{
    length = 0;
    HANDLE in = (HANDLE)_get_osfhandle(VORN_STDIN);
    DWORD mode;
    if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) {
        // A pipe or a file: its bytes as they are, one at a time, so that
        // what follows the line stays unread.
        VornSecretRead result = VornSecretRead::line;
        char c = 0;
        DWORD n = 0;
        BOOL ok;
        while ((ok = ReadFile(in, &c, 1, &n, nullptr)) && n == 1 && c != '\n') {
            if (length + 1 < size)
                buf[length] = c;
            ++length;
        }
        DWORD error = GetLastError();
        if (!ok && error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF)
            result = VornSecretRead::failed;
        else if (n == 0 && length == 0)
            result = VornSecretRead::end;
        else if (length + 1 > size)
            result = VornSecretRead::too_long;
        c = 0;
        if (result == VornSecretRead::line && length > 0 && buf[length - 1] == '\r')
            --length;
        if (result != VornSecretRead::line) {
            vorn_wipe(buf, size);
            length = 0;
        } else {
            buf[length] = '\0';
        }
        SetLastError(error);
        return result;
    }
    // 1. Echo off before the prompt; the system's Ctrl-C handling stays on,
    //    behind a handler of ours that puts the echo back first.
    secret_console = in;
    secret_mode = mode;
    SetConsoleCtrlHandler(restore_echo, TRUE);
    SetConsoleMode(in, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~(DWORD)ENABLE_ECHO_INPUT);
    vorn_put_text(stderr, prompt);  // it may carry a name
    // 2. The line, then the echo back and the line end the user typed.
    std::wstring wide;
    wide.reserve(256);
    bool ok = read_console_line(in, wide);
    DWORD error = GetLastError();
    SetConsoleMode(in, mode);
    SetConsoleCtrlHandler(restore_echo, FALSE);
    vorn_put_fd(VORN_STDERR, "\n");
    // 3. In UTF-8, without its end.
    VornSecretRead result = VornSecretRead::line;
    size_t end = wide.find(L'\n');
    if (!ok)
        result = VornSecretRead::failed;
    else if (wide.empty())
        result = VornSecretRead::end;
    if (end == std::wstring::npos)
        end = wide.size();
    if (end > 0 && wide[end - 1] == L'\r')
        --end;
    if (result == VornSecretRead::line) {
        int need = end == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)end, nullptr, 0, nullptr, nullptr);
        if ((size_t)need + 1 > size) {
            result = VornSecretRead::too_long;
        } else {
            if (need > 0)
                WideCharToMultiByte(CP_UTF8, 0, wide.data(), (int)end, buf, need, nullptr, nullptr);
            length = (size_t)need;
            buf[length] = '\0';
        }
    }
    if (!wide.empty())
        vorn_wipe(&wide[0], wide.size() * sizeof(wchar_t));
    if (result != VornSecretRead::line)
        vorn_wipe(buf, size);
    SetLastError(error);
    return result;
}

int vorn_getchar_serviced(void (*service)(void))
{
    if (key_thread == 0) {
        key_wanted = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        key_read = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        HANDLE t = key_wanted && key_read ? CreateThread(nullptr, 0, key_reader, nullptr, 0, nullptr) : nullptr;
        key_thread = t ? 1 : -1;
        if (t)
            CloseHandle(t);
    }
    if (key_thread < 0)
        return getchar();  // no thread: wait without servicing, as getchar alone does
    SetEvent(key_wanted);
    while (WaitForSingleObject(key_read, 0) != WAIT_OBJECT_0)
        service();
    return key_result;
}

bool vorn_console_is_own()
{
    DWORD list[2];
    DWORD mode;
    return GetConsoleProcessList(list, 2) == 1 && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

namespace {

const char* held_note;

void hold_console()
{
    fflush(stdout);
    fflush(stderr);
    vorn_put_fd(VORN_STDOUT, held_note);
    // Keys pressed while the program ran do not close the window unread.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    FlushConsoleInputBuffer(in);
    INPUT_RECORD r;
    DWORD n;
    while (ReadConsoleInputW(in, &r, 1, &n) && n == 1)
        if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown)
            break;
}

}  // namespace

void vorn_hold_console_at_exit(const char* note)
{
    if (held_note)
        return;
    held_note = note;
    atexit(hold_console);
}

const char* vorn_command_line_help()
{
    // cmd keeps a lone % typed at its prompt, but a batch file takes %0 to
    // %9 and %NAME% for its own.
    return "In a batch file (.bat or .cmd), write each % as %%. A name with blanks goes in\n"
           "double quotes, in Command Prompt and PowerShell alike:\n"
           "  -o \"C:\\Users\\Ann\\Pictures\\Board shots\\shot-%04d.png\"\n";
}
