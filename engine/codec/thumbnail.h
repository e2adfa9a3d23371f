// Small pictures of photo files for the review window: 8-bit RGB, as the photo is displayed (its
// EXIF orientation applied), made by the engine's own decoders. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "engine/platform/platform.h"

namespace tiltora {

struct Thumbnail {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // `height` rows of `width` * 3 bytes, no padding
};

// The picture in `file` (a whole BMP, PNG, JPEG or TIFF file), EXIF orientation applied, scaled
// down with the triangle filter so that its longer side is at most `max_side` (never scaled up).
// A JPEG is decoded at the smallest DCT scale that still covers `max_side`; other formats are
// decoded whole. Decoding is as strict as for a run. Throws std::runtime_error.
Thumbnail make_thumbnail(std::span<const std::uint8_t> file, int max_side);

struct PhotoThumbnail {
    // Taken before the file was read: the file the thumbnail shows (nullopt when it could not
    // be examined).
    std::optional<platform::FileIdentity> identity;
    Thumbnail thumbnail;
};

// Records the identity of the file `photo` names, reads it whole and makes its thumbnail.
// Throws std::runtime_error (or std::system_error when the file cannot be read).
PhotoThumbnail read_thumbnail(const std::filesystem::path& photo, int max_side);

}  // namespace tiltora
