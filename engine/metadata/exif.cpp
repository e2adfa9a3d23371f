/*
 * Finds the orientation value in TIFF, JPEG and PNG bytes, and rewrites an EXIF structure so that
 * its numbers and its preview match a picture that has been turned. The finders return the value
 * with its offset in the buffer they were given, and write_value later patches two bytes at that
 * offset, so the buffer must keep its layout in between. turn_exif and read_facts parse a classic
 * TIFF structure through Structure instead. While turning, values are read from the untouched
 * input and written to a copy, so a failure halfway leaves the input as it was.
 */
#include "engine/metadata/exif.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "engine/metadata/byte_order.h"

namespace tiltora::exif {

namespace {

using byte_order::u16;
using byte_order::u32;
using byte_order::u64;

constexpr std::uint16_t ORIENTATION_TAG = 274;
constexpr std::uint16_t TYPE_SHORT = 3;

// Bounds-checked reads: every offset comes from the file, so every read is checked against the
// buffer before it happens, with the arithmetic arranged so that it cannot overflow.
bool fits(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint64_t length) {
    // The subtraction runs only once offset <= size is known, so it cannot wrap. Adding instead
    // would let a hostile length through: offset 8 plus length 2^64 - 1 wraps to 7, which looks as
    // if it fitted in 10 bytes.
    return offset <= bytes.size() && length <= bytes.size() - offset;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    if (bytes.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(prefix[i]))
            return false;
    }
    return true;
}

// A finder that parses a subspan reports an offset relative to that subspan; this adds the bytes
// cut off in front. For a JPEG whose EXIF segment follows the start marker directly, the TIFF
// structure begins at byte 12, so a value at 18 within it is reported as 30. An empty tag stays
// empty.
std::optional<OrientationTag> shifted(std::optional<OrientationTag> tag, std::size_t by) {
    if (tag)
        tag->offset += by;
    return tag;
}

// The EXIF payload of a PNG eXIf chunk or JPEG APP1 segment is a TIFF structure; some writers put
// the JPEG-style "Exif\0\0" prefix in front of it in PNG too, which readers tolerate.
std::optional<OrientationTag> find_in_exif_payload(std::span<const std::uint8_t> payload) {
    // The length is given because the text holds NUL bytes: built from the bare literal, the view
    // would stop after "Exif" and the subspan offset of 6 would no longer match it.
    constexpr std::string_view prefix{"Exif\0\0", 6};
    if (starts_with(payload, prefix))
        return shifted(find_in_tiff(payload.subspan(6)), 6);
    return find_in_tiff(payload);
}

}  // namespace

// Accepts classic TIFF and BigTIFF, and looks at the entries of the first directory in file order.
// The returned offset points at the two value bytes themselves, not at the entry.
std::optional<OrientationTag> find_in_tiff(std::span<const std::uint8_t> tiff) {
    if (tiff.size() < 8)
        return std::nullopt;
    bool little = false;
    if (tiff[0] == 'I' && tiff[1] == 'I') {
        little = true;
    } else if (!(tiff[0] == 'M' && tiff[1] == 'M')) {
        return std::nullopt;
    }
    const auto magic = u16(tiff, 2, little);

    // Only IFD0 is read, so IFD chains (and their loops) are never followed.
    std::uint64_t ifd = 0;
    // These three sizes are the classic layout: a 2-byte entry count, 12-byte entries, and the
    // value field 8 bytes into an entry. The BigTIFF branch replaces all of them together, and the
    // loop below works with either set.
    std::uint64_t count_size = 2;
    std::uint64_t entry_size = 12;
    std::uint64_t value_at = 8;
    if (magic == 42) {
        ifd = u32(tiff, 4, little);
    } else if (magic == 43) {  // BigTIFF: 8-byte offsets and counts, 20-byte entries
        // A BigTIFF header is 16 bytes long, so the size is checked before the 64-bit directory
        // offset at byte 8 is read. Its offset size must be 8 and the field after that zero.
        if (tiff.size() < 16 || u16(tiff, 4, little) != 8 || u16(tiff, 6, little) != 0) {
            return std::nullopt;
        }
        ifd = u64(tiff, 8, little);
        count_size = 8;
        entry_size = 20;
        value_at = 12;
    } else {
        return std::nullopt;
    }
    // An offset below 8 would point into the header. Checking the offset here, while it is still
    // 64 bits wide, also makes the narrowing to size_t below lossless.
    if (ifd < 8 || !fits(tiff, ifd, count_size))
        return std::nullopt;
    const std::size_t base = static_cast<std::size_t>(ifd);
    const std::uint64_t entries =
        count_size == 2 ? u16(tiff, base, little) : u64(tiff, base, little);
    // `first` is at most the buffer size, as the count was just checked to fit, so the subtraction
    // below cannot wrap. With a 26-byte classic buffer and the directory at 8, `first` is 10 and
    // one entry is readable, even if the count claims five.
    const std::uint64_t first = ifd + count_size;
    // Entries that do not fit in the buffer are not read; the ones before them still count.
    const std::uint64_t available = (tiff.size() - first) / entry_size;
    const std::uint64_t readable = entries < available ? entries : available;
    for (std::uint64_t i = 0; i < readable; ++i) {
        const auto entry = static_cast<std::size_t>(first + i * entry_size);
        if (u16(tiff, entry, little) != ORIENTATION_TAG)
            continue;
        const auto type = u16(tiff, entry + 2, little);
        const std::uint64_t count =
            count_size == 2 ? u32(tiff, entry + 4, little) : u64(tiff, entry + 4, little);
        // The first orientation entry decides: if it is malformed the search ends, and a later
        // duplicate is not tried. orientation_of then reports 1.
        if (type != TYPE_SHORT || count != 1)
            return std::nullopt;
        // A SHORT fills the first two bytes of the value field in either byte order, so no
        // adjustment for big-endian data is needed.
        const auto at = entry + static_cast<std::size_t>(value_at);
        return OrientationTag{u16(tiff, at, little), at, little};
    }
    return std::nullopt;
}

