// Making a JPEG's XMP packet agree with a lossless turn: the few properties that describe the
// pixel grid, edited in the packet's text, everything else left byte for byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/metadata/exif.h"

namespace tiltora::xmp {

// The identifier that starts the APP1 segment of the main XMP packet (extended XMP segments
// have another and are left as they are: they hold no orientation).
inline constexpr std::string_view JPEG_ID{"http://ns.adobe.com/xap/1.0/\0", 29};

// The packet after the turn: tiff:Orientation 1; tiff:ImageWidth/ImageLength and
// exif:PixelXDimension/PixelYDimension by exif::turned_dimensions; tiff:X/YResolution and
// exif:FocalPlaneX/YResolution exchanged when the turn swaps the axes (each given once); every
// region by turned_region, and mwg-rs:AppliedToDimensions by exif::turned_dimensions. Properties
// are found by their namespace, whatever prefix the packet binds it to, as attributes or as simple
// elements. nullopt when nothing needs changing.
std::optional<std::string> turn_packet(std::string_view packet, const exif::TurnedFrame& frame);

// A face or subject region as a share of the picture's sides (0 to 1): MWG's mwg-rs:Area
// (normalised; x, y its centre, w and h its size, or a point without them) or Microsoft's
// MPReg:Rectangle (x, y its top left corner, then w, h).
struct Region {
    enum class Kind { centre, corner };
    Kind kind = Kind::centre;
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    bool has_size = false;
};

// Every region of the packet, in the order found (MWG's, then Microsoft's).
std::vector<Region> read_regions(std::string_view packet);

// Where a region lies in the turned picture (the same part of the picture; what a trim cut is
// left out of the shares).
Region turned_region(const Region& region, const exif::TurnedFrame& frame);

// For checks: the text of tiff:Orientation, of exif:PixelXDimension / PixelYDimension and of
// the per-axis resolutions (the first value of each).
struct Facts {
    std::optional<std::string> orientation;
    std::optional<std::string> pixel_x;
    std::optional<std::string> pixel_y;
    std::optional<std::string> x_resolution;
    std::optional<std::string> y_resolution;
    std::optional<std::string> focal_plane_x_resolution;
    std::optional<std::string> focal_plane_y_resolution;
};
Facts read_facts(std::string_view packet);

// Where each tiff:Orientation value stands in the packet: [begin, end) of its text.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::vector<Span> orientation_values(std::string_view packet);

}  // namespace tiltora::xmp
