// JPEGs that a lossless transform would cut, or separate from what follows their picture, are
// turned by their orientation tag: no pixel and no byte after the picture changes, and the
// photo shows turned in every reader. Files are made by cjpeg and exiftool; exiftool, djpeg and
// the test's own upright decode read them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "engine/metadata/exif.h"
#include "engine/metadata/mpf.h"
#include "engine/turn/jpeg_tag.h"
#include "engine/turn/recode.h"
#include "engine/turn/rotate.h"
#include "engine/turn/turn_failure.h"
#include "tests/support/host.h"
#include "tests/support/pictures.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;
using tiltora::test::asymmetric_picture;
using tiltora::test::exiftool_values;
using tiltora::test::host_arg;
using tiltora::test::host_output;
using tiltora::test::read_bytes;
using tiltora::test::RgbPicture;
using tiltora::test::same_scan;
using tiltora::test::Sandbox;
using tiltora::test::write_bytes;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string validate(const fs::path& file) {
    return host_output("exiftool -validate -warning -a -s3 " + host_arg(file));
}

// A JPEG by cjpeg from `picture`, with `sampling` ("2x2" for 4:2:0).
fs::path cjpeg(const Sandbox& box, const std::string& name, const RgbPicture& picture,
               const std::string& sampling, const std::string& options = "") {
    const fs::path ppm = box / (name + ".bmp");
    tiltora::test::save_picture(ppm, picture);
    const fs::path out = box / name;
    host_output("cjpeg -quality 90 -sample " + sampling + " " + options + " -outfile " +
                host_arg(out) + " " + host_arg(ppm));
    return out;
}

double mean_abs_difference(const RgbPicture& a, const RgbPicture& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i)
        sum += std::abs(a.rgb[i] - b.rgb[i]);
    return sum / (a.width * a.height * 3.0);
}

class JpegTag : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(tiltora::probe_jpegtran()); }
};

}  // namespace

