#include "engine/turn/jpeg_tag.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "engine/metadata/byte_order.h"
#include "engine/metadata/exif.h"
#include "engine/metadata/mpf.h"
#include "engine/metadata/xmp.h"
#include "engine/turn/turn_failure.h"

namespace tiltora::jpeg_tag {

namespace {

using byte_order::put16;
using byte_order::put32;
using byte_order::u16;
using byte_order::u32;

constexpr std::uint16_t ORIENTATION = 0x0112;
constexpr std::uint16_t TYPE_SHORT = 3;
constexpr std::size_t MAX_SEGMENT_PAYLOAD = 0xFFFF - 2;
constexpr std::string_view EXIF_ID{"Exif\0\0", 6};
constexpr std::string_view ICC_ID{"ICC_PROFILE\0", 12};
constexpr std::string_view JFIF_ID{"JFIF\0", 5};

[[noreturn]] void fail(TurnFailureKind kind, std::string_view message) {
    throw TurnFailure(kind, std::string(message));
}

bool fits(std::size_t size, std::uint64_t at, std::uint64_t length) {
    return at <= size && length <= size - at;
}

bool payload_starts_with(std::span<const std::uint8_t> jpeg, const Segment& s,
                         std::string_view id) {
    if (s.end - s.start < 4 + id.size())
        return false;
    return std::equal(id.begin(), id.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(s.start + 4),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// One IFD of an EXIF TIFF structure, as stored.
struct Ifd {
    std::size_t at = 0;  // offset of its entry count within the structure
    std::uint16_t count = 0;
    std::uint32_t next = 0;
};

std::optional<Ifd> read_ifd(std::span<const std::uint8_t> tiff, std::uint32_t at, bool little) {
    if (at < 8 || !fits(tiff.size(), at, 2))
        return std::nullopt;
    Ifd ifd;
    ifd.at = at;
    ifd.count = u16(tiff, at, little);
    if (!fits(tiff.size(), std::uint64_t{at} + 2, std::uint64_t{ifd.count} * 12 + 4))
        return std::nullopt;
    ifd.next = u32(tiff, at + 2 + std::size_t{ifd.count} * 12, little);
    return ifd;
}

// The offset of the entry of `tag` within the structure, or nullopt.
std::optional<std::size_t> entry_of(std::span<const std::uint8_t> tiff, const Ifd& ifd,
                                    std::uint16_t tag, bool little) {
    for (std::uint16_t k = 0; k < ifd.count; ++k) {
        const std::size_t e = ifd.at + 2 + std::size_t{k} * 12;
        if (u16(tiff, e, little) == tag)
            return e;
    }
    return std::nullopt;
}

bool is_plain_orientation(std::span<const std::uint8_t> tiff, std::size_t entry, bool little) {
    return u16(tiff, entry + 2, little) == TYPE_SHORT && u32(tiff, entry + 4, little) == 1;
}

// A change that moves the bytes after it: [start, end) of the original is replaced by `bytes`.
struct Splice {
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> segment(std::uint8_t marker, std::string_view id,
                                  std::span<const std::uint8_t> body) {
    const std::size_t length = 2 + id.size() + body.size();
    std::vector<std::uint8_t> out(2 + length);
    out[0] = 0xFF;
    out[1] = marker;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length & 0xFF);
    std::copy(id.begin(), id.end(), out.begin() + 4);
    std::copy(body.begin(), body.end(), out.begin() + 4 + static_cast<std::ptrdiff_t>(id.size()));
    return out;
}

// IFD0 copied to the end of the structure with an Orientation entry of `value` in its place
// among the others (replacing one that is not a single SHORT); the header points at the copy.
// Nothing else moves, so every offset in the structure stays valid.
std::vector<std::uint8_t> with_new_ifd0(std::span<const std::uint8_t> tiff, const Ifd& ifd0,
                                        bool little, int value) {
    std::vector<std::uint8_t> out(tiff.begin(), tiff.end());
    if (out.size() % 2 != 0)
        out.push_back(0);  // IFDs begin on a word boundary
    const std::size_t at = out.size();
    std::vector<std::array<std::uint8_t, 12>> entries;
    for (std::uint16_t k = 0; k < ifd0.count; ++k) {
        const std::size_t e = ifd0.at + 2 + std::size_t{k} * 12;
        if (u16(tiff, e, little) == ORIENTATION)
            continue;
        std::array<std::uint8_t, 12> entry{};
        std::copy_n(tiff.begin() + static_cast<std::ptrdiff_t>(e), 12, entry.begin());
        entries.push_back(entry);
    }
    std::vector<std::uint8_t> scratch(12, 0);
    put16(scratch, 0, little, ORIENTATION);
    put16(scratch, 2, little, TYPE_SHORT);
    put32(scratch, 4, little, 1);
    put16(scratch, 8, little, static_cast<std::uint32_t>(value));
    std::array<std::uint8_t, 12> orientation{};
    std::copy(scratch.begin(), scratch.end(), orientation.begin());
    const auto tag_of = [&](const std::array<std::uint8_t, 12>& e) {
        return u16(std::span<const std::uint8_t>(e), 0, little);
    };
    const auto place = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& e) { return tag_of(e) > ORIENTATION; });
    entries.insert(place, orientation);
    out.resize(at + 2 + entries.size() * 12 + 4);
    put16(out, at, little, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t k = 0; k < entries.size(); ++k)
        std::copy(entries[k].begin(), entries[k].end(),
                  out.begin() + static_cast<std::ptrdiff_t>(at + 2 + k * 12));
    put32(out, at + 2 + entries.size() * 12, little, ifd0.next);
    put32(out, 4, little, static_cast<std::uint32_t>(at));
    return out;
}

// A new EXIF structure for a photo without one: what the EXIF standard requires of a JPEG's
// IFD0 and Exif IFD, and the orientation. Little-endian.
std::vector<std::uint8_t> new_exif(int value, const PictureFacts& facts,
                                   std::span<const std::uint8_t> jpeg, const Header& header) {
    // The resolution the JFIF segment gives, if any, else the EXIF default of 72 dpi.
    std::uint32_t x_dpi = 72;
    std::uint32_t y_dpi = 72;
    std::uint32_t unit = 2;  // inches
    bool has_icc = false;
    for (const Segment& s : header.segments) {
        if (s.marker == 0xE0 && payload_starts_with(jpeg, s, JFIF_ID) && s.end - s.start >= 16) {
            const std::size_t p = s.start + 4;
            const std::uint8_t units = jpeg[p + 7];
            const std::uint32_t x = u16(jpeg, p + 8, false);
            const std::uint32_t y = u16(jpeg, p + 10, false);
            if ((units == 1 || units == 2) && x > 0 && y > 0) {
                unit = units == 1 ? 2 : 3;
                x_dpi = x;
                y_dpi = y;
            }
        }
        if (s.marker == 0xE2 && payload_starts_with(jpeg, s, ICC_ID))
            has_icc = true;
    }
    std::vector<std::uint8_t> t(180, 0);
    t[0] = 'I';
    t[1] = 'I';
    put16(t, 2, true, 42);
    put32(t, 4, true, 8);
    const auto entry = [&](std::size_t at, std::uint16_t tag, std::uint16_t type,
                           std::uint32_t count, std::uint32_t value_or_offset) {
        put16(t, at, true, tag);
        put16(t, at + 2, true, type);
        put32(t, at + 4, true, count);
        put32(t, at + 8, true, value_or_offset);
    };
    constexpr std::uint16_t SHORT = 3, LONG = 4, RATIONAL = 5, UNDEFINED = 7;
    // IFD0 at 8 (6 entries, to 86), its two rationals at 86 and 94, the Exif IFD at 102.
    put16(t, 8, true, 6);
    entry(10, ORIENTATION, SHORT, 1, static_cast<std::uint32_t>(value));
    entry(22, 0x011A, RATIONAL, 1, 86);  // XResolution
    entry(34, 0x011B, RATIONAL, 1, 94);  // YResolution
    entry(46, 0x0128, SHORT, 1, unit);   // ResolutionUnit
    entry(58, 0x0213, SHORT, 1, 1);      // YCbCrPositioning: centred
    entry(70, 0x8769, LONG, 1, 102);     // the Exif IFD
    put32(t, 82, true, 0);
    put32(t, 86, true, x_dpi);
    put32(t, 90, true, 1);
    put32(t, 94, true, y_dpi);
    put32(t, 98, true, 1);
    put16(t, 102, true, 6);
    const auto bytes4 = [](const char* text) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[0])) |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[1])) << 8 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[2])) << 16 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[3])) << 24;
    };
    entry(104, 0x9000, UNDEFINED, 4, bytes4("0232"));  // ExifVersion
    entry(116, 0x9101, UNDEFINED, 4, 0x00030201);      // ComponentsConfiguration: Y Cb Cr
    entry(128, 0xA000, UNDEFINED, 4, bytes4("0100"));  // FlashpixVersion
    // ColorSpace: sRGB, or uncalibrated where an ICC profile says otherwise.
    entry(140, 0xA001, SHORT, 1, has_icc ? 0xFFFF : 1);
    entry(152, 0xA002, LONG, 1, facts.width);   // PixelXDimension
    entry(164, 0xA003, LONG, 1, facts.height);  // PixelYDimension
    put32(t, 176, true, 0);
    return t;
}

}  // namespace

