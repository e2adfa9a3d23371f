// Lossless JPEG turns on real files, with jpegtran and the upright picture as oracles.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/constants.h"
#include "engine/file/replace.h"
#include "engine/metadata/exif.h"
#include "engine/photo.h"
#include "engine/platform/platform.h"
#include "engine/turn/rotate.h"
#include "tests/support/host.h"
#include "tests/support/pictures.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;
using tiltora::test::asymmetric_picture;
using tiltora::test::corpus_dir;
using tiltora::test::host_arg;
using tiltora::test::read_bytes;
using tiltora::test::RgbPicture;
using tiltora::test::Sandbox;
using tiltora::test::write_bytes;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A picture with no symmetry: a gradient in each axis and a bright block near the top left, so
// any wrong flip or turn moves a lot of it.
Bytes compress(const RgbPicture& rgb, int subsamp) {
    tjhandle handle = tjInitCompress();
    // With a null buffer turbojpeg allocates the output itself, so it has to be released with
    // tjFree. The bytes are copied into the vector before that.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(handle, rgb.rgb.data(), rgb.width, rgb.width * 3, rgb.height, TJPF_RGB,
                         &out, &size, subsamp, 92, 0);
    Bytes result(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    // Checked only after the buffer and the handle are released, so a failed compression leaks
    // neither.
    EXPECT_EQ(rc, 0);
    return result;
}

// The length field counts its own two bytes but not the marker's two. The comment text below has
// 27 bytes, so its segment begins FF FE 00 1D (29) and is 31 bytes long. The field has 16 bits, so
// a payload may be at most 65533 bytes.
Bytes segment(std::uint8_t marker, const Bytes& payload) {
    std::size_t length = payload.size() + 2;
    Bytes s{0xFF, marker, static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length & 0xFF)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

// APP1 Exif with IFD0 holding ImageDescription-less minimal tags: Orientation and Software.
Bytes exif_app1(int orientation) {
    // The TIFF part is big-endian ("MM"), and its offset 8 points at IFD0 directly behind the
    // header. Offsets count from the first 'M', not from "Exif".
    Bytes p{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
    p.insert(p.end(), {0, 2});  // two entries
    // Tag 0x0112 as one 16-bit number. A value shorter than the four-byte field sits at its left,
    // so the orientation is the second byte of the four. Entries must be in ascending order of
    // tag, which puts this one before 0x0131.
    p.insert(p.end(),
             {0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<std::uint8_t>(orientation), 0, 0});
    p.insert(p.end(), {0x01, 0x31, 0, 2, 0, 0, 0, 4, 'a', 'b', 'c', 0});  // Software "abc"
    p.insert(p.end(), {0, 0, 0, 0});                                      // no IFD1
    return segment(0xE1, p);
}

Bytes app2_segment() {
    Bytes p{'T', 'E', 'S', 'T', 'A', 'P', 'P', '2', 0};
    // The cast keeps the low byte, so the last values wrap: 37 * 7 = 259 becomes 3. The content
    // only has to be recognisable when it comes out unchanged.
    for (int i = 0; i < 40; ++i)
        p.push_back(static_cast<std::uint8_t>(i * 7));
    return segment(0xE2, p);
}

Bytes com_segment() {
    std::string text = "a comment that must survive";
    return segment(0xFE, Bytes(text.begin(), text.end()));
}

// The JPEG with EXIF (when orientation > 0), APP2 and COM inserted right after SOI.
Bytes with_markers(const Bytes& jpeg, int orientation) {
    // The first two bytes are the SOI marker, which must stay in front. Whatever the compressor
    // wrote after it follows the inserted segments.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    Bytes extra;
    if (orientation > 0)
        extra = exif_app1(orientation);
    Bytes app2 = app2_segment(), com = com_segment();
    extra.insert(extra.end(), app2.begin(), app2.end());
    extra.insert(extra.end(), com.begin(), com.end());
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// Every marker segment before SOS except APP0 (the transform writes its own JFIF header).
std::vector<Bytes> marker_segments(const Bytes& jpeg) {
    // Collects APP1, APP2 and COM segments, each with its marker and length bytes, so that s[1] is
    // the marker. Tables and the frame header are stepped over, since a turn may rewrite them.
    std::vector<Bytes> found;
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
        std::size_t length = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
        std::uint8_t m = jpeg[i + 1];
        if (m == 0xE1 || m == 0xE2 || m == 0xFE)
            found.emplace_back(jpeg.begin() + i, jpeg.begin() + i + 2 + length);
        // The length includes its own two bytes, so the next marker is two further on for the
        // marker itself: a segment with length 29 takes up 31 bytes.
        i += 2 + length;
    }
    return found;
}

// From the first SOS that the marker structure reaches (not one inside a thumbnail) to the end.
Bytes scan_data(const Bytes& jpeg) {
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA)
        i += 2 + ((std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3]);
    // The last step of the walk can land beyond the end of a file that has no SOS. The limit then
    // makes the result empty instead of forming an iterator outside the vector.
    return Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(std::min(i, jpeg.size())), jpeg.end());
}

// The picture as a viewer shows it: EXIF Orientation applied.
RgbPicture decode_oriented(const fs::path& file) {
    return tiltora::test::load_picture(file);
}

RgbPicture turned(const RgbPicture& image, int correction) {
    return tiltora::test::turned_picture(image, correction);
}