// Walks the segments from the start marker on. After a marker is read, `pos` stands on the
// segment's length field, and adding the length leads to the next marker because the length counts
// its own two bytes.
std::optional<OrientationTag> find_in_jpeg(std::span<const std::uint8_t> jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return std::nullopt;
    std::size_t pos = 2;
    while (pos < jpeg.size()) {
        if (jpeg[pos] != 0xFF)
            return std::nullopt;  // not a marker: the stream is damaged
        while (pos < jpeg.size() && jpeg[pos] == 0xFF)
            ++pos;  // fill bytes
        if (pos >= jpeg.size())
            return std::nullopt;
        const auto marker = jpeg[pos++];
        if (marker == 0xDA || marker == 0xD9)
            return std::nullopt;  // scan data or end: no EXIF
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;  // no length field
        if (!fits(jpeg, pos, 2))
            return std::nullopt;
        // Segment lengths are big-endian whatever byte order the TIFF structure inside uses. A
        // length below 2 must be refused, or `length - 2` would wrap to a huge payload size.
        const std::size_t length = u16(jpeg, pos, false);
        if (length < 2 || !fits(jpeg, pos, length))
            return std::nullopt;
        constexpr std::string_view exif_id{"Exif\0\0", 6};
        const auto payload = jpeg.subspan(pos + 2, length - 2);
        // The marker alone is not enough, since XMP packets use APP1 too; a segment with another
        // identifier is stepped over.
        if (marker == 0xE1 && starts_with(payload, exif_id)) {
            // Only the first EXIF segment counts, as in every common reader.
            return shifted(find_in_tiff(payload.subspan(6)), pos + 2 + 6);
        }
        pos += length;
    }
    return std::nullopt;
}

// After the signature, each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC.
// The CRC must be present but is not verified.
std::optional<OrientationTag> find_in_png(std::span<const std::uint8_t> png) {
    constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 8)
        return std::nullopt;
    for (std::size_t i = 0; i < 8; ++i) {
        if (png[i] != signature[i])
            return std::nullopt;
    }
    std::size_t pos = 8;
    while (fits(png, pos, 8)) {
        const std::uint32_t length = u32(png, pos, false);
        // PNG limits a chunk length to 2^31 - 1. The sum with the CRC is made in 64 bits so that
        // it cannot wrap, and once it fits, both the data and the step to the next chunk stay
        // within the buffer.
        if (length > 0x7FFFFFFFu || !fits(png, pos + 8, std::uint64_t{length} + 4)) {
            return std::nullopt;
        }
        const auto type = png.subspan(pos + 4, 4);
        // eXIf is only valid before the image data.
        if (starts_with(type, "IDAT") || starts_with(type, "IEND"))
            return std::nullopt;
        if (starts_with(type, "eXIf")) {
            return shifted(find_in_exif_payload(png.subspan(pos + 8, length)), pos + 8);
        }
        pos += std::size_t{12} + length;
    }
    return std::nullopt;
}

// The first bytes choose the finder, and whatever is neither JPEG nor PNG goes to find_in_tiff,
// which refuses data without a TIFF header. A missing or malformed tag counts as 1, upright. A
// stored value is returned as it is, without a check that it lies in 1 to 8.
int orientation_of(std::span<const std::uint8_t> file) {
    std::optional<OrientationTag> tag;
    if (file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8) {
        tag = find_in_jpeg(file);
    } else if (file.size() >= 1 && file[0] == 0x89) {
        tag = find_in_png(file);
    } else {
        tag = find_in_tiff(file);
    }
    return tag ? tag->value : 1;
}

// Both checks come before the first write, so an exception leaves the buffer unchanged. `tag` must
// come from a finder run on this same buffer: 6 is written as 06 00 or 00 06 according to the byte
// order recorded in it. Nothing else is updated, so the CRC of a PNG chunk that holds the tag is
// not recomputed here.
void write_value(std::span<std::uint8_t> buffer, const OrientationTag& tag, int value) {
    if (value < 0 || value > 0xFFFF)
        throw std::invalid_argument("orientation value out of range");
    if (tag.offset > buffer.size() || buffer.size() - tag.offset < 2) {
        throw std::out_of_range("orientation tag lies outside the buffer");
    }
    const auto lo = static_cast<std::uint8_t>(value & 0xFF);
    const auto hi = static_cast<std::uint8_t>(value >> 8);
    buffer[tag.offset] = tag.little_endian ? lo : hi;
    buffer[tag.offset + 1] = tag.little_endian ? hi : lo;
}

