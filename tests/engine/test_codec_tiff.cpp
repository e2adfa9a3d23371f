// The TIFF codec against real files: every corpus TIFF and small made fixtures are decoded,
// turned, written and checked by an independent reader (tifffile/Pillow for the samples,
// exiftool for the metadata) as well as by our own decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/codec/pixels.h"
#include "tests/support/host.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace tiltora::detail;
namespace test = tiltora::test;

// Command lines here are built by joining strings with spaces, so a path goes through this
// function before it becomes part of one.
std::string quoted(const fs::path& p) {
    return test::host_arg(p);
}

// The command's output lines (stdout and stderr); fails the test if it does not exit with 0.
std::vector<std::string> run_lines(const std::string& command) {
    std::vector<std::string> lines;
    const test::HostResult result = test::run_host(command);
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function has
    // to return its lines. After a bad exit the caller therefore goes on with whatever was
    // printed.
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    std::istringstream in(result.output);
    // Empty lines in the middle are kept and a last line without a newline counts too; no output
    // gives an empty vector. run_cases matches lines to files by position, so nothing may be
    // dropped here.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What decode_tiff and the description must do with a file. A turned one decodes, has an empty
// refusal and survives the round trip; a refused one decodes and gives classifier pixels, but
// names its reason and cannot be encoded; a damaged one throws DecodeError.
enum class Expect { turned, refused, damaged };

// The tables fill this by position, so the order of the fields matters: a case that sets
// half_turn_too must first give a refusal, as in {file, Expect::turned, "", true}.
struct Case {
    fs::path file;
    Expect expect;
    const char* refusal = "";  // for Expect::refused
    // Adds a turn by 180 degrees, which keeps width and height, to the quarter turn that exchanges
    // them. It is read only for Expect::turned.
    bool half_turn_too = false;
};

// A turn as the engine does it: decode, move the samples, write them with the turned
// description, decode the result and compare. Returns the written file's path.
fs::path turn_and_verify(const Case& c, const Decoded& d, int op, const test::Sandbox& box,
                         int index) {
    // op is an EXIF orientation number and names the symmetry applied to the samples as they are
    // stored, so the orientation the file already had must be part of it.
    const Image t = transformed(d.image, tiltora::symmetry_of_orientation(op));
    // The description needs to know only whether width and height change places: op 6, a quarter
    // turn, passes true and op 3, a half turn, passes false. The same description is handed to the
    // encoder and later serves as the yardstick for what was read back.
    const auto expected = d.info->turned(swaps_axes(tiltora::symmetry_of_orientation(op)));
    const std::vector<std::uint8_t> bytes = encode_tiff(t, *expected);
    const fs::path out = box / ("turned_" + std::to_string(index) + ".tif");
    test::write_bytes(out, bytes);

    // Decodes the bytes in memory; the copy on disk is for the independent reader, which run_cases
    // starts later.
    const Decoded back = decode_tiff(bytes);
    EXPECT_TRUE(same_samples(back.image, t)) << c.file;
    // difference() returns a text that says what differs, so an empty one means that the metadata
    // match.
    EXPECT_EQ(expected->difference(*back.info), "") << c.file;
    // The result must itself be a photo that can be turned again, not one that our own writing has
    // made refusable.
    EXPECT_EQ(back.info->refusal(), "") << c.file;
    // The samples have already been moved, so an orientation left in the file would make a viewer
    // turn the picture a second time.
    EXPECT_EQ(back.info->orientation(), tiltora::Symmetry::none) << c.file;
    return out;
}

// Runs each case and checks every written file with the independent reader in one call.
void run_cases(const std::vector<Case>& cases) {
    // Lives to the end of the function because the reader, started after the loop, still needs the
    // files written into it.
    test::Sandbox box;
    // Grows in step with args: entry i describes the i-th group of original, result and op, and so
    // the i-th line of the answer.
    std::vector<std::string> checks;  // what the reader's lines are about
    std::string args;
    // Counts written files, not cases, so that the quarter and the half turn of one photo get
    // different names, such as turned_0.tif and turned_1.tif.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        const std::vector<std::uint8_t> bytes = test::read_bytes(c.file);
        if (c.expect == Expect::damaged) {
            // The type matters: any other exception, like a normal return, fails the case.
            EXPECT_THROW(decode_tiff(bytes), DecodeError);
            continue;
        }
        // Declared outside the try block because the rest of the loop uses it. A file that fails
        // to decode is reported and skipped, so the cases after it still run.
        Decoded d;
        try {
            d = decode_tiff(bytes);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "does not decode: " << e.what();
            continue;
        }
        // The classifier always gets its pixels, whether the photo can be turned or not.
        const ClassifierPixels pixels = d.info->classifier_pixels(d.image);
        EXPECT_NE(pixels.pixels, nullptr);
        EXPECT_GT(pixels.width, 0);
        EXPECT_GT(pixels.height, 0);
        if (c.expect == Expect::refused) {
            EXPECT_EQ(d.info->refusal(), c.refusal);
            // A refused photo may come without samples in d.image, and then there is nothing to
            // offer the encoder. Where there are samples, they are unturned and turned(false)
            // keeps the axes, so the two belong together and encode_tiff must still throw.
            if (d.image.data) {
                EXPECT_THROW(encode_tiff(d.image, *d.info->turned(false)), std::runtime_error);
            }
            continue;
        }
        // Reported here with its sentence and skipped; going on would let encode_tiff throw out of
        // the loop and end the cases that follow.
        if (!d.info->refusal().empty()) {
            ADD_FAILURE() << "refused: " << d.info->refusal();
            continue;
        }
        // The stored orientation combined with a quarter turn clockwise, as a single operation on
        // the stored samples. A photo stored with 1 gets op 6, one with 6 gets 3 (90 + 90
        // degrees), and one with 8 gets 1 (270 + 90), where the samples stay in place and only the
        // orientation is rewritten.
        std::vector<int> ops{tiltora::exif_orientation(
            tiltora::compose(d.info->orientation(), tiltora::clockwise_turn(90)))};
        // The same with 180 degrees: stored 1 gives op 3, and stored 6 gives 8 (90 + 180 degrees).
        if (c.half_turn_too)
            ops.push_back(tiltora::exif_orientation(
                tiltora::compose(d.info->orientation(), tiltora::clockwise_turn(180))));
        for (const int op : ops) {
            const fs::path out = turn_and_verify(c, d, op, box, index++);
            // The checker takes its arguments in threes: original, written file, op. This order
            // and the push to checks below must stay together.
            args += " " + quoted(c.file) + " " + quoted(out) + " " + std::to_string(op);
            checks.push_back(c.file.filename().string() + " turned by " + std::to_string(op));
        }
    }
    // With only refused, damaged or failed cases there is no written file, and the checker is not
    // started.
    if (checks.empty())
        return;
    const auto lines =
        run_lines(quoted(test::debian_python()) + " " + quoted(test::turn_checker("tiff")) + args);
    // Fatal, because the loop below indexes lines by checks. It also catches a stray line, such as
    // a warning, that would shift each later answer to the wrong file.
    ASSERT_EQ(lines.size(), checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i)
        EXPECT_EQ(lines[i], "ok") << checks[i];
}

