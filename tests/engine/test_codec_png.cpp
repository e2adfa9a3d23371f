// The PNG codec against real files: the corpus and small fixtures made with Pillow, checked after
// a turn by an independent reader (numpy + zlib for the samples, exiftool for the metadata).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/codec/pixels.h"
#include "tests/support/host.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;
using namespace tiltora::detail;
using tiltora::test::corpus_dir;
using tiltora::test::debian_python;
using tiltora::test::fixture_script;
using tiltora::test::read_bytes;
using tiltora::test::Sandbox;
using tiltora::test::turn_checker;
using tiltora::test::write_bytes;

namespace {

// The command's standard output.
std::string run(const std::string& command) {
    return tiltora::test::run_host("(" + command + ") 2>/dev/null").output;
}

std::string quoted(const fs::path& p) {
    return tiltora::test::host_arg(p);
}

Decoded decode_file(const fs::path& path) {
    return decode_png(read_bytes(path));
}

// Files that the independent check turns, with the symmetry applied to their stored samples.
struct Turn {
    fs::path original;
    int symmetry;
};

// Turns each file with our codec, checks our own reading of the result, then runs the
// independent check over all of them at once (one exiftool run); returns one failure line per
// file that did not pass.
std::vector<std::string> turn_and_check(const std::vector<Turn>& turns, const Sandbox& box) {
    std::vector<std::string> failures;
    std::string command = quoted(debian_python()) + " " + quoted(turn_checker("png"));
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const Turn& t = turns[i];
        Decoded d = decode_file(t.original);
        const Image image = transformed(d.image, tiltora::symmetry_of_orientation(t.symmetry));
        const auto expected =
            d.info->turned(swaps_axes(tiltora::symmetry_of_orientation(t.symmetry)));
        const auto bytes = encode_png(image, *expected);
        Decoded back = decode_png(bytes);
        if (!same_samples(back.image, image))
            failures.push_back(t.original.filename().string() + ": samples differ on reading");
        if (const auto diff = expected->difference(*back.info); !diff.empty())
            failures.push_back(t.original.filename().string() + ": " + diff);
        if (back.info->orientation() != tiltora::Symmetry::none)
            failures.push_back(t.original.filename().string() + ": orientation not 1");
        const fs::path out = box / (std::to_string(i) + ".png");
        write_bytes(out, bytes);
        command += " " + quoted(t.original) + " " + quoted(out) + " " + std::to_string(t.symmetry);
    }
    std::istringstream lines(run(command + " 2>&1"));
    std::string line;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        if (!std::getline(lines, line))
            line = "no answer from the check";
        if (line != "ok")
            failures.push_back(turns[i].original.filename().string() + ": " + line);
    }
    return failures;
}

enum class Outcome { turns, refused, damaged };

struct Expectation {
    Outcome outcome;
    const char* refusal = "";
};

// Corpus files that do not simply turn; every other PNG of the corpus must.
const std::map<std::string, Expectation>& corpus_exceptions() {
    static const std::map<std::string, Expectation> table = [] {
        std::map<std::string, Expectation> t;
        for (const char* name :
             {"xc1n0g08", "xc9n2c08", "xcrn0g04", "xcsn0g01", "xd0n2c08", "xd3n2c08", "xd9n2c08",
              "xdtn0g01", "xhdn0g08", "xlfn0g04", "xs1n0g01", "xs2n0g01", "xs4n0g01", "xs7n0g01"}) {
            t["pngsuite/" + std::string(name) + ".png"] = {Outcome::damaged};
        }
        for (const char* name : {"bad_iCCP", "badadler", "badcrc", "broken", "broken_data_stream",
                                 "empty_ancillary_chunks", "huge_IDAT", "huge_eXIf_chunk",
                                 "huge_iCCP_chunk", "huge_zTXt_chunk", "padded_idat", "pngtest_bad",
                                 "regression-palette-8", "small-palette-8", "truncated_end_chunk",
                                 "truncated_image", "unknown_compression_method"}) {
            t["png-malformed/" + std::string(name) + ".png"] = {Outcome::damaged};
        }
        t["png-malformed/iss634_apng.png"] = {Outcome::refused, MORE_THAN_ONE_PICTURE};
        // One byte after IEND.
        t["png-malformed/tRNS_null_1x1.png"] = {Outcome::refused, METADATA_NOT_WRITABLE};
        return t;
    }();
    return table;
}

