// Serial ports as Windows names them: COMn devices in the DOS device
// namespace, opened as \\.\COMn.
#include "vornPorts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <windows.h>
#include <setupapi.h>

#include "vornPlatform.h"
#include "vornWide.h"

namespace {

// The class of serial and parallel ports (Device Manager's "Ports (COM &
// LPT)"), GUID_DEVCLASS_PORTS, spelt out to spare devguid.h's INITGUID dance.
const GUID ports_class = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// N of "comN"/"COMN" (any letter case, N from 1 to 999999 without leading
// zeros), else 0.
unsigned long com_number(const char* name)
{
    if (!name || (name[0] != 'c' && name[0] != 'C') || (name[1] != 'o' && name[1] != 'O') ||
        (name[2] != 'm' && name[2] != 'M'))
        return 0;
    const char* p = name + 3;
    if (*p < '1' || *p > '9')
        return 0;
    unsigned long n = 0;
    for (int digits = 0; *p; ++p, ++digits) {
        if (*p < '0' || *p > '9' || digits == 6)
            return 0;
        n = n * 10 + (unsigned long)(*p - '0');
    }
    return n;
}

}  // namespace

bool vorn_port_device(const char* name, char* path, size_t size)
{
    if (size > 0)
        path[0] = '\0';
    if (!name)
        return false;
    unsigned long n = com_number(name);
    int len;
    if (n != 0)
        len = snprintf(path, size, "\\\\.\\COM%lu", n);
    else
        len = snprintf(path, size, "%s", name);
    if (len < 0 || (size_t)len >= size) {
        if (size > 0)
            path[0] = '\0';
        return false;
    }
    return true;
}

const char* vorn_port_help()
{
    return "port: COM3, COM10 and the like, in any letter case; anything else is a device\n"
           "name, as given. Device Manager shows each port's number under Ports (COM & LPT).\n"
           "Without it, the port is VORN_CAM_PORT's value when that is set, else COM1.\n";
}

std::vector<std::string> vorn_port_list(bool usb_only)
{
    // Every DOS device name, then the COMn among them; and COM1 to COM256
    // asked for by name, since some systems resolve a port only then.
    std::vector<char> names(1 << 16);
    DWORD got;
    while ((got = QueryDosDeviceA(nullptr, names.data(), (DWORD)names.size())) == 0 &&
           GetLastError() == ERROR_INSUFFICIENT_BUFFER && names.size() < (1u << 24))
        names.resize(names.size() * 2);
    std::vector<unsigned long> numbers;
    for (const char* p = names.data(); got > 0 && p < names.data() + got && *p; p += strlen(p) + 1)
        if (unsigned long n = com_number(p))
            numbers.push_back(n);
    for (unsigned long n = 1; n <= 256; n++) {
        char target[512];
        if (QueryDosDeviceA(("COM" + std::to_string(n)).c_str(), target, sizeof target) != 0)
            numbers.push_back(n);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<std::string> ports;
    for (unsigned long n : numbers) {
        std::string name = "COM" + std::to_string(n);
        if (usb_only) {
            // The machine's own UARTs are \Device\SerialN; adapters have
            // their drivers' names.
            char target[512];
            if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0 &&
                strncmp(target, "\\Device\\Serial", 14) == 0)
                continue;
        }
        ports.push_back(name);
    }
    return ports;
}

std::string vorn_port_description(const std::string& port)
{
    const char* plain = port.compare(0, 4, "\\\\.\\") == 0 ? port.c_str() + 4 : port.c_str();
    const unsigned long wanted = com_number(plain);
    if (wanted == 0)
        return "";
    HDEVINFO set = SetupDiGetClassDevsW(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return "";
    std::string found;
    SP_DEVINFO_DATA dev;
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; found.empty() && SetupDiEnumDeviceInfo(set, i, &dev); i++) {
        // Each device's port name is in its own registry key, PortName.
        HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t name[64] = L"";
        DWORD type = 0, size = sizeof name - sizeof name[0];
        LONG got = RegQueryValueExW(key, L"PortName", nullptr, &type, (BYTE*)name, &size);
        RegCloseKey(key);
        if (got != ERROR_SUCCESS || type != REG_SZ || com_number(vorn_utf8_of(name).c_str()) != wanted)
            continue;
        wchar_t friendly[256] = L"";
        if (SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_FRIENDLYNAME, nullptr, (BYTE*)friendly,
                                              sizeof friendly - sizeof friendly[0], nullptr))
            found = vorn_utf8_of(friendly);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

VornPortReport vorn_port_explain(const char* path, int err)
{
    (void)path;
    VornPortReport r{VORN_PORT_OTHER, err, "", false, 0, {}};
    switch ((DWORD)err) {
    case 0:
        r.state = VORN_PORT_OPENS;
        break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        r.state = VORN_PORT_MISSING;
        break;
    case ERROR_ACCESS_DENIED:  // what a port open elsewhere answers
    case ERROR_SHARING_VIOLATION:
        r.state = VORN_PORT_BUSY;
        break;
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
        r.state = VORN_PORT_NO_HARDWARE;
        break;
    default:
        break;
    }
    return r;
}

VornPortReport vorn_port_check(const char* path)
{
    // As the link will open it, by a name in the same code.
    HANDLE h = vorn_open_port(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return vorn_port_explain(path, (int)GetLastError());
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    BOOL is_port = GetCommState(h, &dcb);
    CloseHandle(h);
    VornPortReport r{is_port ? VORN_PORT_OPENS : VORN_PORT_NOT_TTY, 0, "", false, 0, {}};
    return r;
}

std::vector<VornPortHolder> vorn_port_holders(const char* path)
{
    // Windows tells no one who holds a port.
    (void)path;
    return {};
}
