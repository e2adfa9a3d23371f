// Pictures in the layout their file stores them, and the exact symmetries that turn them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/turn/symmetry.h"

namespace tiltora::detail {

// The largest picture decoded, in pixels: a 1200-dpi A4 scan (about 140 MP) fits with room to
// spare; larger headers fail before any pixel buffer is allocated.
inline constexpr std::uint64_t MAX_PIXELS = 200'000'000;

// A buffer of samples. A large one is kept when freed, for the next picture of about its size:
// a block fresh from the system costs a page fault for each 4 KB page on first touch, and the
// process's other threads wait on those faults and on the block's unmapping when it is freed.
struct SampleRelease {
    std::size_t capacity = 0;
    void operator()(std::uint8_t* block) const noexcept;
};
using Samples = std::unique_ptr<std::uint8_t[], SampleRelease>;

// `bytes` uninitialised bytes: a kept block that holds them and is at most half as large again,
// else a new one (and then every kept block is freed first, so that they never add to a peak).
Samples allocate_samples(std::size_t bytes);
// Frees every kept block.
void release_kept_samples() noexcept;
// Bytes in kept blocks.
std::size_t kept_sample_bytes() noexcept;

// Samples as the file stores them, in stored orientation: `height` rows of row_bytes() bytes,
// pixels left to right, the samples of a pixel interleaved (separate planes are interleaved
// when read and separated again when written). A pixel is `bits_per_pixel` bits: below 8 they
// are packed from the most significant bit; from 8 up a pixel is whole bytes, and 16- and 32-bit
// samples are in the machine's byte order. Each row starts on a byte, and the bits past its
// last pixel are zero, so two images with the same samples have the same bytes.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bits_per_pixel = 0;  // 1, 2, 4, or a multiple of 8
    Samples data;

    std::size_t row_bytes() const {
        return (std::size_t{width} * static_cast<std::size_t>(bits_per_pixel) + 7) / 8;
    }
    std::size_t size_bytes() const { return row_bytes() * height; }
    std::span<const std::uint8_t> bytes() const { return {data.get(), data ? size_bytes() : 0}; }
    std::uint8_t* row(std::uint32_t y) { return data.get() + row_bytes() * y; }
    const std::uint8_t* row(std::uint32_t y) const { return data.get() + row_bytes() * y; }
};

// An image of that size with uninitialised samples: the decoder writes every byte, padding bits
// included. Throws std::runtime_error when it is empty or larger than MAX_PIXELS.
Image make_image(std::uint64_t width, std::uint64_t height, int bits_per_pixel);

// Samples equal (same size, same pixel size, same bytes).
bool same_samples(const Image& a, const Image& b);

// The stored samples moved by a symmetry, exactly (no resampling), for any pixel size.
Image transformed(const Image& image, Symmetry symmetry);

}  // namespace tiltora::detail
