// The Win32 communications and kernel calls that the serial link is written
// against. On Windows they are kernel32's own (<windows.h>); elsewhere this
// layer provides them over POSIX termios, with only the members and calls the
// link uses.
//
// Handles: 0 is the null handle of a record that was never opened,
// INVALID_HANDLE_VALUE the result of a failed open. A zero-filled record never
// refers to file descriptor 0. CloseHandle() is async-signal-safe.
#ifndef VORN_PLATFORM_H
#define VORN_PLATFORM_H

#include <stdint.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef void* HANDLE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3u

#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define ONESTOPBIT 0
#define TWOSTOPBITS 2

#define DTR_CONTROL_DISABLE 0
#define DTR_CONTROL_ENABLE 1
#define RTS_CONTROL_DISABLE 0
#define RTS_CONTROL_ENABLE 1
#define RTS_CONTROL_HANDSHAKE 2

// Line settings. The members mapped to termios are BaudRate, ByteSize, Parity,
// StopBits, fOutxCtsFlow, fRtsControl, fDtrControl, fOutX, fInX and
// fAbortOnError; the others are carried through unchanged.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
};

// Time-outs in milliseconds. A read of n bytes ends when all n were
// delivered, when ReadIntervalTimeout passes after a delivered byte without a
// further one, or when ReadTotalTimeoutMultiplier * n +
// ReadTotalTimeoutConstant has passed since it began. A write ends after WriteTotalTimeoutMultiplier * n +
// WriteTotalTimeoutConstant. Zero disables a limit. A time-out is no failure.
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

// Errors: every call that fails keeps the system's errno and records it, with
// the name of the failing system call, as this thread's last error (see
// GetLastError); a failure the layer decides itself (a bad handle, an argument
// it cannot take) names the layer's own call, e.g. "SetCommState".

// Opens an existing terminal device for exclusive use (flock and TIOCEXCL),
// never as the controlling terminal. "comN"/"COMN" (N >= 1, decimal, no
// leading zero) names /dev/ttyS(N-1); any other name is a path used as given.
// Access GENERIC_READ and/or GENERIC_WRITE; share mode 0, OPEN_EXISTING and
// flags 0 only (else EINVAL, "CreateFileA"). INVALID_HANDLE_VALUE on failure,
// with errno kept: the errno of "open" when the device cannot be opened;
// EBUSY ("flock") when the port is already open, here or elsewhere; ENOTTY
// ("ioctl(TIOCEXCL)") for a file that is not a terminal; the errno of
// "tcgetattr" when the line's settings cannot be read; EMFILE
// ("CreateFileA") when 16 ports are open already.
// The line's settings as found are kept and put back when the handle is
// closed, and at process exit (exit(), a return from main) for every handle
// still open then; a process ended by a signal or by _exit() leaves them.
HANDLE CreateFileA(const char* name, DWORD access, DWORD share_mode, void* security, DWORD disposition, DWORD flags,
                   HANDLE template_file);

// Queue sizes are a recommendation: the layer keeps an input queue of 4096
// bytes per port (see ReadFile) whatever in_queue says, and the kernel keeps
// the output. FALSE only on a bad handle (EBADF).
BOOL SetupComm(HANDLE h, DWORD in_queue, DWORD out_queue);

// Read and apply the line settings. SetCommState fails with EINVAL, applying
// nothing, on what termios or the device cannot take (a rate outside the
// standard table, DSR flow control, a pseudo-terminal asked for parity...).
// CRTSCTS serves both fOutxCtsFlow and RTS_CONTROL_HANDSHAKE. Modem-line
// ioctls that the device refuses (a pseudo-terminal) are tolerated.
BOOL GetCommState(HANDLE h, DCB* dcb);
BOOL SetCommState(HANDLE h, DCB* dcb);

BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t);
BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* t);

#define PURGE_TXABORT 0x0001
#define PURGE_RXABORT 0x0002
#define PURGE_TXCLEAR 0x0004
#define PURGE_RXCLEAR 0x0008

// RXCLEAR discards the input waiting (the layer's input queue, the kernel's,
// tcflush TCIFLUSH, and an escape sequence half read); TXCLEAR discards output not yet sent
// (TCOFLUSH). The two ABORT flags have nothing to abort: transfers are
// synchronous. FALSE on a bad handle (EBADF), on other flag bits (EINVAL), or
// when "tcflush" fails.
BOOL PurgeComm(HANDLE h, DWORD flags);

// One synchronous transfer under the time-outs above; *done receives the
// bytes moved, also on failure. A ReadIntervalTimeout of MAXDWORD with both
// read totals 0 returns at once with what has arrived. FALSE on a system-call
// failure ("read", "write", "poll"), a hang-up of the line (EIO, "read",
// "write" or "poll"), or a line error while fAbortOnError is set (EIO, "read" for a byte
// that came marked, "ioctl(TIOCGICOUNT)" for the device's error counters;
// after which every transfer fails until the handle is closed). Bytes past
// *done in buf are never written.
// ReadFile serves the bytes its input queue holds first; when it needs the
// device it takes whatever has arrived, up to the queue's size, in one
// read(2), waiting (poll) only when nothing is there. A line error is seen by
// the device read that fetches the byte, or by the error counters, looked at
// once per device read. Closing the handle or PurgeComm(PURGE_RXCLEAR) drops
// the queue. WriteFile writes at once and waits (poll) for room only when
// the kernel took less than asked.
BOOL ReadFile(HANDLE h, void* buf, DWORD n, DWORD* done, void* overlapped);
BOOL WriteFile(HANDLE h, const void* buf, DWORD n, DWORD* done, void* overlapped);

