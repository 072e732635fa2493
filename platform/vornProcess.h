// What every program of the project does with its process: standard
// streams that are surely open, console writes that are safe inside a
// signal handler (on Windows, a console-control handler), ending at once,
// and waiting for a key while something else is kept going.
#ifndef VORN_PROCESS_H
#define VORN_PROCESS_H

#include <stddef.h>
#include <stdio.h>

// The standard streams' descriptors, on every system.
enum { VORN_STDIN = 0, VORN_STDOUT = 1, VORN_STDERR = 2 };

// Opens the null device (/dev/null, NUL) onto each of descriptors 0, 1 and
// 2 that is closed, so that the next open (a port, the X connection) never
// becomes standard output and console text is never lost to a stream that
// is not there. Call first in main, before anything is opened. False when one
// could not be opened (then that descriptor stays closed).
bool vorn_guard_std_streams();

// Makes UTF-8 the code of every name the program handles (its words, the
// files, folders and ports it opens) and of its console text. Windows'
// C library gives argv in the ANSI code page, with '?' for what that cannot
// hold: here argc and argv become the command line as the system keeps it
// (GetCommandLineW, split by CommandLineToArgvW), each word in UTF-8; the
// port opens by a UTF-8 name (vorn_port_names_utf8); and a console's output
// code page is UTF-8 until the process ends (put back at exit and by
// vorn_exit_now), so that it shows the bytes written as they are meant. A
// stream that is no console gets the same UTF-8 bytes. POSIX names are
// bytes: nothing changes there. Call at the start of main, before argv is
// read; the words live as long as the process. False, argv left as it was,
// when the command line cannot be read.
bool vorn_use_utf8(int& argc, char**& argv);

// Writes UTF-8 text to stream (stdout, stderr) as fputs does, except on a
// Windows console: there as the characters it encodes (WriteConsoleW, after
// what the stream holds), since how a C library hands bytes to a console is
// its own (Wine's takes each byte for a character), and each "\n" as "\r\n"
// as in text mode. False when the write fails.
bool vorn_put_text(FILE* stream, const char* text);

// Whether descriptor fd is a terminal (a console on Windows).
bool vorn_is_terminal(int fd);

// Puts descriptor fd in binary mode: on Windows the C library's text mode
// writes CR LF for each LF (a picture on standard output would gain a CR
// before every 0x0A byte); POSIX has one mode. False when it cannot.
bool vorn_binary_stream(int fd);

// Fills n bytes from the system's random source (getrandom; the system's
// cryptographic generator on Windows), waiting for it only at boot; false,
// with errno, when it gives none (then out holds what came).
bool vorn_random_bytes(void* out, size_t n);

// Overwrites n bytes at p with zeros in a way the compiler cannot leave out
// (explicit_bzero; SecureZeroMemory on Windows): for a password that is done
// with.
void vorn_wipe(void* p, size_t n);

// Writes all n bytes to fd unchanged (write(2); WriteFile on fd's handle on
// Windows), resuming after EINTR and short writes; false, with errno (the
// Win32 code in GetLastError() on Windows), when a write fails.
// Async-signal-safe.
bool vorn_write_all(int fd, const void* data, size_t n);
// The same for console text: a string, each "\n" written as the system's
// end of line ("\r\n" on Windows, as its C library writes text).
bool vorn_put_fd(int fd, const char* text);
// The decimal form of v, written the same way.
bool vorn_put_number(int fd, unsigned long v);

// Whether this process has a console window of its own that it shares
// with no other program, its standard input being that console: on
// Windows, what a double-click in Explorer gives (a program run from a
// Command Prompt shares the prompt's console; from a pipe, a script or the
// Task Scheduler, standard input is no console). Always false on POSIX,
// where a terminal belongs to whoever started the program.
bool vorn_console_is_own();
// Has the process, when it ends through exit() or a return from main,
// write note to standard output and wait for a key on its console, so that
// a window of its own does not close on its last words. Call it only when
// vorn_console_is_own(); note must outlive the process. Does nothing on
// POSIX.
void vorn_hold_console_at_exit(const char* note);

// What a help text tells of typing a program's words on this system's
// command line: nothing on POSIX (its shells are the reader's own); on
// Windows, Command Prompt's % in a batch file and the quotes a name with
// blanks needs. Whole lines of at most 80 columns, or "".
const char* vorn_command_line_help();

// Ends the process now with status, running nothing of the process's own
// exit work (no atexit, no stream flush, no library clean-up): _exit(2),
// TerminateProcess on Windows. Async-signal-safe. Never returns.
[[noreturn]] void vorn_exit_now(int status);

// What vorn_read_secret read.
enum class VornSecretRead {
    line,      // a line, maybe empty
    end,       // the end of input, before any character
    too_long,  // a line of size bytes or more: the rest of it was read and dropped
    failed     // a read error: errno (the Win32 code in GetLastError() on Windows)
};
// Reads one line of standard input, a password, into buf (size bytes, the
// line NUL-ended, its end "\n" or "\r\n" left out; length its bytes), as
// it is: no stdio buffer holds it or the input after it. When standard
// input is a terminal (a console on Windows), turns the terminal's echo off
// first (termios; SetConsoleMode without ENABLE_ECHO_INPUT), writes prompt
// (UTF-8, shown as vorn_put_text shows it) to standard error, shows the
// line end typed but not the characters, and puts the echo back after, also
// when a stop request (Ctrl-C, SIGTERM, a hang-up) ends the program
// meanwhile; on a Windows console the line is read as UTF-16 and given in
// UTF-8. Otherwise prompt is not written. What buf held of a line too long
// is wiped.
VornSecretRead vorn_read_secret(const char* prompt, char* buf, size_t size, size_t& length);

// Reads one character from standard input as getchar() does (the character,
// or EOF at end of input or on an error, at once when one is waiting), and
// calls service() again and again while none has come; service should wait
// briefly itself (for window events, say), since it is called in a loop.
// Characters typed ahead are taken one per call, as getchar takes them.
int vorn_getchar_serviced(void (*service)(void));

#endif
