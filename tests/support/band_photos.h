// Photos that the steerable fixture model reads in a known way: bright bands on a dark ground,
// written in the format that the file's extension names (tests/support/pictures.h). The model
// scores each edge by its brightness: a band on the left asks for a quarter turn clockwise,
// bottom for 180, right for a quarter turn counter-clockwise, top for nothing. Three pictures,
// each kept as it is because tests compare the confidences the model gives them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tiltora::test {

// ---- A square with a band of its own grey on any of its four edges ----

// Grey levels of the four edge bands of a square photo; 0 means no band.
struct Bands {
    int top = 0;
    int left = 0;
    int bottom = 0;
    int right = 0;
};

inline constexpr int PHOTO_SIDE = 400;
inline constexpr int BAND_WIDTH = 100;  // a quarter of the side
inline constexpr int BACKGROUND = 16;

// Writes a PHOTO_SIDE square photo of grey BACKGROUND with the given bands.
void make_edge_bands_photo(const std::filesystem::path& path, Bands bands);

// The mean grey level of each edge band of the photo as it decodes now (EXIF applied).
Bands measure_edge_bands(const std::filesystem::path& path);

// ---- A square with one left band ----

// A `side` square of grey `background` whose left band (a fifth of the width) has grey `band`.
// The model's confidence in "turn 90° clockwise" grows with the difference; equal values leave
// it unsure between all four.
void make_left_band_photo(const std::filesystem::path& path, int background, int band,
                          int side = 416);

// ---- A landscape photo with a band and a corner mark, and its check ----

inline constexpr int BAND_PHOTO_WIDTH = 1280;  // multiples of 16: every JPEG turn is perfect
inline constexpr int BAND_PHOTO_HEIGHT = 960;

// A BAND_PHOTO_WIDTH × BAND_PHOTO_HEIGHT photo, dark with a bright band on its left edge and a
// mid-grey mark in its top-left corner. The model asks for a quarter turn clockwise, sure of it;
// once turned, it sees an upright photo.
void make_marked_band_photo(const std::filesystem::path& path);

enum class PhotoCheck { original, turned, damaged };
// Whether `path` holds `original` byte for byte, make_marked_band_photo's photo complete and
// turned a quarter clockwise (decodes without a warning, sides swapped, Orientation 1, the band
// at the top) or anything else. `why` receives the reason for `damaged`.
PhotoCheck check_marked_band_photo(const std::filesystem::path& path,
                                   const std::vector<std::uint8_t>& original,
                                   std::string* why = nullptr);

}  // namespace tiltora::test