// The name includes the folder below the corpus directory, as in "tiff/hopper.tif".
fs::path corpus(const char* name) {
    return test::corpus_dir() / name;
}

TEST(TiffCodec, CorpusFilesAreTurnedExactlyOrRefusedOrFail) {
    // The exact sentences that refusal() must return. Each refused row below names one of them, so
    // a file refused for the wrong reason fails as well.
    const char* more = MORE_THAN_ONE_PICTURE;
    const char* layout = LAYOUT_NOT_WRITABLE;
    const std::vector<Case> cases = {
        // Grey, bilevel and palette, every sample size, both byte orders.
        {corpus("tiff/minisblack-1c-8b.tiff"), Expect::turned, "", true},
        {corpus("tiff/minisblack-1c-16b.tiff"), Expect::turned},
        {corpus("tiff/16bit.MM.deflate.tif"), Expect::turned},
        {corpus("tiff/16bit.cropped.tif"), Expect::turned},
        {corpus("tiff/uint16_1_4660.tif"), Expect::turned},
        {corpus("tiff/deflate-last-strip-extra-data.tiff"), Expect::turned},
        {corpus("tiff/hopper2.tif"), Expect::turned},
        {corpus("tiff/hopper_gray_4bpp.tif"), Expect::turned, "", true},
        {corpus("tiff/miniswhite-1c-1b.tiff"), Expect::turned, "", true},
        {corpus("tiff/hopper_g4.tif"), Expect::turned},
        {corpus("tiff/lzw-single-strip.tiff"), Expect::turned},
        {corpus("tiff/testfax4.tiff"), Expect::turned},
        {corpus("tiff/palette-1c-1b.tiff"), Expect::turned},
        {corpus("tiff/palette-1c-4b.tiff"), Expect::turned},
        {corpus("tiff/palette-1c-8b.tiff"), Expect::turned},
        {corpus("tiff/multipage-lastframe.tif"), Expect::turned},
        {corpus("tiff/GeoTiff.tif"), Expect::turned},
        // Colour: RGB 8/16-bit, alpha, CMYK, Lab; strips, tiles and separate planes.
        {corpus("tiff/rgb-3c-8b.tiff"), Expect::turned},
        {corpus("tiff/rgb-3c-16b.tiff"), Expect::turned, "", true},
        {corpus("tiff/hopper.tif"), Expect::turned},
        {corpus("tiff/hopper_lzw.tif"), Expect::turned},
        // LZMA and WebP, which libtiff has only when built with liblzma and libwebp.
        {corpus("tiff/hopper_lzma.tif"), Expect::turned},
        {corpus("tiff/hopper_webp.tif"), Expect::turned},
        {corpus("tiff/webp_lossless_rgba_alpha_fully_opaque.tif"), Expect::turned},
        {corpus("tiff/hopper_bigtiff.tif"), Expect::turned},
        {corpus("tiff/hopper.Lab.tif"), Expect::turned},
        {corpus("tiff/32bpp-None.tiff"), Expect::turned},
        {corpus("tiff/32bpp-None-jpeg.tiff"), Expect::turned},
        {corpus("tiff/pil136.tiff"), Expect::turned},
        {corpus("tiff/minisblack-2c-8b-alpha.tiff"), Expect::turned},
        {corpus("tiff/tiff_16bit_RGB.tiff"), Expect::turned},
        {corpus("tiff/tiff_16bit_RGBa.tiff"), Expect::turned},
        {corpus("tiff/tiff_strip_planar_16bit_RGBa.tiff"), Expect::turned, "", true},
        {corpus("tiff/tiff_tiled_planar_16bit_RGB.tiff"), Expect::turned},
        {corpus("tiff/tiff_tiled_planar_lzw.tiff"), Expect::turned},
        {corpus("tiff/tiff_strip_cmyk_16l_jpeg.tif"), Expect::turned},
        // Metadata: ICC, IPTC, EXIF and GPS directories, GeoTIFF keys.
        {corpus("tiff/ExifTool.tif"), Expect::turned, "", true},
        {corpus("tiff/hopper.iccprofile.tif"), Expect::turned},
        {corpus("tiff/custom_dir_EXIF_GPS.tiff"), Expect::turned},
        // Every stored orientation, turned upright and beyond.
        {corpus("orientation/g4_orientation_1.tif"), Expect::turned},
        {corpus("orientation/g4_orientation_2.tif"), Expect::turned},
        {corpus("orientation/g4_orientation_3.tif"), Expect::turned, "", true},
        {corpus("orientation/g4_orientation_4.tif"), Expect::turned},
        {corpus("orientation/g4_orientation_5.tif"), Expect::turned},
        {corpus("orientation/g4_orientation_6.tif"), Expect::turned, "", true},
        {corpus("orientation/g4_orientation_7.tif"), Expect::turned},
        {corpus("orientation/g4_orientation_8.tif"), Expect::turned},
        // Pages and sub-images that a rewrite of the first picture would lose.
        {corpus("tiff/multipage.tiff"), Expect::refused, more},
        {corpus("tiff/multipage-mmap.tiff"), Expect::refused, more},
        {corpus("tiff/multipage_out_of_order.tiff"), Expect::refused, more},
        {corpus("tiff/g4-multi.tiff"), Expect::refused, more},
        {corpus("tiff/total-pages-zero.tif"), Expect::refused, more},
        {corpus("tiff/test_two_ifds.tif"), Expect::refused, more},
        {corpus("tiff/child_ifd.tiff"), Expect::refused, more},
        {corpus("tiff/child_ifd_jpeg.tiff"), Expect::refused, more},
        {corpus("tiff/tiff_with_subifd_chain.tif"), Expect::refused, more},
        // Layouts that cannot be stored again as they were.
        {corpus("tiff/hopper_jpg.tif"), Expect::refused, layout},
        {corpus("tiff/quad-tile.jpg.tiff"), Expect::refused, layout},
        {corpus("tiff/tiff_strip_cmyk_jpeg.tif"), Expect::refused, layout},
        {corpus("tiff/tiff_tiled_cmyk_jpeg.tif"), Expect::refused, layout},
        {corpus("tiff/tiff_strip_ycbcr_jpeg_2x2_sampling.tif"), Expect::refused, layout},
        {corpus("tiff/tiff_tiled_ycbcr_jpeg_2x2_sampling.tif"), Expect::refused, layout},
        {corpus("tiff/ojpeg_zackthecat_subsamp22_single_strip.tiff"), Expect::refused, layout},
        {corpus("tiff/logluv-3c-16b.tiff"), Expect::refused, layout},
        {corpus("tiff/g4-fillorder-test.tif"), Expect::refused, layout},
        {corpus("tiff-malformed/tiff_wrong_bits_per_sample_2.tiff"), Expect::refused, layout},
        // Damaged, truncated or beyond what can be decoded.
        {corpus("tiff/separate_planar_extra_samples.tiff"), Expect::damaged},
        {corpus("tiff/multipage_single_frame_loop.tiff"), Expect::damaged},
        {corpus("tiff/multipage_multiple_frame_loop.tiff"), Expect::damaged},
        {corpus("tiff/10ct_32bit_128.tiff"), Expect::damaged},
        {corpus("tiff/12bit.cropped.tif"), Expect::damaged},
        {corpus("tiff/test_float64_predictor2_le_lzw.tif"), Expect::damaged},
        {corpus("tiff-malformed/crash-0c7e0e8e11ce787078f00b5b0ca409a167f070e0.tif"),
         Expect::damaged},
        {corpus("tiff-malformed/crash-0da013a13571cc8eb457a39fee8db18f8a3c7127.tif"),
         Expect::damaged},
        {corpus("tiff-malformed/crash-2020-10-test.tif"), Expect::damaged},
        {corpus("tiff-malformed/crash-74d2a78403a5a59db1fb0a2b8735ac068a75f6e3.tif"),
         Expect::damaged},
        {corpus("tiff-malformed/libtiff_segfault.tif"), Expect::damaged},
        {corpus("tiff-malformed/oom-225817ca0f8c663be7ab4b9e717b02c661e66834.tif"),
         Expect::damaged},
        {corpus("tiff-malformed/seek_too_large.tif"), Expect::damaged},
        {corpus("tiff-malformed/test_ifd_loop_subifd.tif"), Expect::damaged},
        {corpus("tiff-malformed/test_ifd_loop_to_first.tif"), Expect::damaged},
        {corpus("tiff-malformed/test_ifd_loop_to_self.tif"), Expect::damaged},
        {corpus("tiff-malformed/testfax3_bug_513.tiff"), Expect::damaged},
        {corpus("tiff-malformed/tiff_overflow_rows_per_strip.tif"), Expect::damaged},
        {corpus("tiff-malformed/tiff_wrong_bits_per_sample.tiff"), Expect::damaged},
        {corpus("tiff-malformed/tiff_wrong_bits_per_sample_3.tiff"), Expect::damaged},
    };
    run_cases(cases);
}

