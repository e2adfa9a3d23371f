// Windows implementation of the platform layer. Paths go to the system in wide characters, so
// folder and file names outside the ANSI code page work.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "engine/platform.h"

namespace fs = std::filesystem;

namespace tiltora::platform {

namespace {

// Messages are UTF-8 whatever the code page, like everything else the program shows.
std::string utf8(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                            size, nullptr, nullptr);
    }
    return out;
}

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

[[noreturn]] void throw_last_error(DWORD error, const std::string& what, const fs::path& path) {
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            what + " " + utf8(path.wstring()));
}

// Closes a handle on scope exit.
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    BOOL close() {
        BOOL ok = TRUE;
        if (valid()) {
            ok = CloseHandle(handle_);
        }
        handle_ = INVALID_HANDLE_VALUE;
        return ok;
    }

  private:
    HANDLE handle_;
};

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

void write_new_file(const fs::path& path, std::span<const std::byte> data) {
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        throw_last_error(GetLastError(), "Could not create", path);
    }
    // From here on the file is ours: any failure removes it so no partial file is left.
    auto fail = [&](DWORD error, const char* what) {
        file.close();
        DeleteFileW(path.c_str());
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
        DeleteFileW(path.c_str());
        throw_last_error(error, "Could not close", path);
    }
}

void sync_file(const fs::path& path) {
    // FlushFileBuffers needs a handle with write access.
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        throw_last_error(GetLastError(), "Could not open", path);
    }
    if (!FlushFileBuffers(file.get())) {
        throw_last_error(GetLastError(), "Could not flush", path);
    }
}

bool copy_attributes(const fs::path& from, const fs::path& to) noexcept {
    // Opening the file (not asking for its attributes by name) follows a link to its target.
    Handle source(CreateFileW(from.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!source.valid() || !GetFileInformationByHandle(source.get(), &info)) {
        return false;
    }
    bool ok = false;
    {
        Handle target(CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        // Times in the file system's own 100-nanosecond units, the creation time included:
        // the replaced file is new, but for the user it is the same photo.
        ok = target.valid() && SetFileTime(target.get(), &info.ftCreationTime,
                                           &info.ftLastAccessTime, &info.ftLastWriteTime);
    }
    // The read-only bit is Windows' one permission bit; it goes last, after the times.
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    const DWORD wanted = (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) |
                         (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
    if (wanted != attributes && !SetFileAttributesW(to.c_str(), wanted)) {
        return false;
    }
    return ok;
}

void replace_file(const fs::path& from, const fs::path& to) {
    // Windows refuses to replace a read-only file, which POSIX permits. The target's bit is
    // lifted for the move (the new file carries its own, from copy_attributes) and put back
    // when the move fails.
    const DWORD attributes = GetFileAttributesW(to.c_str());
    const bool read_only =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only) {
        SetFileAttributesW(to.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        if (read_only) {
            SetFileAttributesW(to.c_str(), attributes);
        }
        throw_last_error(error, "Could not replace", to);
    }
}

FileLock::FileLock(const fs::path& path)
    : handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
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

}  // namespace tiltora::platform
