// Previews made again from a turned picture: where a small JPEG that a photo carries (the EXIF
// thumbnail, a Photoshop preview) cannot be turned exactly (its size is off its own block grid),
// a new one is made from the photo's picture as the turn leaves it, at the old preview's size
// turned, with its colour sampling and a quality close to its own. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/turn/symmetry.h"

namespace tiltora::detail {

// The quality (1 to 100) of the IJG scale whose luminance table is nearest to the first
// quantisation table of `jpeg`; nullopt when it has none that can be read.
std::optional<int> estimate_jpeg_quality(std::span<const std::uint8_t> jpeg);

// A baseline JPEG of `old_preview`'s size with width and height exchanged when `symmetry` swaps
// the axes, showing the picture of `photo` (a whole JPEG, as stored) with `symmetry` applied to
// it: scaled to fit, centred on black where the proportions differ (as cameras pad theirs).
// Colour sampling and quality follow the old preview's; `red_blue_exchanged` stores red as blue
// and blue as red (as Photoshop's oldest previews do). nullopt when either cannot be read.
std::optional<std::vector<std::uint8_t>> remake_preview(std::span<const std::uint8_t> photo,
                                                        Symmetry symmetry,
                                                        std::span<const std::uint8_t> old_preview,
                                                        bool red_blue_exchanged = false);

// The same from the 8-bit pixels of a picture that `symmetry` already turned (a TIFF's samples,
// as the turn leaves them): the old preview's size is turned by `symmetry`, the picture only
// scaled.
std::optional<std::vector<std::uint8_t>> remake_preview_from(
    const ClassifierPixels& turned_picture, Symmetry symmetry,
    std::span<const std::uint8_t> old_preview, bool red_blue_exchanged = false);

}  // namespace tiltora::detail
