// Developer tool: tiltora-tensor PHOTO OUT
// Writes the classifier's input tensor of PHOTO to OUT as raw little-endian float32 values
// (1 × 3 × 384 × 384, channel, row, column order). Exits non-zero with the failure's message on
// stderr.
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "engine/model/classifier.h"
#include "engine/platform/platform.h"

int main(int argc, char** argv) {
    // UTF-8 (Windows: from the UTF-16 command line), as paths.
    std::vector<std::filesystem::path> arguments;
    for (const std::string& argument : tiltora::platform::program_arguments(argc, argv))
        arguments.emplace_back(std::u8string(argument.begin(), argument.end()));
    if (arguments.size() != 2) {
        std::cerr << "usage: tiltora-tensor PHOTO OUT\n";
        return 2;
    }
    try {
        const std::vector<float> tensor = tiltora::load_rgb_for_ai(arguments[0]);
        std::vector<char> bytes(tensor.size() * 4);
        for (std::size_t i = 0; i < tensor.size(); ++i) {
            auto bits = std::bit_cast<std::uint32_t>(tensor[i]);
            for (int b = 0; b < 4; ++b)
                bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
        }
        std::ofstream out(arguments[1], std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::cerr << "cannot write " << arguments[1].string() << "\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