// The made files are produced once by a Python script and shared by the tests of this suite. A
// test that writes into the shared folder must choose names that the script does not use.
class TiffFixtures : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A pointer, because the suite's set-up and tear-down are static and the folder has to
        // exist exactly between them; made() may be called only in that time.
        box_ = new test::Sandbox;
        run_lines(quoted(test::debian_python()) + " " +
                  quoted(test::fixture_script("tiff_make_fixtures.py")) + " " +
                  quoted(box_->path()));
    }
    static void TearDownTestSuite() {
        delete box_;
        box_ = nullptr;
    }
    static fs::path made(const char* name) { return *box_ / name; }
    static test::Sandbox* box_;
};
test::Sandbox* TiffFixtures::box_ = nullptr;

// Goes through the same steps as the corpus. The two refused files show that unusable metadata
// does not stop decoding: the photo still gives classifier pixels but is not written.
TEST_F(TiffFixtures, LayoutsAndMetadataTheCorpusLacksAreTurnedExactly) {
    run_cases({
        {made("rgb16_planar_be.tif"), Expect::turned, "", true},
        {made("rgba16_planar_unassociated.tif"), Expect::turned},
        {made("rgba8_unassociated.tif"), Expect::turned},
        {made("rgba8_associated_tiled.tif"), Expect::turned},
        {made("grey_alpha8.tif"), Expect::turned},
        {made("grey2_unknown_extra.tif"), Expect::turned},
        {made("grey16_signed.tif"), Expect::turned},
        {made("cmyk8.tif"), Expect::turned},
        {made("palette8_colormap16.tif"), Expect::turned},
        {made("bilevel_tiled_width21.tif"), Expect::turned, "", true},
        {made("metadata_all.tif"), Expect::turned, "", true},
        {made("xmp_attribute_be.tif"), Expect::turned},
        {made("exif_pointer_past_end.tif"), Expect::refused, METADATA_NOT_WRITABLE},
        {made("tag_twice.tif"), Expect::refused, METADATA_NOT_WRITABLE},
    });
}