// The mean is per colour sample, in levels of 0 to 255. Both pictures must have the same size,
// because the loop runs over the first one's samples; the caller asserts width and height
// beforehand. The 8-bit values are widened to int by the subtraction, so a negative difference
// does not wrap.
double mean_abs_difference(const RgbPicture& a, const RgbPicture& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i)
        sum += std::abs(a.rgb[i] - b.rgb[i]);
    return sum / (a.width * a.height * 3.0);
}

// This is the size as shown, after any EXIF orientation, so a quarter turn must exchange the two
// numbers.
std::pair<int, int> size_of(const fs::path& photo) {
    const RgbPicture picture = decode_oriented(photo);
    return {picture.width, picture.height};
}

int run(const std::string& command) {
    return tiltora::test::run_host(command).status;
}

std::string jpegtran_args(int tjxop) {
    switch (tjxop) {
        case TJXOP_HFLIP:
            return "-flip horizontal";
        case TJXOP_VFLIP:
            return "-flip vertical";
        case TJXOP_TRANSPOSE:
            return "-transpose";
        case TJXOP_TRANSVERSE:
            return "-transverse";
        case TJXOP_ROT90:
            return "-rotate 90";
        case TJXOP_ROT180:
            return "-rotate 180";
        case TJXOP_ROT270:
            return "-rotate 270";
        // TJXOP_NONE ends here: without a transform option jpegtran only copies the picture, which
        // is the wanted result for cases where orientation and correction cancel out.
        default:
            return "";
    }
}

// The expected result from the separate jpegtran program. It works on the stored pixels and pays
// no heed to the EXIF orientation, so the caller must pass the combined transform. The two file
// names are fixed and are overwritten by each call in the same sandbox.
Bytes jpegtran(const Sandbox& box, const Bytes& input, int tjxop) {
    write_bytes(box / "oracle-in.jpg", input);
    std::string cmd = "jpegtran -copy all -trim " + jpegtran_args(tjxop) + " -outfile " +
                      host_arg(box / "oracle-out.jpg") + " " + host_arg(box / "oracle-in.jpg");
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(run(cmd), 0) << cmd;
    return read_bytes(box / "oracle-out.jpg");
}

// Brings jpegtran's output in line with the engine's: jpegtran copies the orientation tag as it
// was, while the engine sets it to 1. The JPEG is taken by value, so the caller's bytes stay as
// they are, and one without the tag comes back unchanged.
Bytes with_orientation_one(Bytes jpeg) {
    if (auto tag = tiltora::exif::find_in_jpeg(jpeg))
        tiltora::exif::write_value(jpeg, *tag, 1);
    return jpeg;
}

class RotateJpeg : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test's body, so without the transformer each
    // test reports this one cause. gtest builds a new fixture for each test, which also gives each
    // its own empty sandbox.
    void SetUp() override { ASSERT_TRUE(tiltora::probe_jpegtran()); }
    Sandbox box;
};

// The single transform that EXIF orientation `o` followed by `correction` amounts to, as
// jpegtran names it. Worked out by hand from the EXIF definitions; the picture test below
// checks the same cases by picture content.
struct Case {
    int orientation;
    // Degrees clockwise: 90, 180 or -90.
    int correction;
    int tjxop;
};

// All eight orientations with all three corrections. Orientation 6 is shown by a turn of 90
// degrees, so a correction of 90 makes 180 and one of -90 cancels it. Orientation 2 is shown by a
// horizontal flip, and a flip followed by a quarter turn to the right is the transverse.
constexpr std::array<Case, 24> CASES{{
    {1, 90, TJXOP_ROT90},      {1, 180, TJXOP_ROT180},     {1, -90, TJXOP_ROT270},
    {2, 90, TJXOP_TRANSVERSE}, {2, 180, TJXOP_VFLIP},      {2, -90, TJXOP_TRANSPOSE},
    {3, 90, TJXOP_ROT270},     {3, 180, TJXOP_NONE},       {3, -90, TJXOP_ROT90},
    {4, 90, TJXOP_TRANSPOSE},  {4, 180, TJXOP_HFLIP},      {4, -90, TJXOP_TRANSVERSE},
    {5, 90, TJXOP_HFLIP},      {5, 180, TJXOP_TRANSVERSE}, {5, -90, TJXOP_VFLIP},
    {6, 90, TJXOP_ROT180},     {6, 180, TJXOP_ROT270},     {6, -90, TJXOP_NONE},
    {7, 90, TJXOP_VFLIP},      {7, 180, TJXOP_TRANSPOSE},  {7, -90, TJXOP_HFLIP},
    {8, 90, TJXOP_NONE},       {8, 180, TJXOP_ROT90},      {8, -90, TJXOP_ROT180},
}};

}  // namespace

TEST_F(RotateJpeg, EveryOrientationAndCorrectionGivesTheUprightPictureTurned) {
    // 4:4:4 and block-aligned: no trimming, so the whole picture can be compared.
    const Bytes plain = compress(asymmetric_picture(64, 48), TJSAMP_444);
    for (const Case& c : CASES) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation) + ", correction " +
                     std::to_string(c.correction));
        const Bytes original = with_markers(plain, c.orientation);
        const fs::path photo = box / "photo.jpg";
        write_bytes(photo, original);
        // Must be worked out before the turn, which overwrites the photo in place.
        const RgbPicture expected = turned(decode_oriented(photo), c.correction);

        tiltora::rotate_jpeg_lossless_in_place(photo, c.correction, nullptr,
                                               tiltora::JpegEdges::trim);

        const Bytes result = read_bytes(photo);
        const RgbPicture actual = decode_oriented(photo);
        // These end the test when they fail, because the comparison below walks both buffers by
        // the first one's length.
        ASSERT_EQ(actual.width, expected.width);
        ASSERT_EQ(actual.height, expected.height);
        // Turning the coefficients and then decoding does not round exactly like decoding and then
        // turning the pixels, so a small mean difference is allowed. A wrong transform moves the
        // gradients and the bright block and lands far above it.
        EXPECT_LT(mean_abs_difference(actual, expected), 1.5);
        auto tag = tiltora::exif::find_in_jpeg(result);
        ASSERT_TRUE(tag);
        // The pixels are now upright themselves. With the old value left in place, a viewer would
        // apply the orientation a second time.
        EXPECT_EQ(tag->value, 1);
        // EXIF (but for the value), APP2 and COM travel unchanged.
        EXPECT_EQ(marker_segments(result), marker_segments(with_orientation_one(original)));
        EXPECT_FALSE(fs::exists(box / "photo.__kvturn_tmp__.jpg"));
    }
}

