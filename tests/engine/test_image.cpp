// Exact symmetries of stored samples at every pixel size, against a pixel-by-pixel reference
// built from mirror and transpose steps; and the sample buffers kept for the next picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "engine/photo.h"
#include "engine/turn/image.h"

namespace tiltora::detail {
namespace {

// Pixels unpacked to one value each, row by row.
struct Grid {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint64_t> v;
    std::uint64_t at(std::uint32_t x, std::uint32_t y) const { return v[y * width + x]; }
};

Grid unpack(const Image& image) {
    Grid g{image.width, image.height, {}};
    const int bits = image.bits_per_pixel;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < image.width; ++x) {
            std::uint64_t value = 0;
            if (bits < 8) {
                const std::size_t bit = std::size_t{x} * bits;
                value = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
            } else {
                for (int b = 0; b < bits / 8; ++b)
                    value = value << 8 | row[std::size_t{x} * (bits / 8) + b];
            }
            g.v.push_back(value);
        }
    }
    return g;
}

Grid mirror(const Grid& g) {
    Grid out = g;
    for (std::uint32_t y = 0; y < g.height; ++y)
        for (std::uint32_t x = 0; x < g.width; ++x)
            out.v[y * g.width + x] = g.at(g.width - 1 - x, y);
    return out;
}

Grid flip(const Grid& g) {
    Grid out = g;
    for (std::uint32_t y = 0; y < g.height; ++y)
        for (std::uint32_t x = 0; x < g.width; ++x)
            out.v[y * g.width + x] = g.at(x, g.height - 1 - y);
    return out;
}

Grid transpose(const Grid& g) {
    Grid out{g.height, g.width, std::vector<std::uint64_t>(g.v.size())};
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x)
            out.v[y * out.width + x] = g.at(y, x);
    return out;
}

// What a viewer shows for each EXIF Orientation, in elementary steps.
Grid reference(const Grid& g, int orientation) {
    switch (orientation) {
        case 2:
            return mirror(g);
        case 3:
            return flip(mirror(g));
        case 4:
            return flip(g);
        case 5:
            return transpose(g);
        case 6:
            return mirror(transpose(g));  // quarter turn clockwise
        case 7:
            return flip(mirror(transpose(g)));
        case 8:
            return flip(transpose(g));  // quarter turn counter-clockwise
        default:
            return g;
    }
}

Image random_image(std::uint32_t width, std::uint32_t height, int bits, unsigned seed) {
    Image image = make_image(width, height, bits);
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < image.size_bytes(); ++i)
        image.data[i] = static_cast<std::uint8_t>(random());
    if (bits < 8) {  // the bits past each row's last pixel are zero
        const std::size_t used = std::size_t{width} * bits % 8;
        for (std::uint32_t y = 0; used != 0 && y < height; ++y)
            image.row(y)[image.row_bytes() - 1] &= static_cast<std::uint8_t>(0xFF << (8 - used));
    }
    return image;
}

bool padding_is_zero(const Image& image) {
    const std::size_t used = std::size_t{image.width} * image.bits_per_pixel % 8;
    for (std::uint32_t y = 0; used != 0 && y < image.height; ++y) {
        if ((image.row(y)[image.row_bytes() - 1] & (0xFF >> used)) != 0)
            return false;
    }
    return true;
}

TEST(Image, EverySymmetryMovesEveryPixelExactlyAtEveryPixelSize) {
    for (const int bits : {1, 2, 4, 8, 16, 24, 32, 48, 64, 96}) {
        // Odd sides, so that sub-byte rows end mid-byte and no axis maps onto itself.
        const Image image = random_image(13, 5, bits, static_cast<unsigned>(bits));
        const Grid original = unpack(image);
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(::testing::Message() << bits << " bits, orientation " << orientation);
            const Image turned = transformed(image, symmetry_of_orientation(orientation));
            const Grid expected = reference(original, orientation);
            ASSERT_EQ(turned.width, expected.width);
            ASSERT_EQ(turned.height, expected.height);
            EXPECT_EQ(unpack(turned).v, expected.v);
            EXPECT_TRUE(padding_is_zero(turned));
            EXPECT_EQ(swaps_axes(symmetry_of_orientation(orientation)),
                      turned.width != image.width);
        }
    }
}

