// Reading a whole file into memory, for the photo reader, the turns' read-backs and the run's own
// files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tiltora {

// Reads a whole file into memory, as much as it holds when it is read (its size is only a
// hint). Throws std::system_error.
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path);

}  // namespace tiltora
