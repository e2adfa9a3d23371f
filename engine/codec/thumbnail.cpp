/*
 * Turns an encoded image into an RGB thumbnail in its shown orientation, with the longer side held
 * to a limit. Bytes are decoded to 8-bit pixels, then turned and resized in one call; the
 * path-based entry point reads the file and pairs the result with its identity.
 */
#include "engine/codec/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/codec/codec.h"
#include "engine/file/file_reading.h"
#include "engine/model/resize.h"
#include "engine/turn/image.h"

namespace tiltora {

namespace {

// `in`: 8-bit grey or RGB pixels in stored orientation.
Thumbnail scaled(const detail::ClassifierPixels& in, Symmetry orientation, int max_side) {
    const bool swap = swaps_axes(orientation);
    const int shown_width = swap ? in.height : in.width;
    const int shown_height = swap ? in.width : in.height;
    // Capped at 1.0, so small images are not enlarged. 4000x3000 with a limit of 256 gives 0.064,
    // hence 256x192.
    const double scale =
        std::min(1.0, static_cast<double>(max_side) / std::max(shown_width, shown_height));
    Thumbnail out;
    // A very thin image could round to zero: 5000x2 at 256 gives a height of 0.1, raised to 1.
    out.width = std::max(1, static_cast<int>(std::lround(shown_width * scale)));
    out.height = std::max(1, static_cast<int>(std::lround(shown_height * scale)));
    const std::size_t count = static_cast<std::size_t>(out.width) * out.height;
    std::vector<std::uint8_t> resized(count * static_cast<std::size_t>(in.channels));
    detail::resize_triangle(in.pixels, in.width, in.height, in.channels, orientation, out.width,
                            out.height, resized.data());
    if (in.channels == 3) {
        out.rgb = std::move(resized);
    } else {
        // Grey values are repeated three times, so callers get three bytes per pixel either way.
        out.rgb.resize(count * 3);
        for (std::size_t i = 0; i < count; ++i)
            std::fill_n(out.rgb.data() + i * 3, 3, resized[i]);
    }
    return out;
}

}  // namespace

Thumbnail make_thumbnail(std::span<const std::uint8_t> file, int max_side) {
    // A zero or negative limit becomes 1, keeping the scale positive.
    max_side = std::max(max_side, 1);
    // A JPEG at the DCT scale just above the thumbnail's; other formats whole.
    const detail::Decoded decoded = detail::sniff_format(file) == detail::Format::jpeg
                                        ? detail::decode_jpeg(file, max_side)
                                        : detail::decode_any(file);
    return scaled(decoded.info->classifier_pixels(decoded.image), decoded.info->orientation(),
                  max_side);
}

PhotoThumbnail read_thumbnail(const std::filesystem::path& photo, int max_side) {
    PhotoThumbnail result;
    result.identity = platform::file_identity(photo);
    result.thumbnail = make_thumbnail(read_whole_file(photo), max_side);
    return result;
}

}  // namespace tiltora
