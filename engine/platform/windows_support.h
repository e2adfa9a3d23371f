// What the two Windows files of the platform layer (windows.cpp, folder_windows.cpp) share: UTF-8
// messages, failures with the system's error, handles closed on scope exit and a file's identity
// from its handle, so that an identity taken through a folder and one taken by path agree.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/platform/platform.h"

namespace tiltora::platform::win {

// Messages are UTF-8 whatever the code page, like everything else the program shows.
inline std::string utf8(const std::wstring& wide) {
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

inline std::string utf8(const std::filesystem::path& path) {
    return utf8(path.native());
}

[[noreturn]] inline void throw_last_error(DWORD error, const std::string& what,
                                          const std::filesystem::path& path) {
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            what + " " + utf8(path));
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
    void reset(HANDLE handle) {
        close();
        handle_ = handle;
    }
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

inline std::uint64_t join(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// The file's number on its volume. FileIdInfo's 128-bit identifier where the volume gives one:
// on ReFS the 64-bit index is not unique, and there the identifier's two halves are folded into
// one number (64 bits of a hash of both; FileIdentity keeps 64). Where the high half is zero,
// as NTFS's identifiers are, the number is the 64-bit index itself, as journals written before
// recorded it. Elsewhere (FAT, older systems) the 64-bit index.
inline std::uint64_t file_number(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
    const std::uint64_t index = join(info.nFileIndexHigh, info.nFileIndexLow);
    FILE_ID_INFO id{};
    if (!GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
        return index;
    }
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, id.FileId.Identifier, sizeof low);
    std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
    if (high == 0) {
        return low != 0 ? low : index;
    }
    // FNV-1a over the sixteen bytes.
    std::uint64_t hash = 14695981039346656037ull;
    for (const BYTE byte : id.FileId.Identifier) {
        hash = (hash ^ byte) * 1099511628211ull;
    }
    return hash;
}

inline FileIdentity identity_of(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
    FileIdentity identity{info.dwVolumeSerialNumber, file_number(file, info),
                          join(info.nFileSizeHigh, info.nFileSizeLow),
                          static_cast<std::int64_t>(join(info.ftLastWriteTime.dwHighDateTime,
                                                         info.ftLastWriteTime.dwLowDateTime)),
                          0};
    identity.accessed = static_cast<std::int64_t>(
        join(info.ftLastAccessTime.dwHighDateTime, info.ftLastAccessTime.dwLowDateTime));
    return identity;
}

}  // namespace tiltora::platform::win
