// Serial link to the board over the Win32 communications calls.
#include "vornSerial.h"

#include <stddef.h>

int vorn_Serial_init(Vorn_Serial* com, const char* port_name, unsigned int baud_rate)
{
    // 1. Open for exclusive, synchronous use of an existing device.
    com->handlerCom = CreateFileA(port_name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    // 2.
    if (com->handlerCom == INVALID_HANDLE_VALUE)
        return 0;

    // 3-6. Queue sizes, then the line settings. A failure here goes
    // unreported: each result is overwritten by the next one.
    com->bPortReady = SetupComm(com->handlerCom, 128, 128);
    com->bPortReady = GetCommState(com->handlerCom, &com->ctrl);
    com->ctrl.BaudRate = baud_rate;
    com->ctrl.ByteSize = 8;
    com->ctrl.Parity = NOPARITY;
    com->ctrl.StopBits = ONESTOPBIT;
    com->ctrl.fAbortOnError = TRUE;
    com->ctrl.fOutX = FALSE;
    com->ctrl.fInX = FALSE;
    com->ctrl.fOutxCtsFlow = TRUE;
    com->ctrl.fRtsControl = RTS_CONTROL_HANDSHAKE;
    com->ctrl.fOutxDsrFlow = FALSE;
    com->ctrl.fDtrControl = DTR_CONTROL_ENABLE;
    com->bPortReady = SetCommState(com->handlerCom, &com->ctrl);

    // 7-9. Time-outs; their result alone decides.
    com->bPortReady = GetCommTimeouts(com->handlerCom, &com->CommTimeouts);
    com->CommTimeouts.ReadIntervalTimeout = 10000;
    com->CommTimeouts.ReadTotalTimeoutMultiplier = 10000;
    com->CommTimeouts.ReadTotalTimeoutConstant = 10000;
    com->CommTimeouts.WriteTotalTimeoutMultiplier = 10000;
    com->CommTimeouts.WriteTotalTimeoutConstant = 10000;
    com->bPortReady = SetCommTimeouts(com->handlerCom, &com->CommTimeouts);

    // 10.
    return com->bPortReady ? 1 : 0;
}

void vorn_Serial_close(Vorn_Serial* com)
{
    CloseHandle(com->handlerCom);
}

int vorn_Serial_getc(Vorn_Serial* com, char* data)
{
    DWORD read_size = 0;
    if (!ReadFile(com->handlerCom, data, 1, &read_size, NULL))
        return -1;
    return (int)read_size;
}

int vorn_Serial_putc(Vorn_Serial* com, char data)
{
    char byte = data;
    DWORD write_size = 0;
    if (!WriteFile(com->handlerCom, &byte, 1, &write_size, NULL))
        return -1;
    return (int)write_size;
}

int vorn_Serial_read(Vorn_Serial* com, char* data, unsigned int data_size)
{
    DWORD read_size = 0;
    if (!ReadFile(com->handlerCom, data, data_size, &read_size, NULL))
        return -1;
    return (int)read_size;
}

int vorn_Serial_write(Vorn_Serial* com, char* data, unsigned int data_size)
{
    DWORD write_size = 0;
    if (!WriteFile(com->handlerCom, data, data_size, &write_size, NULL))
        return -1;
    return (int)write_size;
}
