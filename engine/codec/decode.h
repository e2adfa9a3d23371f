// The classifier's 8-bit picture of a photo file, in stored orientation (for tools, tests and
// benchmarks; the run itself goes through read_photo).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "engine/turn/image.h"

namespace tiltora::detail {

struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;                       // 1: grey, 3: red, green, blue
    Symmetry orientation = Symmetry::none;  // the correction the file's EXIF Orientation states
    Samples pixels;                         // height rows of width * channels bytes, no padding
};

// Throws std::runtime_error when the file cannot be read, holds no supported picture, is corrupt
// or truncated (also where a decoder would carry on with a warning), or is larger than MAX_PIXELS.
Picture decode_photo(const std::filesystem::path& photo);

}  // namespace tiltora::detail
