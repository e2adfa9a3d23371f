// 8-bit RGB pictures for tests: made in memory, written as JPEG (TurboJPEG), PNG (libpng),
// TIFF (libtiff) or BMP (24-bit), and read back by those libraries, independently of the
// engine's codecs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tiltora::test {

struct RgbPicture {
    RgbPicture() = default;
    RgbPicture(int w, int h, int grey = 0);

    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // `height` rows of `width` * 3 bytes

    std::uint8_t* at(int x, int y) { return rgb.data() + (std::size_t(y) * width + x) * 3; }
    const std::uint8_t* at(int x, int y) const {
        return rgb.data() + (std::size_t(y) * width + x) * 3;
    }
    void set(int x, int y, int r, int g, int b);
    // The rectangle clipped to the picture.
    void fill(int x, int y, int w, int h, int grey);
    bool operator==(const RgbPicture&) const = default;
};

// The file's bytes in the format that `extension` names (".jpg", ".png", ".tif", ".bmp", any
// letter case); JPEG with 4:2:0 chroma at `jpeg_quality`. Throws std::runtime_error.
std::vector<std::uint8_t> encode_picture(const RgbPicture& picture, const std::string& extension,
                                         int jpeg_quality = 95);
// encode_picture() into `path`, by its extension.
void save_picture(const std::filesystem::path& path, const RgbPicture& picture,
                  int jpeg_quality = 95);
// The picture a file holds, with its EXIF Orientation applied when `upright`. Throws
// std::runtime_error when it cannot be read.
RgbPicture load_picture(const std::filesystem::path& path, bool upright = true);
// A picture with no symmetry: gradients along both axes and a bright block near the top left.
RgbPicture asymmetric_picture(int width, int height);
// Whether the JPEGs' bytes from their first scan to their end are the same (a turn by the
// orientation tag leaves them so). False when either header cannot be read.
bool same_scan(const std::vector<std::uint8_t>& original, const std::vector<std::uint8_t>& turned);
// Turned clockwise by 90, 180 or -90 degrees.
RgbPicture turned_picture(const RgbPicture& picture, int correction);

}  // namespace tiltora::test
