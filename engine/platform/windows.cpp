// Windows implementation of the platform layer. Paths go to the system in wide characters, so
// folder and file names outside the ANSI code page work.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/platform/platform.h"
#include "engine/platform/windows_support.h"

namespace fs = std::filesystem;

namespace tiltora::platform {

namespace {

using win::Handle;
using win::identity_of;
using win::join;
using win::throw_last_error;
using win::utf8;

std::wstring wide(const char* text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (size <= 1) {
        return {};
    }
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

std::optional<std::wstring> environment_wide(const char* name) {
    const std::wstring key = wide(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD size =
            GetEnvironmentVariableW(key.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::wstring();  // set and empty
        }
        if (size < buffer.size()) {
            return std::wstring(buffer.data(), size);
        }
        buffer.resize(size);  // size counts the terminating null here
    }
}

// The form of a path that the wide API takes past 260 characters, with or without the
// manifest's longPathAware and the system's setting: absolute, "\\?\C:\..." or
// "\\?\UNC\server\share\...". GetFullPathNameW first resolves what the prefix would take
// literally (".", "..", forward slashes, a relative path). A path already in a prefixed form, or
// one that cannot be resolved, is passed on as it is.
std::wstring long_path(const fs::path& path) {
    const std::wstring& given = path.native();
    if (given.empty() || given.rfind(L"\\\\?\\", 0) == 0 || given.rfind(L"\\\\.\\", 0) == 0) {
        return given;
    }
    const DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return given;
    }
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return given;
    }
    full.resize(length);
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) {
        return full;
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

// "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share".
std::wstring strip_long_prefix(std::wstring path) {
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        return L"\\" + path.substr(7);
    }
    if (path.rfind(L"\\\\?\\", 0) == 0) {
        return path.substr(4);
    }
    return path;
}

FILETIME filetime_of(std::int64_t steps) {
    FILETIME time{};
    time.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(steps) & 0xFFFFFFFFu);
    time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(steps) >> 32);
    return time;
}

// The attributes a user or another program gives a file, besides read-only (which copy_attributes
// sets last): they describe the photo, not its content.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Copies one alternate data stream (`name` as FindFirstStreamW gives it, ":name:$DATA"), flushed.
bool copy_stream(const fs::path& from, const fs::path& to, const wchar_t* name) {
    Handle in(CreateFileW((long_path(from) + name).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in.valid()) {
        return false;
    }
    Handle out(CreateFileW((long_path(to) + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) {
        return false;
    }
    std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            return false;
        }
        if (got == 0) {
            break;
        }
        DWORD written = 0;
        if (!WriteFile(out.get(), buffer.data(), got, &written, nullptr) || written != got) {
            return false;
        }
    }
    return FlushFileBuffers(out.get()) != 0;
}

// The alternate data streams of `from` (where a download's zone mark and some programs' tags and
// thumbnails live). File systems without streams (FAT) have none to copy.
void copy_streams(const fs::path& from, const fs::path& to) {
    WIN32_FIND_STREAM_DATA stream{};
    HANDLE find = FindFirstStreamW(long_path(from).c_str(), FindStreamInfoStandard, &stream, 0);
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        // "::$DATA" is the content itself.
        if (std::wcscmp(stream.cStreamName, L"::$DATA") != 0) {
            (void)copy_stream(from, to, stream.cStreamName);
        }
    } while (FindNextStreamW(find, &stream));
    FindClose(find);
}

