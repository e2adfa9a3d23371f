#include "engine/file_reading.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace tiltora {

std::vector<std::uint8_t> read_whole_file(const fs::path& path) {
    // std::ifstream takes the path as it is, wide on Windows.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::system_error(errno, std::generic_category(), "Could not open " + path.string());
    }
    std::vector<std::uint8_t> data;
    std::error_code ec;
    // The size is a hint: the loop reads whatever the file holds when it is read.
    const auto hint = fs::file_size(path, ec);
    data.resize(ec ? std::size_t{1} << 16 : static_cast<std::size_t>(hint) + 1);
    std::size_t used = 0;
    for (;;) {
        in.read(reinterpret_cast<char*>(data.data() + used),
                static_cast<std::streamsize>(data.size() - used));
        used += static_cast<std::size_t>(in.gcount());
        if (!in) {
            break;
        }
        data.resize(data.size() * 2);
    }
    if (in.bad()) {
        throw std::system_error(errno, std::generic_category(), "Could not read " + path.string());
    }
    data.resize(used);
    return data;
}

}  // namespace tiltora
