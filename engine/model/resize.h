// Resizing 8-bit pixels with the triangle (bilinear) filter whose support widens by the reduction
// factor, two separable passes (horizontal first) in 22-bit fixed point with 8-bit rounding in
// between: the arithmetic of the common Python imaging library's BILINEAR resize, bit for bit.
#pragma once

#include <cstdint>

#include "engine/turn/symmetry.h"

namespace tiltora::detail {

// Resizes the picture as it stands after `orientation` (the stored picture's correction) is
// applied to it, without ever building the transposed picture: the result equals transposing
// first and resizing after, bit for bit.
// `in`: `height` rows of `width` * `channels` bytes (1 or 3 channels), as stored.
// `out`: `out_height` rows of `out_width` * `channels` bytes, in displayed orientation.
void resize_triangle(const std::uint8_t* in, int width, int height, int channels,
                     Symmetry orientation, int out_width, int out_height, std::uint8_t* out);

}  // namespace tiltora::detail