TEST_F(TiffFixtures, TurnedDescriptionIsUprightWithAxesExchanged) {
    const Decoded d = decode_tiff(test::read_bytes(made("metadata_all.tif")));
    // The fixture has to start with a quarter turn, or the check for an upright result below would
    // prove nothing.
    EXPECT_EQ(d.info->orientation(), tiltora::Symmetry::quarter_clockwise);
    const auto upright = d.info->turned(true);
    EXPECT_EQ(upright->orientation(), tiltora::Symmetry::none);
    // Exchanging the axes twice gives the original description back, apart from the
    // orientations now normal; once is a real difference.
    EXPECT_NE(upright->difference(*d.info->turned(false)), "");
    // Compared with turned(false) and not with d.info: both sides have then been through turned(),
    // while d.info still carries its quarter turn.
    EXPECT_EQ(upright->turned(true)->difference(*d.info->turned(false)), "");
}

// The verification after a write relies on difference() seeing any lost or changed metadata.
TEST_F(TiffFixtures, DifferenceSeesMetadataChangedAfterWriting) {
    const Decoded d = decode_tiff(test::read_bytes(made("metadata_all.tif")));
    // Describes the file written below. Each edited copy is measured against it, so it must not be
    // rebuilt from an edited file.
    const auto expected = d.info->turned(true);
    const fs::path out = *box_ / "written.tif";
    test::write_bytes(
        out, encode_tiff(transformed(d.image, tiltora::Symmetry::quarter_clockwise), *expected));
    // One tag from each of five places: the main directory, XMP, GPS, the interoperability
    // directory and IPTC. The strings go into the command unquoted, so a new one must not contain
    // spaces or characters special to the shell.
    const char* edits[] = {"-IFD0:Artist=Somebody", "-XMP-dc:Title=Other", "-GPS:GPSLatitude=10",
                           "-InteropIFD:InteropIndex=THM", "-IPTC:City=Elsewhere"};
    for (const char* edit : edits) {
        const fs::path changed = *box_ / "changed.tif";
        // Removed first: mingw's libstdc++ refuses overwrite_existing on a file that exists.
        fs::remove(changed);
        // Each round starts from the unedited file, so a difference can only come from the one
        // edit being tried and not from an earlier one.
        fs::copy_file(out, changed);
        // With -overwrite_original exiftool edits the file in place and leaves no backup beside
        // it. run_lines fails the test if the edit does not succeed, which would otherwise look
        // like a difference that went unseen.
        run_lines("exiftool -q -overwrite_original " + std::string(edit) + " " + quoted(changed));
        const Decoded back = decode_tiff(test::read_bytes(changed));
        EXPECT_NE(expected->difference(*back.info), "") << edit;
    }
}

