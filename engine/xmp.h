// Making a JPEG's XMP packet agree with a lossless turn: the few properties that describe the
// pixel grid, edited in the packet's text, everything else left byte for byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exif.h"

namespace tiltora::xmp {

// The identifier that starts the APP1 segment of the main XMP packet (extended XMP segments
// have another and are left as they are: they hold no orientation).
inline constexpr std::string_view JPEG_ID{"http://ns.adobe.com/xap/1.0/\0", 29};

// The packet after the turn: tiff:Orientation 1; tiff:ImageWidth/ImageLength and
// exif:PixelXDimension/PixelYDimension by exif::turned_dimensions. Properties are found by their
// namespace, whatever prefix the packet binds it to, as attributes or as simple elements.
// nullopt when nothing needs changing.
std::optional<std::string> turn_packet(std::string_view packet, const exif::TurnedFrame& frame);

// For checks: the text of tiff:Orientation, and of exif:PixelXDimension / PixelYDimension.
struct Facts {
    std::optional<std::string> orientation;
    std::optional<std::string> pixel_x;
    std::optional<std::string> pixel_y;
};
Facts read_facts(std::string_view packet);

// Where each tiff:Orientation value stands in the packet: [begin, end) of its text.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::vector<Span> orientation_values(std::string_view packet);

}  // namespace tiltora::xmp