namespace {

// The width, length and resolution tags are looked up in IFD0, the two thumbnail tags and the
// strip offsets in IFD1, and the pixel, subject and focal plane tags in the directory that
// EXIF_IFD_TAG points to.
constexpr std::uint16_t IMAGE_WIDTH_TAG = 256;
constexpr std::uint16_t IMAGE_LENGTH_TAG = 257;
constexpr std::uint16_t STRIP_OFFSETS_TAG = 273;
constexpr std::uint16_t X_RESOLUTION_TAG = 282;
constexpr std::uint16_t Y_RESOLUTION_TAG = 283;
constexpr std::uint16_t THUMBNAIL_OFFSET_TAG = 513;  // JPEGInterchangeFormat
constexpr std::uint16_t THUMBNAIL_LENGTH_TAG = 514;  // JPEGInterchangeFormatLength
constexpr std::uint16_t EXIF_IFD_TAG = 34665;
constexpr std::uint16_t PIXEL_X_TAG = 40962;
constexpr std::uint16_t PIXEL_Y_TAG = 40963;
constexpr std::uint16_t SUBJECT_AREA_TAG = 37396;
constexpr std::uint16_t SUBJECT_LOCATION_TAG = 41492;
constexpr std::uint16_t FOCAL_PLANE_X_RESOLUTION_TAG = 41486;
constexpr std::uint16_t FOCAL_PLANE_Y_RESOLUTION_TAG = 41487;
constexpr std::uint16_t TYPE_LONG = 4;
constexpr std::uint16_t TYPE_RATIONAL = 5;
constexpr std::uint16_t TYPE_IFD = 13;

// One 12-byte directory entry. Its value is not kept: it is read from, or written to, the 4-byte
// field at `at` + 8, which holds either the value or the offset of a longer one.
struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::size_t at = 0;  // offset of the entry within the structure
};

struct Ifd {
    std::vector<Entry> entries;
    std::size_t next_at = 0;  // offset of the link to the next IFD
    // Returns the first entry when a tag is repeated, and null when it is absent, which the
    // readers of Structure accept. The pointer leads into `entries`, so the Ifd must outlive it.
    const Entry* find(std::uint16_t tag) const {
        for (const Entry& e : entries) {
            if (e.tag == tag)
                return &e;
        }
        return nullptr;
    }
};

// A classic TIFF structure as EXIF holds it (BigTIFF has no place in APP1).
struct Structure {
    // A view of the caller's buffer, which must outlive this object. Offsets in the structure
    // count from its first byte.
    std::span<const std::uint8_t> bytes;
    bool little = true;

    // Unlike find_in_tiff, this refuses a directory unless all of it fits, including the 4-byte
    // link at its end: three entries need 2 + 36 + 4 = 42 bytes. Later code relies on that when it
    // reads an entry's value field or the link without another check.
    std::optional<Ifd> ifd(std::uint64_t offset) const {
        if (offset < 8 || !fits(bytes, offset, 2))
            return std::nullopt;
        const auto base = static_cast<std::size_t>(offset);
        const std::uint64_t count = u16(bytes, base, little);
        if (!fits(bytes, offset + 2, count * 12 + 4))
            return std::nullopt;
        Ifd out;
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto at = static_cast<std::size_t>(base + 2 + i * 12);
            out.entries.push_back({u16(bytes, at, little), u16(bytes, at + 2, little),
                                   u32(bytes, at + 4, little), at});
        }
        out.next_at = static_cast<std::size_t>(base + 2 + count * 12);
        return out;
    }

    // A single SHORT or LONG held in the entry itself.
    std::optional<std::uint32_t> number(const Entry* e) const {
        if (e == nullptr || e->count != 1)
            return std::nullopt;
        if (e->type == TYPE_SHORT)
            return u16(bytes, e->at + 8, little);
        if (e->type == TYPE_LONG || e->type == TYPE_IFD)
            return u32(bytes, e->at + 8, little);
        return std::nullopt;
    }

    // Where the values of a SHORT entry of 2 to 4 values lie (in the entry when they fit in its
    // 4 bytes), when they fit in the structure; `outside`: not in the entry.
    struct Shorts {
        std::size_t at = 0;
        std::uint32_t count = 0;
        bool outside = false;
    };
    // Two values take 4 bytes and sit in the entry; three or four take 6 or 8, so the field holds
    // their offset instead. `outside` tells the caller that other entries could share those bytes.
    std::optional<Shorts> shorts_at(const Entry* e) const {
        if (e == nullptr || e->type != TYPE_SHORT || e->count < 2 || e->count > 4)
            return std::nullopt;
        if (e->count == 2)
            return Shorts{e->at + 8, 2, false};
        const std::uint32_t at = u32(bytes, e->at + 8, little);
        if (!fits(bytes, at, std::uint64_t{e->count} * 2))
            return std::nullopt;
        return Shorts{at, e->count, true};
    }
    std::optional<std::vector<std::uint32_t>> shorts(const Entry* e) const {
        const auto where = shorts_at(e);
        if (!where)
            return std::nullopt;
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i < where->count; ++i)
            out.push_back(u16(bytes, where->at + 2 * i, little));
        return out;
    }

    // Where a single RATIONAL's 8 bytes lie (always outside the entry), when they fit.
    std::optional<std::size_t> rational_at(const Entry* e) const {
        if (e == nullptr || e->count != 1 || e->type != TYPE_RATIONAL)
            return std::nullopt;
        const std::uint32_t at = u32(bytes, e->at + 8, little);
        if (!fits(bytes, at, 8))
            return std::nullopt;
        return at;
    }
    // The two numbers are returned as stored and no division is done, so a zero denominator
    // reaches the caller.
    std::optional<Rational> rational(const Entry* e) const {
        const auto at = rational_at(e);
        if (!at)
            return std::nullopt;
        return Rational{u32(bytes, *at, little), u32(bytes, *at + 4, little)};
    }
};

