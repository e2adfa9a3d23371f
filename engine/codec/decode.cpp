/*
 * Decodes a photo by its content's format and returns the classifier's pixels in a Picture that
 * owns them, so nothing in the result refers to the decoded Image.
 */
#include "engine/codec/decode.h"

#include <cstring>

#include "engine/codec/codec.h"
#include "engine/file/file_reading.h"

namespace tiltora::detail {

Picture decode_photo(const std::filesystem::path& photo) {
    const Decoded decoded = decode_any(read_whole_file(photo));
    ClassifierPixels pixels = decoded.info->classifier_pixels(decoded.image);
    Picture picture;
    picture.width = pixels.width;
    picture.height = pixels.height;
    picture.channels = pixels.channels;
    picture.orientation = decoded.info->orientation();
    // Without `owned`, `pixels` points into `decoded.image`, which is destroyed on return, so its
    // bytes must be copied below.
    if (pixels.owned) {
        picture.pixels = std::move(pixels.owned);
    } else {
        const std::size_t size = static_cast<std::size_t>(pixels.width) *
                                 static_cast<std::size_t>(pixels.height) *
                                 static_cast<std::size_t>(pixels.channels);
        picture.pixels = allocate_samples(size);
        std::memcpy(picture.pixels.get(), pixels.pixels, size);
    }
    return picture;
}

}  // namespace tiltora::detail
