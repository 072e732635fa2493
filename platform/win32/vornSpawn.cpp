// Running a program: CreateProcessW and WaitForSingleObject. Windows passes
// one command line, which the program's C runtime splits again: each word
// is quoted by the runtime's rules, so that it arrives as it was.
#include "vornSpawn.h"

#include <windows.h>

#include "vornPlatform.h"
#include "vornWide.h"

namespace {

// A word as the C runtime's splitting gives it back: in quotes when it holds
// a blank, a quote or nothing, backslashes doubled before a quote.
std::string quoted(const std::string& w)
{
    if (!w.empty() && w.find_first_of(" \t\n\v\"") == std::string::npos)
        return w;
    std::string q = "\"";
    size_t slashes = 0;
    for (char c : w) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"')
            q.append(slashes * 2 + 1, '\\');
        else
            q.append(slashes, '\\');
        slashes = 0;
        q += c;
    }
    q.append(slashes * 2, '\\');
    return q + "\"";
}

}  // namespace

std::string vorn_run_and_wait(const std::vector<std::string>& words)
{
    if (words.empty())
        return std::string("cannot be run: ") + vorn_error_text(ERROR_INVALID_PARAMETER);
    std::string line;
    for (const std::string& w : words)
        line += (line.empty() ? "" : " ") + quoted(w);
    // The words are UTF-8, as the program's own are.
    std::wstring wide = vorn_wide_of(line);
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof pi);
    if (!CreateProcessW(nullptr, &wide[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return std::string("cannot be run: ") + vorn_error_text(GetLastError());
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    BOOL got = GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    if (!got)
        return std::string("cannot be waited for: GetExitCodeProcess: ") + vorn_error_text(GetLastError());
    return code == 0 ? "" : "exited with status " + std::to_string(code);
}
