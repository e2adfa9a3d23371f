// The eight symmetries of a rectangle (the turns and mirrorings that keep a picture's pixel grid),
// as one type for every path that turns a picture: JPEG transforms, stored samples, thumbnails,
// metadata, the review window. An EXIF orientation value, a clockwise correction in degrees and a
// library's transform code are converted to and from it at the edges, never mixed with it.
// Everything here is constexpr and may be used from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tiltora {

// Each symmetry is named by the EXIF Orientation value whose correction it is: what a viewer does
// to the stored pixels of a picture tagged with that value to show it upright.
enum class Symmetry : std::uint8_t {
    none = 1,                      // EXIF 1
    mirror_left_right = 2,         // EXIF 2
    half_turn = 3,                 // EXIF 3
    mirror_top_bottom = 4,         // EXIF 4
    transpose = 5,                 // EXIF 5: mirror along the main (top-left) diagonal
    quarter_clockwise = 6,         // EXIF 6
    transverse = 7,                // EXIF 7: mirror along the other diagonal
    quarter_counterclockwise = 8,  // EXIF 8
};

inline constexpr std::array<Symmetry, 8> ALL_SYMMETRIES{
    Symmetry::none,       Symmetry::mirror_left_right,
    Symmetry::half_turn,  Symmetry::mirror_top_bottom,
    Symmetry::transpose,  Symmetry::quarter_clockwise,
    Symmetry::transverse, Symmetry::quarter_counterclockwise};

// The correction of a picture stored under EXIF Orientation `value` (as read, any 16-bit
// number); values outside 1 to 8 count as 1 (none), as viewers treat them.
constexpr Symmetry symmetry_of_orientation(int value) {
    return value >= 1 && value <= 8 ? static_cast<Symmetry>(value) : Symmetry::none;
}

// The EXIF Orientation value (1 to 8) of a picture whose correction is `s`.
constexpr int exif_orientation(Symmetry s) {
    return static_cast<int>(s);
}

// The clockwise turn by `degrees`: 90, 180, -90 (or 270); any other value turns nothing.
constexpr Symmetry clockwise_turn(int degrees) {
    switch (degrees) {
        case 90:
            return Symmetry::quarter_clockwise;
        case 180:
        case -180:
            return Symmetry::half_turn;
        case -90:
        case 270:
            return Symmetry::quarter_counterclockwise;
        default:
            return Symmetry::none;
    }
}

namespace symmetry_detail {
// Each symmetry as an integer matrix acting on centred pixel coordinates (x to the right, y
// downwards), row-major, indexed by the EXIF value; composing two is a matrix product.
using Matrix = std::array<int, 4>;
inline constexpr std::array<Matrix, 9> MATRICES{{
    {1, 0, 0, 1},    // (unused)
    {1, 0, 0, 1},    // none
    {-1, 0, 0, 1},   // mirror left-right
    {-1, 0, 0, -1},  // half turn
    {1, 0, 0, -1},   // mirror top-bottom
    {0, 1, 1, 0},    // transpose
    {0, -1, 1, 0},   // quarter turn clockwise
    {0, -1, -1, 0},  // transverse
    {0, 1, -1, 0},   // quarter turn counter-clockwise
}};

constexpr const Matrix& matrix(Symmetry s) {
    return MATRICES[static_cast<std::size_t>(s)];
}

constexpr Symmetry of_matrix(const Matrix& m) {
    for (const Symmetry s : ALL_SYMMETRIES) {
        if (matrix(s) == m)
            return s;
    }
    return Symmetry::none;  // unreachable: the eight are closed under products
}
}  // namespace symmetry_detail

// `first`, then `then`, as one symmetry.
constexpr Symmetry compose(Symmetry first, Symmetry then) {
    using symmetry_detail::matrix;
    const auto& a = matrix(then);
    const auto& b = matrix(first);
    return symmetry_detail::of_matrix({a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3],
                                       a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3]});
}

// The symmetry that undoes `s`: compose(s, inverse(s)) is none.
constexpr Symmetry inverse(Symmetry s) {
    // The matrices are orthogonal: the inverse is the transpose.
    const auto& m = symmetry_detail::matrix(s);
    return symmetry_detail::of_matrix({m[0], m[2], m[1], m[3]});
}

// The symmetry exchanges width and height (quarter turns, transpose, transverse), so that every
// per-axis value (sizes, resolutions) is exchanged with it.
constexpr bool swaps_axes(Symmetry s) {
    return symmetry_detail::matrix(s)[0] == 0;
}

// Where the input's last pixel (its bottom-right corner) lands: in the result's first column
// (result_first_column_is_input_end) or first row. A lossless JPEG transform can move only whole
// blocks, so a partial block at the input's end that would land there is dropped: the result's
// width, or height, is trimmed to whole blocks.
constexpr bool result_first_column_is_input_end(Symmetry s) {
    const auto& m = symmetry_detail::matrix(s);
    return m[0] + m[1] < 0;  // the result's x runs against the input's axes
}
constexpr bool result_first_row_is_input_end(Symmetry s) {
    const auto& m = symmetry_detail::matrix(s);
    return m[2] + m[3] < 0;
}

// Where a point of the input lands in the result, in continuous coordinates (0 to `width`
// across, 0 to `height` down; a pixel's centre is half a pixel in): for regions and subject
// locations that metadata gives in pixels or normalised to 0..1.
struct PlanePoint {
    double x, y;
};
constexpr PlanePoint map_point(Symmetry s, PlanePoint p, double width, double height) {
    const auto& m = symmetry_detail::matrix(s);
    const double out_w = swaps_axes(s) ? height : width;
    const double out_h = swaps_axes(s) ? width : height;
    const double cx = p.x - width / 2;
    const double cy = p.y - height / 2;
    return {m[0] * cx + m[1] * cy + out_w / 2, m[2] * cx + m[3] * cy + out_h / 2};
}

// For the sample mover: where the result's pixel (x, y) comes from in an input of `width` x
// `height` pixels: in_x = ax * x + bx * y + cx, in_y = ay * x + by * y + cy.
struct SourceMap {
    long ax, bx, cx, ay, by, cy;
};
constexpr SourceMap source_map(Symmetry s, long width, long height) {
    // out = M * in on centred coordinates, so in = M^T * out; the offsets put the corners back.
    const auto& m = symmetry_detail::matrix(s);
    const long out_w = swaps_axes(s) ? height : width;
    const long out_h = swaps_axes(s) ? width : height;
    const long ax = m[0], bx = m[2], ay = m[1], by = m[3];
    // The result's corner (0, 0) and (out_w - 1, out_h - 1) map onto opposite input corners.
    const long cx = (width - 1 - ax * (out_w - 1) - bx * (out_h - 1)) / 2;
    const long cy = (height - 1 - ay * (out_w - 1) - by * (out_h - 1)) / 2;
    return {ax, bx, cx, ay, by, cy};
}

}  // namespace tiltora
