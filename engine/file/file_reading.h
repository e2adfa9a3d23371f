// Reading a whole file into memory, for the photo reader, the turns' read-backs and the run's own
// files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tiltora {

// Reads a whole file into memory (platform::read_file). Throws std::system_error, or
// platform::FileInUse where another program keeps the file open for itself alone.
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path);

}  // namespace tiltora
