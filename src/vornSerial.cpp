// Serial link to the board over the Win32 communications calls.
#include "vornSerial.h"

#include <stddef.h>

namespace {

// Closes a port whose set-up failed in call, keeping the error that ended it.
int give_back(Vorn_Serial* com, const char* call)
{
    vorn_name_failure(call);
    VornLastError err = vorn_last_error_save();
    CloseHandle(com->handlerCom);
    com->handlerCom = INVALID_HANDLE_VALUE;
    vorn_last_error_restore(err);
    return 0;
}

// The result of a failed set-up call on an open port, its call named.
int give_name(const char* call)
{
    vorn_name_failure(call);
    return 0;
}

// The transfer count of a failed transfer, its call named.
int failed(const char* call)
{
    vorn_name_failure(call);
    return -1;
}

}  // namespace

int vorn_Serial_open(Vorn_Serial* com, const char* port_name, const Vorn_Serial_settings* s)
{
    if (s == NULL) {
        vorn_fail_invalid_argument("vorn_Serial_open");
        return 0;
    }
    // Open for exclusive, synchronous use of an existing device.
    // CreateFileA, or its wide form in a program whose names are UTF-8.
    com->handlerCom = vorn_open_port(port_name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (com->handlerCom == INVALID_HANDLE_VALUE)
        return 0;  // the failing call named by the layer

    // Queue sizes, then the line settings. Each step keeps its result
    // in bPortReady; the first one that fails ends the set-up.
    com->bPortReady = SetupComm(com->handlerCom, 128, 128);
    if (!com->bPortReady)
        return give_back(com, "SetupComm");
    com->bPortReady = GetCommState(com->handlerCom, &com->ctrl);
    if (!com->bPortReady)
        return give_back(com, "GetCommState");
    com->ctrl.BaudRate = s->baud_rate;
    com->ctrl.ByteSize = 8;
    com->ctrl.Parity = NOPARITY;
    com->ctrl.StopBits = ONESTOPBIT;
    com->ctrl.fAbortOnError = TRUE;
    com->ctrl.fOutX = FALSE;
    com->ctrl.fInX = FALSE;
    com->ctrl.fOutxCtsFlow = s->rtscts ? TRUE : FALSE;
    com->ctrl.fRtsControl = s->rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    com->ctrl.fOutxDsrFlow = FALSE;
    com->ctrl.fDtrControl = DTR_CONTROL_ENABLE;
    com->bPortReady = SetCommState(com->handlerCom, &com->ctrl);
    if (!com->bPortReady)
        return give_back(com, "SetCommState");

    // Time-outs.
    com->bPortReady = GetCommTimeouts(com->handlerCom, &com->CommTimeouts);
    if (!com->bPortReady)
        return give_back(com, "GetCommTimeouts");
    com->CommTimeouts.ReadIntervalTimeout = s->timeout_ms;
    com->CommTimeouts.ReadTotalTimeoutMultiplier = s->timeout_ms;
    com->CommTimeouts.ReadTotalTimeoutConstant = s->timeout_ms;
    com->CommTimeouts.WriteTotalTimeoutMultiplier = s->timeout_ms;
    com->CommTimeouts.WriteTotalTimeoutConstant = s->timeout_ms;
    com->bPortReady = SetCommTimeouts(com->handlerCom, &com->CommTimeouts);
    if (!com->bPortReady)
        return give_back(com, "SetCommTimeouts");

    return 1;
}

int vorn_Serial_init(Vorn_Serial* com, const char* port_name, unsigned int baud_rate)
{
    const Vorn_Serial_settings s = {baud_rate, true, VORN_SERIAL_TIMEOUT_MS};
    return vorn_Serial_open(com, port_name, &s);
}

int vorn_Serial_set_timeouts(Vorn_Serial* com, const COMMTIMEOUTS* t)
{
    if (t == NULL) {
        vorn_fail_invalid_argument("vorn_Serial_set_timeouts");
        return 0;
    }
    COMMTIMEOUTS copy = *t;
    if (!SetCommTimeouts(com->handlerCom, &copy))
        return give_name("SetCommTimeouts");
    return 1;
}

int vorn_Serial_purge(Vorn_Serial* com)
{
    if (!PurgeComm(com->handlerCom, PURGE_RXCLEAR))
        return give_name("PurgeComm");
    return 1;
}

int vorn_Serial_input_drained(Vorn_Serial* com)
{
    return vorn_input_drained(com->handlerCom) ? 1 : 0;
}

void vorn_Serial_close(Vorn_Serial* com)
{
    CloseHandle(com->handlerCom);
}

void vorn_Serial_cancel(Vorn_Serial* com)
{
    // Windows answers ERROR_NOT_FOUND when nothing was under way: no failure
    // to the caller either way.
    CancelIoEx(com->handlerCom, NULL);
}

int vorn_Serial_putc(Vorn_Serial* com, char data)
{
    char byte = data;
    DWORD write_size = 0;
    if (!WriteFile(com->handlerCom, &byte, 1, &write_size, NULL))
        return failed("WriteFile");
    return (int)write_size;
}

int vorn_Serial_read(Vorn_Serial* com, char* data, unsigned int data_size)
{
    DWORD read_size = 0;
    if (!ReadFile(com->handlerCom, data, data_size, &read_size, NULL))
        return failed("ReadFile");
    return (int)read_size;
}

int vorn_Serial_write(Vorn_Serial* com, char* data, unsigned int data_size)
{
    DWORD write_size = 0;
    if (!WriteFile(com->handlerCom, data, data_size, &write_size, NULL))
        return failed("WriteFile");
    return (int)write_size;
}