// The byte order has to be settled before the magic number can be read. The minimum of 8 bytes
// also lets callers read the IFD0 offset at byte 4 without a check of their own.
std::optional<Structure> open_structure(std::span<const std::uint8_t> tiff) {
    if (tiff.size() < 8)
        return std::nullopt;
    Structure s{tiff, true};
    if (tiff[0] == 'M' && tiff[1] == 'M')
        s.little = false;
    else if (!(tiff[0] == 'I' && tiff[1] == 'I'))
        return std::nullopt;
    if (u16(tiff, 2, s.little) != 42)
        return std::nullopt;
    return s;
}

// A position outside the buffer throws std::out_of_range, which turn_exif turns into "no change".
// The value comes before the byte order here, while the functions in byte_order take them the
// other way round.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v, bool little) {
    if (at > b.size() || b.size() - at < 2)
        throw std::out_of_range("EXIF entry outside its segment");
    b[at] = static_cast<std::uint8_t>(little ? v & 0xFF : v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(little ? v >> 8 : v & 0xFF);
}

// The half that belongs at the lower address depends on the byte order: 0x12345678 becomes 78 56
// 34 12 in little-endian data and 12 34 56 78 in big-endian data.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v, bool little) {
    put16(b, at, static_cast<std::uint16_t>(little ? v & 0xFFFF : v >> 16), little);
    put16(b, at + 2, static_cast<std::uint16_t>(little ? v >> 16 : v & 0xFFFF), little);
}

// Writes a single number into a SHORT or LONG entry, widening a SHORT that it does not fit.
void put_number(std::vector<std::uint8_t>& b, const Entry& e, std::uint32_t v, bool little) {
    // The two bytes behind a SHORT are cleared so that nothing of an earlier value stays in the
    // field. A SHORT that must take 70000 becomes a LONG in the same 4-byte field, so the entry
    // neither moves nor grows.
    if (e.type == TYPE_SHORT && v <= 0xFFFF) {
        put16(b, e.at + 8, static_cast<std::uint16_t>(v), little);
        put16(b, e.at + 10, 0, little);
        return;
    }
    if (e.type == TYPE_SHORT)
        put16(b, e.at + 2, TYPE_LONG, little);
    put32(b, e.at + 8, v, little);
}

}  // namespace

// Numbers that recorded the old frame, in x, y or both, become the new frame's size, which takes
// in any trim. Numbers that match something else are only exchanged, and only when the axes swap
// and both exist: with a 4000 by 3000 frame, a recorded 1600 by 1200 becomes 1200 by 1600 on a
// quarter turn. An absent number stays absent.
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> turned_dimensions(
    std::optional<std::uint32_t> x, std::optional<std::uint32_t> y, const TurnedFrame& frame) {
    const bool x_was_frame = x && *x == frame.old_width;
    const bool y_was_frame = y && *y == frame.old_height;
    if ((x_was_frame || !x) && (y_was_frame || !y)) {
        return {x ? std::optional(frame.new_width) : std::nullopt,
                y ? std::optional(frame.new_height) : std::nullopt};
    }
    if (swaps_axes(frame.symmetry) && x && y)
        return {y, x};
    return {x, y};
}

std::vector<std::uint32_t> turned_subject(std::vector<std::uint32_t> values,
                                          const TurnedFrame& frame) {
    // The empty frame is refused here because the clamp further down would get an upper bound of
    // -1, below its lower bound of 0.
    if (values.size() < 2 || values.size() > 4 || frame.new_width == 0 || frame.new_height == 0)
        return values;
    const Symmetry s = frame.symmetry;
    // The size the result would have without a trim, in the result's own axes; the difference from
    // the new size is what the trim removed.
    const double full_width = swaps_axes(s) ? frame.old_height : frame.old_width;
    const double full_height = swaps_axes(s) ? frame.old_width : frame.old_height;
    // The centre of the pixel is mapped, not its corner. On a mirrored axis of 10 pixels, the
    // centre of pixel 0 goes from 0.5 to 9.5, which floors to pixel 9; the corner would land on
    // 10, outside the picture.
    PlanePoint p =
        map_point(s, {values[0] + 0.5, values[1] + 0.5}, frame.old_width, frame.old_height);
    // A trim cuts the partial blocks that land at the result's start.
    if (result_first_column_is_input_end(s))
        p.x -= full_width - frame.new_width;
    if (result_first_row_is_input_end(s))
        p.y -= full_height - frame.new_height;
    // A subject in the part that was trimmed away moves to the nearest pixel still in the picture.
    const auto inside = [](double v, std::uint32_t size) {
        return static_cast<std::uint32_t>(std::clamp(std::floor(v), 0.0, size - 1.0));
    };
    values[0] = inside(p.x, frame.new_width);
    values[1] = inside(p.y, frame.new_height);
    // Four values end in a width and a height, which follow their axes. With three, the last is a
    // circle's diameter and holds for any turn.
    if (values.size() == 4 && swaps_axes(s))
        std::swap(values[2], values[3]);
    return values;
}

