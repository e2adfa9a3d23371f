#include "engine/model/resize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace tiltora::detail {

namespace {

// With glibc's ifunc, the hot loops get an AVX2 build chosen at load time (its 32-bit vector
// multiply halves their time); elsewhere they stay baseline code.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define TILTORA_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TILTORA_CLONES
#endif

constexpr int PRECISION_BITS = 32 - 8 - 2;
constexpr std::int32_t HALF = 1 << (PRECISION_BITS - 1);

double triangle(double x) {
    if (x < 0.0)
        x = -x;
    return x < 1.0 ? 1.0 - x : 0.0;
}

// Per output position: the first input position, the number of taps and their fixed-point
// weights (stride `taps`).
struct Coefficients {
    int taps = 0;
    std::vector<int> first;
    std::vector<int> count;
    std::vector<std::int32_t> weights;
};

// `reversed`: the axis is read backwards (a flip of the orientation); positions and weights are
// mirrored so that the integer sums stay exactly those of the flipped picture.
Coefficients compute_coefficients(int in_size, int out_size, bool reversed) {
    // The source box is held in single precision, as the reference keeps it.
    const float box_end = static_cast<float>(in_size);
    const double scale = static_cast<double>(box_end - 0.0f) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = 1.0 * filter_scale;
    Coefficients c;
    c.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
    c.first.resize(static_cast<std::size_t>(out_size));
    c.count.resize(static_cast<std::size_t>(out_size));
    c.weights.assign(static_cast<std::size_t>(out_size) * static_cast<std::size_t>(c.taps), 0);
    std::vector<double> k(static_cast<std::size_t>(c.taps));
    for (int xx = 0; xx < out_size; ++xx) {
        const double center = 0.0 + (xx + 0.5) * scale;
        const double ss = 1.0 / filter_scale;
        int xmin = static_cast<int>(center - support + 0.5);
        xmin = std::max(xmin, 0);
        int xmax = static_cast<int>(center + support + 0.5);
        xmax = std::min(xmax, in_size);
        xmax -= xmin;
        double ww = 0.0;
        for (int x = 0; x < xmax; ++x) {
            const double w = triangle((x + xmin - center + 0.5) * ss);
            k[static_cast<std::size_t>(x)] = w;
            ww += w;
        }
        std::int32_t* out = &c.weights[static_cast<std::size_t>(xx) * c.taps];
        for (int x = 0; x < xmax; ++x) {
            double v = k[static_cast<std::size_t>(x)];
            if (ww != 0.0)
                v /= ww;
            const auto fixed = static_cast<std::int32_t>(v < 0 ? -0.5 + v * (1 << PRECISION_BITS)
                                                               : 0.5 + v * (1 << PRECISION_BITS));
            out[reversed ? xmax - 1 - x : x] = fixed;
        }
        c.first[static_cast<std::size_t>(xx)] = reversed ? in_size - xmin - xmax : xmin;
        c.count[static_cast<std::size_t>(xx)] = xmax;
    }
    return c;
}

inline std::uint8_t clip8(std::int32_t v) {
    v >>= PRECISION_BITS;
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Along rows: each of `rows` rows of `in_width` pixels becomes `c.first.size()` pixels.
template <int C>
inline void horizontal_pass(const std::uint8_t* in, std::size_t in_stride, int rows,
                            const Coefficients& c, std::uint8_t* out) {
    const std::size_t out_width = c.first.size();
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* row = in + static_cast<std::size_t>(y) * in_stride;
        std::uint8_t* dst = out + static_cast<std::size_t>(y) * out_width * C;
        for (std::size_t xx = 0; xx < out_width; ++xx) {
            const std::uint8_t* src = row + static_cast<std::size_t>(c.first[xx]) * C;
            const std::int32_t* k = &c.weights[xx * static_cast<std::size_t>(c.taps)];
            const int n = c.count[xx];
            std::int32_t s0 = HALF, s1 = HALF, s2 = HALF;
            for (int i = 0; i < n; ++i) {
                s0 += src[i * C] * k[i];
                if constexpr (C == 3) {
                    s1 += src[i * C + 1] * k[i];
                    s2 += src[i * C + 2] * k[i];
                }
            }
            dst[xx * C] = clip8(s0);
            if constexpr (C == 3) {
                dst[xx * C + 1] = clip8(s1);
                dst[xx * C + 2] = clip8(s2);
            }
        }
    }
}

// Across rows: output row yy mixes input rows c.first[yy]... of `row_bytes` bytes each.
TILTORA_CLONES void vertical_pass(const std::uint8_t* in, std::size_t in_stride,
                                  std::size_t row_bytes, const Coefficients& c, std::uint8_t* out) {
    std::vector<std::int32_t> acc(row_bytes);
    const std::size_t out_rows = c.first.size();
    for (std::size_t yy = 0; yy < out_rows; ++yy) {
        std::fill(acc.begin(), acc.end(), HALF);
        const std::int32_t* k = &c.weights[yy * static_cast<std::size_t>(c.taps)];
        const int n = c.count[yy];
        for (int i = 0; i < n; ++i) {
            const std::uint8_t* src = in + static_cast<std::size_t>(c.first[yy] + i) * in_stride;
            const std::int32_t w = k[i];
            std::int32_t* a = acc.data();
            for (std::size_t x = 0; x < row_bytes; ++x)
                a[x] += src[x] * w;
        }
        std::uint8_t* dst = out + yy * row_bytes;
        for (std::size_t x = 0; x < row_bytes; ++x)
            dst[x] = clip8(acc[x]);
    }
}

TILTORA_CLONES void horizontal(const std::uint8_t* in, std::size_t in_stride, int rows,
                               int channels, const Coefficients& c, std::uint8_t* out) {
    if (channels == 3) {
        horizontal_pass<3>(in, in_stride, rows, c, out);
    } else {
        horizontal_pass<1>(in, in_stride, rows, c, out);
    }
}

}  // namespace