// A TIFF's directory may lie before or after its samples, so a cut can take away the directory or
// just part of the picture. Either way decoding must throw and not return a partly filled image.
TEST(TiffCodec, TruncatedFilesFail) {
    for (const char* name : {"tiff/hopper.tif", "tiff/hopper_lzw.tif", "tiff/rgb-3c-16b.tiff",
                             "tiff/tiff_tiled_planar_lzw.tiff", "tiff/hopper_g4.tif"}) {
        const std::vector<std::uint8_t> whole = test::read_bytes(corpus(name));
        for (const double kept : {0.02, 0.5, 0.9}) {
            // The cast drops the fraction: a file of 1001 bytes is cut to 20, 500 and 900 bytes.
            const std::vector<std::uint8_t> cut(
                whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * kept));
            EXPECT_THROW(decode_tiff(cut), DecodeError) << name << " cut to " << kept;
        }
    }
}

// Layouts libtiff cannot read fail with a sentence a user can act on, never libtiff's own.
TEST(TiffCodec, UnreadableLayoutsFailWithAReasonAUserCanActOn) {
    test::Sandbox box;
    const fs::path photo = box / "float.tif";
    // Writes 48 rows of 64 RGB pixels as 32-bit floats from 0 to 1. The Python text stands in
    // double quotes for the shell, so it may use only single quotes itself; the path arrives as
    // sys.argv[1].
    run_lines(quoted(test::debian_python()) +
              " -c \"import sys, numpy, tifffile; tifffile.imwrite(sys.argv[1], "
              "numpy.linspace(0, 1, 48 * 64 * 3, dtype=numpy.float32).reshape(48, 64, 3), "
              "photometric='rgb')\" " +
              quoted(photo));
    // Caught by hand and not with EXPECT_THROW, because the sentence itself is checked. An
    // exception of another type leaves the test body and fails it.
    try {
        decode_tiff(test::read_bytes(photo));
        ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "This TIFF photo stores its pixels in a form that Tiltora cannot read (such as "
                  "32-bit or floating-point samples), so it was left alone. Saving it again as an "
                  "8- or 16-bit TIFF makes it readable.");
    }
}

}  // namespace

