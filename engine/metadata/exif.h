// Reading and resetting the EXIF Orientation tag (TIFF tag 274) without decoding pixels.
// Everything here works on untrusted bytes: out-of-range offsets and loops are rejected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/turn/symmetry.h"

namespace tiltora::exif {

// Where the Orientation value sits in a buffer, and what it holds.
struct OrientationTag {
    int value = 1;              // as stored (any 16-bit value)
    std::size_t offset = 0;     // byte offset of the 2-byte value within the buffer
    bool little_endian = true;  // byte order of the value
};

// A TIFF structure ("II*\0" / "MM\0*" header, IFD0): the Orientation tag of IFD0.
std::optional<OrientationTag> find_in_tiff(std::span<const std::uint8_t> tiff);
// A JPEG stream: the first APP1 "Exif\0\0" segment before the first SOS/SOF's scan data.
// The offset is relative to the start of the JPEG buffer.
std::optional<OrientationTag> find_in_jpeg(std::span<const std::uint8_t> jpeg);
// A PNG stream: the eXIf chunk (offset relative to the PNG buffer).
std::optional<OrientationTag> find_in_png(std::span<const std::uint8_t> png);

// The Orientation of a JPEG, PNG or TIFF buffer (found from its signature); 1 when absent.
int orientation_of(std::span<const std::uint8_t> file);

// Writes `value` over the tag in place (same byte order). The buffer must be the one searched.
void write_value(std::span<std::uint8_t> buffer, const OrientationTag& tag, int value);

// What a lossless turn did to a photo's pixel grid.
struct TurnedFrame {
    std::uint32_t old_width = 0;
    std::uint32_t old_height = 0;
    std::uint32_t new_width = 0;  // after the turn, partial edge blocks trimmed
    std::uint32_t new_height = 0;
    Symmetry symmetry = Symmetry::none;  // what the turn did to the stored picture
};

// EXIF SubjectArea (2 to 4 values: a point, a circle's centre and diameter, a rectangle's centre
// and size) or SubjectLocation (a point), in pixels of the stored picture, as they are to read
// after the turn: the point mapped (less what a trim cut, kept inside the picture), a
// rectangle's width and height exchanged with the axes. Other value counts are kept.
std::vector<std::uint32_t> turned_subject(std::vector<std::uint32_t> values,
                                          const TurnedFrame& frame);

// The pixel dimensions a photo's metadata should give after the turn, from what it gave before
// (either may be absent). Values that described the stored picture become the turned picture's
// size; others (a stale size from before an earlier crop) are exchanged for a quarter turn and
// otherwise kept.
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> turned_dimensions(
    std::optional<std::uint32_t> x, std::optional<std::uint32_t> y, const TurnedFrame& frame);

// Turns an EXIF thumbnail (a small JPEG) with the photo's transform; nullopt when it cannot be
// turned exactly.
using ThumbnailTurner =
    std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;

struct TurnedExif {
    std::vector<std::uint8_t> tiff;
    bool thumbnail_removed = false;
};

// The EXIF TIFF structure (what follows "Exif\0\0" in APP1) of a photo after a lossless turn:
// Orientation 1; ImageWidth/ImageLength of IFD0 and PixelXDimension/PixelYDimension of the Exif
// IFD by turned_dimensions; XResolution and YResolution of IFD0, and FocalPlaneX/YResolution of
// the Exif IFD, exchanged when the turn swaps the axes (where their values overlap nothing else);
// SubjectArea and SubjectLocation by turned_subject;
// the IFD1 thumbnail replaced by `turn_thumbnail`'s result (its offset and length rewritten) or,
// when it cannot be turned exactly or the structure would grow beyond `max_size` bytes, removed
// (IFD1 unlinked); left as it is when `turn_thumbnail` is empty. Every other byte stays as it was.
// nullopt when the structure cannot be followed, or nothing in it needs changing.
std::optional<TurnedExif> turn_exif(std::span<const std::uint8_t> tiff, const TurnedFrame& frame,
                                    const ThumbnailTurner& turn_thumbnail, std::size_t max_size);

// A TIFF RATIONAL as stored: numerator, denominator.
using Rational = std::pair<std::uint32_t, std::uint32_t>;

// What a turn's plan and check read from an EXIF TIFF structure.
struct ExifFacts {
    std::optional<int> orientation;
    std::optional<std::uint32_t> image_width;                    // IFD0 ImageWidth
    std::optional<std::uint32_t> image_length;                   // IFD0 ImageLength
    std::optional<Rational> x_resolution;                        // IFD0 XResolution
    std::optional<Rational> y_resolution;                        // IFD0 YResolution
    std::optional<std::uint32_t> pixel_x;                        // PixelXDimension
    std::optional<std::uint32_t> pixel_y;                        // PixelYDimension
    std::optional<Rational> focal_plane_x_resolution;            // Exif IFD FocalPlaneXResolution
    std::optional<Rational> focal_plane_y_resolution;            // Exif IFD FocalPlaneYResolution
    std::optional<std::vector<std::uint32_t>> subject_area;      // Exif IFD SubjectArea
    std::optional<std::vector<std::uint32_t>> subject_location;  // Exif IFD SubjectLocation
    std::optional<std::span<const std::uint8_t>> thumbnail;      // the IFD1 JPEG, within `tiff`
};
std::optional<ExifFacts> read_facts(std::span<const std::uint8_t> tiff);

// The TIFF structure of the first APP1 EXIF segment of a JPEG, and the offset of the segment's
// marker; nullopt when there is none before the first scan.
struct JpegSegment {
    std::size_t start = 0;                  // offset of the 0xFF of the marker
    std::size_t end = 0;                    // offset just past the segment
    std::span<const std::uint8_t> payload;  // after the identifier
};
std::optional<JpegSegment> find_app1(std::span<const std::uint8_t> jpeg,
                                     std::span<const std::uint8_t> id);
// The same for the first segment of another marker (0xE0: APP0, …) whose payload starts with `id`.
std::optional<JpegSegment> find_segment(std::span<const std::uint8_t> jpeg, std::uint8_t marker,
                                        std::span<const std::uint8_t> id);

}  // namespace tiltora::exif