void resize_triangle(const std::uint8_t* in, int width, int height, int channels,
                     Symmetry orientation, int out_width, int out_height, std::uint8_t* out) {
    const bool transposed = swaps_axes(orientation);
    // Which stored axis each displayed one reads backwards.
    const SourceMap source = source_map(orientation, width, height);
    const std::size_t cs = static_cast<std::size_t>(channels);
    const std::size_t in_stride = static_cast<std::size_t>(width) * cs;

    if (!transposed) {
        const bool flip_x = source.ax < 0;
        const bool flip_y = source.by < 0;
        const Coefficients cx = compute_coefficients(width, out_width, flip_x);
        Coefficients cy = compute_coefficients(height, out_height, flip_y);
        // Only the rows that the vertical pass reads go through the horizontal pass.
        int first_row = height, end_row = 0;
        for (std::size_t yy = 0; yy < cy.first.size(); ++yy) {
            first_row = std::min(first_row, cy.first[yy]);
            end_row = std::max(end_row, cy.first[yy] + cy.count[yy]);
        }
        for (auto& f : cy.first)
            f -= first_row;
        const int rows = end_row - first_row;
        const std::size_t temp_stride = static_cast<std::size_t>(out_width) * cs;
        auto temp = std::make_unique_for_overwrite<std::uint8_t[]>(temp_stride * rows);
        horizontal(in + static_cast<std::size_t>(first_row) * in_stride, in_stride, rows, channels,
                   cx, temp.get());
        vertical_pass(temp.get(), temp_stride, temp_stride, cy, out);
        return;
    }

    // Displayed x runs along stored y and displayed y along stored x. The displayed picture's
    // horizontal pass is a pass across the stored rows, its vertical pass one along the rows of
    // that result; the integer sums are the same, so is the rounding in between.
    const bool flip_displayed_x = source.ay < 0;
    const bool flip_displayed_y = source.bx < 0;
    const Coefficients cx = compute_coefficients(height, out_width, flip_displayed_x);
    const Coefficients cy = compute_coefficients(width, out_height, flip_displayed_y);
    // temp row xx: the displayed column xx after the first pass, over all stored columns.
    auto temp = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(out_width) *
                                                               in_stride);
    vertical_pass(in, in_stride, in_stride, cx, temp.get());
    // swapped row xx: displayed column xx at the out_height displayed rows.
    const std::size_t swapped_stride = static_cast<std::size_t>(out_height) * cs;
    auto swapped = std::make_unique_for_overwrite<std::uint8_t[]>(swapped_stride * out_width);
    horizontal(temp.get(), in_stride, out_width, channels, cy, swapped.get());
    for (int yy = 0; yy < out_height; ++yy) {
        for (int xx = 0; xx < out_width; ++xx) {
            const std::uint8_t* s = swapped.get() + static_cast<std::size_t>(xx) * swapped_stride +
                                    static_cast<std::size_t>(yy) * cs;
            std::uint8_t* d =
                out +
                (static_cast<std::size_t>(yy) * out_width + static_cast<std::size_t>(xx)) * cs;
            for (std::size_t ch = 0; ch < cs; ++ch)
                d[ch] = s[ch];
        }
    }
}

}  // namespace tiltora::detail
