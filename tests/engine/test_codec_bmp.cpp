// The BMP reader and writer over the BMP corpus: every readable layout turned and written back,
// checked by an independent reader (tests/fixtures/bmp_check_turn.py: numpy, Pillow, exiftool)
// and by our own reader; layouts that cannot be written back refused; damaged files failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/codec/pixels.h"
#include "tests/support/host.h"
#include "tests/support/sandbox.h"

namespace tiltora {
namespace {

namespace fs = std::filesystem;
using detail::Decoded;
using detail::DecodeError;

std::vector<std::uint8_t> corpus(const std::string& name) {
    return test::read_bytes(test::corpus_dir() / name);
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

std::string run(const std::string& command) {
    const test::HostResult result = test::run_host(command);
    return result.status < 0 ? "cannot run: " + command : result.output;
}

// "ok\n", or what the independent reader finds different.
std::string independent_check(const fs::path& original, const fs::path& turned, int symmetry) {
    const fs::path script = test::turn_checker("bmp");
    return run(test::host_arg(test::debian_python()) + " " + test::host_arg(script) + " " +
               test::host_arg(original) + " " + test::host_arg(turned) + " " +
               std::to_string(symmetry));
}

// Decodes, turns by `symmetry`, writes, and checks the result with both readers.
void expect_turned_exactly(const std::vector<std::uint8_t>& bytes, int symmetry) {
    const Decoded d = detail::decode_bmp(bytes);
    ASSERT_EQ(d.info->refusal(), "");
    EXPECT_EQ(d.info->orientation(), tiltora::Symmetry::none);
    const detail::Image t =
        detail::transformed(d.image, tiltora::symmetry_of_orientation(symmetry));
    const auto expected =
        d.info->turned(tiltora::swaps_axes(tiltora::symmetry_of_orientation(symmetry)));
    const std::vector<std::uint8_t> out = detail::encode_bmp(t, *expected);

    const Decoded back = detail::decode_bmp(out);
    EXPECT_TRUE(detail::same_samples(back.image, t));
    EXPECT_EQ(expected->difference(*back.info), "");
    EXPECT_EQ(back.info->refusal(), "");

    test::Sandbox box;
    test::write_bytes(box / "original.bmp", bytes);
    test::write_bytes(box / "turned.bmp", out);
    EXPECT_EQ(independent_check(box / "original.bmp", box / "turned.bmp", symmetry), "ok\n");
}

// Every corpus file that can be written back, by what it exercises: palettes of 1 to 8 bits
// (short, oversized, 2-bit), OS/2 1.x, V4 and V5 headers, 52- and 56-byte headers, 16-bit 5-5-5,
// 5-6-5, 2-3-1 and 4-4-4-4, 24-bit, 32-bit plain, with masks in any byte order, with an alpha
// mask, alpha bitfields, run-length pictures without skipped pixels, top-down rows, gaps before
// the pixels, embedded and linked profiles after them.
const char* const WRITABLE[] = {
    "bmp-extra/BMP.bmp",           "bmp-extra/hopper_rle8_grayscale.bmp",
    "bmpsuite-g/pal1.bmp",         "bmpsuite-g/pal1bg.bmp",
    "bmpsuite-g/pal1wb.bmp",       "bmpsuite-g/pal4.bmp",
    "bmpsuite-g/pal4rle.bmp",      "bmpsuite-g/pal8-0.bmp",
    "bmpsuite-g/pal8.bmp",         "bmpsuite-g/pal8nonsquare.bmp",
    "bmpsuite-g/pal8os2.bmp",      "bmpsuite-g/pal8rle.bmp",
    "bmpsuite-g/pal8topdown.bmp",  "bmpsuite-g/pal8v4.bmp",
    "bmpsuite-g/pal8v5.bmp",       "bmpsuite-g/pal8w124.bmp",
    "bmpsuite-g/pal8w125.bmp",     "bmpsuite-g/pal8w126.bmp",
    "bmpsuite-g/rgb16-565.bmp",    "bmpsuite-g/rgb16-565pal.bmp",
    "bmpsuite-g/rgb16.bmp",        "bmpsuite-g/rgb24.bmp",
    "bmpsuite-g/rgb24pal.bmp",     "bmpsuite-g/rgb32.bmp",
    "bmpsuite-g/rgb32bf.bmp",      "bmpsuite-q/pal1p1.bmp",
    "bmpsuite-q/pal2.bmp",         "bmpsuite-q/pal8offs.bmp",
    "bmpsuite-q/pal8os2sp.bmp",    "bmpsuite-q/pal8oversizepal.bmp",
    "bmpsuite-q/rgb16-231.bmp",    "bmpsuite-q/rgb24largepal.bmp",
    "bmpsuite-q/rgb24lprof.bmp",   "bmpsuite-q/rgb24prof.bmp",
    "bmpsuite-q/rgb32bf-xbgr.bmp", "bmpsuite-q/rgb32fakealpha.bmp",
    "bmpsuite-q/rgb32h52.bmp",     "bmpsuite-q/rgba16-4444.bmp",
    "bmpsuite-q/rgba32.bmp",       "bmpsuite-q/rgba32abf.bmp",
    "bmpsuite-q/rgba32h56.bmp",
};

TEST(BmpCodec, CorpusFilesTurnExactly) {
    for (const char* name : WRITABLE) {
        SCOPED_TRACE(name);
        expect_turned_exactly(corpus(name), 6);
    }
}

TEST(BmpCodec, HalfTurnsAndMirrorsKeepTheAxes) {
    for (const char* name :
         {"bmpsuite-g/pal8topdown.bmp", "bmpsuite-g/pal4rle.bmp", "bmpsuite-q/rgb24prof.bmp"}) {
        SCOPED_TRACE(name);
        expect_turned_exactly(corpus(name), 3);
        expect_turned_exactly(corpus(name), 5);
    }
}

// Layouts the corpus has only bottom-up or with an exact size field: the rows of a file made
// top-down (negative height, rows reversed), and a zero file size, stay so.
std::vector<std::uint8_t> made_top_down(std::vector<std::uint8_t> b) {
    const std::size_t offset = get32(b, 10);
    const auto width = static_cast<std::int32_t>(get32(b, 18));
    const auto height = static_cast<std::int32_t>(get32(b, 22));
    const int bits = b[28] | (b[29] << 8);
    const std::size_t stride = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
    std::vector<std::uint8_t> rows(
        b.begin() + static_cast<std::ptrdiff_t>(offset),
        b.begin() + static_cast<std::ptrdiff_t>(offset + stride * height));
    for (int y = 0; y < height; ++y) {
        std::memcpy(b.data() + offset + stride * y, rows.data() + stride * (height - 1 - y),
                    stride);
    }
    put32(b, 22, static_cast<std::uint32_t>(-height));
    return b;
}

TEST(BmpCodec, TopDownRowsAndZeroSizeFieldsAreKept) {
    for (const char* name :
         {"bmpsuite-g/pal1.bmp", "bmpsuite-g/pal4.bmp", "bmpsuite-g/rgb16.bmp",
          "bmpsuite-g/rgb24.bmp", "bmpsuite-q/rgba32.bmp", "bmpsuite-q/rgb24prof.bmp"}) {
        SCOPED_TRACE(name);
        std::vector<std::uint8_t> b = made_top_down(corpus(name));
        const Decoded d = detail::decode_bmp(b);
        EXPECT_TRUE(detail::same_samples(d.image, detail::decode_bmp(corpus(name)).image));
        expect_turned_exactly(b, 6);
        put32(b, 2, 0);   // file size
        put32(b, 34, 0);  // image size
        expect_turned_exactly(b, 8);
    }
}

// Written back unturned, a file whose size fields are exact comes out byte for byte the same
// (padding bits and bytes zero, as these files have them).
TEST(BmpCodec, UnturnedRewriteIsTheSameFile) {
    for (const char* name :
         {"bmpsuite-g/pal1.bmp", "bmpsuite-g/pal4.bmp", "bmpsuite-g/pal8os2.bmp",
          "bmpsuite-g/pal8v5.bmp", "bmpsuite-g/rgb16-565pal.bmp", "bmpsuite-g/rgb24.bmp",
          "bmpsuite-g/rgb32bf.bmp", "bmpsuite-q/pal8offs.bmp", "bmpsuite-q/rgb24prof.bmp",
          "bmpsuite-q/rgba32abf.bmp", "bmpsuite-q/rgba32h56.bmp"}) {
        SCOPED_TRACE(name);
        const auto bytes = corpus(name);
        const Decoded d = detail::decode_bmp(bytes);
        EXPECT_EQ(detail::encode_bmp(d.image, *d.info->turned(false)), bytes);
    }
}

struct Refused {
    const char* name;
    const char* sentence;
};

// Read for the classifier, not written back.
TEST(BmpCodec, LayoutsThatCannotBeWrittenBackAreRefused) {
    const Refused cases[] = {
        // Run-length codes that leave pixels out, or a run cut at its row's end.
        {"bmpsuite-q/pal4rletrns.bmp", detail::LAYOUT_NOT_WRITABLE},
        {"bmpsuite-q/pal8rletrns.bmp", detail::LAYOUT_NOT_WRITABLE},
        {"bmp-extra/hopper_rle8_row_overflow.bmp", detail::LAYOUT_NOT_WRITABLE},
        // OS/2 2.x headers.
        {"bmpsuite-q/pal8os2v2.bmp", detail::LAYOUT_NOT_WRITABLE},
        {"bmpsuite-q/pal8os2v2-16.bmp", detail::LAYOUT_NOT_WRITABLE},
        // Colour fields wider than 8 bits.
        {"bmpsuite-q/rgb32-111110.bmp", detail::LAYOUT_NOT_WRITABLE},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = detail::decode_bmp(corpus(c.name));
        EXPECT_EQ(d.info->refusal(), c.sentence);
        const auto pixels = d.info->classifier_pixels(d.image);
        EXPECT_EQ(pixels.width, static_cast<int>(d.image.width));
        EXPECT_EQ(pixels.channels, 3);
        EXPECT_THROW(detail::encode_bmp(d.image, *d.info->turned(true)), std::runtime_error);
    }
    // Bytes past the file size the header states.
    auto longer = corpus("bmpsuite-g/rgb24.bmp");
    longer.resize(longer.size() + 10, 0);
    EXPECT_EQ(detail::decode_bmp(longer).info->refusal(), detail::METADATA_NOT_WRITABLE);
}

struct Failing {
    const char* name;
    const char* sentence;
};

TEST(BmpCodec, DamagedFilesFail) {
    const Failing cases[] = {
        {"bmp-extra/l2rgb_read.bmp", detail::TRUNCATED},
        {"bmpsuite-b/badbitcount.bmp", detail::UNSUPPORTED_LAYOUT},
        {"bmpsuite-b/badbitssize.bmp", detail::CORRUPT},
        {"bmpsuite-b/baddens1.bmp", detail::CORRUPT},
        {"bmpsuite-b/baddens2.bmp", detail::CORRUPT},
        {"bmpsuite-b/badfilesize.bmp", detail::TRUNCATED},
        {"bmpsuite-b/badheadersize.bmp", detail::CORRUPT},
        {"bmpsuite-b/badpalettesize.bmp", detail::CORRUPT},
        {"bmpsuite-b/badplanes.bmp", detail::CORRUPT},
        {"bmpsuite-b/badrle.bmp", detail::CORRUPT},
        {"bmpsuite-b/badwidth.bmp", detail::CORRUPT},
        {"bmpsuite-b/pal8badindex.bmp", detail::CORRUPT},
        {"bmpsuite-b/reallybig.bmp", detail::TOO_LARGE},
        {"bmpsuite-b/rletopdown.bmp", detail::CORRUPT},
        {"bmpsuite-b/shortfile.bmp", detail::TRUNCATED},
        // Embedded JPEG and PNG streams are not read.
        {"bmpsuite-q/rgb24jpeg.bmp", detail::UNSUPPORTED_LAYOUT},
        {"bmpsuite-q/rgb24png.bmp", detail::UNSUPPORTED_LAYOUT},
    };
    for (const Failing& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            detail::decode_bmp(corpus(c.name));
            ADD_FAILURE() << "decoded";
        } catch (const DecodeError& e) {
            EXPECT_STREQ(e.what(), c.sentence);
        }
    }
}

// A run-length header of 16000 x 12000 pixels over a few bytes fails before its pixels are
// allocated, and so does a run-length picture that ends early.
TEST(BmpCodec, RunLengthBombsAndShortStreamsFail) {
    auto bomb = corpus("bmpsuite-g/pal8rle.bmp");
    put32(bomb, 18, 16000);
    put32(bomb, 22, 12000);
    EXPECT_THROW(detail::decode_bmp(bomb), DecodeError);

    auto short_stream = corpus("bmpsuite-g/pal8rle.bmp");
    short_stream.resize(short_stream.size() - 200);
    put32(short_stream, 2, 0);
    put32(short_stream, 34, 0);
    EXPECT_THROW(detail::decode_bmp(short_stream), DecodeError);
}

// Cut anywhere (with the file size field cleared, so that only the parts themselves can tell),
// every good file fails cleanly instead of reading past its end.
TEST(BmpCodec, TruncatedFilesFailAtEveryCut) {
    for (const char* name :
         {"bmpsuite-g/pal1.bmp", "bmpsuite-g/pal4rle.bmp", "bmpsuite-g/pal8os2.bmp",
          "bmpsuite-g/pal8rle.bmp", "bmpsuite-g/rgb16-565.bmp", "bmpsuite-g/rgb32bf.bmp",
          "bmpsuite-q/rgb24prof.bmp", "bmpsuite-q/rgba32abf.bmp"}) {
        SCOPED_TRACE(name);
        auto bytes = corpus(name);
        put32(bytes, 2, 0);
        const std::size_t step = std::max<std::size_t>(1, bytes.size() / 300);
        for (std::size_t cut = 0; cut < bytes.size(); cut += cut < 200 ? 1 : step) {
            const std::vector<std::uint8_t> head(bytes.begin(),
                                                 bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_THROW(detail::decode_bmp(head), DecodeError) << "cut at " << cut;
        }
    }
}

// The classifier's colours: palette and B,G,R as stored; colour fields by their top bits (as
// the reader used until now); alpha over its full range, flattened over white; 32-bit plain
// pixels ignore their fourth byte. The files are a 2 x 1 picture of each layout with a 40- or
// 124-byte header.
std::vector<std::uint8_t> tiny_bmp(int bits, std::uint32_t compression,
                                   const std::vector<std::uint32_t>& masks,
                                   const std::vector<std::uint8_t>& pixel_row) {
    const std::size_t header = masks.size() == 4 ? 124 : 40;
    const std::size_t after_header = header == 40 ? masks.size() * 4 : 0;
    const std::size_t offset = 14 + header + after_header;
    std::vector<std::uint8_t> b(offset + 4 * ((pixel_row.size() + 3) / 4), 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, static_cast<std::uint32_t>(b.size()));
    put32(b, 10, static_cast<std::uint32_t>(offset));
    put32(b, 14, static_cast<std::uint32_t>(header));
    put32(b, 18, 2);
    put32(b, 22, 1);
    b[26] = 1;
    b[28] = static_cast<std::uint8_t>(bits);
    put32(b, 30, compression);
    for (std::size_t i = 0; i < masks.size(); ++i)
        put32(b, 14 + 40 + 4 * i, masks[i]);
    std::memcpy(b.data() + offset, pixel_row.data(), pixel_row.size());
    return b;
}

TEST(BmpCodec, ClassifierColours) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> file;
        std::vector<std::uint8_t> rgb;
    };
    const Case cases[] = {
        {"24-bit", tiny_bmp(24, 0, {}, {1, 2, 3, 4, 5, 6}), {3, 2, 1, 6, 5, 4}},
        {"32-bit, fourth byte not alpha",
         tiny_bmp(32, 0, {}, {1, 2, 3, 0, 4, 5, 6, 9}),
         {3, 2, 1, 6, 5, 4}},
        {"16-bit 5-5-5", tiny_bmp(16, 0, {}, {0xFF, 0x7F, 0x1F, 0x00}), {248, 248, 248, 0, 0, 248}},
        {"16-bit 5-6-5",
         tiny_bmp(16, 3, {0xF800, 0x07E0, 0x001F}, {0xFF, 0xFF, 0xE0, 0x07}),
         {248, 252, 248, 0, 252, 0}},
        {"16-bit 1-5-5-5: opaque and transparent",
         tiny_bmp(16, 3, {0x7C00, 0x03E0, 0x001F, 0x8000}, {0x00, 0xFC, 0x1F, 0x00}),
         {248, 0, 0, 255, 255, 255}},
        {"16-bit 4-4-4-4: the largest alpha is opaque",
         tiny_bmp(16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}, {0x00, 0xFF, 0x0F, 0x80}),
         {240, 0, 0, 119, 119, 247}},
        {"32-bit with an alpha mask: transparent and opaque",
         tiny_bmp(32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {0, 0, 0, 0, 10, 20, 30, 255}),
         {255, 255, 255, 30, 20, 10}},
        {"32-bit, half alpha over white",
         tiny_bmp(32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {0, 0, 0, 128, 0, 0, 0, 128}),
         {127, 127, 127, 127, 127, 127}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = detail::decode_bmp(c.file);
        const auto p = d.info->classifier_pixels(d.image);
        ASSERT_EQ(p.width * p.height * p.channels, static_cast<int>(c.rgb.size()));
        EXPECT_EQ(std::vector<std::uint8_t>(p.pixels, p.pixels + c.rgb.size()), c.rgb);
    }
}

// Palette pictures give the palette's colours, as Pillow reads them.
TEST(BmpCodec, PaletteColoursMatchPillow) {
    test::Sandbox box;
    for (const char* name : {"bmpsuite-g/pal1bg.bmp", "bmpsuite-g/pal8rle.bmp",
                             "bmpsuite-g/pal8os2.bmp", "bmpsuite-q/pal8os2sp.bmp"}) {
        SCOPED_TRACE(name);
        const Decoded d = detail::decode_bmp(corpus(name));
        const auto p = d.info->classifier_pixels(d.image);
        const fs::path ours = box / "ours.rgb";
        test::write_bytes(
            ours, std::vector<std::uint8_t>(p.pixels, p.pixels + static_cast<std::size_t>(p.width) *
                                                                     p.height * p.channels));
        const std::string code =
            "import sys, numpy as np; from PIL import Image; "
            "a = np.asarray(Image.open(sys.argv[1]).convert('RGB')); "
            "b = np.fromfile(sys.argv[2], np.uint8).reshape(a.shape); "
            "print('same' if np.array_equal(a, b) else 'differ')";
        EXPECT_EQ(run(test::host_arg(test::debian_python()) + " -c \"" + code + "\" " +
                      test::host_arg(test::corpus_dir() / name) + " " + test::host_arg(ours)),
                  "same\n");
    }
}

TEST(BmpCodec, EncodeRefusesAPictureThatDoesNotMatchItsHeader) {
    const Decoded d = detail::decode_bmp(corpus("bmpsuite-g/rgb24.bmp"));
    // Unturned samples with the description of the turned file.
    EXPECT_THROW(detail::encode_bmp(d.image, *d.info->turned(true)), std::runtime_error);
}

}  // namespace
}  // namespace tiltora
