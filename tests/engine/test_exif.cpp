/*
 * Builds small TIFF, JPEG and PNG buffers in memory, reads the orientation back from them and also
 * rewrites it in place. The helpers work in layers: tiff() makes the inner structure, exif_app1()
 * puts the Exif prefix in front, and jpeg_with() or png_with() wraps the result, so a case can
 * damage one layer and keep the others valid. An expected value of 1 from orientation_of can mean
 * a stored 1 or nothing usable, which is why the tests for bad lengths call the find functions
 * directly. The last test reads sample files from the corpus folder.
 */
#include "engine/metadata/exif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace tiltora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// tiff() writes one as 12 bytes: 2 for the tag, 2 for the type, 4 for the count and 4 for the
// value. Type 3 is SHORT and type 4 is LONG.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // inline value, left-aligned as TIFF stores short values
};

// Only the low 16 bits are written. 0x0112 becomes 12 01 in little-endian order and 01 12 in
// big-endian order.
void put16(Bytes& b, std::uint32_t v, bool little) {
    if (little) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    } else {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
}

// The order of the halves has to follow the byte order as well: 0x01020304 is written as 04 03 02
// 01 or as 01 02 03 04.
void put32(Bytes& b, std::uint32_t v, bool little) {
    put16(b, little ? v & 0xFFFF : v >> 16, little);
    put16(b, little ? v >> 16 : v & 0xFFFF, little);
}

// A minimal TIFF structure: header, then IFD0 at `ifd_offset` (padding in between).
Bytes tiff(bool little, const std::vector<Entry>& entries, std::uint32_t ifd_offset = 8,
           int declared_entries = -1) {
    Bytes b;
    b.push_back(little ? 'I' : 'M');
    b.push_back(little ? 'I' : 'M');
    put16(b, 42, little);
    put32(b, ifd_offset, little);
    // The header is 8 bytes long, so the default offset adds no padding.
    while (b.size() < ifd_offset)
        b.push_back(0);
    // A declared count of 0 or more replaces the real one, which lets a test announce entries that
    // are not there.
    put16(b,
          declared_entries < 0 ? static_cast<std::uint32_t>(entries.size())
                               : static_cast<std::uint32_t>(declared_entries),
          little);
    for (const auto& e : entries) {
        put16(b, e.tag, little);
        put16(b, e.type, little);
        put32(b, e.count, little);
        // A SHORT fills the first two of the four value bytes in either byte order. Written with
        // put32, a big-endian 6 would end up in the last two, and a reader would see 0.
        if (e.type == 3) {
            put16(b, e.value, little);
            put16(b, 0, little);
        } else {
            put32(b, e.value, little);
        }
    }
    put32(b, 0, little);  // no next IFD
    return b;
}

Bytes bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// With sos_first the start-of-scan segment comes before the given ones, which places them where a
// reader should no longer look for metadata.
Bytes jpeg_with(const std::vector<std::pair<std::uint8_t, Bytes>>& segments, bool sos_first = false,
                const Bytes& after_sos = {}) {
    Bytes b{0xFF, 0xD8};
    auto add = [&b](std::uint8_t marker, const Bytes& payload) {
        b.push_back(0xFF);
        b.push_back(marker);
        // The length counts its own two bytes but not the marker, and is big-endian whatever order
        // the TIFF inside uses. A payload above 65533 bytes would not fit.
        put16(b, static_cast<std::uint32_t>(payload.size() + 2), false);
        b.insert(b.end(), payload.begin(), payload.end());
    };
    if (sos_first)
        add(0xDA, {0, 0, 0});
    for (const auto& [marker, payload] : segments)
        add(marker, payload);
    b.insert(b.end(), after_sos.begin(), after_sos.end());
    b.push_back(0xFF);
    b.push_back(0xD9);
    return b;
}

Bytes exif_app1(const Bytes& tiff_bytes) {
    // The explicit length keeps the two zero bytes; without it the view would end at the first
    // one.
    Bytes payload = bytes_of(std::string_view("Exif\0\0", 6));
    payload.insert(payload.end(), tiff_bytes.begin(), tiff_bytes.end());
    return payload;
}

Bytes png_with(const std::vector<std::pair<std::string, Bytes>>& chunks) {
    Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const auto& [type, data] : chunks) {
        // The PNG length covers the data alone, without the type or the CRC.
        put32(b, static_cast<std::uint32_t>(data.size()), false);
        b.insert(b.end(), type.begin(), type.end());
        b.insert(b.end(), data.begin(), data.end());
        put32(b, 0, false);  // CRC is not checked here
    }
    return b;
}

