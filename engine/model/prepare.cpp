/*
 * Turns a photo's 8-bit pixels into the float tensor the classifier takes. tensor_from resizes the
 * whole picture to a square, applying the orientation on the way, then crops the centre and
 * normalises it channel by channel. load_rgb_for_ai gets its tensor by way of read_photo, which
 * calls tensor_from.
 */
#include <array>
#include <cstdint>
#include <vector>

#include "engine/constants.h"
#include "engine/model/classifier.h"
#include "engine/model/prepare.h"
#include "engine/model/resize.h"
#include "engine/photo.h"

namespace tiltora {

namespace detail {

std::vector<float> tensor_from(const ClassifierPixels& picture, Symmetry orientation) {
    const std::size_t channels = static_cast<std::size_t>(picture.channels);
    std::vector<std::uint8_t> resized(std::size_t{RESIZE_SIDE} * RESIZE_SIDE * channels);
    resize_triangle(picture.pixels, picture.width, picture.height, picture.channels, orientation,
                    RESIZE_SIDE, RESIZE_SIDE, resized.data());

    // Centre crop, then (value / 255 − mean) / std per channel, planes in red, green, blue order.
    // Grey pictures stand for three equal channels.
    constexpr int offset = (RESIZE_SIDE - IMAGE_SIZE) / 2;
    std::vector<float> tensor(TENSOR_VALUES);
    for (std::size_t c = 0; c < 3; ++c) {
        // A byte has only 256 values, so the division is worked out once per value and channel,
        // not once per pixel.
        std::array<float, 256> lookup{};
        for (int v = 0; v < 256; ++v) {
            lookup[static_cast<std::size_t>(v)] =
                (static_cast<float>(v) / 255.0f - CHANNEL_MEAN[c]) / CHANNEL_STD[c];
        }
        const std::size_t source_channel = channels == 3 ? c : 0;
        float* plane = tensor.data() + c * IMAGE_SIZE * IMAGE_SIZE;
        for (int y = 0; y < IMAGE_SIZE; ++y) {
            // Skips `offset` rows at the top and `offset` pixels at the left; the row stride stays
            // RESIZE_SIDE, not IMAGE_SIZE.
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

}  // namespace detail

std::vector<float> load_rgb_for_ai(const std::filesystem::path& photo) {
    const JudgedPhoto judged = read_photo(photo);
    const auto tensor = judged.tensor();
    // Copied, because the span points into `judged`, which is destroyed on return.
    return {tensor.begin(), tensor.end()};
}

}  // namespace tiltora