std::optional<Header> read_header(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8)
        return std::nullopt;
    Header header;
    std::size_t i = 2;
    while (i + 1 < n) {
        if (b[i] != 0xFF)
            return std::nullopt;
        const std::uint8_t m = b[i + 1];
        if (m == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (m == 0xD8 || m == 0xD9 || m == 0x01 || (m >= 0xD0 && m <= 0xD7))
            return std::nullopt;  // no standalone marker belongs before the first scan
        if (i + 4 > n)
            return std::nullopt;
        const std::size_t length = (std::size_t{b[i + 2]} << 8) | b[i + 3];
        if (length < 2 || !fits(n, i + 2, length))
            return std::nullopt;
        header.segments.push_back({i, i + 2 + length, m});
        i += 2 + length;
        if (m == 0xDA) {
            header.scan = i;
            return header;
        }
    }
    return std::nullopt;
}

TagTurn turn_by_tag(std::span<const std::uint8_t> jpeg, Symmetry shown, const PictureFacts& facts) {
    const auto header = read_header(jpeg);
    if (!header)
        fail(TurnFailureKind::damaged, UNREADABLE_STRUCTURE_MESSAGE);
    const int value = exif_orientation(shown);
    TagTurn turn;
    turn.orientation = value;
    turn.bytes.assign(jpeg.begin(), jpeg.end());
    std::vector<std::uint8_t>& out = turn.bytes;
    std::vector<Splice> splices;

    const auto primary_tag = exif::find_in_jpeg(jpeg);
    const int old_value = primary_tag ? primary_tag->value : 1;

    // EXIF: the value in place where IFD0 has one; else IFD0 copied with one added.
    const auto exif_segment =
        std::find_if(header->segments.begin(), header->segments.end(), [&](const Segment& s) {
            return s.marker == 0xE1 && payload_starts_with(jpeg, s, EXIF_ID);
        });
    if (exif_segment != header->segments.end()) {
        const std::size_t base = exif_segment->start + 4 + EXIF_ID.size();
        const std::span<const std::uint8_t> tiff = jpeg.subspan(base, exif_segment->end - base);
        bool little = true;
        if (tiff.size() >= 8 && tiff[0] == 'I' && tiff[1] == 'I' && u16(tiff, 2, true) == 42) {
            little = true;
        } else if (tiff.size() >= 8 && tiff[0] == 'M' && tiff[1] == 'M' &&
                   u16(tiff, 2, false) == 42) {
            little = false;
        } else {
            fail(TurnFailureKind::damaged, UNREADABLE_STRUCTURE_MESSAGE);
        }
        const auto ifd0 = read_ifd(tiff, u32(tiff, 4, little), little);
        if (!ifd0)
            fail(TurnFailureKind::damaged, UNREADABLE_STRUCTURE_MESSAGE);
        // The thumbnail's own Orientation, where it has one, says what IFD0's says.
        if (const auto ifd1 = read_ifd(tiff, ifd0->next, little); ifd1 && ifd1->at != ifd0->at) {
            if (const auto e = entry_of(tiff, *ifd1, ORIENTATION, little);
                e && is_plain_orientation(tiff, *e, little))
                put16(out, base + *e + 8, little, static_cast<std::uint32_t>(value));
        }
        const auto e = entry_of(tiff, *ifd0, ORIENTATION, little);
        if (e && is_plain_orientation(tiff, *e, little)) {
            put16(out, base + *e + 8, little, static_cast<std::uint32_t>(value));
        } else {
            const std::span<const std::uint8_t> edited(out.data() + base, tiff.size());
            const std::vector<std::uint8_t> rebuilt = with_new_ifd0(edited, *ifd0, little, value);
            if (rebuilt.size() + EXIF_ID.size() > MAX_SEGMENT_PAYLOAD)
                fail(TurnFailureKind::no_room_for_tag, EXIF_FULL_MESSAGE);
            splices.push_back(
                {exif_segment->start, exif_segment->end, segment(0xE1, EXIF_ID, rebuilt)});
            turn.ifd0_rebuilt = true;
        }
    } else {
        // After SOI and the JFIF segments that must come first.
        std::size_t at = 2;
        for (const Segment& s : header->segments) {
            if (s.marker != 0xE0)
                break;
            at = s.end;
        }
        splices.push_back({at, at, segment(0xE1, EXIF_ID, new_exif(value, facts, jpeg, *header))});
        turn.exif_added = true;
    }

    // XMP: each tiff:Orientation value, in place where it is one digit.
    const auto xmp_segment =
        std::find_if(header->segments.begin(), header->segments.end(), [&](const Segment& s) {
            return s.marker == 0xE1 && payload_starts_with(jpeg, s, xmp::JPEG_ID);
        });
    if (xmp_segment != header->segments.end()) {
        const std::size_t base = xmp_segment->start + 4 + xmp::JPEG_ID.size();
        const std::string_view packet(reinterpret_cast<const char*>(jpeg.data() + base),
                                      xmp_segment->end - base);
        std::string rewritten;
        std::size_t copied = 0;
        for (const xmp::Span& v : xmp::orientation_values(packet)) {
            if (v.end == v.begin + 1) {
                out[base + v.begin] = static_cast<std::uint8_t>('0' + value);
            } else if (v.begin >= copied) {
                rewritten.append(packet.substr(copied, v.begin - copied));
                rewritten += static_cast<char>('0' + value);
                copied = v.end;
            }
        }
        if (copied > 0) {
            rewritten.append(packet.substr(copied));
            // The one-digit values written in place above are kept in the copy.
            for (const xmp::Span& v : xmp::orientation_values(rewritten)) {
                if (v.end == v.begin + 1)
                    rewritten[v.begin] = static_cast<char>('0' + value);
            }
            if (rewritten.size() + xmp::JPEG_ID.size() > MAX_SEGMENT_PAYLOAD)
                fail(TurnFailureKind::damaged, UNREADABLE_STRUCTURE_MESSAGE);
            splices.push_back(
                {xmp_segment->start, xmp_segment->end,
                 segment(0xE1, xmp::JPEG_ID,
                         std::span(reinterpret_cast<const std::uint8_t*>(rewritten.data()),
                                   rewritten.size()))});
        }
    }

    // The pictures of the multi-picture index that followed the primary's orientation.
    const auto index = mpf::read_index(jpeg);
    if (index) {
        for (const mpf::Entry& entry : index->entries) {
            if (entry.offset == 0)
                continue;
            const std::size_t start = index->picture_start(entry);
            if (!fits(jpeg.size(), start, entry.size))
                continue;
            const auto tag = exif::find_in_jpeg(jpeg.subspan(start, entry.size));
            if (tag && tag->value == old_value)
                exif::write_value(std::span(out).subspan(start, entry.size), *tag, value);
        }
        // A splice ahead of the index's base moves the pictures after the primary but not the
        // base they are counted from.
        for (const Splice& s : splices) {
            if (s.start > index->base && index->entries.size() > 1)
                fail(TurnFailureKind::trailing_data, INDEX_BEFORE_EXIF_MESSAGE);
        }
    }

    // The changes that move bytes, from the last to the first so that each one's place holds.
    std::sort(splices.begin(), splices.end(),
              [](const Splice& a, const Splice& b) { return a.start > b.start; });
    for (const Splice& s : splices) {
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(s.start),
                  out.begin() + static_cast<std::ptrdiff_t>(s.end));
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(s.start), s.bytes.begin(),
                   s.bytes.end());
    }
    turn.scan_original = header->scan;
    turn.scan_result = out.size() - (jpeg.size() - header->scan);
    turn.growth = turn.scan_result - turn.scan_original;  // modulo: a shorter XMP shrinks it
    // The primary picture's length in the index grew with it; the index itself moved with the
    // segments before it.
    if (index && !splices.empty()) {
        mpf::Index moved = *index;
        moved.base += turn.growth;
        for (mpf::Entry& entry : moved.entries) {
            entry.field += turn.growth;
            if (entry.offset == 0)
                mpf::write_entry(out, moved, entry,
                                 static_cast<std::uint32_t>(entry.size + turn.growth), 0);
        }
    }
    return turn;
}

}  // namespace tiltora::jpeg_tag