// Put in front of the orientation entry, so the reader has to step over an entry with another tag.
const Entry kWidth{256, 3, 1, 640};
Entry orientation(std::uint32_t v) {
    return Entry{274, 3, 1, v};
}

struct Case {
    const char* name;
    Bytes data;
    int expected;  // orientation_of
};

TEST(Exif, FindsOrientationOrFallsBackToOne) {
    const Bytes le6 = tiff(true, {kWidth, orientation(6)});
    const Bytes be8 = tiff(false, {kWidth, orientation(8)});
    Bytes truncated_ifd = tiff(true, {kWidth, orientation(3)});
    // Two entries give 8 + 2 + 24 + 4 = 38 bytes. The 30 that remain still hold the tag, type and
    // count of the second entry, but not its value.
    truncated_ifd.resize(truncated_ifd.size() - 8);  // the orientation entry is cut in half
    Bytes png_prefixed = exif_app1(be8);             // "Exif\0\0" in front, as some writers do

    // Some expectations are rules of the reader. A 9 comes back unchanged, since the range 1 to 8
    // is not enforced; the tag counts only as a single SHORT; and with 60000 declared entries
    // those that are really there are still used. A first EXIF block without the tag settles the
    // answer, even if a later block has one.
    const std::vector<Case> cases = {
        {"tiff little-endian", le6, 6},
        {"tiff big-endian", be8, 8},
        {"tiff value stored as-is", tiff(true, {orientation(9)}), 9},
        {"tiff without the tag", tiff(true, {kWidth}), 1},
        {"tiff tag typed LONG", tiff(true, {Entry{274, 4, 1, 6}}), 1},
        {"tiff tag with two values", tiff(true, {Entry{274, 3, 2, 6}}), 1},
        {"tiff entry count larger than the data", tiff(true, {orientation(5)}, 8, 60000), 5},
        {"tiff entry cut short", truncated_ifd, 1},
        {"tiff bad magic", bytes_of("II+\0abcdefgh"), 1},
        {"tiff too short", bytes_of("II*\0"), 1},
        {"tiff IFD far away", tiff(true, {orientation(3)}, 4000), 3},
        {"jpeg APP1 after APP0", jpeg_with({{0xE0, bytes_of("JFIF")}, {0xE1, exif_app1(le6)}}), 6},
        {"jpeg XMP APP1 before EXIF",
         jpeg_with({{0xE1, bytes_of("http://ns.adobe.com/xap/1.0/")}, {0xE1, exif_app1(be8)}}), 8},
        {"jpeg only the first EXIF counts",
         jpeg_with({{0xE1, exif_app1(tiff(true, {kWidth}))}, {0xE1, exif_app1(le6)}}), 1},
        {"jpeg EXIF after SOS ignored", jpeg_with({{0xE1, exif_app1(le6)}}, true), 1},
        {"jpeg no EXIF", jpeg_with({{0xE0, bytes_of("JFIF")}}), 1},
        {"png eXIf", png_with({{"IHDR", Bytes(13)}, {"eXIf", le6}, {"IDAT", Bytes(4)}}), 6},
        {"png eXIf with Exif prefix", png_with({{"IHDR", Bytes(13)}, {"eXIf", png_prefixed}}), 8},
        {"png eXIf after IDAT ignored",
         png_with({{"IHDR", Bytes(13)}, {"IDAT", Bytes(4)}, {"eXIf", le6}}), 1},
        {"png without eXIf", png_with({{"IHDR", Bytes(13)}, {"IEND", {}}}), 1},
        {"empty", {}, 1},
        {"unknown format", bytes_of("GIF89a......"), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exif::orientation_of(c.data), c.expected) << c.name;
    }
}