TEST_F(RotateJpeg, MatchesJpegtranWithTheSameOverallTransformOnOddSizes) {
    // 4:2:0 with partial blocks on both edges: the trimming must be jpegtran's -trim.
    const Bytes plain = compress(asymmetric_picture(61, 43), TJSAMP_420);
    // With 4:2:0 a block unit is 16 x 16 pixels, so 61 x 43 is three units and 13 pixels by two
    // units and 11 pixels. Partial units cannot be moved to the opposite edge, so a half turn, for
    // one, trims the picture to 48 x 32.
    for (const Case& c : CASES) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation) + ", correction " +
                     std::to_string(c.correction));
        const Bytes original = with_markers(plain, c.orientation);
        const fs::path photo = box / "photo.jpg";
        write_bytes(photo, original);
        tiltora::rotate_jpeg_lossless_in_place(photo, c.correction, nullptr,
                                               tiltora::JpegEdges::trim);
        // Compares whole files, so headers, tables, markers and scan data must all agree, not just
        // the picture. The oracle gets the file with its original tag and applies the single
        // combined transform to the stored pixels.
        EXPECT_EQ(read_bytes(photo), with_orientation_one(jpegtran(box, original, c.tjxop)));
    }
}

TEST_F(RotateJpeg, WithoutExifTurnsAndAddsNoOrientation) {
    const Bytes original = compress(asymmetric_picture(100, 60), TJSAMP_420);
    const fs::path photo = box / "Photo.JPG";
    write_bytes(photo, original);
    tiltora::rotate_jpeg_lossless_in_place(photo, 90, nullptr, tiltora::JpegEdges::trim);
    const Bytes result = read_bytes(photo);
    // Since jpegtran adds no EXIF of its own, equality already demands that the engine inserts
    // nothing; the line below states that rule by name.
    EXPECT_EQ(result, jpegtran(box, original, TJXOP_ROT90));
    EXPECT_FALSE(tiltora::exif::find_in_jpeg(result));
}

TEST_F(RotateJpeg, CorpusCameraFileKeepsItsMarkers) {
    // A real photo with an EXIF thumbnail and XMP, turned by a quarter turn: every segment but
    // the EXIF and XMP ones (which describe the picture's grid) comes out as jpegtran -copy all
    // writes it, and so does the scan data.
    const fs::path photo = box / "typeerror.jpg";
    fs::copy_file(corpus_dir() / "jpeg-exif/exif_typeerror.jpg", photo);
    const Bytes original = read_bytes(photo);
    tiltora::rotate_jpeg_lossless_in_place(photo, 90, nullptr, tiltora::JpegEdges::trim);
    const Bytes result = read_bytes(photo);
    const Bytes oracle = jpegtran(box, original, TJXOP_ROT90);
    const auto other_segments = [](const Bytes& jpeg) {
        std::vector<Bytes> kept;
        for (const Bytes& s : marker_segments(jpeg)) {
            // Byte 1 of a segment is its marker, and 0xE1 is APP1, which carries both EXIF and
            // XMP.
            if (s[1] != 0xE1)
                kept.push_back(s);
        }
        return kept;
    };
    EXPECT_EQ(other_segments(result), other_segments(oracle));
    // The APP1 segments may differ in content, but their number is still compared, so a lost EXIF
    // or XMP segment does not go unnoticed.
    EXPECT_EQ(marker_segments(result).size(), marker_segments(oracle).size());
    EXPECT_EQ(scan_data(result), scan_data(oracle));
    EXPECT_EQ(tiltora::exif::orientation_of(result), 1);
    // The XMP's pixel dimensions (3008 x 2000, from before an earlier resize) are exchanged.
    const tiltora::test::HostResult xmp = tiltora::test::run_host(
        "exiftool -s3 -n -XMP-exif:ExifImageWidth -XMP-exif:ExifImageHeight " + host_arg(photo));
    // The -s3 option prints bare values, one per line, here the width and then the height. 3008 x
    // 2000 must therefore read 2000 and 3008 after a quarter turn.
    EXPECT_EQ(xmp.output, "2000\n3008\n");
}

TEST(TempSibling, KeepsTheLastExtensionInItsLetterCase) {
    using tiltora::temp_sibling;
    EXPECT_EQ(temp_sibling("/a/b/Photo.JPG"), fs::path("/a/b/Photo.__kvturn_tmp__.JPG"));
    // Only the last dot separates the extension, so ".2019" stays part of the name and the sibling
    // still ends in the photo's own format.
    EXPECT_EQ(temp_sibling("/a/scan.2019.tif"), fs::path("/a/scan.2019.__kvturn_tmp__.tif"));
    EXPECT_EQ(temp_sibling("IMG_0042.jpeg"), fs::path("IMG_0042.__kvturn_tmp__.jpeg"));
}

