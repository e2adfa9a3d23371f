// Making a JPEG's XMP packet agree with a lossless turn: the few properties that describe the
// pixel grid, edited in the packet's text, everything else left byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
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

// One item of a container directory (Container:Directory, a list of Container:Item, as phones
// write for a gain map or a motion photo's video after the picture): the first item is the
// primary picture; each further one is found from the end of the file by the lengths of the
// items after it.
struct ContainerItem {
    std::string mime;
    std::string semantic;
    std::optional<std::uint64_t> length;   // Item:Length, where given and a number
    std::optional<std::uint64_t> padding;  // Item:Padding, where given and a number
    bool unreadable = false;               // a length or padding that is given but not a number
    std::optional<Span> length_text;       // where the length stands in the packet
};

// The items of the packet's container directory, in order; nullopt when it has none.
std::optional<std::vector<ContainerItem>> read_container(std::string_view packet);

// The packet with the length of each item `lengths` gives a value for rewritten (items as read
// from this packet; one value, or none, for each).
std::string with_item_lengths(std::string_view packet, const std::vector<ContainerItem>& items,
                              const std::vector<std::optional<std::uint64_t>>& lengths);

// The older motion photos' video: Camera:MicroVideoOffset, the video's length counted from the
// end of the file. nullopt where absent or not a number.
std::optional<std::uint64_t> micro_video_offset(std::string_view packet);

}  // namespace tiltora::xmp
