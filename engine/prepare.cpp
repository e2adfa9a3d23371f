#include <array>
#include <cstdint>
#include <vector>

#include "engine/classifier.h"
#include "engine/constants.h"
#include "engine/decode.h"
#include "engine/resize.h"

namespace tiltora {

std::vector<float> load_rgb_for_ai(const std::filesystem::path& photo, Preparation preparation) {
    detail::DecodeOptions options;
    // A half-scale JPEG decode halves the decoding time, but its picture is not the full-size
    // one averaged: the scaled inverse DCT renders fine detail differently, and the colour
    // conversion clips averaged values where the full-size decode clips each pixel. Fine
    // stripes, hard edges between saturated colours, over-exposed and vivid photos stray 4 to 11
    // grey levels, and no cheap look at the half-scale picture (clipped or near-clipped pixels,
    // overshoot of the unclipped colours, local contrast) separates them from ordinary photos,
    // which reach 3 themselves. So the fast preparation does not use it.
    constexpr bool HALF_SCALE_JPEG = false;
    if (HALF_SCALE_JPEG && preparation == Preparation::fast) {
        options.reduced_jpeg_min_side = 2 * RESIZE_SIDE;
    }
    detail::Picture picture = detail::decode_photo(photo, options);

    const std::size_t channels = static_cast<std::size_t>(picture.channels);
    std::vector<std::uint8_t> resized(std::size_t{RESIZE_SIDE} * RESIZE_SIDE * channels);
    detail::resize_triangle(picture.pixels.get(), picture.width, picture.height, picture.channels,
                            picture.orientation, RESIZE_SIDE, RESIZE_SIDE, resized.data());
    picture.pixels.reset();

    // Centre crop, then (value / 255 − mean) / std per channel, planes in red, green, blue order.
    // Grey pictures stand for three equal channels.
    constexpr int offset = (RESIZE_SIDE - IMAGE_SIZE) / 2;
    std::vector<float> tensor(TENSOR_VALUES);
    for (std::size_t c = 0; c < 3; ++c) {
        std::array<float, 256> lookup{};
        for (int v = 0; v < 256; ++v) {
            lookup[static_cast<std::size_t>(v)] =
                (static_cast<float>(v) / 255.0f - CHANNEL_MEAN[c]) / CHANNEL_STD[c];
        }
        const std::size_t source_channel = channels == 3 ? c : 0;
        float* plane = tensor.data() + c * IMAGE_SIZE * IMAGE_SIZE;
        for (int y = 0; y < IMAGE_SIZE; ++y) {
            const std::uint8_t* row =
                resized.data() +
                (static_cast<std::size_t>(y + offset) * RESIZE_SIDE + offset) * channels;
            float* dst = plane + static_cast<std::size_t>(y) * IMAGE_SIZE;
            for (int x = 0; x < IMAGE_SIZE; ++x) {
                dst[x] = lookup[row[static_cast<std::size_t>(x) * channels + source_channel]];
            }
        }
    }
    return tensor;
}

}  // namespace tiltora
