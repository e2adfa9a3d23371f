// The symmetry type's algebra against a reference built from elementary steps (mirror, flip,
// transpose) applied pixel by pixel: every composition of two, every inverse, the exchange of axes,
// the sample mover's map and the edges a lossless JPEG transform trims.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "engine/turn/symmetry.h"

namespace tiltora {
namespace {

struct Point {
    long x, y;
    bool operator<(const Point& o) const { return std::pair(x, y) < std::pair(o.x, o.y); }
    bool operator==(const Point& o) const = default;
};

// Where each pixel of a width x height picture goes, and the result's size.
struct Placement {
    long width, height;
    std::map<Point, Point> to;  // input pixel -> result pixel
};

Placement identity(long width, long height) {
    Placement p{width, height, {}};
    for (long y = 0; y < height; ++y)
        for (long x = 0; x < width; ++x)
            p.to[{x, y}] = {x, y};
    return p;
}

enum class Step { mirror, flip, transpose };

Placement then_step(Placement p, Step step) {
    for (auto& [from, at] : p.to) {
        switch (step) {
            case Step::mirror:
                at = {p.width - 1 - at.x, at.y};
                break;
            case Step::flip:
                at = {at.x, p.height - 1 - at.y};
                break;
            case Step::transpose:
                at = {at.y, at.x};
                break;
        }
    }
    if (step == Step::transpose)
        std::swap(p.width, p.height);
    return p;
}

// What a viewer does for each EXIF Orientation value, in elementary steps (the order they are
// applied in).
std::vector<Step> steps_of(int orientation) {
    switch (orientation) {
        case 2:
            return {Step::mirror};
        case 3:
            return {Step::mirror, Step::flip};
        case 4:
            return {Step::flip};
        case 5:
            return {Step::transpose};
        case 6:
            return {Step::transpose, Step::mirror};
        case 7:
            return {Step::transpose, Step::mirror, Step::flip};
        case 8:
            return {Step::transpose, Step::flip};
        default:
            return {};
    }
}

Placement reference(Placement p, Symmetry s) {
    for (const Step step : steps_of(exif_orientation(s)))
        p = then_step(std::move(p), step);
    return p;
}

bool same(const Placement& a, const Placement& b) {
    return a.width == b.width && a.height == b.height && a.to == b.to;
}

constexpr long W = 5, H = 3;  // odd and unequal: no axis maps onto itself

TEST(Symmetry, EveryCompositionOfTwoIsTheOneDoneStepByStep) {
    for (const Symmetry first : ALL_SYMMETRIES) {
        for (const Symmetry then : ALL_SYMMETRIES) {
            SCOPED_TRACE(::testing::Message()
                         << exif_orientation(first) << " then " << exif_orientation(then));
            const Placement stepwise = reference(reference(identity(W, H), first), then);
            EXPECT_TRUE(same(stepwise, reference(identity(W, H), compose(first, then))));
        }
    }
}

TEST(Symmetry, InverseUndoesAndAxesAreExchangedExactlyByTheDiagonalOnes) {
    for (const Symmetry s : ALL_SYMMETRIES) {
        SCOPED_TRACE(exif_orientation(s));
        const Placement done = reference(identity(W, H), s);
        EXPECT_TRUE(same(reference(done, inverse(s)), identity(W, H)));
        EXPECT_EQ(compose(s, inverse(s)), Symmetry::none);
        EXPECT_EQ(compose(inverse(s), s), Symmetry::none);
        EXPECT_EQ(swaps_axes(s), done.width != W);
    }
}

TEST(Symmetry, TheSampleMoversMapFindsEachResultPixelsSource) {
    for (const Symmetry s : ALL_SYMMETRIES) {
        SCOPED_TRACE(exif_orientation(s));
        const Placement done = reference(identity(W, H), s);
        const SourceMap m = source_map(s, W, H);
        for (const auto& [from, at] : done.to) {
            EXPECT_EQ(m.ax * at.x + m.bx * at.y + m.cx, from.x);
            EXPECT_EQ(m.ay * at.x + m.by * at.y + m.cy, from.y);
        }
    }
}

TEST(Symmetry, TrimmedEdgesAreWhereTheInputsLastPixelLands) {
    for (const Symmetry s : ALL_SYMMETRIES) {
        SCOPED_TRACE(exif_orientation(s));
        const Point last = reference(identity(W, H), s).to.at({W - 1, H - 1});
        EXPECT_EQ(result_first_column_is_input_end(s), last.x == 0);
        EXPECT_EQ(result_first_row_is_input_end(s), last.y == 0);
    }
}

TEST(Symmetry, OrientationValuesAndCorrectionsConvert) {
    for (int value = 1; value <= 8; ++value)
        EXPECT_EQ(exif_orientation(symmetry_of_orientation(value)), value);
    for (const int outside : {0, 9, -1, 65535})
        EXPECT_EQ(symmetry_of_orientation(outside), Symmetry::none);
    EXPECT_EQ(clockwise_turn(0), Symmetry::none);
    EXPECT_EQ(clockwise_turn(90), Symmetry::quarter_clockwise);
    EXPECT_EQ(clockwise_turn(180), Symmetry::half_turn);
    EXPECT_EQ(clockwise_turn(-90), Symmetry::quarter_counterclockwise);
    EXPECT_EQ(clockwise_turn(270), Symmetry::quarter_counterclockwise);
    EXPECT_EQ(clockwise_turn(45), Symmetry::none);
    // Stored lying on its left side (6), then a half turn: a counter-clockwise quarter turn.
    EXPECT_EQ(compose(Symmetry::quarter_clockwise, clockwise_turn(180)),
              Symmetry::quarter_counterclockwise);
    static_assert(compose(Symmetry::transpose, Symmetry::mirror_left_right) ==
                  Symmetry::quarter_clockwise);
}

}  // namespace
}  // namespace tiltora