// Closes an open handle: puts back the line settings found at open, clears
// the exclusive flag and releases the lock. In a child that inherited the
// handle through fork it only closes the child's descriptor. FALSE (EBADF)
// and no effect on the null, invalid or an already closed handle. errno is
// left as it was on success. Async-signal-safe: no allocation, no locks, no
// stdio. A ReadFile or WriteFile on h blocked in another thread ends at
// once, FALSE with EBADF: for a signal handler that ends the process. A
// thread that is to stop another's transfer cancels it (CancelIoEx) and
// leaves the closing to the port's own thread, since a descriptor closed
// under a transfer can be taken by the next one opened before the transfer
// reads it.
BOOL CloseHandle(HANDLE h);

// Ends the ReadFile or WriteFile on h under way in any thread: it fails,
// FALSE with ECANCELED, named as its own call ("ReadFile", "WriteFile").
// Unlike Windows, which drops a cancel that finds no transfer, a cancel
// made while none is under way ends the next transfer on h that needs the
// device, so a cancel made just before the other thread's read begins is
// not lost. Bytes the read had moved stay delivered (*done). h stays open.
// overlapped must be null (EINVAL). FALSE with EBADF on a handle that is not
// open; safe against a CloseHandle of h in another thread at the same time.
// errno is left as it was on success. Async-signal-safe.
BOOL CancelIoEx(HANDLE h, void* overlapped);

// Pauses for ms milliseconds, resuming after a signal.
void Sleep(DWORD ms);

// The errno of the layer's most recent failing call on this thread, 0 if
// none failed yet; a successful call leaves it as it was.
DWORD GetLastError(void);

#endif  // _WIN32

// Opens the serial port name for the link, as CreateFileA does with these
// arguments (the same results and errors). Until vorn_port_names_utf8() is
// called, name is in the system's ANSI code page, as CreateFileA takes it;
// after, it is UTF-8, and Windows opens it through CreateFileW, so that a
// name outside that code page reaches the system whole. POSIX names are
// bytes: CreateFileA either way. On Windows a failure is named as the call
// made ("CreateFileA", "CreateFileW").
HANDLE vorn_open_port(const char* name, DWORD access, DWORD share_mode, void* security, DWORD disposition,
                      DWORD flags, HANDLE template_file);
// Makes vorn_open_port take UTF-8 names from now on, for the whole process
// (see vorn_use_utf8 in vornProcess.h). Not to be undone.
void vorn_port_names_utf8(void);

// The system call that failed there ("open", "flock", "ioctl(TIOCEXCL)",
// "tcsetattr", "read", "poll", ...) or the layer's own call for a failure it
// decided itself; "" if none failed yet. A string constant. On Windows the
// failing call is the Win32 call itself, as its caller named it with
// vorn_name_failure.
const char* vorn_last_error_call(void);

// Names call as the one behind the error GetLastError() now returns, where
// the system does not name it itself: on Windows, the Win32 call that just
// failed. The POSIX layer names the system call underneath for every
// failure, so there this does nothing.
void vorn_name_failure(const char* call);

// The calling thread's last error (GetLastError(), the failing call, errno),
// kept across a clean-up call that may change it.
struct VornLastError {
    DWORD code;
    const char* call;
    int errno_value;
};
struct VornLastError vorn_last_error_save(void);
void vorn_last_error_restore(struct VornLastError saved);

// Records a failure the caller decided itself, an argument it cannot take:
// GetLastError() then gives EINVAL (ERROR_INVALID_PARAMETER on Windows), also
// in errno, and vorn_last_error_call() gives call.
void vorn_fail_invalid_argument(const char* call);

// Whether nothing received can be waiting for the caller without a system
// call to tell: TRUE when the layer's own input queue holds nothing, no
// escape sequence is half read and the last device read came back short of
// the line buffer's size, so took all the device had then (or a purge
// emptied it). Bytes that reached the device after that
// read are not seen, so TRUE means "nothing waiting" only to a caller who
// knows that nothing more was sent. FALSE when bytes may be waiting, on a bad
// handle, and on Windows, where only a system call could tell. Records no
// error.
BOOL vorn_input_drained(HANDLE h);

// Bytes received that the layer holds in its own queue: the next reads of
// up to that many bytes take them without a system call and without
// waiting. 0 when it holds none, on a bad handle, and on Windows, where the
// queue is the system's. Records no error.
DWORD vorn_input_held(HANDLE h);

// The system's words for code, a value of GetLastError(): strerror on POSIX,
// FormatMessage on Windows (without its line end). A string constant or a
// buffer of this thread's, valid until the next call.
const char* vorn_error_text(DWORD code);

#endif
