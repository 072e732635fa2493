// Serial link to the board: one port record and six functions over it.
// Each transfer makes one call into the platform layer and returns the
// transfer count: the bytes moved, 0 when a time-out ended the transfer with
// nothing moved, -1 when the call failed (a system error, a hang-up, a line
// error). Nothing is printed and no state is kept outside the record.
#ifndef VORN_SERIAL_H
#define VORN_SERIAL_H

#include "vornPlatform.h"

struct Vorn_Serial {
    HANDLE handlerCom;          // null: never opened; INVALID_HANDLE_VALUE: open failed
    DCB ctrl;                   // line settings as last applied
    BOOL bPortReady;            // result of the last set-up call of vorn_Serial_init
    COMMTIMEOUTS CommTimeouts;  // time-outs as vorn_Serial_init set them
};

// Opens port_name and sets it up: baud_rate, 8N1, RTS/CTS, DTR on, abort on
// line errors, all time-outs 10000 ms. Returns 1 when the port opened and the
// last set-up step (the time-outs) succeeded, else 0. A failed open leaves
// INVALID_HANDLE_VALUE in handlerCom; a failed time-out set-up leaves the port
// open. An earlier handle in the record is not closed.
int vorn_Serial_init(Vorn_Serial* com, const char* port_name, unsigned int baud_rate);

// Closes the handle; harmless on a never-opened or failed record. The record
// is not changed. Async-signal-safe.
void vorn_Serial_close(Vorn_Serial* com);

int vorn_Serial_getc(Vorn_Serial* com, char* data);
int vorn_Serial_putc(Vorn_Serial* com, char data);
int vorn_Serial_read(Vorn_Serial* com, char* data, unsigned int data_size);
int vorn_Serial_write(Vorn_Serial* com, char* data, unsigned int data_size);

#endif
