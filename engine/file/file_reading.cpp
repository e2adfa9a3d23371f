/*
 * Hands whole-file reads to the platform layer and lets its exceptions through uncaught.
 */
#include "engine/file/file_reading.h"

#include "engine/platform/platform.h"

namespace tiltora {

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
    return platform::read_file(path);
}

}  // namespace tiltora
