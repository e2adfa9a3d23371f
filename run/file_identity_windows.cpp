/*
 * Opens the named file for its attributes alone and packs volume serial number, file index, size
 * and last write time into a FileIdentity, so that two readings of a path can be compared.
 */
#include <windows.h>

#include "run/file_identity.h"

namespace tiltora {

namespace {

std::uint64_t join(DWORD high, DWORD low) {
    // Widening comes first, since a 32-bit value cannot be shifted by 32. High 1 and low 2 give
    // 4294967298.
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept {
    // Full sharing leaves other programs free to read, write or delete meanwhile.
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(handle, &info);
    ::CloseHandle(handle);
    if (!ok)
        return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                        join(info.nFileSizeHigh, info.nFileSizeLow),
                        static_cast<std::int64_t>(join(info.ftLastWriteTime.dwHighDateTime,
                                                       info.ftLastWriteTime.dwLowDateTime)),
                        0};
}

}  // namespace tiltora
