// Helpers shared by the fuzz targets: a scratch folder of the process's own, whole-file writes and
// reads, and a check that stops the run with a message libFuzzer records beside the input.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace tiltora::fuzz {

// Aborts (which libFuzzer reports as a crash and saves the input for) when `ok` is false.
inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// True when TILTORA_FUZZ_VERBOSE is set: targets then print why an input was refused, which shows
// whether the seeds get past the first checks.
inline bool verbose() {
    static const bool on = std::getenv("TILTORA_FUZZ_VERBOSE") != nullptr;
    return on;
}

// A folder of this process alone, under $TILTORA_FUZZ_SCRATCH, else /dev/shm (photos written
// there cost no disk I/O), else the system's temporary folder. Removed when the process ends
// normally; a crash leaves it for inspection.
inline const std::filesystem::path& scratch_folder() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            std::filesystem::path base;
            if (const char* env = std::getenv("TILTORA_FUZZ_SCRATCH"); env && *env) {
                base = env;
            } else if (std::filesystem::is_directory("/dev/shm")) {
                base = "/dev/shm";
            } else {
                base = std::filesystem::temp_directory_path();
            }
            path = base / ("tiltora-fuzz-" + std::to_string(::getpid()));
            std::filesystem::remove_all(path);
            std::filesystem::create_directories(path);
        }
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Folder folder;
    return folder.path;
}

inline void write_bytes(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    require(static_cast<bool>(out), "could not write the scratch file");
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    require(static_cast<bool>(in), "could not read the scratch file");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tiltora::fuzz