TEST(Exif, RejectsLengthsThatLeaveTheBuffer) {
    const Bytes le6 = tiff(true, {orientation(6)});
    // Segment and chunk lengths point past the end: nothing is read beyond the buffer (ASan
    // checks).
    Bytes jpeg = jpeg_with({{0xE1, exif_app1(le6)}});
    // Bytes 4 and 5 hold the length of the first segment, after the start marker and the segment
    // marker. It now claims 65535 bytes.
    jpeg[4] = 0xFF;
    jpeg[5] = 0xFF;
    EXPECT_FALSE(exif::find_in_jpeg(jpeg));
    // The 20 bytes end right after the TIFF header: 2 + 2 + 2 + 6 + 8. The length is then set back
    // to its true value of 2 + 6 + 26 = 34, so here the buffer is at fault and not the number.
    Bytes jpeg_short(jpeg.begin(), jpeg.begin() + 20);
    jpeg_short[4] = 0;
    jpeg_short[5] = static_cast<std::uint8_t>(2 + 6 + le6.size());
    EXPECT_FALSE(exif::find_in_jpeg(jpeg_short));
    // Fill bytes run to the end without a marker code, so skipping them has to stop at the end of
    // the buffer.
    const Bytes jpeg_fill{0xFF, 0xD8, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(exif::find_in_jpeg(jpeg_fill));
    // A length of 0 is impossible because the field counts itself; the smallest valid value is 2.
    const Bytes jpeg_zero_length{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x00, 0xFF, 0xD9};
    EXPECT_FALSE(exif::find_in_jpeg(jpeg_zero_length));

    Bytes png = png_with({{"IHDR", Bytes(13)}, {"eXIf", le6}});
    // The signature takes 8 bytes and the IHDR chunk 4 + 4 + 13 + 4 = 25, so the eXIf chunk starts
    // at 33 with its length.
    png[8 + 25] = 0xFF;  // length of eXIf: top byte
    EXPECT_FALSE(exif::find_in_png(png));
    Bytes png_cut = png_with({{"IHDR", Bytes(13)}, {"eXIf", le6}});
    // Removes the 4 bytes of the CRC and the last 2 of the data, leaving 24 of the 26 announced.
    png_cut.resize(png_cut.size() - 6);
    EXPECT_FALSE(exif::find_in_png(png_cut));

    // The IFD offset points outside the structure.
    Bytes far = tiff(true, {orientation(6)});
    // Bytes 4 to 7 are the little-endian IFD offset, which changes from 8 to 0xFF0000F0.
    far[4] = 0xF0;
    far[7] = 0xFF;
    EXPECT_FALSE(exif::find_in_tiff(far));
}

TEST(Exif, WriteValueRewritesInPlaceInBothByteOrders) {
    for (bool little : {true, false}) {
        Bytes jpeg = jpeg_with(
            {{0xE0, bytes_of("JFIF")}, {0xE1, exif_app1(tiff(little, {kWidth, orientation(6)}))}});
        const Bytes before = jpeg;
        auto tag = exif::find_in_jpeg(jpeg);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->value, 6);
        EXPECT_EQ(tag->little_endian, little);
        exif::write_value(jpeg, *tag, 1);
        EXPECT_EQ(exif::orientation_of(jpeg), 1);
        std::size_t changed = 0;
        for (std::size_t i = 0; i < jpeg.size(); ++i)
            changed += jpeg[i] != before[i];
        // Both 6 and 1 have a high byte of 0, so a correct rewrite touches a single byte and
        // leaves the rest of the file alone.
        EXPECT_EQ(changed, 1u) << "only the low byte of the value differs";
        // Two different bytes expose a swapped write, which would read back as 0x0807.
        exif::write_value(jpeg, *tag, 0x0708);
        EXPECT_EQ(exif::orientation_of(jpeg), 0x0708);
    }
    Bytes small(4);
    // Two bytes written at offset 3 would need index 4, one past the end of this buffer. In the
    // next check the position fits, but 70000 is more than 16 bits can hold.
    EXPECT_THROW(exif::write_value(small, exif::OrientationTag{1, 3, true}, 1), std::out_of_range);
    EXPECT_THROW(exif::write_value(small, exif::OrientationTag{1, 0, true}, 70000),
                 std::invalid_argument);
}

TEST(Exif, ReadsRealFiles) {
    const struct {
        const char* file;
        int expected;
    } files[] = {
        {"orientation/hopper_orientation_6.jpg", 6},
        {"orientation/orientation_rectangle.jpg", 8},
        {"jpeg-exif/Pentax.jpg", 8},
        {"jpeg-exif/empty_gps_ifd.jpg", 6},
        {"jpeg-exif/exif-ifd-offset.jpg", 1},
        {"orientation/g4_orientation_5.tif", 5},
        {"orientation/g4_orientation_2.tif", 2},
        {"tiff/hopper_bigtiff.tif", 1},
        {"orientation/exif.png", 1},
        {"jpeg-exif/multiple_exif.jpg", 1},
    };
    for (const auto& f : files) {
        EXPECT_EQ(exif::orientation_of(test::read_bytes(test::corpus_dir() / f.file)), f.expected)
            << f.file;
    }
    // Damaged files of every kind are read without crashing (checked under the sanitizers).
    for (const char* folder : {"jpeg-malformed", "png-malformed", "tiff-malformed", "jpeg-exif"}) {
        for (const auto& entry : std::filesystem::directory_iterator(test::corpus_dir() / folder)) {
            const int value = exif::orientation_of(test::read_bytes(entry.path()));
            // A loose bound, because damaged files may hold any stored number; the point is that
            // the call returns.
            EXPECT_GE(value, 0) << entry.path();
        }
    }
}

}  // namespace
}  // namespace tiltora
