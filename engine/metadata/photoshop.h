// Photoshop's image resources (a list of "8BIM" blocks, in a JPEG's APP13 segment after
// "Photoshop 3.0\0" and in a TIFF's tag 34377): the preview they keep (resource 1036, or 1033 in
// older files, whose JPEG has red and blue exchanged) made to show the turned picture. Every
// other resource is kept byte for byte. Works on untrusted bytes: every length is checked.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tiltora::photoshop {

inline constexpr std::string_view JPEG_ID{"Photoshop 3.0\0", 14};

// Makes the new preview from the old one's JPEG data; `red_blue_exchanged` for resource 1033.
// nullopt when it cannot.
using PreviewMaker = std::function<std::optional<std::vector<std::uint8_t>>(
    std::span<const std::uint8_t> jpeg, bool red_blue_exchanged)>;

struct TurnedResources {
    std::vector<std::uint8_t> bytes;
    bool preview_removed = false;  // a preview that could not be made again was left out
};

// The resource list with each preview replaced by `make`'s (its header made to describe it: JPEG
// RGB, its width, height and bytes per row, 24 bits per pixel, one plane)
// or, where `make` gives none or the list would outgrow `max_size`, removed. nullopt when the
// list cannot be followed or holds no preview.
std::optional<TurnedResources> turn_previews(std::span<const std::uint8_t> resources,
                                             const PreviewMaker& make, std::size_t max_size);

// The JPEG data of the first preview in the list (for checks), with its resource id.
struct Preview {
    std::uint16_t id = 0;
    std::span<const std::uint8_t> jpeg;
};
std::optional<Preview> find_preview(std::span<const std::uint8_t> resources);

}  // namespace tiltora::photoshop