// The owner and primary group, where this process may set them (an administrator may; others
// may only name themselves): what cannot be set is left as the system made it.
void copy_owner(const fs::path& from, const fs::path& to) {
    Handle source(CreateFileW(long_path(from).c_str(), READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!source.valid()) {
        return;
    }
    PSID owner = nullptr;
    PSID group = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(source.get(), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, &owner, &group,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return;
    }
    {
        Handle target(CreateFileW(long_path(to).c_str(), WRITE_OWNER,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (target.valid()) {
            (void)SetSecurityInfo(target.get(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, owner,
                                  group, nullptr, nullptr);
        }
    }
    LocalFree(descriptor);
}

// LockedFile locks one byte here, far past the end of any real file: Windows' byte-range locks
// are mandatory, and a lock over the content would make every other reader of the photo fail.
constexpr DWORD LOCKED_BYTE_HIGH = 0x7FFFFFFF;
constexpr DWORD LOCKED_BYTE_LOW = 0xFFFFFFFE;

}  // namespace

std::optional<std::string> environment(const char* name) {
    auto value = environment_wide(name);
    if (!value) {
        return std::nullopt;
    }
    return utf8(*value);
}

std::optional<fs::path> environment_path(const char* name) {
    auto value = environment_wide(name);
    if (!value) {
        return std::nullopt;
    }
    return fs::path(*value);
}

fs::path home_dir() {
    if (auto profile = environment_wide("USERPROFILE"); profile && !profile->empty()) {
        return fs::path(*profile);
    }
    auto drive = environment_wide("HOMEDRIVE");
    auto path = environment_wide("HOMEPATH");
    if (drive && path && !path->empty()) {
        return fs::path(*drive + *path);
    }
    throw std::runtime_error("Could not find the home folder.");
}

fs::path program_dir() {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD size = 0;
    for (;;) {
        size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) {
            throw_last_error(GetLastError(), "Could not find", fs::path(L"the program"));
        }
        if (size < buffer.size()) {
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    fs::path program(std::wstring(buffer.data(), size));

    // Resolve links (a symbolic link to the program, a junction on the way to it).
    Handle file(CreateFileW(program.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.valid()) {
        std::vector<wchar_t> final_path(MAX_PATH);
        DWORD length = GetFinalPathNameByHandleW(
            file.get(), final_path.data(), static_cast<DWORD>(final_path.size()), VOLUME_NAME_DOS);
        if (length >= final_path.size()) {
            final_path.resize(length + 1);
            length =
                GetFinalPathNameByHandleW(file.get(), final_path.data(),
                                          static_cast<DWORD>(final_path.size()), VOLUME_NAME_DOS);
        }
        if (length > 0 && length < final_path.size()) {
            program = fs::path(strip_long_prefix(std::wstring(final_path.data(), length)));
        }
    }
    return program.parent_path();
}

namespace {
std::atomic<std::atomic<bool>*> interrupt_flag{nullptr};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (std::atomic<bool>* flag = interrupt_flag.load())
        flag->store(true);
    return TRUE;
}
}  // namespace

void stop_on_interrupt(std::atomic<bool>& flag) {
    interrupt_flag.store(&flag);
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE))
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "SetConsoleCtrlHandler");
}

void write_new_file(const fs::path& path, std::span<const std::byte> data) {
    if (!create_new_file(path, data)) {
        throw_last_error(ERROR_FILE_EXISTS, "Could not create", path);
    }
}

bool create_new_file(const fs::path& path, std::span<const std::byte> data) {
    Handle file(CreateFileW(long_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            return false;
        }
        throw_last_error(error, "Could not create", path);
    }
    // From here on the file is ours: any failure removes it so no partial file is left.
    auto fail = [&](DWORD error, const char* what) {
        file.close();
        DeleteFileW(long_path(path).c_str());
        throw_last_error(error, what, path);
    };
    const std::byte* p = data.data();
    std::size_t left = data.size();
    constexpr std::size_t CHUNK = std::size_t{1} << 30;
    while (left > 0) {
        const DWORD piece = static_cast<DWORD>(std::min(left, CHUNK));
        DWORD written = 0;
        if (!WriteFile(file.get(), p, piece, &written, nullptr)) {
            fail(GetLastError(), "Could not write");
        }
        if (written == 0) {
            fail(ERROR_WRITE_FAULT, "Could not write");
        }
        p += written;
        left -= written;
    }
    if (!FlushFileBuffers(file.get())) {
        fail(GetLastError(), "Could not flush");
    }
    if (!file.close()) {
        const DWORD error = GetLastError();
        DeleteFileW(long_path(path).c_str());
        throw_last_error(error, "Could not close", path);
    }
    return true;
}

void sync_file(const fs::path& path) {
    // FlushFileBuffers needs a handle with write access.
    Handle file(CreateFileW(long_path(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        throw_last_error(GetLastError(), "Could not open", path);
    }
    if (!FlushFileBuffers(file.get())) {
        throw_last_error(GetLastError(), "Could not flush", path);
    }
}

bool copy_attributes(const fs::path& from, const fs::path& to,
                     std::optional<std::int64_t> accessed) noexcept {
    // Opening the file (not asking for its attributes by name) follows a link to its target.
    Handle source(CreateFileW(long_path(from).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!source.valid() || !GetFileInformationByHandle(source.get(), &info)) {
        return false;
    }
    if (accessed) {
        info.ftLastAccessTime = filetime_of(*accessed);
    }
    try {
        copy_streams(from, to);
    } catch (...) {  // the names' allocation: the streams are a nicety
    }
    // Opened for writing where it may be, so that what follows (streams, times, attributes,
    // owner) is flushed before the file takes the photo's name: FlushFileBuffers needs write
    // access, which the read-only bit set below would refuse to a later open.
    Handle target(CreateFileW(long_path(to).c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const bool writable = target.valid();
    if (!writable) {
        target.reset(CreateFileW(long_path(to).c_str(), FILE_WRITE_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    }
    // Times in the file system's own 100-nanosecond units, the creation time included: the
    // replaced file is new, but for the user it is the same photo.
    bool ok = target.valid() && SetFileTime(target.get(), &info.ftCreationTime,
                                            &info.ftLastAccessTime, &info.ftLastWriteTime);
    // The read-only bit is Windows' one permission bit; it goes last, after the times.
    const DWORD attributes = GetFileAttributesW(long_path(to).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    constexpr DWORD COPIED = KEPT_ATTRIBUTES | FILE_ATTRIBUTE_READONLY;
    const DWORD wanted = (attributes & ~COPIED) | (info.dwFileAttributes & COPIED);
    if (wanted != attributes && !SetFileAttributesW(long_path(to).c_str(), wanted)) {
        ok = false;
    }
    // Last: once the file is another user's, this process may no longer write its attributes.
    copy_owner(from, to);
    if (writable) {
        (void)FlushFileBuffers(target.get());
    }
    return ok;
}

namespace {

// Whether another program has `path` open without sharing it for deletion, so that nothing can
// be renamed over it or delete it for now: a viewer, an antivirus scanner, the indexer, a sync
// client. This is what a move's ERROR_ACCESS_DENIED means when opening the file for deletion
// fails with a sharing violation.
bool held_elsewhere(const fs::path& path) {
    Handle probe(CreateFileW(long_path(path).c_str(), DELETE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return !probe.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

// Whether a failed move of `from` over `to` failed only because one of them is in use for now.
bool in_use_failure(DWORD error, const fs::path& from, const fs::path& to) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
        return true;
    }
    return error == ERROR_ACCESS_DENIED && (held_elsewhere(to) || held_elsewhere(from));
}

// Retries a move that failed because a file is in use, as LockedFile waits for a lock: polled,
// for at most LOCK_WAIT, then FileInUse.
class InUseWait {
  public:
    explicit InUseWait(const fs::path& to)
        : to_(to), deadline_(std::chrono::steady_clock::now() + LOCK_WAIT) {}
    void wait_or_give_up(const char* what = "Could not replace") {
        if (std::chrono::steady_clock::now() >= deadline_) {
            throw FileInUse(what + (" " + utf8(to_.wstring())) + ": it is in use");
        }
        std::this_thread::sleep_for(pause_);
        pause_ = std::min(pause_ * 2, std::chrono::milliseconds(50));
    }

  private:
    fs::path to_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds pause_{2};
};

// Lifts the read-only bit of the file that `path` names for a move over it (Windows refuses to
// replace a read-only file, which POSIX permits); put_back() returns it when the move failed.
// The new file carries its own bit, from copy_attributes.
class ReadOnlyLifted {
  public:
    explicit ReadOnlyLifted(const fs::path& path)
        : path_(path), attributes_(GetFileAttributesW(long_path(path).c_str())) {
        lifted_ = attributes_ != INVALID_FILE_ATTRIBUTES &&
                  (attributes_ & FILE_ATTRIBUTE_READONLY) != 0 &&
                  SetFileAttributesW(long_path(path).c_str(),
                                     attributes_ & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    void put_back() {
        if (lifted_) {
            SetFileAttributesW(long_path(path_).c_str(), attributes_);
        }
        lifted_ = false;
    }

  private:
    fs::path path_;
    DWORD attributes_;
    bool lifted_ = false;
};

}  // namespace

std::vector<std::uint8_t> read_file(const fs::path& path) {
    const std::wstring name = long_path(path);
    InUseWait wait(path);
    Handle file(INVALID_HANDLE_VALUE);
    for (;;) {
        file.reset(CreateFileW(name.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (file.valid()) {
            break;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION) {
            throw_last_error(error, "Could not open", path);
        }
        wait.wait_or_give_up("Could not open");
    }
    LARGE_INTEGER size{};
    // The size is a hint: the loop reads whatever the file holds when it is read.
    const bool known = GetFileSizeEx(file.get(), &size) && size.QuadPart >= 0;
    std::vector<std::uint8_t> data(known ? static_cast<std::size_t>(size.QuadPart) + 1
                                         : std::size_t{1} << 16);
    std::size_t used = 0;
    constexpr std::size_t CHUNK = std::size_t{1} << 30;
    for (;;) {
        if (used == data.size()) {
            data.resize(data.size() * 2);
        }
        const DWORD piece = static_cast<DWORD>(std::min(data.size() - used, CHUNK));
        DWORD got = 0;
        if (!ReadFile(file.get(), data.data() + used, piece, &got, nullptr)) {
            throw_last_error(GetLastError(), "Could not read", path);
        }
        if (got == 0) {
            break;
        }
        used += got;
    }
    data.resize(used);
    return data;
}

std::vector<FolderEntry> list_folder(const fs::path& folder) {
    WIN32_FIND_DATAW found{};
    const HANDLE find =
        FindFirstFileExW((long_path(folder) + L"\\*").c_str(), FindExInfoBasic, &found,
                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error(
            "directory iterator cannot open directory", folder,
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    std::vector<FolderEntry> entries;
    DWORD error = ERROR_SUCCESS;
    try {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            FolderEntry entry{fs::path(name)};
            const DWORD attributes = found.dwFileAttributes;
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                // A link (or another reparse point): what it leads to, when it leads anywhere.
                Handle target(
                    CreateFileW(long_path(folder / entry.name).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
                BY_HANDLE_FILE_INFORMATION info{};
                entry.regular_file = target.valid() &&
                                     GetFileInformationByHandle(target.get(), &info) &&
                                     (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
            } else {
                entry.folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                entry.regular_file =
                    (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
            }
            entries.push_back(std::move(entry));
        } while (FindNextFileW(find, &found));
        error = GetLastError();
    } catch (...) {
        FindClose(find);
        throw;
    }
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES) {
        throw fs::filesystem_error(
            "directory iterator cannot increment", folder,
            std::error_code(static_cast<int>(error), std::system_category()));
    }
    return entries;
}

void wait_until_replaceable(const fs::path& path) {
    InUseWait wait(path);
    while (held_elsewhere(path)) {
        wait.wait_or_give_up();
    }
}

void replace_file(const fs::path& from, const fs::path& to) {
    ReadOnlyLifted read_only(to);
    InUseWait wait(to);
    try {
        while (!MoveFileExW(long_path(from).c_str(), long_path(to).c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            const DWORD error = GetLastError();
            if (!in_use_failure(error, from, to)) {
                throw_last_error(error, "Could not replace", to);
            }
            wait.wait_or_give_up();
        }
    } catch (...) {
        read_only.put_back();
        throw;
    }
}

namespace {

// FILE_RENAME_INFO as FileRenameInfoEx reads it (Windows 10 1709 and later): flags in place of
// the ReplaceIfExists flag. Spelled out here because older SDK headers lack the Ex form.
struct RenameInfoEx {
    DWORD flags;
    HANDLE root_directory;
    DWORD file_name_length;  // in bytes
    WCHAR file_name[1];
};
constexpr int FILE_RENAME_INFO_EX_CLASS = 22;  // FileRenameInfoEx
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;

// The POSIX-semantics rename of `from` over `to`: the name is replaced even while `to` is open
// (with FILE_SHARE_DELETE), as a POSIX rename does. Returns the error, or ERROR_SUCCESS. The
// content and the attributes of `from` were flushed before (write_new_file or sync_file, then
// copy_attributes); the handle here has only the access a rename needs, which cannot flush.
DWORD posix_rename(const fs::path& from, const fs::path& to) {
    Handle file(CreateFileW(long_path(from).c_str(), DELETE | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return GetLastError();
    }
    const std::wstring target = long_path(to);
    const std::size_t name_bytes = target.size() * sizeof(WCHAR);
    std::vector<std::uint8_t> buffer(sizeof(RenameInfoEx) + name_bytes);
    auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
    info->flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
    info->root_directory = nullptr;
    info->file_name_length = static_cast<DWORD>(name_bytes);
    std::memcpy(info->file_name, target.data(), name_bytes);
    if (!SetFileInformationByHandle(
            file.get(), static_cast<FILE_INFO_BY_HANDLE_CLASS>(FILE_RENAME_INFO_EX_CLASS), info,
            static_cast<DWORD>(buffer.size()))) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

// The answers of a POSIX-semantics rename that mean "not here", not "not now": then the classic
// rename is used.
//   ERROR_INVALID_PARAMETER (87)       Windows before 10 1709, FAT32, Wine
//   ERROR_NOT_SUPPORTED (50)           SMB shares, other redirectors
//   ERROR_INVALID_FUNCTION (1)         file systems and filters without the information class
//   ERROR_FILE_SYSTEM_LIMITATION (665) exFAT
//   ERROR_CALL_NOT_IMPLEMENTED (120)   emulations of the system call
constexpr DWORD FILE_SYSTEM_LIMITATION =
    665;  // ERROR_FILE_SYSTEM_LIMITATION; older headers lack it
bool rename_not_supported(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION || error == FILE_SYSTEM_LIMITATION ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

// The folder's own entries to stable storage where the file system allows flushing a folder
// (NTFS does, through a handle with write access); elsewhere nothing happens.
void flush_folder_of(const fs::path& file) {
    fs::path folder = fs::absolute(file).parent_path();
    Handle handle(CreateFileW(long_path(folder).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (handle.valid()) {
        (void)FlushFileBuffers(handle.get());
    }
}

}  // namespace

namespace detail {
bool posix_rename_enabled = true;
}  // namespace detail

bool replace_held_file(const fs::path& from, const fs::path& to, LockedFile& held,
                       const FileIdentity& expected) {
    ReadOnlyLifted read_only(to);
    InUseWait wait(to);
    try {
        if (detail::posix_rename_enabled) {
            for (;;) {
                const DWORD error = posix_rename(from, to);
                if (error == ERROR_SUCCESS) {
                    flush_folder_of(to);
                    return true;
                }
                if (rename_not_supported(error)) {
                    break;
                }
                if (!in_use_failure(error, from, to)) {
                    throw_last_error(error, "Could not replace", to);
                }
                wait.wait_or_give_up();
            }
        }
        // A name cannot be moved over a file that is open here: the photo is let go, and moved
        // over only if nothing touched it in the moment since (checked before every attempt).
        held.close();
        for (;;) {
            const std::optional<FileIdentity> now = file_identity(to);
            if (!now || *now != expected) {
                read_only.put_back();
                return false;
            }
            if (MoveFileExW(long_path(from).c_str(), long_path(to).c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                return true;
            }
            const DWORD error = GetLastError();
            if (!in_use_failure(error, from, to)) {
                throw_last_error(error, "Could not replace", to);
            }
            wait.wait_or_give_up();
        }
    } catch (...) {
        read_only.put_back();
        throw;
    }
}

bool remove_file(const fs::path& path) {
    // The entry itself, a link too; a folder cannot be opened this way and is refused.
    Handle file(CreateFileW(long_path(path).c_str(),
                            DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return false;
        }
        throw_last_error(error, "Could not delete", path);
    }
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
        throw_last_error(GetLastError(), "Could not delete", path);
    }
    // Zero times leave the times as they are.
    const auto set_attributes = [&](DWORD attributes) {
        FILE_BASIC_INFO change{};
        change.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
        return SetFileInformationByHandle(file.get(), FileBasicInfo, &change, sizeof change) != 0;
    };
    const DWORD attributes = basic.FileAttributes;
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only && !set_attributes(attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
        throw_last_error(GetLastError(), "Could not delete", path);
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const bool marked = SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                                   sizeof disposition) != 0;
    const DWORD error = GetLastError();
    // The bit belongs to the file, not to the name: another name of it (a kept original's link
    // to the photo) keeps it.
    if (read_only) {
        (void)set_attributes(attributes);
    }
    if (!marked) {
        throw_last_error(error, "Could not delete", path);
    }
    if (!file.close()) {
        throw_last_error(GetLastError(), "Could not delete", path);
    }
    return true;
}

std::optional<FileIdentity> file_identity(const fs::path& path) noexcept {
    Handle file(CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) {
        return std::nullopt;
    }
    return identity_of(file.get(), info);
}

LockedFile::LockedFile(const fs::path& path, std::chrono::milliseconds wait)
    : path_(path), handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
    // Polled, not blocking: a program that never lets the photo go must not stop the run.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(2);
    const auto wait_or_give_up = [&] {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw FileInUse("Could not lock " + utf8(path.wstring()) + ": it is in use");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    };
    // Shared for reading, so that others can still view the photo, and for deleting, so that it
    // can be renamed over while open; not for writing: no other program can change the photo
    // while it is held (one that has it open for writing makes this open fail, and it is tried
    // again until that program lets go or the wait is over).
    Handle file(INVALID_HANDLE_VALUE);
    for (;;) {
        file.reset(CreateFileW(long_path(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.valid()) {
            break;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_SHARING_VIOLATION) {
            throw_last_error(error, "Could not open", path);
        }
        wait_or_give_up();
    }
    OVERLAPPED at{};
    at.Offset = LOCKED_BYTE_LOW;
    at.OffsetHigh = LOCKED_BYTE_HIGH;
    for (;;) {
        if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                       &at)) {
            locked_ = true;
            break;
        }
        if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING) {
            break;
        }
        wait_or_give_up();
    }
    if (!locked_) {
        const DWORD error = GetLastError();
        // A file system without byte-range locks: the caller's checks on the open file still
        // hold, only other copies are not kept out.
        if (error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
            throw_last_error(error, "Could not lock", path);
        }
    }
    handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

LockedFile::~LockedFile() {
    close();
}

void LockedFile::close() noexcept {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
        if (locked_) {
            OVERLAPPED at{};
            at.Offset = LOCKED_BYTE_LOW;
            at.OffsetHigh = LOCKED_BYTE_HIGH;
            UnlockFileEx(handle, 0, 1, 0, &at);
        }
        CloseHandle(handle);
    }
    handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
    locked_ = false;
}

FileIdentity LockedFile::identity() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &info)) {
        throw_last_error(GetLastError(), "Could not check", path_);
    }
    return identity_of(reinterpret_cast<HANDLE>(handle_), info);
}

std::vector<std::uint8_t> LockedFile::read_all() const {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER size{};
    // The size is a hint: the loop reads whatever the file holds when it is read.
    const bool known = GetFileSizeEx(handle, &size) && size.QuadPart >= 0;
    std::vector<std::uint8_t> data(known ? static_cast<std::size_t>(size.QuadPart) + 1
                                         : std::size_t{1} << 16);
    std::size_t used = 0;
    constexpr std::size_t CHUNK = std::size_t{1} << 30;
    for (;;) {
        if (used == data.size()) {
            data.resize(data.size() * 2);
        }
        // Each read names its offset, so nothing depends on the handle's file pointer.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(used & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(used) >> 32);
        const DWORD piece = static_cast<DWORD>(std::min(data.size() - used, CHUNK));
        DWORD got = 0;
        if (!ReadFile(handle, data.data() + used, piece, &got, &at)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) {
                break;
            }
            throw_last_error(error, "Could not read", path_);
        }
        if (got == 0) {
            break;
        }
        used += got;
    }
    data.resize(used);
    return data;
}

FileLock::FileLock(const fs::path& path)
    : handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
    Handle file(CreateFileW(long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        throw_last_error(GetLastError(), "Could not open", path);
    }
    // The whole possible range, so that every holder locks the same bytes; blocks until free.
    OVERLAPPED whole{};
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        throw_last_error(GetLastError(), "Could not lock", path);
    }
    handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

FileLock::~FileLock() {
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
        OVERLAPPED whole{};
        UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
        CloseHandle(handle);
    }
}

char32_t lower_code_point(char32_t c) noexcept {
    if (c < 0x80) {
        return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
        return c;
    }
    // The invariant locale's mapping, character by character (no linguistic rules).
    wchar_t in[2];
    int length = 1;
    if (c >= 0x10000) {
        in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        length = 2;
    } else {
        in[0] = static_cast<wchar_t>(c);
    }
    wchar_t out[2];
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, length, out, length, nullptr,
                      nullptr, 0) != length) {
        return c;
    }
    if (length == 2) {
        return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
    }
    return out[0];
}

void mark_program_running() noexcept {
    // The handle stays open until the process ends, however it ends: the system then closes it,
    // and with the last one the mutex goes. It is never taken, only opened by the installer.
    static const HANDLE mark =
        CreateMutexW(nullptr, FALSE, wide(RUNNING_MUTEX_NAME.data()).c_str());
    (void)mark;
}

bool is_terminal(std::FILE* stream) noexcept {
    return _isatty(_fileno(stream)) != 0;
}

bool hidden_by_attribute(const fs::path& path) noexcept {
    try {
        const DWORD attributes = GetFileAttributesW(long_path(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    } catch (...) {
        return false;
    }
}

void use_binary_mode(std::FILE* stream) noexcept {
    _setmode(_fileno(stream), _O_BINARY);
}

void prepare_console() noexcept {
    SetConsoleOutputCP(CP_UTF8);
    // The progress line is redrawn with VT sequences.
    if (HANDLE err = GetStdHandle(STD_ERROR_HANDLE); err != INVALID_HANDLE_VALUE) {
        DWORD mode = 0;
        if (GetConsoleMode(err, &mode)) {
            SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        }
    }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    // The C runtime's argv went through the ANSI code page; the system keeps the UTF-16 line.
    int count = 0;
    std::vector<std::string> arguments;
    if (LPWSTR* wide_arguments = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int k = 1; k < count; ++k)
            arguments.push_back(utf8(std::wstring(wide_arguments[k])));
        LocalFree(wide_arguments);
        return arguments;
    }
    for (int k = 1; k < argc; ++k)
        arguments.emplace_back(argv[k]);
    return arguments;
}

void write_text(std::FILE* stream, std::string_view text) noexcept {
    std::fflush(stream);
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        try {
            const std::wstring wide_text = wide(std::string(text).c_str());
            const wchar_t* p = wide_text.data();
            std::size_t left = wide_text.size();
            while (left > 0) {
                DWORD written = 0;
                const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 14));
                if (!WriteConsoleW(handle, p, piece, &written, nullptr) || written == 0)
                    break;
                p += written;
                left -= written;
            }
            return;
        } catch (...) {  // allocation: the bytes below are better than nothing
        }
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void keep_large_allocations() noexcept {}

unsigned usable_processors() noexcept {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1)
            ++count;
        return count;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

Sha256::Sha256() {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        throw std::runtime_error("Could not start a SHA-256 digest.");
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
        throw std::runtime_error("Could not start a SHA-256 digest.");
    }
    state_ = hash;
    extra_ = algorithm;
}

Sha256::~Sha256() {
    if (state_ != nullptr)
        BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_));
    BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(extra_), 0);
}

void Sha256::update(std::span<const std::uint8_t> data) {
    // BCryptHashData takes at most 4 GiB at a time.
    constexpr std::size_t STEP = std::size_t{1} << 30;
    for (std::size_t done = 0; done < data.size(); done += STEP) {
        const std::size_t part = std::min(STEP, data.size() - done);
        if (!BCRYPT_SUCCESS(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_),
                                           const_cast<PUCHAR>(data.data() + done),
                                           static_cast<ULONG>(part), 0))) {
            throw std::runtime_error("Could not compute a SHA-256 digest.");
        }
    }
}

Sha256::Digest Sha256::finish() {
    Digest digest{};
    if (!BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_), digest.data(),
                                         static_cast<ULONG>(digest.size()), 0))) {
        throw std::runtime_error("Could not compute a SHA-256 digest.");
    }
    return digest;
}

}  // namespace tiltora::platform