std::vector<fs::path> corpus_pngs() {
    std::vector<fs::path> files;
    for (const char* folder : {"pngsuite", "png-malformed", "orientation"}) {
        for (const auto& entry : fs::directory_iterator(corpus_dir() / folder)) {
            if (entry.path().extension() == ".png")
                files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string corpus_name(const fs::path& p) {
    return (p.parent_path().filename() / p.filename()).generic_string();
}

class PngFixtures : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        box_ = new Sandbox;
        const std::string out =
            run(quoted(debian_python()) + " " + quoted(fixture_script("png_make_fixtures.py")) +
                " " + quoted(box_->path()) + " 2>&1");
        ASSERT_EQ(out, "");
    }
    static void TearDownTestSuite() {
        delete box_;
        box_ = nullptr;
    }
    static fs::path fixture(const std::string& name) { return box_->path() / name; }
    static Sandbox* box_;
};
Sandbox* PngFixtures::box_ = nullptr;

}  // namespace

TEST(PngCodec, CorpusTurnsExactlyOrIsRefusedOrFails) {
    Sandbox box;
    std::vector<Turn> turns;
    for (const fs::path& path : corpus_pngs()) {
        const std::string name = corpus_name(path);
        const auto found = corpus_exceptions().find(name);
        const Expectation expect =
            found == corpus_exceptions().end() ? Expectation{Outcome::turns} : found->second;
        SCOPED_TRACE(name);
        if (expect.outcome == Outcome::damaged) {
            EXPECT_THROW(decode_file(path), DecodeError);
            continue;
        }
        const Decoded d = decode_file(path);
        EXPECT_EQ(d.info->refusal(), expect.refusal);
        if (expect.outcome == Outcome::refused) {
            EXPECT_THROW(encode_png(d.image, *d.info), std::runtime_error);
            continue;
        }
        turns.push_back({path, 6});
        // A half turn too where interlacing or a palette of few bits is involved.
        if (name.find("basi") != std::string::npos || name.find("n3p0") != std::string::npos)
            turns.push_back({path, 3});
    }
    ASSERT_GT(turns.size(), 60u);
    for (const auto& failure : turn_and_check(turns, box))
        ADD_FAILURE() << failure;
}

TEST(PngCodec, ReadsTheFirstEXIFOrientationBeforeTheImageData) {
    // exif.png has its eXIf after the image data, which does not count.
    EXPECT_EQ(decode_file(corpus_dir() / "orientation/exif.png").info->orientation(),
              tiltora::Symmetry::none);
    EXPECT_EQ(decode_file(corpus_dir() / "pngsuite/exif2c08.png").info->orientation(),
              tiltora::Symmetry::none);
}

TEST_F(PngFixtures, OrientationAndPerAxisMetadataAreWrittenUpright) {
    EXPECT_EQ(decode_file(fixture("exif6_axes.png")).info->orientation(),
              tiltora::Symmetry::quarter_clockwise);
    Sandbox box;
    std::vector<Turn> turns;
    for (const char* name :
         {"exif6_axes.png", "xmp_attribute.png", "xmp_element_compressed.png",
          "raw_profile_exif_text.png", "raw_profile_app1_compressed.png", "icc.png",
          "cicp_palette.png", "private_safe_chunks.png", "grey1_key.png", "rgb16.png"}) {
        if (!fs::exists(fixture(name)))
            continue;  // icc.png needs Pillow's littleCMS binding
        turns.push_back({fixture(name), 6});
        turns.push_back({fixture(name), 8});
    }
    turns.push_back({corpus_dir() / "orientation/exif_imagemagick_orientation.png", 3});
    turns.push_back({corpus_dir() / "orientation/xmp_tags_orientation_exiftool.png", 5});
    for (const auto& failure : turn_and_check(turns, box))
        ADD_FAILURE() << failure;
}

TEST_F(PngFixtures, RefusesWhatCannotBeWrittenBack) {
    const std::pair<const char*, const char*> cases[] = {
        {"animated.png", MORE_THAN_ONE_PICTURE},
        {"private_unsafe_chunk.png", METADATA_NOT_WRITABLE},
        {"compressed_exif_chunk.png", METADATA_NOT_WRITABLE},
        {"trailing_bytes.png", METADATA_NOT_WRITABLE},
    };
    for (const auto& [name, sentence] : cases) {
        SCOPED_TRACE(name);
        const Decoded d = decode_file(fixture(name));
        EXPECT_EQ(d.info->refusal(), sentence);
        // Still classified, and never written.
        EXPECT_EQ(d.info->classifier_pixels(d.image).channels, 3);
        EXPECT_THROW(encode_png(transformed(d.image, tiltora::Symmetry::quarter_clockwise),
                                *d.info->turned(true)),
                     std::runtime_error);
    }
}

