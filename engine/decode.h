// Decoding a photo file (JPEG, PNG, TIFF, BMP, found from the content) into 8-bit grey or RGB
// pixels in their stored orientation, with the pixel-layout rules of the classifier applied:
// RGB and 8-bit grey pictures keep their stored values (a transparent colour key is ignored);
// every other layout (palette, alpha, CMYK, bilevel, 16-bit, grey + alpha) is brought to RGB with
// alpha and flattened over white by its alpha. 16-bit samples keep their high byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace tiltora::detail {

// The largest picture decoded, in pixels: a 1200-dpi A4 scan (about 140 MP) fits with room to
// spare; larger headers fail before any pixel buffer is allocated. The RGB result of a picture
// at the limit takes 600 MB.
inline constexpr std::uint64_t MAX_PIXELS = 200'000'000;

struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;     // 1: grey, 3: red, green, blue
    int orientation = 1;  // EXIF Orientation as stored in the file (1 when absent)
    std::unique_ptr<std::uint8_t[]> pixels;  // height rows of width * channels bytes, no padding
};

struct DecodeOptions {
    // When > 0, a JPEG may be decoded at half scale if both sides of the result stay at least
    // this long (a faster decode with a small, measured deviation).
    int reduced_jpeg_min_side = 0;
};

// Throws std::runtime_error when the file cannot be read, holds no supported picture, is corrupt
// or truncated (also where a decoder would carry on with a warning), or is larger than MAX_PIXELS.
Picture decode_photo(const std::filesystem::path& photo, const DecodeOptions& options = {});

}  // namespace tiltora::detail
