// Helpers the codecs share: the decoders' failure sentences, size checks, and the colour rules
// by which stored samples become the classifier's 8-bit grey or RGB pixels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "engine/codec/codec.h"

namespace tiltora::detail {

inline constexpr const char* TOO_LARGE = "The photo is too large to decode safely.";
inline constexpr const char* TRUNCATED = "The photo file is truncated.";
inline constexpr const char* CORRUPT = "The photo file is damaged.";
inline constexpr const char* UNSUPPORTED = "The file is not a BMP, PNG, JPEG or TIFF picture.";
inline constexpr const char* UNSUPPORTED_LAYOUT = "The photo's pixel layout is not supported.";
// FileInfo::refusal() sentences.
inline constexpr const char* MORE_THAN_ONE_PICTURE =
    "The file holds more than one picture, and turning it would lose the others.";
inline constexpr const char* LAYOUT_NOT_WRITABLE =
    "The photo's layout cannot be written back exactly, so turning it would change it.";
inline constexpr const char* METADATA_NOT_WRITABLE =
    "The photo holds information that cannot be written back exactly, so turning it would "
    "lose it.";

[[noreturn]] inline void decode_fail(const char* message) {
    throw DecodeError(message);
}

// Fails for an empty picture or one larger than MAX_PIXELS (checked before any allocation).
inline void check_size(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0)
        decode_fail(CORRUPT);
    if (width > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
        height > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
        width * height > MAX_PIXELS) {
        decode_fail(TOO_LARGE);
    }
}

// Blending over white exactly as an alpha-masked paste onto a white canvas does: a rounded
// division by 255 of v·a + 255·(255 − a).
inline std::uint8_t over_white(unsigned v, unsigned a) {
    const unsigned t = v * a + 255u * (255u - a) + 128u;
    return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// Premultiplied colour over white.
inline std::uint8_t premultiplied_over_white(unsigned c, unsigned a) {
    return static_cast<std::uint8_t>(std::min(255u, c + 255u - a));
}

// CMYK to RGB with the usual rounded multiply: (255 − k) − c·(255 − k)/255.
inline std::uint8_t cmyk_channel(unsigned c, unsigned k) {
    const unsigned nk = 255u - k;
    const unsigned t = c * nk + 128u;
    return static_cast<std::uint8_t>(nk - ((t + (t >> 8)) >> 8));
}

// How 8-bit samples become grey or RGB.
enum class Layout {
    grey,
    grey_alpha,
    grey_premultiplied,
    rgb,
    rgbx,
    rgba,
    rgb_premultiplied,
    cmyk
};

inline int stored_channels(Layout layout) {
    switch (layout) {
        case Layout::grey:
            return 1;
        case Layout::grey_alpha:
        case Layout::grey_premultiplied:
            return 2;
        case Layout::rgb:
            return 3;
        default:
            return 4;
    }
}

inline int output_channels(Layout layout) {
    return stored_channels(layout) <= 2 ? 1 : 3;
}

// Converts `count` pixels of 8-bit samples; `out` may be `in` (the output never overtakes the
// input).
void convert_pixels(Layout layout, const std::uint8_t* in, std::uint8_t* out, std::size_t count);

// Owned classifier pixels of that size, uninitialised.
ClassifierPixels make_classifier_pixels(int width, int height, int channels);

}  // namespace tiltora::detail
