/*
 * Turns an encoded photo into a small RGB picture, upright according to its orientation value.
 * JPEG bytes go through TurboJPEG, which can shrink while it decodes; other formats are decoded by
 * the shared decoder first. Both paths end in one resampling step that turns, shrinks and widens
 * grey to RGB. The entry that takes a path also returns the file's identity, so that a caller can
 * tell later whether the photo has changed.
 */
#include "engine/thumbnail.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/codec/codec.h"
#include "engine/codec/pixels.h"
#include "engine/exif.h"
#include "engine/image.h"
#include "engine/replace.h"
#include "engine/resize.h"

namespace tiltora {

namespace {

struct TjDeleter {
    void operator()(void* handle) const noexcept { tjDestroy(handle); }
};

// 8-bit grey or RGB pixels in stored orientation.
struct Pixels {
    int width = 0;
    int height = 0;
    int channels = 0;
    // Borrowed: the buffer behind it must outlive the call to scaled.
    const std::uint8_t* data = nullptr;
};

// Never enlarges, since the scale is capped at 1. For 4000 x 3000 stored pixels with orientation 6
// and max_side 256, the shown size is 3000 x 4000, the scale 0.064 and the result 192 x 256.
Thumbnail scaled(const Pixels& in, int orientation, int max_side) {
    const bool swap = detail::swaps_axes(orientation);
    const int shown_width = swap ? in.height : in.width;
    const int shown_height = swap ? in.width : in.height;
    const double scale =
        std::min(1.0, static_cast<double>(max_side) / std::max(shown_width, shown_height));
    Thumbnail out;
    // At least 1, because the short side of a very thin picture can round to 0: 10000 x 10 at
    // max_side 256 gives 0.256.
    out.width = std::max(1, static_cast<int>(std::lround(shown_width * scale)));
    out.height = std::max(1, static_cast<int>(std::lround(shown_height * scale)));
    const std::size_t count = static_cast<std::size_t>(out.width) * out.height;
    std::vector<std::uint8_t> resized(count * static_cast<std::size_t>(in.channels));
    detail::resize_triangle(in.data, in.width, in.height, in.channels, orientation, out.width,
                            out.height, resized.data());
    if (in.channels == 3) {
        out.rgb = std::move(resized);
    } else {
        out.rgb.resize(count * 3);
        for (std::size_t i = 0; i < count; ++i)
            std::fill_n(out.rgb.data() + i * 3, 3, resized[i]);
    }
    return out;
}

Thumbnail jpeg_thumbnail(std::span<const std::uint8_t> file, int max_side) {
    std::unique_ptr<void, TjDeleter> tj(tjInitDecompress());
    if (!tj)
        throw detail::DecodeError(tjGetErrorStr2(nullptr));
    const auto size = static_cast<unsigned long>(file.size());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), file.data(), size, &width, &height, &subsampling,
                            &colorspace) != 0) {
        throw detail::DecodeError(tjGetErrorStr2(tj.get()));
    }
    // Runs before the pixel buffer is sized from these numbers.
    detail::check_size(static_cast<std::uint64_t>(std::max(width, 0)),
                       static_cast<std::uint64_t>(std::max(height, 0)));

    // The smallest scale whose longer side still reaches max_side: the DCT does most of the
    // shrinking, the triangle filter the rest.
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    tjscalingfactor chosen{1, 1};
    int chosen_long = std::max(width, height);
    for (int i = 0; factors && i < count; ++i) {
        const int long_side = TJSCALED(std::max(width, height), factors[i]);
        // For a long side of 4000 and max_side 600, 1/8 gives 500, too short, so 1/4 with 1000
        // wins. A photo already within max_side keeps 1/1, as no factor can be both at least and
        // below its own length.
        if (long_side >= std::min(max_side, std::max(width, height)) && long_side < chosen_long) {
            chosen = factors[i];
            chosen_long = long_side;
        }
    }
    const int scaled_width = TJSCALED(width, chosen);
    const int scaled_height = TJSCALED(height, chosen);

    int pixel_format = TJPF_RGB;
    if (colorspace == TJCS_GRAY)
        pixel_format = TJPF_GRAY;
    else if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK)
        pixel_format = TJPF_CMYK;
    const std::size_t pixels = static_cast<std::size_t>(scaled_width) * scaled_height;
    std::vector<std::uint8_t> buffer(pixels * static_cast<std::size_t>(tjPixelSize[pixel_format]));
    // Damaged data then fails instead of giving a partly grey picture, and a progressive file with
    // an excessive number of scans is refused.
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    if (tjDecompress2(tj.get(), file.data(), size, buffer.data(), scaled_width, 0, scaled_height,
                      pixel_format, flags) != 0) {
        throw detail::DecodeError(tjGetErrorStr2(tj.get()));
    }
    // CMYK counts as 3 because the pixels are converted to RGB in place below.
    int channels = pixel_format == TJPF_GRAY ? 1 : 3;
    if (pixel_format == TJPF_CMYK) {
        // Adobe's inverted ink values, as the run's decoder reads them.
        for (auto& value : buffer)
            value = static_cast<std::uint8_t>(255 - value);
        detail::convert_pixels(detail::Layout::cmyk, buffer.data(), buffer.data(), pixels);
    }
    // A photo without the tag is shown as stored (1).
    const auto tag = exif::find_in_jpeg(file);
    return scaled({scaled_width, scaled_height, channels, buffer.data()}, tag ? tag->value : 1,
                  max_side);
}

}  // namespace

Thumbnail make_thumbnail(std::span<const std::uint8_t> file, int max_side) {
    max_side = std::max(max_side, 1);
    if (detail::sniff_format(file) == detail::Format::jpeg)
        return jpeg_thumbnail(file, max_side);
    const detail::Decoded decoded = detail::decode_any(file);
    const detail::ClassifierPixels pixels = decoded.info->classifier_pixels(decoded.image);
    return scaled({pixels.width, pixels.height, pixels.channels, pixels.pixels},
                  decoded.info->orientation(), max_side);
}

PhotoThumbnail read_thumbnail(const std::filesystem::path& photo, int max_side) {
    PhotoThumbnail result;
    // Taken before the bytes are read: if the file is replaced in between, the identity is the
    // older one and a later comparison fails, rather than vouching for a picture it does not
    // belong to.
    result.identity = platform::file_identity(photo);
    result.thumbnail = make_thumbnail(read_whole_file(photo), max_side);
    return result;
}

}  // namespace tiltora
