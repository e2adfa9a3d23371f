// Turning a JPEG by its orientation tag: the EXIF Orientation value (and the XMP
// tiff:Orientation, where there is one) is set to the one that shows the stored picture upright,
// and no pixel and no other byte of meaning changes. Used where a lossless transform of the
// pixels would cut partial blocks at the picture's edge, or would separate the picture from
// what is stored after it (a second picture, a gain map, a video). Works on untrusted bytes:
// every offset is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/turn/symmetry.h"

namespace tiltora::jpeg_tag {

// The failure of a tag turn whose file keeps its multi-picture index ahead of the segment that
// must grow: growing it would move the later pictures away from where the index points.
inline constexpr std::string_view INDEX_BEFORE_EXIF_MESSAGE =
    "This JPEG photo stores its list of pictures before its EXIF block, so its orientation tag "
    "cannot be added without breaking that list; it was left alone.";

// The failure of a tag turn whose EXIF block has no room for an Orientation entry (a JPEG
// segment holds at most 64 KB).
inline constexpr std::string_view EXIF_FULL_MESSAGE =
    "This JPEG photo's EXIF block is full, so no orientation tag can be added to it; it was left "
    "alone.";

// The failure of a tag turn on bytes whose marker structure cannot be followed.
inline constexpr std::string_view UNREADABLE_STRUCTURE_MESSAGE =
    "This JPEG photo's structure could not be followed, so its orientation tag could not be "
    "set; it was left alone.";

// What a new EXIF block needs to describe the picture (when the photo has none).
struct PictureFacts {
    std::uint32_t width = 0;   // as stored
    std::uint32_t height = 0;  // as stored
};

struct TagTurn {
    std::vector<std::uint8_t> bytes;  // the whole file after the turn
    int orientation = 1;              // the EXIF Orientation value now stored
    bool exif_added = false;          // the photo had no EXIF block; one was added
    bool ifd0_rebuilt = false;        // the EXIF block had no Orientation entry; one was added
    std::size_t growth = 0;           // bytes added (0 when every change was made in place)
    // Where the picture's entropy-coded data begins, in the original and in the result (it is
    // byte for byte the same from there on, except for embedded pictures' Orientation values).
    std::size_t scan_original = 0;
    std::size_t scan_result = 0;
};

// The JPEG with its stored orientation changed so that a viewer applies `shown` to its stored
// pixels. In place wherever a value is already stored (same length, no byte moves); an IFD0
// without an Orientation entry is copied with one added to the end of the EXIF block (nothing in
// the block moves; the header points at the copy); a photo without EXIF gets an EXIF block with
// what the EXIF standard requires of a JPEG, after its SOI and JFIF segments. Pictures listed
// in a multi-picture index whose own Orientation said what the primary's said get the new value
// too, in place. Throws TurnFailure (turn_failure.h) with one of the messages above: the kind
// trailing_data for INDEX_BEFORE_EXIF_MESSAGE, no_room_for_tag for EXIF_FULL_MESSAGE, damaged for
// UNREADABLE_STRUCTURE_MESSAGE.
TagTurn turn_by_tag(std::span<const std::uint8_t> jpeg, Symmetry shown, const PictureFacts& facts);

// The offset of the first SOS marker's entropy-coded data and the list of header segments
// before it; nullopt when the markers before the first scan cannot be followed.
struct Segment {
    std::size_t start = 0;  // the 0xFF of the marker
    std::size_t end = 0;    // just past the segment
    std::uint8_t marker = 0;
};
struct Header {
    std::vector<Segment> segments;  // SOI excluded, up to and including the first SOS
    std::size_t scan = 0;           // just past the first SOS segment
};
std::optional<Header> read_header(std::span<const std::uint8_t> jpeg);

}  // namespace tiltora::jpeg_tag
