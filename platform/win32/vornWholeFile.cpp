// Files written whole or not at all, on Windows: a temporary file beside the
// name, made with CREATE_NEW, that nobody else may read or write while it is
// open, and MoveFileEx, with the file's identity (volume and file index)
// checked before and after.
#define _CRT_RAND_S  // rand_s: the system's random source
#include "vornWholeFile.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "vornPlatform.h"
#include "vornStop.h"
#include "vornWide.h"

namespace {

// The temporary file of the file in progress, for the stop handler, which
// reads the name only while tmp_armed is set: in UTF-16 already, for the
// wide call that removes it.
wchar_t tmp_name[1024];
std::atomic<bool> tmp_armed{false};
std::atomic<unsigned long> published{0};

void arm_temp(const std::wstring& tmp)
{
    tmp_armed.store(false);
    memcpy(tmp_name, tmp.c_str(), (tmp.size() + 1) * sizeof tmp_name[0]);
    tmp_armed.store(true);
}

size_t last_separator(const std::string& path)
{
    return path.find_last_of("/\\");
}

std::string dir_of(const std::string& path)
{
    size_t sep = last_separator(path);
    return sep == std::string::npos ? "." : sep == 0 ? path.substr(0, 1) : path.substr(0, sep);
}

bool random_word(std::string& out)
{
    static const char kLetters[] = "0123456789abcdefghijklmnopqrstuv";
    out.clear();
    for (int i = 0; i < 12; i++) {
        unsigned int v;
        if (rand_s(&v) != 0)
            return false;
        out += kLetters[v & 31];
    }
    return true;
}

struct Identity {
    unsigned long long volume = 0, index = 0;
};

bool identity_of(HANDLE h, Identity& id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    id.volume = info.dwVolumeSerialNumber;
    id.index = ((unsigned long long)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    return true;
}

// Whether name itself (a link is not followed) is the file volume/index.
// The file is held open meanwhile, so its index cannot pass to another.
bool names_file(const std::string& name, unsigned long long volume, unsigned long long index)
{
    HANDLE h = CreateFileW(vorn_wide_of(name).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    Identity id;
    bool same = identity_of(h, id) && id.volume == volume && id.index == index;
    CloseHandle(h);
    return same;
}

VornFileResult failed(std::string& why, const std::string& words)
{
    why = words;
    return VornFileResult::failed;
}

VornFileResult failed_code(std::string& why, DWORD code)
{
    return failed(why, vorn_error_text(code));
}

}  // namespace

VornFileResult VornWholeFile::begin(const std::string& path, bool replace, std::string& why)
{
    drop();
    path_ = path;
    replace_ = replace;
    tmp_.clear();
    why.clear();
    const std::string dir = dir_of(path);
    size_t sep = last_separator(path);
    std::string base = sep == std::string::npos ? path : path.substr(sep + 1);
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int tries = 0; h == INVALID_HANDLE_VALUE && tries < 100; ++tries) {
        std::string word;
        if (!random_word(word))
            return failed(why, "no random name for its temporary file");
        std::string tmp = dir + "\\." + base + "." + std::to_string(GetCurrentProcessId()) + "." + word + ".tmp";
        const std::wstring wide = vorn_wide_of(tmp);
        if (wide.size() >= sizeof tmp_name / sizeof tmp_name[0])
            return failed(why, "the name is too long");
        // Armed for the handler and made while it waits: the handler
        // neither misses the file nor removes one that this run did not make.
        VornStopHeld held;
        arm_temp(wide);
        // Nobody else reads or writes it; renaming it (delete sharing) is
        // what MoveFileEx needs while it is open, and a rename by another
        // process is caught by the identity checks.
        h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            tmp_ = tmp;
            break;
        }
        DWORD err = GetLastError();
        tmp_armed.store(false);  // not ours
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS)
            return failed_code(why, err);
    }
    if (h == INVALID_HANDLE_VALUE)
        return failed(why, "every temporary name drawn for it exists");
    fd_ = (long long)(intptr_t)h;
    Identity id;
    if (!identity_of(h, id)) {
        DWORD err = GetLastError();
        drop();
        return failed_code(why, err);
    }
    dev_ = id.volume;
    ino_ = id.index;
    return VornFileResult::ok;
}

void VornWholeFile::drop()
{
    if (fd_ < 0)
        return;
    if (!tmp_.empty()) {
        VornStopHeld held;
        if (names_file(tmp_, dev_, ino_))
            DeleteFileW(vorn_wide_of(tmp_).c_str());
        tmp_armed.store(false);
        tmp_.clear();
    }
    CloseHandle((HANDLE)(intptr_t)fd_);
    fd_ = -1;
}

VornFileResult VornWholeFile::write(const void* data, size_t n, std::string& why)
{
    if (fd_ < 0)
        return failed_code(why, ERROR_INVALID_HANDLE);
    const char* p = (const char*)data;
    while (n > 0) {
        DWORD chunk = n > 0x40000000u ? 0x40000000u : (DWORD)n, done = 0;
        if (!WriteFile((HANDLE)(intptr_t)fd_, p, chunk, &done, nullptr)) {
            DWORD err = GetLastError();
            drop();
            return failed_code(why, err);
        }
        p += done;
        n -= done;
    }
    return VornFileResult::ok;
}

