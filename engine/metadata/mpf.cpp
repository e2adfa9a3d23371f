/*
 * Finds the first "MPF" segment of a JPEG header, reads the table of 16-byte entries it points to,
 * and writes new sizes and offsets over old ones. read_index turns positions within the segment
 * into file offsets (base, and each entry's field). write_entry relies on these and on the
 * recorded byte order, so it needs a buffer laid out like the one that was read.
 */
#include "engine/metadata/mpf.h"

#include "engine/metadata/byte_order.h"
#include "engine/turn/jpeg_tag.h"

namespace tiltora::mpf {

namespace {

using byte_order::put32;
using byte_order::u16;
using byte_order::u32;

constexpr std::uint16_t MP_ENTRY_TAG = 0xB002;
constexpr std::uint16_t TYPE_UNDEFINED = 7;
constexpr std::size_t ENTRY_BYTES = 16;
// More would not fit one segment's index anyway.
constexpr std::uint32_t MAX_ENTRIES = 4096;

// Subtracting only once `at` is known to be within `size` keeps the test from wrapping, however
// large the stored numbers are.
bool fits(std::size_t size, std::uint64_t at, std::uint64_t length) {
    return at <= size && length <= size - at;
}

}  // namespace

std::optional<Index> read_index(std::span<const std::uint8_t> jpeg) {
    const auto header = jpeg_tag::read_header(jpeg);
    if (!header)
        return std::nullopt;
    for (const jpeg_tag::Segment& s : header->segments) {
        // Marker and length take 4 bytes, the identifier 4 and the TIFF header 8, so the header
        // can be read below without further checks.
        if (s.marker != 0xE2 || s.end - s.start < 4 + 4 + 8)
            continue;
        const std::size_t id = s.start + 4;
        if (!(jpeg[id] == 'M' && jpeg[id + 1] == 'P' && jpeg[id + 2] == 'F' && jpeg[id + 3] == 0))
            continue;
        Index index;
        index.segment_start = s.start;
        index.segment_end = s.end;
        index.base = id + 4;
        // The index may only be read within its segment.
        const std::span<const std::uint8_t> tiff = jpeg.subspan(index.base, s.end - index.base);
        if (tiff[0] == 'I' && tiff[1] == 'I' && tiff[2] == 0x2A && tiff[3] == 0) {
            index.little_endian = true;
        } else if (tiff[0] == 'M' && tiff[1] == 'M' && tiff[2] == 0 && tiff[3] == 0x2A) {
            index.little_endian = false;
        } else {
            return std::nullopt;
        }
        const bool le = index.little_endian;
        const std::uint32_t ifd = u32(tiff, 4, le);
        if (!fits(tiff.size(), ifd, 2))
            return std::nullopt;
        const std::uint16_t count = u16(tiff, ifd, le);
        // Worked out in 64 bits so it cannot wrap: an IFD at 8 with 3 entries needs 10 + 36 = 46
        // bytes.
        if (!fits(tiff.size(), std::uint64_t{ifd} + 2, std::uint64_t{count} * 12))
            return std::nullopt;
        for (std::uint16_t k = 0; k < count; ++k) {
            const std::size_t e = ifd + 2 + std::size_t{k} * 12;
            if (u16(tiff, e, le) != MP_ENTRY_TAG)
                continue;
            const std::uint32_t bytes = u32(tiff, e + 4, le);
            // The count is in bytes for this type, so 3 pictures give 48.
            if (u16(tiff, e + 2, le) != TYPE_UNDEFINED || bytes % ENTRY_BYTES != 0 ||
                bytes / ENTRY_BYTES > MAX_ENTRIES)
                return std::nullopt;
            const std::uint32_t at = u32(tiff, e + 8, le);
            if (!fits(tiff.size(), at, bytes))
                return std::nullopt;
            for (std::uint32_t i = 0; i < bytes / ENTRY_BYTES; ++i) {
                const std::size_t f = at + std::size_t{i} * ENTRY_BYTES;
                Entry entry;
                entry.attribute = u32(tiff, f, le);
                entry.size = u32(tiff, f + 4, le);
                entry.offset = u32(tiff, f + 8, le);
                // `f` counts from the byte-order mark; write_entry needs a position in the file.
                entry.field = index.base + f;
                index.entries.push_back(entry);
            }
            return index.entries.empty() ? std::nullopt : std::optional<Index>(index);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The attribute before these two fields and the four bytes after them stay as they are.
void write_entry(std::span<std::uint8_t> file, const Index& index, const Entry& entry,
                 std::uint32_t size, std::uint32_t offset) {
    put32(file, entry.field + 4, index.little_endian, size);
    put32(file, entry.field + 8, index.little_endian, offset);
}

}  // namespace tiltora::mpf