// A benchmark, not a check: prints the time of a whole turn of a 12-megapixel RGB photo on one
// thread. Run with --gtest_also_run_disabled_tests --gtest_filter='TiffCodecBench*'.
TEST(TiffCodecBench, DISABLED_TwelveMegapixelTurn) {
    test::Sandbox box;
    const fs::path photo = box / "photo12.tif";
    // Uses the last wallpaper found, scaled to 4000 x 3000, or else makes colour ramps with noise,
    // so times from machines with different pictures do not compare directly. The made samples
    // cannot wrap in eight bits: a ramp ends at 254, and 254 * 0.9 + 23 is 251.6. The fixed seed
    // repeats the same noise on each run.
    const std::string make =
        "import glob, sys\n"
        "from PIL import Image\n"
        "import numpy as np\n"
        "found = sorted(glob.glob('/usr/share/wallpapers/*/contents/images/*.jpg'))\n"
        "if found:\n"
        "    im = Image.open(found[-1]).convert('RGB').resize((4000, 3000), Image.LANCZOS)\n"
        "else:\n"
        "    y, x = np.mgrid[0:3000, 0:4000]\n"
        "    noise = np.random.default_rng(1).integers(0, 24, (3000, 4000, 3))\n"
        "    a = np.stack([x * 255 // 4000, y * 255 // 3000, (x + y) * 255 // 7000], -1)\n"
        "    im = Image.fromarray((a * 0.9 + noise).astype(np.uint8))\n"
        "im.save(sys.argv[1], compression='tiff_lzw')\n";
    // Passed as a file, so the script's quotes and line breaks never meet the shell.
    test::write_text(box / "make.py", make);
    run_lines(quoted(test::debian_python()) + " " + quoted(box / "make.py") + " " + quoted(photo));
    // Read once before the rounds, so the times do not include the disk.
    const std::vector<std::uint8_t> file = test::read_bytes(photo);

    using clock = std::chrono::steady_clock;
    // Milliseconds as a double, which keeps the fractions; the steady clock does not jump when the
    // system time is changed.
    const auto ms = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    // In the order decode, turn, encode, verify, whole. The start value, a billion milliseconds,
    // is over eleven days, so the first round replaces it.
    double best[5] = {1e9, 1e9, 1e9, 1e9, 1e9};
    for (int round = 0; round < 3; ++round) {
        const auto t0 = clock::now();
        const Decoded d = decode_tiff(file);
        const ClassifierPixels pixels = d.info->classifier_pixels(d.image);
        const auto t1 = clock::now();
        const Image t = transformed(d.image, tiltora::Symmetry::quarter_clockwise);
        const auto t2 = clock::now();
        // Making the turned description counts towards the encoding time.
        const auto expected = d.info->turned(true);
        const std::vector<std::uint8_t> bytes = encode_tiff(t, *expected);
        const auto t3 = clock::now();
        const Decoded back = decode_tiff(bytes);
        // Inside the timed stretch, since comparing is part of verifying. Both checks are fatal,
        // so a wrong result ends the benchmark before any times are printed.
        ASSERT_TRUE(same_samples(back.image, t));
        ASSERT_EQ(expected->difference(*back.info), "");
        const auto t4 = clock::now();
        const double times[5] = {ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4), ms(t0, t4)};
        // Each step keeps its own minimum, perhaps from different rounds, so the printed steps can
        // add up to less than the printed whole.
        for (int i = 0; i < 5; ++i)
            best[i] = std::min(best[i], times[i]);
    }
    std::printf(
        "12 MP RGB TIFF (LZW, %zu bytes), best of 3: decode + classifier pixels %.0f ms, turn "
        "%.0f ms, encode %.0f ms, verifying decode %.0f ms, whole %.0f ms\n",
        file.size(), best[0], best[1], best[2], best[3], best[4]);
}
