// Which file a path names at a moment, to notice that a photo changed between reading it and
// turning it (it was replaced, rewritten or touched meanwhile).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tiltora {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;  // inode / file index
    std::uint64_t size = 0;
    // Times in the system's own units (POSIX: nanoseconds; Windows: 100-nanosecond steps).
    std::int64_t modified = 0;
    std::int64_t changed = 0;  // status change time where the system keeps one, else 0

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file that `path` names (links followed); nullopt when it cannot be read.
// Never throws.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept;

}  // namespace tiltora
