#include "engine/exif.h"

#include <stdexcept>
#include <string_view>

namespace tiltora::exif {

namespace {

constexpr std::uint16_t ORIENTATION_TAG = 274;
constexpr std::uint16_t TYPE_SHORT = 3;

// Bounds-checked reads: every offset comes from the file, so every read is checked against the
// buffer before it happens, with the arithmetic arranged so that it cannot overflow.
bool fits(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint64_t length) {
    // The offset is tested first, so the subtraction cannot wrap. With 10 bytes, offset 8 and
    // length 4, the test is 4 <= 2 and the read is refused.
    return offset <= bytes.size() && length <= bytes.size() - offset;
}

// Does no bounds check of its own, nor do u32 and u64 built on it: the caller must have shown that
// the bytes exist. The bytes 12 01 read as little-endian give 0x0112, which is 274.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at, bool little) {
    const auto lo = little ? b[at] : b[at + 1];
    const auto hi = little ? b[at + 1] : b[at];
    return static_cast<std::uint16_t>(lo | (hi << 8));
}

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at, bool little) {
    const std::uint32_t first = u16(b, at, little);
    const std::uint32_t second = u16(b, at + 2, little);
    return little ? first | (second << 16) : (first << 16) | second;
}

std::uint64_t u64(std::span<const std::uint8_t> b, std::size_t at, bool little) {
    const std::uint64_t first = u32(b, at, little);
    const std::uint64_t second = u32(b, at + 4, little);
    return little ? first | (second << 32) : (first << 32) | second;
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

// Turns an offset counted from the start of an inner slice into one counted from the enclosing
// buffer. An empty result passes through unchanged.
std::optional<OrientationTag> shifted(std::optional<OrientationTag> tag, std::size_t by) {
    if (tag)
        tag->offset += by;
    return tag;
}

// The EXIF payload of a PNG eXIf chunk or JPEG APP1 segment is a TIFF structure; some writers put
// the JPEG-style "Exif\0\0" prefix in front of it in PNG too, which readers tolerate.
std::optional<OrientationTag> find_in_exif_payload(std::span<const std::uint8_t> payload) {
    // The length is spelled out because a string_view made from the bare literal would end at the
    // first zero byte and match just the four letters.
    constexpr std::string_view prefix{"Exif\0\0", 6};
    if (starts_with(payload, prefix))
        return shifted(find_in_tiff(payload.subspan(6)), 6);
    return find_in_tiff(payload);
}

}  // namespace

// Accepts classic TIFF and BigTIFF in either byte order. The layout differences are held in
// count_size, entry_size and value_at, so one loop serves both. The returned offset is that of the
// value itself, not of its entry.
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
    std::uint64_t count_size = 2;
    std::uint64_t entry_size = 12;
    std::uint64_t value_at = 8;
    if (magic == 42) {
        ifd = u32(tiff, 4, little);
    } else if (magic == 43) {  // BigTIFF: 8-byte offsets and counts, 20-byte entries
        // The longer header must state 8-byte offsets followed by a zero field; the directory
        // offset then takes bytes 8 to 15, hence the 16-byte minimum.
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
    // An offset below 8 would place the directory inside the header. Once this check has passed,
    // the offset lies within the buffer and can be narrowed to size_t.
    if (ifd < 8 || !fits(tiff, ifd, count_size))
        return std::nullopt;
    const std::size_t base = static_cast<std::size_t>(ifd);
    const std::uint64_t entries =
        count_size == 2 ? u16(tiff, base, little) : u64(tiff, base, little);
    const std::uint64_t first = ifd + count_size;
    // Entries that do not fit in the buffer are not read; the ones before them still count.
    const std::uint64_t available = (tiff.size() - first) / entry_size;
    // The entry count comes from the file and can be huge in BigTIFF, so it is capped by what the
    // buffer holds; this also keeps i * entry_size from overflowing. With 100 bytes, a directory
    // at 8 and a claimed 500 entries, first is 10 and (100 - 10) / 12 = 7 entries are read.
    const std::uint64_t readable = entries < available ? entries : available;
    for (std::uint64_t i = 0; i < readable; ++i) {
        const auto entry = static_cast<std::size_t>(first + i * entry_size);
        if (u16(tiff, entry, little) != ORIENTATION_TAG)
            continue;
        const auto type = u16(tiff, entry + 2, little);
        const std::uint64_t count =
            count_size == 2 ? u32(tiff, entry + 4, little) : u64(tiff, entry + 4, little);
        // The first orientation entry decides: if it is not a single SHORT, the search ends
        // instead of looking for a later duplicate.
        if (type != TYPE_SHORT || count != 1)
            return std::nullopt;
        // A SHORT sits in the first two bytes of the value field in both byte orders, so no
        // adjustment is needed for big-endian files. In a classic structure with its directory at
        // 8, the first entry is at 10 and its value at 18.
        const auto at = entry + static_cast<std::size_t>(value_at);
        return OrientationTag{u16(tiff, at, little), at, little};
    }
    return std::nullopt;
}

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
        const std::size_t length = u16(jpeg, pos, false);
        // The length counts its own two bytes, so less than 2 is invalid. Refusing it also keeps
        // the payload size below from wrapping and makes the walk move forward.
        if (length < 2 || !fits(jpeg, pos, length))
            return std::nullopt;
        constexpr std::string_view exif_id{"Exif\0\0", 6};
        const auto payload = jpeg.subspan(pos + 2, length - 2);
        // APP1 also carries other data, such as XMP, so the identifier is checked as well as the
        // marker. When the segment directly follows the start marker, pos is 4 and the TIFF
        // structure starts at 12; a value at 18 within it is reported at 30.
        if (marker == 0xE1 && starts_with(payload, exif_id)) {
            // Only the first EXIF segment counts, as in every common reader.
            return shifted(find_in_tiff(payload.subspan(6)), pos + 2 + 6);
        }
        pos += length;
    }
    return std::nullopt;
}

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
        // PNG limits chunk lengths to 31 bits. The added 4 is the checksum after the data, so a
        // chunk cut off before its end is refused even if its data is complete.
        if (length > 0x7FFFFFFFu || !fits(png, pos + 8, std::uint64_t{length} + 4)) {
            return std::nullopt;
        }
        const auto type = png.subspan(pos + 4, 4);
        // eXIf is only valid before the image data.
        if (starts_with(type, "IDAT") || starts_with(type, "IEND"))
            return std::nullopt;
        if (starts_with(type, "eXIf")) {
            // The reported offset points into the chunk's data, which its checksum covers.
            // write_value changes just the two value bytes, so renewing the checksum is up to
            // whoever patches a PNG.
            return shifted(find_in_exif_payload(png.subspan(pos + 8, length)), pos + 8);
        }
        // Length, type and checksum take 4 bytes each, in addition to the data.
        pos += std::size_t{12} + length;
    }
    return std::nullopt;
}

// Picks the finder from the leading bytes and treats what is neither JPEG nor PNG as TIFF. A
// missing or unusable tag counts as 1; a stored value is returned as it is, without a check that
// it lies in 1 to 8.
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

// The tag must come from a finder run on this same buffer, or its offset points elsewhere. Both
// checks come before the first write, so a throw leaves the buffer untouched, and the buffer keeps
// its size.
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

}  // namespace tiltora::exif