VornFileResult VornWholeFile::finish(std::string& why)
{
    why.clear();
    if (fd_ < 0)
        return failed_code(why, ERROR_INVALID_HANDLE);
    // Contents on disk before the name appears.
    if (!FlushFileBuffers((HANDLE)(intptr_t)fd_)) {
        DWORD err = GetLastError();
        drop();
        return failed_code(why, err);
    }
    VornFileResult result = publish_named(why);
    CloseHandle((HANDLE)(intptr_t)fd_);
    fd_ = -1;
    return result;
}

// Every file here has a name from the start.
VornFileResult VornWholeFile::publish_unnamed(std::string& why)
{
    return publish_named(why);
}

// The temporary file is moved to path, while it is held open: when
// replacing, over an existing file (a reader sees the old file or the new
// one); else an existing file stays, decided by the system.
VornFileResult VornWholeFile::publish_named(std::string& why)
{
    VornStopHeld held;
    const std::string tmp = tmp_;
    tmp_armed.store(false);
    tmp_.clear();
    if (!names_file(tmp, dev_, ino_))
        return failed(why, "its temporary file " + tmp + " was replaced by another process; nothing was published");
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace_ ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(vorn_wide_of(tmp).c_str(), vorn_wide_of(path_).c_str(), flags)) {
        DWORD err = GetLastError();
        if (names_file(tmp, dev_, ino_))
            DeleteFileW(vorn_wide_of(tmp).c_str());
        if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
            return VornFileResult::exists;
        return failed_code(why, err);
    }
    if (!names_file(path_, dev_, ino_))
        return failed(why, "its temporary file " + tmp + " was replaced by another process as it was renamed; " +
                               path_ + " holds that process's file");
    published.fetch_add(1);
    return VornFileResult::ok;
}

void vorn_whole_file_drop_signal_safe()
{
    if (tmp_armed.load())
        DeleteFileW(tmp_name);
}

unsigned long vorn_whole_files_published()
{
    return published.load();
}

VornFolderState vorn_folder_state(const std::string& dir, std::string& error)
{
    DWORD a = GetFileAttributesW(vorn_wide_of(dir).c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return VornFolderState::missing;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY))
        return VornFolderState::not_folder;
    // Windows decides by its access lists, which only an attempt tells:
    // the file's own creation reports a refusal.
    (void)error;
    return VornFolderState::ok;
}

bool vorn_folder_shared(const std::string& dir)
{
    (void)dir;
    return false;  // no sticky bit: the access lists decide, and are not read here
}

bool vorn_file_readable_by_others(const std::string& path)
{
    (void)path;
    return false;  // the access lists decide, and are not read here
}

bool vorn_is_folder_separator(char ch)
{
    return ch == '/' || ch == '\\';
}

size_t vorn_file_name_at(const std::string& path)
{
    size_t sep = last_separator(path);
    if (sep != std::string::npos)
        return sep + 1;
    return path.size() >= 2 && path[1] == ':' && isalpha((unsigned char)path[0]) ? 2 : 0;
}

std::string vorn_folder_of(const std::string& path)
{
    size_t at = vorn_file_name_at(path);
    if (at == 0)
        return ".";
    // "C:\f.png" and "\f.png": the root, separator kept; "C:f.png": the drive.
    if (at == 1 || (at == 3 && path[1] == ':') || (at == 2 && path[1] == ':'))
        return path.substr(0, at);
    return path.substr(0, at - 1);
}

char vorn_name_refused_char(const std::string& path)
{
    size_t sep = last_separator(path);
    std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
    if (sep == std::string::npos && name.size() >= 2 && name[1] == ':' && isalpha((unsigned char)name[0]))
        name = name.substr(2);  // "C:f.png": the drive's current folder
    for (char ch : name)
        if ((unsigned char)ch < 32 || strchr("<>:\"/\\|?*", ch))
            return ch;
    return '\0';
}

bool vorn_folder_names(const std::string& dir, std::vector<std::string>& names)
{
    names.clear();
    // Every name in the folder: "DIR\*", or "C:*" and "C:\*" as they are.
    std::string pattern = dir.empty() ? "." : dir;
    const char last = pattern.back();
    if (last != '/' && last != '\\' && last != ':')
        pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(vorn_wide_of(pattern).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;  // a drive's empty root: no name at all
    do {
        if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0)
            names.push_back(vorn_utf8_of(found.cFileName));
    } while (FindNextFileW(h, &found));
    const bool whole = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(h);
    if (!whole)
        names.clear();
    return whole;
}

bool vorn_name_exists(const std::string& path)
{
    return GetFileAttributesW(vorn_wide_of(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool vorn_name_is_link(const std::string& path, std::string& target, bool& resolved)
{
    const std::wstring wide = vorn_wide_of(path);
    DWORD a = GetFileAttributesW(wide.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    resolved = false;
    target.clear();
    HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        wchar_t real[1024];
        DWORD n = GetFinalPathNameByHandleW(h, real, sizeof real / sizeof real[0], FILE_NAME_NORMALIZED);
        if (n > 0 && n < sizeof real / sizeof real[0]) {
            target = vorn_utf8_of(wcsncmp(real, L"\\\\?\\", 4) == 0 ? real + 4 : real);
            resolved = true;
        }
        CloseHandle(h);
    }
    return true;
}
