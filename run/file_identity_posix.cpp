/*
 * Reads a file's device, inode, size and times with a single stat call, so that two readings of
 * the same path can be compared field by field.
 */
#include <sys/stat.h>

#include "run/file_identity.h"

namespace tiltora {

namespace {

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept {
    struct stat info {};
    // stat follows links, so a link yields its target's identity, and a broken one yields nullopt.
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                        nanoseconds(info.st_ctim)};
}

}  // namespace tiltora