namespace {

// These two directories are not edited. They are followed so that the checks below know which
// bytes they occupy.
constexpr std::uint16_t GPS_IFD_TAG = 34853;
constexpr std::uint16_t INTEROP_IFD_TAG = 40965;

// Bytes of one value of each TIFF field type (0: unknown type).
std::uint64_t type_size(std::uint16_t type) {
    switch (type) {
        case 1:  // BYTE
        case 2:  // ASCII
        case 6:  // SBYTE
        case 7:  // UNDEFINED
            return 1;
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:   // LONG
        case 9:   // SLONG
        case 11:  // FLOAT
        case 13:  // IFD
            return 4;
        case 5:   // RATIONAL
        case 10:  // SRATIONAL
        case 12:  // DOUBLE
            return 8;
        default:
            return 0;
    }
}

// Where the directories of the structure end: IFD0, IFD1, the EXIF, GPS and Interoperability
// IFDs and their values.
struct DirectoriesExtent {
    // Just past the last byte they or their values take (a value of an unknown type counts as
    // reaching the end of the structure).
    std::uint64_t end = 0;
    // Every directory that is pointed to can be read, and every value lies inside the structure:
    // bytes added at the end could otherwise become part of what a reader takes in.
    bool complete = true;
};

// Thumbnail bytes are not counted, since the entries that locate them hold plain numbers;
// turn_structure needs this to tell whether the thumbnail lies behind everything else.
DirectoriesExtent directories_extent(const Structure& s, const Ifd& ifd0) {
    DirectoriesExtent extent;
    const auto cover = [&](const Ifd& ifd) {
        extent.end = std::max<std::uint64_t>(extent.end, ifd.next_at + 4);
        for (const Entry& e : ifd.entries) {
            const std::uint64_t size = type_size(e.type);
            if (size == 0) {
                extent.end = std::max<std::uint64_t>(extent.end, s.bytes.size());
                continue;
            }
            // The product is made in 64 bits: 8 bytes times the largest 32-bit count still fits.
            // Values of up to 4 bytes sit in the entry and are covered by the directory itself.
            const std::uint64_t bytes = size * e.count;
            if (bytes > 4)
                extent.end =
                    std::max(extent.end, std::uint64_t{u32(s.bytes, e.at + 8, s.little)} + bytes);
        }
    };
    // An absent pointer is fine and leaves `complete` alone; a pointer that exists but leads to no
    // readable directory clears it.
    const auto pointed = [&](const Ifd& from, std::uint16_t tag) -> std::optional<Ifd> {
        const Entry* e = from.find(tag);
        if (e == nullptr)
            return std::nullopt;
        const auto at = s.number(e);
        std::optional<Ifd> ifd = at ? s.ifd(*at) : std::nullopt;
        if (!ifd)
            extent.complete = false;
        return ifd;
    };
    cover(ifd0);
    if (const std::uint32_t ifd1_at = u32(s.bytes, ifd0.next_at, s.little); ifd1_at != 0) {
        if (const auto ifd1 = s.ifd(ifd1_at))
            cover(*ifd1);
        else
            extent.complete = false;
    }
    if (const auto exif_ifd = pointed(ifd0, EXIF_IFD_TAG)) {
        cover(*exif_ifd);
        if (const auto interop = pointed(*exif_ifd, INTEROP_IFD_TAG))
            cover(*interop);
    }
    if (const auto gps = pointed(ifd0, GPS_IFD_TAG))
        cover(*gps);
    if (extent.end > s.bytes.size())
        extent.complete = false;
    return extent;
}

// A value that a turn rewrites in place: `size` bytes at `at`.
struct ValueAt {
    std::uint64_t at = 0;
    std::uint64_t size = 0;
};

// The values (each an entry's value stored outside its entry) overlap nothing else that a
// reader takes in: not each other, the header, a directory, another entry's value or the
// thumbnail. Only then may they be rewritten without changing anything but themselves.
bool values_stand_alone(const Structure& s, const Ifd& ifd0,
                        std::initializer_list<ValueAt> values) {
    // Ranges are half-open, so neighbours do not overlap: for 8 bytes at 100, a region starting at
    // 108 is clear of them and one starting at 107 is not.
    const auto overlaps = [](std::uint64_t begin, std::uint64_t end, const ValueAt& v) {
        return v.at < end && begin < v.at + v.size;
    };
    bool alone = true;
    const auto region = [&](std::uint64_t begin, std::uint64_t end) {
        for (const ValueAt& v : values) {
            if (overlaps(begin, end, v))
                alone = false;
        }
    };
    region(0, 8);
    // Each pair is compared once. Two entries that share one stored value fail here, so such a
    // pair is not exchanged.
    for (const ValueAt* v = values.begin(); v != values.end(); ++v) {
        for (const ValueAt* w = v + 1; w != values.end(); ++w) {
            if (overlaps(w->at, w->at + w->size, *v))
                alone = false;
        }
    }
    const auto cover = [&](const Ifd& ifd, std::uint64_t at) {
        region(at, ifd.next_at + 4);
        for (const Entry& e : ifd.entries) {
            const std::uint64_t size = type_size(e.type);
            const std::uint64_t bytes = size * e.count;
            if (size == 0) {
                region(0, s.bytes.size());  // a value of an unknown type may lie anywhere
                continue;
            }
            if (bytes <= 4)
                continue;
            const std::uint64_t value = u32(s.bytes, e.at + 8, s.little);
            if (std::any_of(values.begin(), values.end(),
                            [&](const ValueAt& v) { return v.at == value && v.size == bytes; }))
                continue;  // one of the values themselves
            region(value, value + bytes);
        }
    };
    const auto pointed = [&](const Ifd& from, std::uint16_t tag) -> std::optional<Ifd> {
        const auto at = s.number(from.find(tag));
        std::optional<Ifd> ifd = at ? s.ifd(*at) : std::nullopt;
        if (ifd)
            cover(*ifd, *at);
        else if (from.find(tag) != nullptr)
            alone = false;  // a directory that cannot be read could hold anything
        return ifd;
    };
    cover(ifd0, u32(s.bytes, 4, s.little));
    if (const std::uint32_t ifd1_at = u32(s.bytes, ifd0.next_at, s.little); ifd1_at != 0) {
        if (const auto ifd1 = s.ifd(ifd1_at)) {
            cover(*ifd1, ifd1_at);
            const auto offset = s.number(ifd1->find(THUMBNAIL_OFFSET_TAG));
            const auto length = s.number(ifd1->find(THUMBNAIL_LENGTH_TAG));
            if (offset && length)
                region(*offset, std::uint64_t{*offset} + *length);
        } else {
            alone = false;
        }
    }
    if (const auto exif_ifd = pointed(ifd0, EXIF_IFD_TAG))
        pointed(*exif_ifd, INTEROP_IFD_TAG);
    pointed(ifd0, GPS_IFD_TAG);
    return alone;
}

// Returns nullopt both for a structure that cannot be read and for one in which nothing had to
// change. The entries are edited first and the thumbnail placed last, because cutting or adding
// bytes at the end must act on the edited copy.
std::optional<TurnedExif> turn_structure(std::span<const std::uint8_t> tiff,
                                         const TurnedFrame& frame,
                                         const ThumbnailTurner& turn_thumbnail,
                                         std::size_t max_size) {
    const auto s = open_structure(tiff);
    if (!s)
        return std::nullopt;
    const auto ifd0 = s->ifd(u32(tiff, 4, s->little));
    if (!ifd0)
        return std::nullopt;
    TurnedExif out{std::vector<std::uint8_t>(tiff.begin(), tiff.end()), false};
    bool changed = false;
    std::size_t edited_end = 0;  // just past the last entry rewritten
    // Writes only when both numbers exist and differ, so entries are corrected but never added.
    // `edited_end` keeps the later cut of the thumbnail away from the entries touched here.
    const auto set = [&](const Entry* e, std::optional<std::uint32_t> before,
                         std::optional<std::uint32_t> after) {
        if (e != nullptr && before && after && *before != *after) {
            put_number(out.tiff, *e, *after, s->little);
            edited_end = std::max(edited_end, e->at + 12);
            changed = true;
        }
    };
    // The pixels themselves now stand the right way up, so a remaining 6, say, would make viewers
    // turn the picture a second time.
    if (const Entry* e = ifd0->find(ORIENTATION_TAG)) {
        set(e, s->number(e), 1);
    }
    const auto dimensions = [&](const Ifd& ifd, std::uint16_t x_tag, std::uint16_t y_tag) {
        const Entry* xe = ifd.find(x_tag);
        const Entry* ye = ifd.find(y_tag);
        const auto x = s->number(xe);
        const auto y = s->number(ye);
        const auto [nx, ny] = turned_dimensions(x, y, frame);
        set(xe, x, nx);
        set(ye, y, ny);
    };
    dimensions(*ifd0, IMAGE_WIDTH_TAG, IMAGE_LENGTH_TAG);
    if (const auto exif_at = s->number(ifd0->find(EXIF_IFD_TAG))) {
        if (const auto exif_ifd = s->ifd(*exif_at))
            dimensions(*exif_ifd, PIXEL_X_TAG, PIXEL_Y_TAG);
    }
    // The resolution per axis follows its axis: the picture's, and the focal plane's.
    const auto exchange = [&](const Ifd& ifd, std::uint16_t x_tag, std::uint16_t y_tag) {
        const auto x_at = s->rational_at(ifd.find(x_tag));
        const auto y_at = s->rational_at(ifd.find(y_tag));
        // Both values must be free of other uses, as rewriting shared bytes would alter another
        // entry as well. Equal values are left alone so that `changed` is not set for nothing.
        if (x_at && y_at && values_stand_alone(*s, *ifd0, {{*x_at, 8}, {*y_at, 8}}) &&
            !std::equal(tiff.begin() + static_cast<std::ptrdiff_t>(*x_at),
                        tiff.begin() + static_cast<std::ptrdiff_t>(*x_at + 8),
                        tiff.begin() + static_cast<std::ptrdiff_t>(*y_at))) {
            // Both copies read from the input. If the second one read from `out.tiff`, it would
            // find the bytes just written and both axes would end with the same value. The 8 bytes
            // move as they are, so the byte order plays no part.
            std::copy_n(tiff.begin() + static_cast<std::ptrdiff_t>(*y_at), 8,
                        out.tiff.begin() + static_cast<std::ptrdiff_t>(*x_at));
            std::copy_n(tiff.begin() + static_cast<std::ptrdiff_t>(*x_at), 8,
                        out.tiff.begin() + static_cast<std::ptrdiff_t>(*y_at));
            changed = true;
        }
    };
    // The subject's place in pixels follows the picture.
    if (const auto exif_at = s->number(ifd0->find(EXIF_IFD_TAG))) {
        if (const auto exif_ifd = s->ifd(*exif_at)) {
            for (const std::uint16_t tag : {SUBJECT_AREA_TAG, SUBJECT_LOCATION_TAG}) {
                const Entry* e = exif_ifd->find(tag);
                const auto where = s->shorts_at(e);
                const auto values = s->shorts(e);
                // Values held in the entry need no overlap check; those stored elsewhere are left
                // as they were when anything else shares their bytes.
                if (!where || !values || (tag == SUBJECT_LOCATION_TAG && where->count != 2) ||
                    (where->outside &&
                     !values_stand_alone(*s, *ifd0, {{where->at, where->count * 2ull}})))
                    continue;
                const std::vector<std::uint32_t> turned = turned_subject(*values, frame);
                for (std::size_t i = 0; i < turned.size(); ++i) {
                    if (turned[i] != (*values)[i]) {
                        put16(out.tiff, where->at + 2 * i, static_cast<std::uint16_t>(turned[i]),
                              s->little);
                        changed = true;
                    }
                }
                if (!where->outside)
                    edited_end = std::max(edited_end, e->at + 12);
            }
        }
    }
    // A half turn or a plain mirror keeps each axis on its own direction, so the resolutions
    // already fit.
    if (swaps_axes(frame.symmetry)) {
        exchange(*ifd0, X_RESOLUTION_TAG, Y_RESOLUTION_TAG);
        if (const auto exif_at = s->number(ifd0->find(EXIF_IFD_TAG))) {
            if (const auto exif_ifd = s->ifd(*exif_at))
                exchange(*exif_ifd, FOCAL_PLANE_X_RESOLUTION_TAG, FOCAL_PLANE_Y_RESOLUTION_TAG);
        }
    }

    const std::uint32_t ifd1_at = u32(tiff, ifd0->next_at, s->little);
    const auto ifd1 = ifd1_at != 0 ? s->ifd(ifd1_at) : std::nullopt;
    // Without a turner, IFD1 and its preview are left entirely as they are.
    if (ifd1 && turn_thumbnail) {
        const Entry* offset_entry = ifd1->find(THUMBNAIL_OFFSET_TAG);
        const Entry* length_entry = ifd1->find(THUMBNAIL_LENGTH_TAG);
        const auto offset = s->number(offset_entry);
        const auto length = s->number(length_entry);
        std::optional<std::vector<std::uint8_t>> turned;
        // A preview stored in strips has no JPEG to hand to the turner, but it still counts as a
        // thumbnail, so that it is removed below and not left the old way round.
        bool has_thumbnail = ifd1->find(STRIP_OFFSETS_TAG) != nullptr;
        if (offset && length && *length > 0 && fits(tiff, *offset, *length)) {
            has_thumbnail = true;
            turned = turn_thumbnail(tiff.subspan(*offset, *length));
        }
        // The thumbnail is cut off and replaced only when it ends the structure and every
        // directory and value lies before it (the entries rewritten among them); otherwise the
        // turned one is added at the end, where nothing that a reader follows may reach.
        const DirectoriesExtent extent = directories_extent(*s, *ifd0);
        // For example, a thumbnail at 1000 with 8000 bytes in a structure of 9000 bytes may be cut
        // when no directory, outside value or edited entry reaches past 1000.
        const bool at_end = offset && length && std::uint64_t{*offset} + *length == tiff.size() &&
                            std::max<std::uint64_t>(edited_end, extent.end) <= *offset;
        if (turned && !at_end && !extent.complete)
            turned.reset();
        if (turned) {
            // Built in a separate copy, so that a result over the size limit can be dropped with
            // `out.tiff` still intact for the removal below.
            std::vector<std::uint8_t> placed = out.tiff;
            std::size_t at = placed.size();
            if (at_end) {
                at = *offset;
            } else if (at % 2 != 0) {
                ++at;  // TIFF offsets are even
            }
            placed.resize(at);
            placed.insert(placed.end(), turned->begin(), turned->end());
            // Beside the caller's limit, the structure must stay within what 32-bit TIFF offsets
            // can address.
            if (placed.size() <= max_size && placed.size() <= 0xFFFFFFFFu) {
                put_number(placed, *offset_entry, static_cast<std::uint32_t>(at), s->little);
                put_number(placed, *length_entry, static_cast<std::uint32_t>(turned->size()),
                           s->little);
                out.tiff = std::move(placed);
                changed = true;
            } else {
                turned.reset();
            }
        }
        // Reached when the preview could not be turned, had no place to go or made the structure
        // too large. Clearing the link in IFD0 is what hides IFD1 from readers; the bytes
        // themselves are cut only when they end the structure.
        if (has_thumbnail && !turned) {
            // A preview left as it was would show the photo the old way round.
            put32(out.tiff, ifd0->next_at, 0, s->little);
            if (at_end)
                out.tiff.resize(*offset);
            out.thumbnail_removed = true;
            changed = true;
        }
    }
    if (!changed)
        return std::nullopt;
    return out;
}

}  // namespace

