// A Windows program for the Wine tests of grab's --exec: writes each of its
// arguments as it arrived, "[word]", to args.log beside itself. With --hold
// first it writes hold.log there instead and waits a minute, for a test that
// stops grab while it waits for the command.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

int main(int argc, char* argv[])
{
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    if (n == 0 || n >= sizeof self)
        return 2;
    std::string dir(self, n);
    dir.erase(dir.find_last_of("\\/") + 1);
    const bool hold = argc > 1 && strcmp(argv[1], "--hold") == 0;
    FILE* f = fopen((dir + (hold ? "hold.log" : "args.log")).c_str(), "wb");
    if (!f)
        return 3;
    for (int i = 1; i < argc; ++i)
        fprintf(f, "[%s]", argv[i]);
    fclose(f);
    if (hold)
        Sleep(60000);
    return 0;
}
