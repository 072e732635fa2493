// Running a program: CreateProcessW and WaitForSingleObject. Windows passes
// one command line, which the program's C runtime splits again: each word
// is quoted by the runtime's rules, so that it arrives as it was.
#include "vornSpawn.h"

#include <windows.h>

#include <atomic>

#include "vornPlatform.h"
#include "vornStop.h"
#include "vornWide.h"

namespace {

// The program being waited for, while its handle is open: the stop handler
// (on a thread of its own) may end it.
std::atomic<HANDLE> running{nullptr};

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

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

bool vorn_split_command(const std::string& text, std::vector<std::string>& words, std::string& why)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size() && blank(text[i]))
        ++i;
    if (i == text.size()) {
        why = "has no command";
        return false;
    }
    // The program's name: quotes open and close, nothing is escaped.
    std::string word;
    for (bool quoted = false; i < text.size() && (quoted || !blank(text[i])); ++i) {
        if (text[i] == '"')
            quoted = !quoted;
        else
            word += text[i];
    }
    out.push_back(word);
    // Its arguments.
    for (;;) {
        while (i < text.size() && blank(text[i]))
            ++i;
        if (i == text.size())
            break;
        word.clear();
        bool quoted = false;
        while (i < text.size() && (quoted || !blank(text[i]))) {
            size_t slashes = 0;
            while (i < text.size() && text[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (i < text.size() && text[i] == '"') {
                word.append(slashes / 2, '\\');
                if (slashes % 2) {
                    word += '"';
                } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                    word += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                word.append(slashes, '\\');
                if (slashes == 0)
                    word += text[i++];
            }
        }
        out.push_back(word);
    }
    words = out;
    return true;
}

std::string vorn_path_argument(const std::string& path)
{
    return !path.empty() && path[0] == '-' ? ".\\" + path : path;
}

VornRunResult vorn_run_and_wait(const std::vector<std::string>& words)
{
    VornRunResult r;
    if (words.empty()) {
        r.why = vorn_error_text(ERROR_INVALID_PARAMETER);
        return r;
    }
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
    {
        // A stop between the start and the note would leave the program unknown.
        VornStopHeld held;
        if (!CreateProcessW(nullptr, &wide[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            r.why = vorn_error_text(GetLastError());
            return r;
        }
        running = pi.hProcess;
    }
    r.started = true;
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    BOOL got = GetExitCodeProcess(pi.hProcess, &code);
    DWORD err = GetLastError();
    {
        VornStopHeld held;
        running = nullptr;
        CloseHandle(pi.hProcess);
    }
    if (!got)
        r.why = std::string("cannot be waited for: GetExitCodeProcess: ") + vorn_error_text(err);
    else if (code != 0)
        r.why = "exited with status " + std::to_string(code);
    return r;
}

void vorn_run_end_signal_safe(int number)
{
    HANDLE h = running.load();
    if (h)
        TerminateProcess(h, (UINT)(128 + number));
}
