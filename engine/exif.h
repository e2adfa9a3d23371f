// Reading and resetting the EXIF Orientation tag (TIFF tag 274) without decoding pixels.
// Everything here works on untrusted bytes: out-of-range offsets and loops are rejected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

}  // namespace tiltora::exif