TEST_F(RotateJpeg, LeftoverTemporarySiblingIsDeletedFirst) {
    const fs::path photo = box / "Photo.JPG";
    write_bytes(photo, compress(asymmetric_picture(32, 32), TJSAMP_420));
    // Three bytes that are no JPEG: if the turn picked the leftover up instead of starting afresh,
    // the size check at the end could not succeed.
    write_bytes(box / "Photo.__kvturn_tmp__.JPG", {1, 2, 3});
    tiltora::rotate_jpeg_lossless_in_place(photo, -90);
    EXPECT_FALSE(fs::exists(box / "Photo.__kvturn_tmp__.JPG"));
    // 32 x 32 is two whole 16-pixel units each way, so nothing is trimmed, and a square keeps its
    // size through a quarter turn.
    EXPECT_EQ(size_of(photo), std::make_pair(32, 32));
}

// Windows keeps one permission bit, the read-only attribute (owner write taken away).
#ifdef _WIN32
constexpr fs::perms PHOTO_MODE =
    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
#else
// This is 0640. A new file under the common umask of 022 would get 0644, so a match shows that the
// bits were carried over from the old photo.
constexpr fs::perms PHOTO_MODE =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
#endif

TEST_F(RotateJpeg, KeepsPermissionBitsAndFullPrecisionTimes) {
    using tiltora::test::FILE_TIME_STEP_NS;
    const fs::path photo = box / "photo.jpg";
    write_bytes(photo, compress(asymmetric_picture(48, 32), TJSAMP_420));
    // Setting times makes the change time "now", and on a relatime mount the first read after
    // that refreshes any older access time; one in the future survives the read.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // Access time first, an hour ahead, then modification time, two hours back. Dividing and
    // multiplying by the step cuts off digits the file system cannot store: with a step of 100 ns,
    // ...123456789 becomes ...123456700. Without that the comparison would fail on rounding alone.
    const tiltora::test::FileTimes times{
        ((secs + 3600) * 1'000'000'000 + 123456789) / FILE_TIME_STEP_NS * FILE_TIME_STEP_NS,
        ((secs - 7200) * 1'000'000'000 + 987654321) / FILE_TIME_STEP_NS * FILE_TIME_STEP_NS};
    tiltora::test::set_file_times(photo, times);
    fs::permissions(photo, PHOTO_MODE);

    tiltora::rotate_jpeg_lossless_in_place(photo, 90);

    EXPECT_EQ(fs::status(photo).permissions(), PHOTO_MODE);
    // Compared at full precision, so copying the times in whole seconds or microseconds would
    // fail.
    EXPECT_EQ(tiltora::test::file_times(photo), times);
    EXPECT_EQ(size_of(photo), std::make_pair(32, 48));
}

TEST_F(RotateJpeg, SymbolicLinkBecomesARegularFileAndTheTargetStays) {
    if (const std::string why = tiltora::test::symlinks_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    fs::create_directory(box / "elsewhere");
    const fs::path target = box / "elsewhere" / "real.jpg";
    const Bytes original = compress(asymmetric_picture(48, 32), TJSAMP_420);
    write_bytes(target, original);
    tiltora::test::set_file_times(target, {1'600'000'000'000'000'500, 1'500'000'000'000'000'700});
    fs::permissions(target, PHOTO_MODE);
    // Read back instead of reusing the numbers above, because the file system may store them more
    // coarsely.
    const tiltora::test::FileTimes before = tiltora::test::file_times(target);
    const fs::path link = box / "link.jpg";
    fs::create_symlink(target, link);

    tiltora::rotate_jpeg_lossless_in_place(link, 90);

    // A rename acts on the link itself, not on what it points to. The new content therefore takes
    // the link's name, while the file in the other folder keeps its bytes.
    EXPECT_FALSE(fs::is_symlink(link));
    // 48 x 32 consists of whole 16-pixel units, so the oracle's -trim cuts nothing and the result
    // does not depend on how edges are treated.
    EXPECT_EQ(read_bytes(link), jpegtran(box, original, TJXOP_ROT90));
    EXPECT_EQ(read_bytes(target), original);
    EXPECT_EQ(fs::status(link).permissions(), PHOTO_MODE);
    // Only the modification time is compared, since reading the files may move the access time.
    EXPECT_EQ(tiltora::test::file_times(link).modified_ns, before.modified_ns);
}

namespace {

struct Failure {
    const char* name;
    // The category that turn_failure_kind must give for the exception, whatever its message says.
    tiltora::TurnFailureKind kind;
    // Puts the photo (and anything around it) in place; returns the photo's path.
    std::function<fs::path(const Sandbox&)> arrange;
};

// copy_file throws when the name is already taken, so each use needs a sandbox where it is still
// free.
fs::path copy_corpus(const Sandbox& box, const char* relative, const char* name) {
    fs::copy_file(corpus_dir() / relative, box / name);
    return box / name;
}

// Built on first use and kept until the program ends. A later test looks up the entry for the
// leftover sibling by its name, so that text must be changed in both places.
const std::vector<Failure>& failures() {
    static const std::vector<Failure> table{
        {"png data named .jpg", tiltora::TurnFailureKind::damaged,
         [](const Sandbox& box) { return copy_corpus(box, "pngsuite/basn2c08.png", "photo.jpg"); }},
        {"truncated JPEG", tiltora::TurnFailureKind::damaged,
         [](const Sandbox& box) {
             Bytes jpeg = compress(asymmetric_picture(200, 120), TJSAMP_420);
             // Keeps the first two thirds of the file, so it still begins like a proper JPEG.
             jpeg.resize(jpeg.size() * 2 / 3);
             write_bytes(box / "cut.jpg", jpeg);
             return box / "cut.jpg";
         }},
        {"lossless SOF3 JPEG", tiltora::TurnFailureKind::unsupported,
         [](const Sandbox& box) {
             return copy_corpus(box, "jpeg-malformed/invalid-prediction-shift.jpg", "sof3.jpg");
         }},
        {"12-bit JPEG", tiltora::TurnFailureKind::unsupported,
         [](const Sandbox& box) { return copy_corpus(box, "jpeg/monkey12.jpg", "m12.jpg"); }},
        {"colour sampling the library cannot determine", tiltora::TurnFailureKind::unsupported,
         [](const Sandbox& box) { return copy_corpus(box, "jpeg/jpg-cmyk-2.jpg", "cmyk.jpg"); }},
        {"leftover sibling that cannot be deleted", tiltora::TurnFailureKind::io,
         [](const Sandbox& box) {
             // A folder with content: fs::remove refuses it, even for root.
             fs::create_directories(box / "p.__kvturn_tmp__.jpg" / "inside");
             write_bytes(box / "p.jpg", compress(asymmetric_picture(32, 32), TJSAMP_420));
             return box / "p.jpg";
         }},
    };
    return table;
}

// Bare names, so that listings of two different sandboxes can be compared. They are sorted because
// a directory iterator gives entries in no particular order.
std::vector<fs::path> folder_listing(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_F(RotateJpeg, EveryFailureLeavesThePhotoByteForByte) {
    for (const Failure& f : failures()) {
        SCOPED_TRACE(f.name);
        // A sandbox for each case, so the listing holds just what that case put there and a
        // temporary file left by one failure cannot disturb the next.
        Sandbox local;
        const fs::path photo = f.arrange(local);
        const Bytes before = read_bytes(photo);
        // Taken after the case is arranged: the sibling that cannot be deleted belongs to the
        // starting state and must still be there afterwards.
        const auto listing = folder_listing(local.path());
        try {
            tiltora::rotate_jpeg_lossless_in_place(photo, 90);
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_EQ(tiltora::turn_failure_kind(e), f.kind) << e.what();
            // No library's own message (naming its functions) reaches the user.
            EXPECT_EQ(std::string(e.what()).find("()"), std::string::npos) << e.what();
        }
        EXPECT_EQ(read_bytes(photo), before);
        EXPECT_EQ(folder_listing(local.path()), listing);
    }
}

TEST_F(RotateJpeg, WithoutTheTransformerFailsWithTheReinstallSentence) {
    const fs::path photo = box / "photo.jpg";
    const Bytes original = compress(asymmetric_picture(32, 32), TJSAMP_420);
    write_bytes(photo, original);
    // The flag is shared by the whole program, so it is put back below, before the test ends.
    tiltora::HAVE_JPEGTRAN = false;
    try {
        tiltora::rotate_jpeg_lossless_in_place(photo, 90);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), std::string(tiltora::TRANSFORMER_MISSING_MESSAGE));
    }
    tiltora::HAVE_JPEGTRAN = true;
    EXPECT_EQ(read_bytes(photo), original);
}

TEST_F(RotateJpeg, UnwritableFolderFailsAndLeavesThePhoto) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows folders have no write permission bit: a read-only attribute on a "
                    "folder does not stop files being made in it";
#else
    // The modes set below leave only one obstacle: the photo stays readable and the outer folder
    // passable for the child, while nothing can be created or renamed in the inner folder.
    const fs::path folder = box / "locked";
    fs::create_directory(folder);
    const fs::path photo = folder / "photo.jpg";
    const Bytes original = compress(asymmetric_picture(32, 32), TJSAMP_420);
    write_bytes(photo, original);
    ::chmod(photo.c_str(), 0644);
    ::chmod(box.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0555);
    // Root ignores folder permissions, so the attempt runs in a child without them.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is given up first, because after setuid the process would no longer be allowed
        // to change it. Exit code 3 means the rights could not be dropped, 0 that the turn failed
        // as it should, 1 that it succeeded. _exit runs neither destructors nor exit handlers,
        // which belong to the parent.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        try {
            tiltora::rotate_jpeg_lossless_in_place(photo, 90);
        } catch (const std::exception&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code has a meaning only after a normal exit; a child ended by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_bytes(photo), original);
    // The photo alone is left, so the failed attempt has not left a temporary sibling behind.
    EXPECT_EQ(folder_listing(folder), std::vector<fs::path>{"photo.jpg"});
#endif
}

TEST(ReplacePhoto, AFailedReadBackLeavesThePhotoAndRemovesTheSibling) {
    Sandbox box;
    const fs::path photo = box / "photo.png";
    const fs::path temp = box / "photo.__kvturn_tmp__.png";
    write_bytes(photo, {1, 2, 3});
    fs::path checked;
    // The check throws in place of a real read-back, and the same exception type must reach the
    // caller after the clean-up.
    EXPECT_THROW(tiltora::write_and_replace(photo, temp, Bytes{4, 5, 6},
                                            [&](const fs::path& file) {
                                                checked = file;
                                                throw std::runtime_error("bad read-back");
                                            }),
                 std::runtime_error);
    // The check is given the temporary file, not the photo, so bad content is found while the
    // photo is still untouched.
    EXPECT_EQ(checked, temp);
    EXPECT_EQ(read_bytes(photo), (Bytes{1, 2, 3}));
    EXPECT_FALSE(fs::exists(temp));
}

TEST(ReplacePhoto, AFailedRenameLeavesThePhotoAndRemovesTheSibling) {
    Sandbox box;
    // A folder with content cannot be renamed over, so the last step fails.
    const fs::path photo = box / "photo.png";
    fs::create_directories(photo / "inside");
    const fs::path temp = box / "photo.__kvturn_tmp__.png";
    // The check accepts everything, so the attempt gets as far as the rename. The standard
    // library's filesystem_error derives from std::system_error and would match as well.
    EXPECT_THROW(tiltora::write_and_replace(photo, temp, Bytes{4, 5, 6}, [](const fs::path&) {}),
                 std::system_error);
    EXPECT_TRUE(fs::is_directory(photo / "inside"));
    EXPECT_FALSE(fs::exists(temp));
}

TEST(ReplacePhoto, ADanglingLinkLeftAsSiblingIsRemoved) {
    if (const std::string why = tiltora::test::symlinks_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    Sandbox box;
    const fs::path temp = box / "photo.__kvturn_tmp__.jpg";
    // fs::exists follows links and would report this name as absent, although it is taken. A
    // clean-up that asked it first would leave the link in place.
    fs::create_symlink(box / "nowhere", temp);
    tiltora::remove_leftover(temp);
    // symlink_status looks at the link itself, so this really tests that the name is free.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

namespace {

using tiltora::platform::FileIdentity;
using Turn = tiltora::TurnOutcome (*)(const fs::path&, int, const FileIdentity*);

// The name serves twice: as the photo's file name and, through its extension, as the format that
// photo_bytes produces.
struct Kind {
    const char* name;
    Turn turn;
};

// The JPEG turn takes one more parameter, the treatment of edges, and a function pointer cannot
// make use of its default value, so a lambda without captures adapts it. The other function fits
// the pointer type as it is.
const std::array<Kind, 2> KINDS{{
    {"photo.jpg",
     [](const fs::path& photo, int correction, const FileIdentity* expected) {
         return tiltora::rotate_jpeg_lossless_in_place(photo, correction, expected);
     }},
    {"photo.png", tiltora::rotate_nonjpeg_in_place},
}};

Bytes photo_bytes(const std::string& name, int width, int height) {
    const RgbPicture picture = asymmetric_picture(width, height);
    if (name.ends_with(".jpg"))
        return compress(picture, TJSAMP_420);
    return tiltora::test::encode_picture(picture, ".png");
}

FileIdentity identity_of(const fs::path& file) {
    auto identity = tiltora::platform::file_identity(file);
    EXPECT_TRUE(identity);
    // If no identity was found, the expectation above has already failed the test. The default
    // value then avoids reading an empty optional.
    return identity.value_or(FileIdentity{});
}

// Runs `turn` and returns the message it failed with, or "" when it succeeded. A failure by
// PHOTO_CHANGED_MESSAGE must be of that kind.
std::string failure_of(const std::function<void()>& turn) {
    try {
        // Catching here also makes it possible to run a turn on a std::thread, where an escaping
        // exception would end the whole program.
        turn();
    } catch (const std::exception& e) {
        if (e.what() == tiltora::PHOTO_CHANGED_MESSAGE) {
            EXPECT_EQ(tiltora::turn_failure_kind(e), tiltora::TurnFailureKind::changed);
        }
        return e.what();
    }
    return "";
}

const std::string CHANGED(tiltora::PHOTO_CHANGED_MESSAGE);

// Ways another program changes a photo after it was read to be judged.
struct Change {
    const char* name;
    std::function<void(const fs::path&)> apply;
};

// The table lives until the program ends, so other tables may keep pointers to its entries. Each
// entry changes the photo in a different way, so the identity has to notice all of them.
const std::vector<Change>& changes() {
    static const std::vector<Change> table{
        {"replaced by another file",
         [](const fs::path& photo) {
             const fs::path other = photo.parent_path() / "other";
             // The new file has the same bytes as the photo, so comparing content would not reveal
             // the exchange. It is made in the same folder, so the rename stays on one file
             // system.
             write_bytes(other, read_bytes(photo));
             fs::rename(other, photo);
         }},
        {"touched",
         [](const fs::path& photo) {
             // Content and size stay the same; only the times move, to a fixed moment in the past.
             tiltora::test::set_file_times(photo,
                                           {1'500'000'000'000'000'000, 1'500'000'000'000'000'000});
         }},
        {"grown by one byte in place",
         [](const fs::path& photo) {
             // Appending keeps the same file under the same name and makes it one byte longer.
             std::ofstream(photo, std::ios::binary | std::ios::app).put('\0');
         }},
    };
    return table;
}

}  // namespace

TEST_F(RotateJpeg, AStaleExpectedIdentityLeavesThePhotoAndSaysSo) {
    for (const Kind& kind : KINDS) {
        for (const Change& change : changes()) {
            SCOPED_TRACE(std::string(kind.name) + ", " + change.name);
            Sandbox local;
            const fs::path photo = local / kind.name;
            write_bytes(photo, photo_bytes(kind.name, 48, 32));
            // The order matters: the identity is taken before the change, the bytes and the
            // listing after it. The refused turn must leave the other program's version, not the
            // one that was judged.
            const FileIdentity judged = identity_of(photo);
            change.apply(photo);
            const Bytes before = read_bytes(photo);
            const auto listing = folder_listing(local.path());

            EXPECT_EQ(failure_of([&] { kind.turn(photo, 90, &judged); }), CHANGED);
            EXPECT_EQ(read_bytes(photo), before);
            EXPECT_EQ(folder_listing(local.path()), listing);
        }
    }
}

TEST_F(RotateJpeg, APhotoReplacedWhileTheTurnWaitsForTheLockIsRefused) {
    for (const Kind& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        Sandbox local;
        const fs::path photo = local / kind.name;
        write_bytes(photo, photo_bytes(kind.name, 48, 32));
        // Width and height are exchanged against the first photo, so the bytes at the end tell the
        // two versions apart.
        const Bytes replacement = photo_bytes(kind.name, 32, 48);
        // Another turn of this photo holds the lock.
#ifdef _WIN32
        auto held = std::make_unique<tiltora::platform::LockedFile>(photo);
#else
        // A flock belongs to the open file description, not to the process. The turn opens the
        // photo for itself and is therefore held up by this lock, although both are in one
        // program.
        const int held = ::open(photo.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
#endif

        // No expected identity: the check that the name still names the locked file suffices.
        std::string failure = "not finished";
        // Atomic because it is read while the turn is running. The message is a plain string and
        // is read only after the join.
        std::atomic<bool> finished{false};
        std::thread turner([&] {
            failure = failure_of([&] { kind.turn(photo, 90, nullptr); });
            finished = true;
        });
        // The turn polls for the lock (nobody is seen waiting): it gets time to reach it, well
        // within the time it waits before it gives up.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // An EXPECT and not an ASSERT: returning here would destroy a thread that can still be
        // joined, which ends the program. The rename below reports through an error code for the
        // same reason, so no exception can skip the join.
        EXPECT_FALSE(finished) << "the turn did not wait for the lock";
        write_bytes(local / "other", replacement);
        std::error_code renamed;
        fs::rename(local / "other", photo, renamed);
#ifdef _WIN32
        // The lock must go before the join, or the turn would keep waiting for it until it gives
        // up.
        held.reset();
        turner.join();
        if (renamed) {
            // Where only the classic rename exists (older Windows, Wine), a held photo cannot be
            // replaced at all: the turn then finds it as it was judged and turns it.
            fs::remove(local / "other");
            EXPECT_EQ(failure, "");
            EXPECT_EQ(folder_listing(local.path()), std::vector<fs::path>{kind.name});
            continue;
        }
#else
        EXPECT_FALSE(renamed) << "the photo could not be replaced: " << renamed.message();
        ::close(held);
        turner.join();
#endif

        // The turn got its lock on the old file, but the name now leads to the replacement.
        // Writing its result would have destroyed the other program's photo.
        EXPECT_EQ(failure, CHANGED);
        EXPECT_EQ(read_bytes(photo), replacement);
        EXPECT_EQ(folder_listing(local.path()), std::vector<fs::path>{kind.name});
    }
}

TEST_F(RotateJpeg, TwoTurnsOfOnePhotoJudgedOnceTurnItOnce) {
    // Large enough that the two turns overlap.
    const Bytes original = photo_bytes("photo.jpg", 1200, 800);
    struct Contender {
        const char* name;
        bool in_a_child_process;
    };
    for (const Contender contender : {Contender{"two threads", false}, {"two processes", true}}) {
        SCOPED_TRACE(contender.name);
#ifdef _WIN32
        // Two processes meet at the same lock through the command-line tool in the reliability
        // tests (two copies on one folder); this program cannot fork a copy of itself.
        if (contender.in_a_child_process) {
            std::printf("[ skipped  ] %s: no fork() on Windows\n", contender.name);
            continue;
        }
        // Wine has no POSIX-semantics rename and cannot rename over a file that another handle
        // (the waiting turn's) holds open, and a waiter of its byte-range locks was once seen
        // never to wake: on Windows itself the first turn renames over the held photo.
        if (tiltora::test::running_under_wine()) {
            std::printf("[ skipped  ] %s: Wine cannot rename over a photo another turn holds\n",
                        contender.name);
            continue;
        }
#endif
        // Whether the turns really meet depends on timing, so several rounds raise the chance of
        // catching a wrong order.
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            Sandbox local;
            const fs::path photo = local / "photo.jpg";
            write_bytes(photo, original);
            // Taken once and given to both turns. Whichever comes second finds a photo that no
            // longer has this identity, which keeps it from being turned a second time.
            const FileIdentity judged = identity_of(photo);
            auto turn = [&] { tiltora::rotate_jpeg_lossless_in_place(photo, 90, &judged); };

            std::string mine;
            std::string theirs;
            if (contender.in_a_child_process) {
#ifndef _WIN32
                const pid_t pid = ::fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    // The child can report only through its exit code: 0 for a turn that
                    // succeeded, 1 for a photo that had changed, 2 for any other failure.
                    const std::string failure = failure_of(turn);
                    ::_exit(failure.empty() ? 0 : failure == CHANGED ? 1 : 2);
                }
                // The parent turns first and waits for the child afterwards; the other way round
                // the two would never overlap.
                mine = failure_of(turn);
                int status = 0;
                ASSERT_EQ(::waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFEXITED(status));
                // Any other failure in the child stops the test here, so that the code below can
                // translate the remaining two codes back into a message.
                ASSERT_NE(WEXITSTATUS(status), 2);
                theirs = WEXITSTATUS(status) == 0 ? "" : CHANGED;
#endif
            } else {
                // Holds both threads until the second has arrived, so that the cost of starting a
                // thread does not give one turn a head start.
                std::latch start(2);
                std::thread other([&] {
                    start.arrive_and_wait();
                    theirs = failure_of(turn);
                });
                start.arrive_and_wait();
                mine = failure_of(turn);
                // After the join the other thread's message can be read without a lock.
                other.join();
            }

            // Exactly one turn must succeed, and the other must fail for this reason and no other.
            // Which one wins is left open.
            EXPECT_TRUE((mine.empty() && theirs == CHANGED) || (mine == CHANGED && theirs.empty()))
                << "mine: '" << mine << "', theirs: '" << theirs << "'";
            // Two turns would have given 180 degrees. 1200 x 800 is 75 x 50 whole units of 16
            // pixels, so the oracle trims nothing.
            EXPECT_EQ(read_bytes(photo), jpegtran(local, original, TJXOP_ROT90));
        }
    }
}

namespace {

// A photo as a test arranges it in a sandbox, with its turn computed ahead by one correction and
// done by another (the same, mostly), and perhaps changed by another program in between.
struct AheadCase {
    const char* name;
    std::function<fs::path(const Sandbox&)> arrange;
    // The correction computed ahead; the next field is the one that is really carried out.
    int ahead;
    int turn;
    // Whether the turn is expected to succeed.
    bool turns;
    // Null when nothing touches the photo in between; otherwise it points into the table of
    // changes(), which outlives the case.
    const Change* change = nullptr;
};

}  // namespace

TEST_F(RotateJpeg, ATurnComputedAheadEndsAsTheWholeTurnDoes) {
    const auto jpeg = [](int orientation) {
        // The orientation is captured by value because the returned function runs long after the
        // outer call has ended.
        return [orientation](const Sandbox& where) {
            write_bytes(
                where / "p.jpg",
                with_markers(compress(asymmetric_picture(61, 43), TJSAMP_420), orientation));
            return where / "p.jpg";
        };
    };
    const auto png = [](const Sandbox& where) {
        write_bytes(where / "p.png", photo_bytes("p.png", 48, 32));
        return where / "p.png";
    };
    const auto mpo = [](const Sandbox& where) {
        return copy_corpus(where, "jpeg/sugarshack_bad_mpo_header.jpg", "stereo.jpg");
    };
    // Borrows the arrangement from the table of failures. The text must match that entry's name
    // exactly, since it is the only key.
    const auto& stuck_sibling =
        std::find_if(failures().begin(), failures().end(), [](const Failure& f) {
            return std::string_view(f.name) == "leftover sibling that cannot be deleted";
        })->arrange;
    // In the second case the work done ahead does not fit the turn. For orientation 3, a
    // correction of 180 needs no transform at all, while -90 needs a quarter turn, so using the
    // prepared result anyway would show in the bytes.
    std::vector<AheadCase> cases{
        {"JPEG with orientation 6", jpeg(6), 90, 90, true},
        {"JPEG with orientation 3, turned by another correction", jpeg(3), 180, -90, true},
        {"PNG", png, 90, 90, true},
        {"second picture after the first (turned by its tag)", mpo, 90, 90, true},
        {"leftover sibling that cannot be deleted", stuck_sibling, -90, -90, false},
    };
    // Orientation 8 and a correction of 90 cancel out, so the pixels would need no transform. The
    // changed photo must be refused all the same.
    for (const Change& change : changes())
        cases.push_back({change.name, jpeg(8), 90, 90, false, &change});

    for (const AheadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox whole_box;
        Sandbox ahead_box;
        // The same arrangement is made twice, in separate sandboxes: one photo is turned in a
        // single go, the other with its turn computed ahead, and the two ends are compared.
        const fs::path whole = c.arrange(whole_box);
        const fs::path ahead = c.arrange(ahead_box);
        tiltora::JudgedPhoto whole_photo = tiltora::read_photo(whole, false);
        tiltora::JudgedPhoto ahead_photo = tiltora::read_photo(ahead, false);
        // Comes after the reading and before the other program's change, so the prepared result
        // belongs to a version of the photo that is out of date by the time of the turn.
        tiltora::compute_turn_ahead(ahead_photo, c.ahead);
        if (c.change) {
            c.change->apply(whole);
            c.change->apply(ahead);
        }

        bool whole_removed = false;
        bool ahead_removed = false;
        const std::string whole_failure = failure_of(
            [&] { whole_removed = tiltora::turn_in_place(whole_photo, c.turn).preview_removed; });
        const std::string ahead_failure = failure_of(
            [&] { ahead_removed = tiltora::turn_in_place(ahead_photo, c.turn).preview_removed; });

        // A message may name the photo's folder.
        const auto in_box = [](std::string text, const Sandbox& where) {
            const std::string folder = where.path().string();
            for (std::size_t at = text.find(folder); at != std::string::npos;
                 at = text.find(folder))
                text.replace(at, folder.size(), "BOX");
            return text;
        };
        EXPECT_EQ(in_box(ahead_failure, ahead_box), in_box(whole_failure, whole_box));
        EXPECT_EQ(ahead_removed, whole_removed);
        EXPECT_EQ(read_bytes(ahead), read_bytes(whole));
        EXPECT_EQ(folder_listing(ahead_box.path()), folder_listing(whole_box.path()));
        // Equality alone would also hold if both ways failed alike, so the expected outcome is
        // checked as well.
        EXPECT_EQ(ahead_failure.empty(), c.turns) << ahead_failure;
        if (c.change) {
            EXPECT_EQ(ahead_failure, CHANGED);
        }
    }
}