// Camera-like photos off the block grid, turned by each correction: the tag says the combined
// turn, the picture shown is the original turned, pixel for pixel as decoded before, and
// exiftool finds the EXIF as valid as it was (or, where one was added, valid).
TEST_F(JpegTag, PhotosOffTheBlockGridAreTurnedByTheirTag) {
    struct Case {
        const char* name;
        int width, height;
        const char* exif;  // exiftool arguments making the EXIF, or "" for none
        int correction;
        const char* orientation_after;
        bool in_place;
    };
    const Case cases[] = {
        // The most common camera size: 3000 is not a whole number of 16-pixel blocks.
        {"4000 x 3000 4:2:0 with EXIF", 4000, 3000,
         "-IFD0:Orientation=1 -IFD0:XResolution=72 -IFD0:YResolution=72 "
         "-IFD0:ResolutionUnit=2 -IFD0:YCbCrPositioning=1 -ExifIFD:ExifVersion=0232 "
         "-ExifIFD:ExifImageWidth=4000 -ExifIFD:ExifImageHeight=3000",
         90, "6", true},
        {"stored with orientation 6, half turn", 227, 149, "-IFD0:Orientation=6", 180, "8", true},
        {"stored with orientation 3, counter-clockwise", 227, 149, "-IFD0:Orientation=3", -90, "6",
         true},
        {"no EXIF at all", 227, 149, "", 90, "6", false},
        {"EXIF without an Orientation entry", 227, 149, "-IFD0:Make=Camera -IFD0:Orientation=", -90,
         "8", false},
        {"XMP orientation beside the EXIF one", 227, 149,
         "-IFD0:Orientation=1 -XMP-tiff:Orientation=1", 90, "6", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const RgbPicture picture = asymmetric_picture(c.width, c.height);
        const fs::path photo = cjpeg(box, "IMG_1.jpg", picture, "2x2");
        if (*c.exif != '\0')
            host_output("exiftool -q -overwrite_original -n " + std::string(c.exif) + " " +
                        host_arg(photo));
        const Bytes original = read_bytes(photo);
        const RgbPicture shown_before = tiltora::test::load_picture(photo);
        const std::string valid_before = validate(photo);

        const tiltora::TurnOutcome outcome =
            tiltora::rotate_jpeg_lossless_in_place(photo, c.correction);
        EXPECT_EQ(outcome.method, tiltora::TurnMethod::tag);
        EXPECT_EQ(outcome.tag_reason, tiltora::TagReason::block_grid);
        const Bytes turned = read_bytes(photo);
        EXPECT_EQ(turned.size() == original.size(), c.in_place);
        EXPECT_TRUE(same_scan(original, turned));
        EXPECT_EQ(exiftool_values(photo, {"IFD0:Orientation"}).at(0), c.orientation_after);
        if (std::string(c.exif).find("XMP") != std::string::npos) {
            EXPECT_EQ(exiftool_values(photo, {"XMP-tiff:Orientation"}).at(0), c.orientation_after);
        }
        // What every viewer shows: the picture as shown before, turned, no pixel lost.
        const RgbPicture want = tiltora::test::turned_picture(shown_before, c.correction);
        const RgbPicture shown = tiltora::test::load_picture(photo);
        ASSERT_EQ(shown.width, want.width);
        ASSERT_EQ(shown.height, want.height);
        EXPECT_EQ(mean_abs_difference(shown, want), 0.0);
        EXPECT_EQ(validate(photo), *c.exif == '\0' ? "OK\n" : valid_before);
    }
}

// With cutting allowed, the 4000 x 3000 photo is transformed and loses its partial block row,
// and the outcome counts it; with cutting refused it is left alone.
TEST_F(JpegTag, TrimCountsTheCutAndRefuseLeavesThePhoto) {
    Sandbox box;
    const fs::path photo = cjpeg(box, "IMG_2.jpg", asymmetric_picture(4000, 3000), "2x2");
    const Bytes original = read_bytes(photo);
    try {
        tiltora::rotate_jpeg_lossless_in_place(photo, 90, nullptr, tiltora::JpegEdges::refuse);
        ADD_FAILURE() << "turned";
    } catch (const std::exception& e) {
        EXPECT_EQ(tiltora::turn_failure_kind(e), tiltora::TurnFailureKind::off_grid);
    }
    EXPECT_EQ(read_bytes(photo), original);
    const tiltora::TurnOutcome outcome =
        tiltora::rotate_jpeg_lossless_in_place(photo, 90, nullptr, tiltora::JpegEdges::trim);
    EXPECT_EQ(outcome.method, tiltora::TurnMethod::pixels);
    // The 3000 rows become the columns: 2992 whole blocks are left.
    EXPECT_EQ(outcome.columns_cut, 8u);
    EXPECT_EQ(outcome.rows_cut, 0u);
    EXPECT_EQ(exiftool_values(photo, {"File:ImageWidth", "File:ImageHeight"}),
              (std::vector<std::string>{"2992", "4000"}));
}

// A stereo camera's pair (a second picture listed by the multi-picture index), each picture on
// its block grid: turned picture by picture, the index rebuilt; exiftool finds both pictures
// where the index says, and the second decodes exactly as jpegtran -perfect turns it.
TEST_F(JpegTag, MultiPictureFilesAreTurnedPictureByPictureWhereEachFitsItsGrid) {
    Sandbox box;
    const fs::path stereo = box / "stereo.jpg";
    fs::copy_file(tiltora::test::corpus_dir() / "jpeg/sugarshack.mpo", stereo);
    const fs::path second = box / "second.jpg";
    host_output("exiftool -b -MPImage2 " + host_arg(stereo) + " > " + host_arg(second));
    // The bytes between the pictures (padding) are kept.
    const std::vector<std::string> before =
        exiftool_values(stereo, {"MPImage1:MPImageLength", "MPImage2:MPImageStart"});
    const unsigned long gap = std::stoul(before.at(1)) - std::stoul(before.at(0));

    const tiltora::TurnOutcome outcome = tiltora::rotate_jpeg_lossless_in_place(stereo, 90);

    EXPECT_EQ(outcome.method, tiltora::TurnMethod::pixels);
    const std::vector<std::string> index = exiftool_values(
        stereo, {"MPF:NumberOfImages", "MPImage1:MPImageStart", "MPImage1:MPImageLength",
                 "MPImage2:MPImageStart", "MPImage2:MPImageLength", "File:ImageWidth"});
    ASSERT_EQ(index.size(), 6u);
    EXPECT_EQ(index[0], "2");
    EXPECT_EQ(index[1], "0");
    EXPECT_EQ(std::stoul(index[3]), std::stoul(index[2]) + gap);
    EXPECT_EQ(std::stoul(index[3]) + std::stoul(index[4]), fs::file_size(stereo));
    EXPECT_EQ(index[5], "480");
    EXPECT_EQ(
        host_output("exiftool -b -MPImage2 " + host_arg(stereo) + " | djpeg -pnm | md5sum"),
        host_output("jpegtran -perfect -rotate 90 " + host_arg(second) + " | djpeg -pnm | md5sum"));
    // Upright as stored: no orientation asks viewers to turn it.
    const std::string orientation = exiftool_values(stereo, {"IFD0:Orientation"}).at(0);
    EXPECT_TRUE(orientation == "-" || orientation == "1") << orientation;
}

// A photo with a second picture listed by its multi-picture index and bytes after it that the
// index does not list, and a phone's motion photo (a video after the picture, found by a
// container directory counting from the end): turned by the tag, every byte after the picture
// kept, every index offset still pointing at its picture.
TEST_F(JpegTag, PicturesAndPayloadsAfterThePictureStayWhereTheyAre) {
    Sandbox box;
    // The stereo pair, named as a JPEG, with bytes of unknown meaning after it.
    const fs::path stereo = box / "stereo.jpg";
    fs::copy_file(tiltora::test::corpus_dir() / "jpeg/sugarshack.mpo", stereo);
    Bytes with_tail = read_bytes(stereo);
    const std::string tail = "bytes that no index lists";
    with_tail.insert(with_tail.end(), tail.begin(), tail.end());
    write_bytes(stereo, with_tail);
    const Bytes stereo_before = read_bytes(stereo);
    const tiltora::TurnOutcome stereo_outcome = tiltora::rotate_jpeg_lossless_in_place(stereo, 90);
    EXPECT_EQ(stereo_outcome.method, tiltora::TurnMethod::tag);
    EXPECT_EQ(stereo_outcome.tag_reason, tiltora::TagReason::data_after_picture);
    const Bytes stereo_after = read_bytes(stereo);
    EXPECT_TRUE(same_scan(stereo_before, stereo_after));
    EXPECT_EQ(exiftool_values(stereo, {"IFD0:Orientation"}).at(0), "6");
    // The second picture, found through the index, is the original's, byte for byte apart
    // from its orientation where it followed the primary's.
    const auto index_before = tiltora::mpf::read_index(stereo_before);
    const auto index = tiltora::mpf::read_index(stereo_after);
    ASSERT_TRUE(index_before);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->entries.size(), 2u);
    const std::size_t start = index->picture_start(index->entries[1]);
    const std::size_t start_before = index_before->picture_start(index_before->entries[1]);
    ASSERT_EQ(index->entries[1].size, index_before->entries[1].size);
    ASSERT_LE(start + index->entries[1].size, stereo_after.size());
    Bytes second(
        stereo_before.begin() + static_cast<std::ptrdiff_t>(start_before),
        stereo_before.begin() + static_cast<std::ptrdiff_t>(start_before + index->entries[1].size));
    if (const auto tag = tiltora::exif::find_in_jpeg(second); tag && tag->value == 1)
        tiltora::exif::write_value(second, *tag, 6);
    EXPECT_TRUE(std::equal(second.begin(), second.end(),
                           stereo_after.begin() + static_cast<std::ptrdiff_t>(start)));
    // The primary's entry grew with the primary.
    EXPECT_EQ(index->entries[0].size - index_before->entries[0].size,
              stereo_after.size() - stereo_before.size());
    // exiftool finds the second picture where the index says, and djpeg decodes it.
    EXPECT_NE(host_output("exiftool -a -n -s3 -MPF:MPImageStart " + host_arg(stereo))
                  .find(std::to_string(start) + "\n"),
              std::string::npos);
    EXPECT_EQ(host_output("exiftool -b -MPImage2 " + host_arg(stereo) +
                          " | djpeg > /dev/null && echo ok"),
              "ok\n");

    // The motion photo: XMP with a container directory, then the "video" after the picture.
    const fs::path motion = cjpeg(box, "PXL_1.MP.jpg", asymmetric_picture(227, 149), "2x2");
    const std::string video = "....ftypmp42 not really a video, but bytes to keep";
    const std::string xmp =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "xmlns:GCamera='http://ns.google.com/photos/1.0/camera/' GCamera:MotionPhoto='1' "
        "GCamera:MicroVideoOffset='" +
        std::to_string(video.size()) + "'/></rdf:RDF></x:xmpmeta>";
    write_bytes(box / "m.xmp", Bytes(xmp.begin(), xmp.end()));
    host_output("exiftool -q -overwrite_original \"-XMP<=" +
                tiltora::test::host_path(box / "m.xmp") + "\" " + host_arg(motion));
    Bytes with_video = read_bytes(motion);
    with_video.insert(with_video.end(), video.begin(), video.end());
    write_bytes(motion, with_video);
    const tiltora::TurnOutcome motion_outcome = tiltora::rotate_jpeg_lossless_in_place(motion, -90);
    EXPECT_EQ(motion_outcome.method, tiltora::TurnMethod::tag);
    const Bytes motion_after = read_bytes(motion);
    ASSERT_GE(motion_after.size(), video.size());
    EXPECT_EQ(std::string(motion_after.end() - static_cast<std::ptrdiff_t>(video.size()),
                          motion_after.end()),
              video);
    EXPECT_EQ(exiftool_values(motion, {"IFD0:Orientation", "XMP-GCamera:MicroVideoOffset"}),
              (std::vector<std::string>{"8", std::to_string(video.size())}));
    EXPECT_EQ(validate(motion), "OK\n");
}

