// Serial link to the board: one port record and the functions over it.
// Each transfer makes one call into the platform layer and returns the
// transfer count: the bytes moved, 0 when a time-out ended the transfer with
// nothing moved, -1 when the call failed (a system error, a hang-up, a line
// error). Nothing is printed and no state is kept outside the record. After a
// failure, GetLastError() and vorn_last_error_call() of the platform layer
// tell the errno and the system call that failed.
#ifndef VORN_SERIAL_H
#define VORN_SERIAL_H

#include "vornPlatform.h"

// The line time-out the program runs with, in ms.
#define VORN_SERIAL_TIMEOUT_MS 10000

struct Vorn_Serial {
    // Null until the first open, wherever the record lives: a VornCAM that is
    // not in zeroed static storage must not close a stale handle.
    HANDLE handlerCom = nullptr;  // null: never opened; INVALID_HANDLE_VALUE: open or set-up failed
    DCB ctrl;                     // line settings as last asked for
    BOOL bPortReady;              // result of the set-up step that decided the last open
    COMMTIMEOUTS CommTimeouts;    // time-outs as the last open set them
};

struct Vorn_Serial_settings {
    unsigned int baud_rate;   // bit/s
    bool rtscts;              // RTS/CTS hardware flow control (false: none, RTS held on, for a three-wire line)
    unsigned int timeout_ms;  // all five COMMTIMEOUTS members; 0 means no limit at all
};

// Opens port_name and sets it up: s->baud_rate, 8N1, RTS/CTS as s->rtscts
// says, DTR on, abort on line errors, all five time-outs s->timeout_ms.
// Returns 1 when the port opened and every set-up step (SetupComm,
// GetCommState, SetCommState, GetCommTimeouts, SetCommTimeouts) succeeded.
// Otherwise 0, with handlerCom INVALID_HANDLE_VALUE and the port closed again
// (free for another open); GetLastError() (and errno on POSIX) tells why. A failed open
// leaves ctrl, bPortReady and CommTimeouts as they were; a failed set-up step
// leaves FALSE in bPortReady, with ctrl and CommTimeouts as far as the steps
// before it got. An earlier handle in the record is not closed. s null: 0,
// EINVAL, the record unchanged.
int vorn_Serial_open(Vorn_Serial* com, const char* port_name, const Vorn_Serial_settings* s);

// vorn_Serial_open with {baud_rate, RTS/CTS on, VORN_SERIAL_TIMEOUT_MS}.
int vorn_Serial_init(Vorn_Serial* com, const char* port_name, unsigned int baud_rate);

// Applies *t to the transfers that follow; com->CommTimeouts keeps what the
// open set. 1, or 0 when SetCommTimeouts fails (a closed port: EBADF).
int vorn_Serial_set_timeouts(Vorn_Serial* com, const COMMTIMEOUTS* t);

// Discards the input waiting on the port (PurgeComm RXCLEAR). 1, or 0 when
// that fails (a closed port: EBADF).
int vorn_Serial_purge(Vorn_Serial* com);

// 1 when nothing received can be waiting in the platform layer, seen without
// a system call (vorn_input_drained); 0 when something may be, or when the
// layer cannot tell. Bytes on their way are not seen: only a caller that
// knows the other end sent nothing more may skip a purge on it.
int vorn_Serial_input_drained(Vorn_Serial* com);

// Bytes received that the platform layer holds (vorn_input_held): the next
// reads take up to that many without a system call and without waiting. 0
// when none, or when the layer cannot tell.
inline unsigned long vorn_Serial_input_held(const Vorn_Serial* com)
{
    return vorn_input_held(com->handlerCom);
}

// Closes the handle; harmless on a never-opened or failed record. The record
// is not changed. Async-signal-safe. Only the thread that transfers on the
// port closes it while that thread runs on: another thread cancels instead.
void vorn_Serial_close(Vorn_Serial* com);

// From another thread: ends the transfer on the port under way there
// (CancelIoEx); the port stays open, for its own thread to close. What
// each side promises:
// - POSIX: the transfer fails at once (-1, ECANCELED, its own call named);
//   a cancel that comes while no transfer is under way ends the next one
//   that needs the line, so none is lost.
// - Windows: kernel32's CancelIoEx, which ends the transfer with
//   ERROR_OPERATION_ABORTED where the port's driver honours it; a cancel
//   that finds no transfer is dropped, and under Wine 8 even a blocked
//   ReadFile runs on. So nothing may rely on it there: the transfer ends at
//   its time-out at the latest (the record's CommTimeouts), and a caller
//   that must end sooner cancels again until it has.
// Harmless on a never-opened, failed or closed record. Async-signal-safe
// on POSIX.
void vorn_Serial_cancel(Vorn_Serial* com);

// One byte, one ReadFile. Inline: a JPEG frame is read with one call a byte.
inline int vorn_Serial_getc(Vorn_Serial* com, char* data)
{
    DWORD read_size = 0;
    if (!ReadFile(com->handlerCom, data, 1, &read_size, nullptr)) {
        vorn_name_failure("ReadFile");
        return -1;
    }
    return (int)read_size;
}
int vorn_Serial_putc(Vorn_Serial* com, char data);
int vorn_Serial_read(Vorn_Serial* com, char* data, unsigned int data_size);
int vorn_Serial_write(Vorn_Serial* com, char* data, unsigned int data_size);

#endif