std::optional<TurnedExif> turn_exif(std::span<const std::uint8_t> tiff, const TurnedFrame& frame,
                                    const ThumbnailTurner& turn_thumbnail, std::size_t max_size) {
    // The edits were made on a copy that is lost with the exception, so the caller's bytes are
    // unchanged. Exceptions of other types pass through.
    try {
        return turn_structure(tiff, frame, turn_thumbnail, max_size);
    } catch (const std::out_of_range&) {
        return std::nullopt;  // entries that overlap what was cut: left as it was
    }
}

// Entries that are missing or malformed leave their fact at its default, while an unreadable
// header or IFD0 gives nullopt. The thumbnail is set from a subspan of `tiff`, without a copy made
// here.
std::optional<ExifFacts> read_facts(std::span<const std::uint8_t> tiff) {
    const auto s = open_structure(tiff);
    if (!s)
        return std::nullopt;
    const auto ifd0 = s->ifd(u32(tiff, 4, s->little));
    if (!ifd0)
        return std::nullopt;
    ExifFacts facts;
    // This takes a LONG as well as a SHORT, so it can report an orientation that find_in_tiff
    // refuses.
    if (const auto o = s->number(ifd0->find(ORIENTATION_TAG)))
        facts.orientation = static_cast<int>(*o);
    facts.image_width = s->number(ifd0->find(IMAGE_WIDTH_TAG));
    facts.image_length = s->number(ifd0->find(IMAGE_LENGTH_TAG));
    facts.x_resolution = s->rational(ifd0->find(X_RESOLUTION_TAG));
    facts.y_resolution = s->rational(ifd0->find(Y_RESOLUTION_TAG));
    if (const auto exif_at = s->number(ifd0->find(EXIF_IFD_TAG))) {
        if (const auto exif_ifd = s->ifd(*exif_at)) {
            facts.pixel_x = s->number(exif_ifd->find(PIXEL_X_TAG));
            facts.pixel_y = s->number(exif_ifd->find(PIXEL_Y_TAG));
            facts.subject_area = s->shorts(exif_ifd->find(SUBJECT_AREA_TAG));
            facts.subject_location = s->shorts(exif_ifd->find(SUBJECT_LOCATION_TAG));
            facts.focal_plane_x_resolution =
                s->rational(exif_ifd->find(FOCAL_PLANE_X_RESOLUTION_TAG));
            facts.focal_plane_y_resolution =
                s->rational(exif_ifd->find(FOCAL_PLANE_Y_RESOLUTION_TAG));
        }
    }
    const std::uint32_t ifd1_at = u32(tiff, ifd0->next_at, s->little);
    if (const auto ifd1 = ifd1_at != 0 ? s->ifd(ifd1_at) : std::nullopt) {
        const auto offset = s->number(ifd1->find(THUMBNAIL_OFFSET_TAG));
        const auto length = s->number(ifd1->find(THUMBNAIL_LENGTH_TAG));
        if (offset && length && fits(tiff, *offset, *length))
            facts.thumbnail = tiff.subspan(*offset, *length);
    }
    return facts;
}