TEST_F(PngFixtures, DamagedFilesFail) {
    const std::pair<const char*, const char*> cases[] = {
        {"bad_text_crc.png", nullptr},
        {"cut_in_text.png", TRUNCATED},
        {"bomb.png", TRUNCATED},  // fails before 196 MB are allocated
    };
    for (const auto& [name, sentence] : cases) {
        SCOPED_TRACE(name);
        try {
            decode_file(fixture(name));
            ADD_FAILURE() << "decoded";
        } catch (const DecodeError& e) {
            if (sentence) {
                EXPECT_STREQ(e.what(), sentence);
            }
        }
    }
    const std::vector<std::uint8_t> not_png{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0};
    EXPECT_THROW(decode_png(not_png), DecodeError);
}

TEST_F(PngFixtures, ClassifierPixelsFollowTheColourRules) {
    // 16-bit colour keeps its high byte (the fixture's samples are v * 257 + channel).
    Decoded rgb16 = decode_file(fixture("rgb16.png"));
    ASSERT_EQ(rgb16.image.bits_per_pixel, 48);
    std::uint16_t first[3];
    std::memcpy(first, rgb16.image.row(0), 6);  // native byte order
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[2], 7 * 257 + 3);
    const auto p = rgb16.info->classifier_pixels(rgb16.image);
    ASSERT_EQ(p.channels, 3);
    EXPECT_EQ(p.pixels[0], 0);
    EXPECT_EQ(p.pixels[2], 7);
    EXPECT_EQ(p.pixels[3 * 2], 74);  // pixel (2, 0): red is x * 37

    // A bilevel picture's colour key (white, 1) turns the keyed pixels white over white; the
    // others stay black.
    Decoded grey1 = decode_file(fixture("grey1_key.png"));
    ASSERT_EQ(grey1.image.bits_per_pixel, 1);
    const auto g = grey1.info->classifier_pixels(grey1.image);
    ASSERT_EQ(g.channels, 1);
    for (int x = 0; x < g.width; ++x)
        EXPECT_EQ(g.pixels[x], (x * 37 % 256) % 2 ? 255 : 0) << x;

    // A palette picture's indexes stay indexes in the image; the classifier sees the colours.
    Decoded pal = decode_file(fixture("cicp_palette.png"));
    ASSERT_EQ(pal.image.bits_per_pixel, 4);
    const auto c = pal.info->classifier_pixels(pal.image);
    const unsigned index = pal.image.row(0)[0] >> 4;  // pixel (0, 0): 0 % 5
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(c.pixels[0], 0);
    const unsigned second = pal.image.row(0)[0] & 15u;  // 37 % 256 % 5 = 2: green
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(c.pixels[3 + 1], 255);
}

TEST_F(PngFixtures, KeepsEveryChunkWhereItWas) {
    // The raw chunk bytes survive a turn in their places around PLTE and IDAT, compressed text
    // staying compressed (the independent check also compares the chunk order).
    Decoded d = decode_file(fixture("private_safe_chunks.png"));
    const auto turned = d.info->turned(true);
    const auto bytes =
        encode_png(transformed(d.image, tiltora::Symmetry::quarter_clockwise), *turned);
    const std::string text(bytes.begin(), bytes.end());
    const auto a = text.find("prVa"), plte = text.find("PLTE"), b = text.find("prVb"),
               idat = text.find("IDAT"), c = text.find("prVc"), end = text.find("IEND");
    EXPECT_TRUE(a < plte && plte < b && b < idat && idat < c && c < end) << text.substr(0, 120);
    EXPECT_NE(text.find("before PLTE"), std::string::npos);
    // Nothing invented.
    for (const char* chunk : {"pHYs", "gAMA", "sRGB", "tIME", "bKGD"})
        EXPECT_EQ(text.find(chunk), std::string::npos) << chunk;
}

TEST_F(PngFixtures, WritingChecksTheDescription) {
    Decoded d = decode_file(fixture("exif6_axes.png"));
    // Samples turned without the turned description (or the other way round) do not fit.
    EXPECT_THROW(encode_png(transformed(d.image, tiltora::Symmetry::quarter_clockwise), *d.info),
                 std::runtime_error);
    const auto turned = d.info->turned(true);
    EXPECT_NE(d.info->difference(*turned), "");
    EXPECT_EQ(turned->difference(*d.info->turned(true)), "");
    // Turning without exchanging the axes keeps pHYs, and still writes the orientation upright.
    const auto half = d.info->turned(false);
    Decoded back =
        decode_png(encode_png(transformed(d.image, tiltora::Symmetry::half_turn), *half));
    EXPECT_EQ(half->difference(*back.info), "");
    EXPECT_EQ(back.info->orientation(), tiltora::Symmetry::none);
}
