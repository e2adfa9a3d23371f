/*
 * Draws grey test photos with bright bands along their edges, saves them, and later reads files
 * back to tell from the bands where each edge ended up. Pictures are pure grey, so reading one
 * channel is enough. Samples are averaged over areas set in from the borders, which keeps blurred
 * edges from deciding a result. The marked photo adds a corner patch, and its checker sorts a file
 * into untouched, turned or damaged.
 */
#include "tests/support/band_photos.h"

#include <stdexcept>

#include "engine/codec/decode.h"
#include "engine/metadata/exif.h"
#include "tests/support/pictures.h"
#include "tests/support/sandbox.h"

namespace tiltora::test {

namespace fs = std::filesystem;

void make_edge_bands_photo(const fs::path& path, Bands bands) {
    RgbPicture picture(PHOTO_SIDE, PHOTO_SIDE, BACKGROUND);
    // A grey of zero or less draws nothing, so that edge keeps the background.
    const auto band = [&](int grey, int x, int y, int w, int h) {
        if (grey > 0)
            picture.fill(x, y, w, h, grey);
    };
    band(bands.top, 0, 0, PHOTO_SIDE, BAND_WIDTH);
    band(bands.left, 0, 0, BAND_WIDTH, PHOTO_SIDE);
    band(bands.bottom, 0, PHOTO_SIDE - BAND_WIDTH, PHOTO_SIDE, BAND_WIDTH);
    band(bands.right, PHOTO_SIDE - BAND_WIDTH, 0, BAND_WIDTH, PHOTO_SIDE);
    save_picture(path, picture);
}

Bands measure_edge_bands(const fs::path& path) {
    const RgbPicture image = load_picture(path);
    // The middle of each band only, away from the corners where bands cross.
    const auto mean = [&](int x0, int y0, int w, int h) {
        long sum = 0;
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x)
                sum += image.at(x, y)[0];
        }
        return static_cast<int>(sum / (static_cast<long>(w) * h));
    };
    // Width stands for both axes, so the picture must be square. With a side of 400, each strip
    // covers pixels 100 to 299 along its edge and starts 10 pixels in from it.
    const int side = image.width;
    const int inner = side / 2;
    const int strip = BAND_WIDTH / 2;
    return {mean(side / 4, 10, inner, strip), mean(10, side / 4, strip, inner),
            mean(side / 4, side - 10 - strip, inner, strip),
            mean(side - 10 - strip, side / 4, strip, inner)};
}

void make_left_band_photo(const fs::path& path, int background, int band, int side) {
    RgbPicture picture(side, side, background);
    picture.fill(0, 0, side / 5, side, band);
    save_picture(path, picture);
}

namespace {

constexpr int BAND = 240;
constexpr int DARK = 16;
constexpr int MARK = 110;
constexpr int MARK_SIDE = 96;
// Multiplying first matters: 35 / 100 alone is 0 in integer arithmetic.
constexpr int BAND_SIDE = BAND_PHOTO_WIDTH * 35 / 100;

double mean_of(const detail::Picture& picture, int x0, int y0, int w, int h) {
    double sum = 0;
    for (int y = y0; y < y0 + h; ++y) {
        // Rows are taken as tightly packed, with no padding between them.
        const std::uint8_t* row =
            picture.pixels.get() + static_cast<std::size_t>(y) * picture.width * picture.channels;
        for (int x = x0; x < x0 + w; ++x)
            sum += row[static_cast<std::size_t>(x) * picture.channels];
    }
    return sum / (static_cast<double>(w) * h);
}

}  // namespace

void make_marked_band_photo(const fs::path& path) {
    RgbPicture image(BAND_PHOTO_WIDTH, BAND_PHOTO_HEIGHT, DARK);
    image.fill(0, 0, BAND_SIDE, BAND_PHOTO_HEIGHT, BAND);
    // Drawn after the band, which would otherwise cover it.
    image.fill(0, 0, MARK_SIDE, MARK_SIDE, MARK);
    save_picture(path, image);
}

PhotoCheck check_marked_band_photo(const fs::path& path, const std::vector<std::uint8_t>& original,
                                   std::string* why) {
    const auto damaged = [&](const std::string& reason) {
        if (why)
            *why = path.filename().string() + ": " + reason;
        return PhotoCheck::damaged;
    };
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_bytes(path);
    } catch (const std::exception& e) {
        return damaged(e.what());
    }
    // Byte equality comes first, so an untouched file passes whatever its Orientation tag says.
    if (bytes == original)
        return PhotoCheck::original;
    // A tag other than 1 would make viewers turn the already turned pixels again.
    if (exif::orientation_of(bytes) != 1)
        return damaged("Orientation is not 1");
    detail::Picture picture;
    try {
        picture = detail::decode_photo(path);
    } catch (const std::exception& e) {
        return damaged(std::string("does not decode: ") + e.what());
    }
    if (picture.width != BAND_PHOTO_HEIGHT || picture.height != BAND_PHOTO_WIDTH) {
        return damaged("size " + std::to_string(picture.width) + "x" +
                       std::to_string(picture.height));
    }
    // Turned a quarter clockwise: the band lies along the top, the mark in the top-right corner.
    const int w = picture.width;
    const double top = mean_of(picture, MARK_SIDE + 20, 20, w - 2 * MARK_SIDE - 40, 200);
    const double bottom = mean_of(picture, 20, picture.height - 220, w - 40, 200);
    const double mark = mean_of(picture, w - MARK_SIDE + 16, 16, MARK_SIDE - 32, MARK_SIDE - 32);
    // The mark is bounded on both sides because its grey lies between the others: 98 to 122
    // passes, while band (240) or dark (16) in that corner fails. A counter-clockwise turn puts
    // the band at the bottom and fails too.
    if (top < BAND - 12 || bottom > DARK + 12 || mark < MARK - 12 || mark > MARK + 12) {
        return damaged("not the photo turned a quarter clockwise (top " + std::to_string(top) +
                       ", bottom " + std::to_string(bottom) + ", mark " + std::to_string(mark) +
                       ")");
    }
    return PhotoCheck::turned;
}

}  // namespace tiltora::test