std::optional<JpegSegment> find_app1(std::span<const std::uint8_t> jpeg,
                                     std::span<const std::uint8_t> id) {
    return find_segment(jpeg, 0xE1, id);
}

// Walks the segments by the same rules as find_in_jpeg and returns the first one with the wanted
// marker and identifier; an empty identifier matches on the marker alone. The search ends at the
// scan data.
std::optional<JpegSegment> find_segment(std::span<const std::uint8_t> jpeg, std::uint8_t wanted,
                                        std::span<const std::uint8_t> id) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return std::nullopt;
    std::size_t pos = 2;
    while (pos < jpeg.size()) {
        if (jpeg[pos] != 0xFF)
            return std::nullopt;
        // Kept from before the fill bytes, so that the range returned covers them and the marker
        // too.
        const std::size_t start = pos;
        while (pos < jpeg.size() && jpeg[pos] == 0xFF)
            ++pos;
        if (pos >= jpeg.size())
            return std::nullopt;
        const auto marker = jpeg[pos++];
        if (marker == 0xDA || marker == 0xD9)
            return std::nullopt;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        if (!fits(jpeg, pos, 2))
            return std::nullopt;
        const std::size_t length = u16(jpeg, pos, false);
        if (length < 2 || !fits(jpeg, pos, length))
            return std::nullopt;
        const auto payload = jpeg.subspan(pos + 2, length - 2);
        // The size is compared first because std::equal reads as many payload bytes as the
        // identifier has.
        if (marker == wanted && payload.size() >= id.size() &&
            std::equal(id.begin(), id.end(), payload.begin())) {
            // For a segment at byte 2 with length 100, `pos` is 4 here, so the range is 2 to 104
            // with the end excluded. The payload handed out starts behind the identifier.
            return JpegSegment{start, pos + length, payload.subspan(id.size())};
        }
        pos += length;
    }
    return std::nullopt;
}

}  // namespace tiltora::exif