// The tag turn on damaged and hostile structures fails with a reason and never reads out of
// bounds (the fuzz target covers the rest).
TEST_F(JpegTag, StructuresThatCannotBeFollowedAreRefused) {
    const Bytes no_jpeg{'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
    EXPECT_THROW(tiltora::jpeg_tag::turn_by_tag(no_jpeg, tiltora::Symmetry::quarter_clockwise, {}),
                 std::runtime_error);
    // An EXIF segment whose IFD0 offset points past its end.
    Bytes broken{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x10, 'E', 'x',  'i',  'f',  0,    0,    'I',
                 'I',  42,   0,    0xFF, 0xFF, 0,    0,   0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9};
    try {
        tiltora::jpeg_tag::turn_by_tag(broken, tiltora::Symmetry::half_turn, {});
        ADD_FAILURE() << "turned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), std::string(tiltora::jpeg_tag::UNREADABLE_STRUCTURE_MESSAGE));
        EXPECT_EQ(tiltora::turn_failure_kind(e), tiltora::TurnFailureKind::damaged);
    }
}

// The coding stays as cjpeg made it: progressive, arithmetic, a restart interval in rows or in
// MCUs; the pictures decode (djpeg) exactly as jpegtran -perfect turns the original's.
TEST_F(JpegTag, TheCodingStaysAsItWas) {
    struct Case {
        const char* options;   // cjpeg's
        const char* process;   // exiftool's EncodingProcess after the turn
        std::size_t restarts;  // restart markers in the turned 48 x 64 picture (3 x 4 MCUs)
    };
    const Case cases[] = {
        {"", "0", 0},  // baseline Huffman
        {"-progressive", "2", 0},
        {"-arithmetic", "9", 0},
        {"-arithmetic -progressive", "10", 0},
        {"-restart 1", "0", 3},   // one MCU row: one a row of the turned picture
        {"-restart 5B", "0", 2},  // five MCUs, whatever the rows
        {"-arithmetic -restart 1", "9", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Sandbox box;
        const fs::path photo =
            cjpeg(box, "photo.jpg", asymmetric_picture(64, 48), "2x2", c.options);
        fs::copy_file(photo, box / "before.jpg");

        const tiltora::TurnOutcome outcome = tiltora::rotate_jpeg_lossless_in_place(photo, 90);

        EXPECT_EQ(outcome.method, tiltora::TurnMethod::pixels);
        EXPECT_EQ(
            exiftool_values(photo, {"File:EncodingProcess", "File:ImageWidth", "File:ImageHeight"}),
            (std::vector<std::string>{c.process, "48", "64"}));
        const Bytes after = read_bytes(photo);
        const auto header = tiltora::jpeg_tag::read_header(after);
        ASSERT_TRUE(header);
        std::size_t restarts = 0;
        for (std::size_t i = header->scan; i + 1 < after.size(); ++i)
            restarts += after[i] == 0xFF && after[i + 1] >= 0xD0 && after[i + 1] <= 0xD7;
        EXPECT_EQ(restarts, c.restarts);
        EXPECT_EQ(host_output("djpeg -pnm " + host_arg(photo) + " | md5sum"),
                  host_output("jpegtran -perfect -rotate 90 " + host_arg(box / "before.jpg") +
                              " | djpeg -pnm | md5sum"));
    }
}

// The re-coding of bytes libjpeg cannot read, or reads only with a warning (cut short in its
// scan), fails with nothing written instead of ending the process or filling in the rest.
TEST_F(JpegTag, RecodingWhatCannotBeReadFailsQuietly) {
    Sandbox box;
    const Bytes good = read_bytes(cjpeg(box, "photo.jpg", asymmetric_picture(32, 16), "2x2"));
    const tiltora::detail::JpegCoding arithmetic{true, false, 0, 0};
    const auto recoded = tiltora::detail::recode(good, arithmetic);
    ASSERT_TRUE(recoded);
    EXPECT_EQ(tiltora::detail::read_coding(*recoded), arithmetic);
    for (const std::size_t keep :
         {std::size_t{0}, std::size_t{2}, std::size_t{40}, good.size() / 2})
        EXPECT_FALSE(tiltora::detail::recode(Bytes(good.begin(), good.begin() + keep), arithmetic))
            << keep;
}
