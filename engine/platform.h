// The few file-system and environment services that differ between POSIX and Windows.
// One implementation per platform: platform_posix.cpp, platform_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tiltora::platform {

// Value of an environment variable; nullopt when unset.
std::optional<std::string> environment(const char* name);
// The user's home folder (HOME / USERPROFILE).
std::filesystem::path home_dir();
// The folder that holds the running program, links resolved.
std::filesystem::path program_dir();

// Creates `path` (which must not exist), writes `data`, flushes it to stable storage and
// closes it. Throws std::system_error; a partly written file is removed again.
void write_new_file(const std::filesystem::path& path, std::span<const std::byte> data);
// Flushes an existing file's content to stable storage. Throws std::system_error.
void sync_file(const std::filesystem::path& path);

// Copies permission bits and access/modification times (full precision) of `from` onto `to`.
// Returns false on failure; never throws.
bool copy_attributes(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Moves `from` over `to` in one atomic step and makes the rename durable (POSIX: the folder is
// flushed; Windows: MOVEFILE_WRITE_THROUGH). Throws std::system_error.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// An exclusive advisory lock on a file, held while the object lives. The file is created when
// missing and not deleted on release.
class FileLock {
public:
    // Blocks until the lock is held. Throws std::system_error.
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::intptr_t handle_;
};

}  // namespace tiltora::platform
