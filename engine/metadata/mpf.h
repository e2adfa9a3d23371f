// Reading the multi-picture index (APP2 "MPF") of a JPEG: where each picture it lists begins and
// how long it is, and where those two numbers are stored, so that they can be rewritten. Works
// on untrusted bytes: every offset is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tiltora::mpf {

struct Entry {
    std::uint32_t attribute = 0;
    std::uint32_t size = 0;    // bytes of the picture
    std::uint32_t offset = 0;  // from the index's byte-order mark; 0 for the primary picture
    std::size_t field = 0;     // file offset of the entry's 16 bytes
};

struct Index {
    std::size_t segment_start = 0;  // the 0xFF of the APP2 marker
    std::size_t segment_end = 0;    // just past the segment
    std::size_t base = 0;           // file offset of the byte-order mark ("II" or "MM")
    bool little_endian = true;
    std::vector<Entry> entries;
    // Where the picture of `entry` begins in the file: 0 for the primary, else base + offset.
    std::size_t picture_start(const Entry& entry) const {
        return entry.offset == 0 ? 0 : base + entry.offset;
    }
};

// The first APP2 "MPF\0" segment before the first scan, parsed; nullopt when there is none or
// its index cannot be read (a damaged index counts as absent: what follows the picture is then
// treated as data of unknown structure).
std::optional<Index> read_index(std::span<const std::uint8_t> jpeg);

// Writes `size` and `offset` into the entry's fields of `file` (laid out as when read).
void write_entry(std::span<std::uint8_t> file, const Index& index, const Entry& entry,
                 std::uint32_t size, std::uint32_t offset);

}  // namespace tiltora::mpf