TEST(Image, ComposedSymmetryEqualsTheOrientationThenTheCorrection) {
    const Image image = random_image(7, 4, 8, 1);
    for (const Symmetry first : ALL_SYMMETRIES) {
        for (const Symmetry then : ALL_SYMMETRIES) {
            SCOPED_TRACE(::testing::Message()
                         << exif_orientation(first) << " then " << exif_orientation(then));
            const Image stepwise = transformed(transformed(image, first), then);
            const Image once = transformed(image, compose(first, then));
            EXPECT_TRUE(same_samples(stepwise, once));
        }
    }
}

TEST(Image, EmptyAndOversizedPicturesAreRefusedBeforeAllocating) {
    EXPECT_THROW(make_image(0, 10, 8), std::runtime_error);
    EXPECT_THROW(make_image(100'000, 100'000, 8), std::runtime_error);
    EXPECT_THROW(make_image(10, 10, 12), std::runtime_error);
}

// A large picture's buffer is kept when freed and serves the next picture of about its size;
// anything else gets a new buffer, and the kept ones are then freed rather than held beside it.
TEST(Image, LargeSampleBuffersServeTheNextPictureOfTheirSize) {
    release_kept_samples();
    constexpr std::size_t MB = std::size_t{1} << 20;
    const std::uint8_t* first = nullptr;
    {
        Image a = make_image(4000, 3000, 24);  // 36 MB
        first = a.data.get();
        a.data[a.size_bytes() - 1] = 7;
    }
    EXPECT_EQ(kept_sample_bytes(), std::size_t{36'000'000});
    {
        // Somewhat smaller: the same block.
        const Samples b = allocate_samples(30 * MB);
        EXPECT_EQ(b.get(), first);
        EXPECT_EQ(kept_sample_bytes(), 0u);
    }
    {
        // Less than two thirds of it: a block of its own, and the kept one is freed.
        const Samples c = allocate_samples(20 * MB);
        EXPECT_EQ(kept_sample_bytes(), 0u);
    }
    EXPECT_EQ(kept_sample_bytes(), 20 * MB);
    {
        const Samples d = allocate_samples(40 * MB);  // larger than any kept block
        EXPECT_EQ(kept_sample_bytes(), 0u);
    }
    release_photo_memory();
    EXPECT_EQ(kept_sample_bytes(), 0u);

    // Small buffers and very large ones are never kept.
    { const Samples small = allocate_samples(4 * MB); }
    { const Samples huge = allocate_samples(200 * MB); }
    EXPECT_EQ(kept_sample_bytes(), 0u);
    // No more than 160 MB is kept in all.
    {
        std::vector<Samples> many;
        for (int i = 0; i < 9; ++i)
            many.push_back(allocate_samples(36 * MB));
    }
    EXPECT_LE(kept_sample_bytes(), 160 * MB);
    EXPECT_GE(kept_sample_bytes(), 4 * 36 * MB);
    release_kept_samples();
}

// Threads that read photos side by side take and give back buffers at once.
TEST(Image, SampleBuffersAreSharedSafelyBetweenThreads) {
    constexpr std::size_t MB = std::size_t{1} << 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                const std::size_t bytes = (9 + static_cast<std::size_t>((t + i) % 3) * 4) * MB;
                Samples s = allocate_samples(bytes);
                s[0] = static_cast<std::uint8_t>(t);
                s[bytes - 1] = static_cast<std::uint8_t>(i);
                EXPECT_EQ(s[0], t);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_LE(kept_sample_bytes(), 160 * MB);
    release_kept_samples();
    EXPECT_EQ(kept_sample_bytes(), 0u);
}

}  // namespace
}  // namespace tiltora::detail
