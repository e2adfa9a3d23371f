// BMP, PNG and TIFF turns on real files: layouts, exact pixels, EXIF orientation, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/codec/codec.h"
#include "engine/metadata/exif.h"
#include "engine/turn/image.h"
#include "engine/turn/rotate.h"
#include "tests/support/host.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;
using tiltora::test::corpus_dir;
using tiltora::test::host_output;
using tiltora::test::read_bytes;
using tiltora::test::Sandbox;
using tiltora::test::write_bytes;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The stored samples, as the file's own codec reads them, without applying any orientation.
tiltora::detail::Decoded stored(const fs::path& file) {
    // The codec is given bytes and no path, so the file's extension plays no part in how the
    // samples are read back.
    return tiltora::detail::decode_any(read_bytes(file));
}

// The symmetry that turns stored samples clockwise by `correction`.
tiltora::detail::Image turned(const tiltora::detail::Image& image, int correction) {
    return tiltora::detail::transformed(image, tiltora::clockwise_turn(correction));
}

// What Debian's python3 prints (its standard output, without the last line end) for `code`
// given the files (and words) in `args`.
std::string python_says(const std::string& code, const std::vector<std::string>& args) {
    // The code goes between double quotes on a shell command line, so the scripts below keep to
    // single quotes; a double quote inside one would end the argument early.
    std::string cmd =
        tiltora::test::host_arg(tiltora::test::debian_python()) + " -c \"" + code + "\"";
    for (const std::string& arg : args)
        cmd += " " + tiltora::test::shell_quote(arg);
    // The parentheses make the redirection cover the whole command. The exit status is not looked
    // at: a script that fails leaves its output missing or cut short, and the caller's comparison
    // then fails.
    std::string out = tiltora::test::run_host("(" + cmd + ") 2>/dev/null").output;
    // Line ends are stripped but blanks are kept, which matters to callers that expect a trailing
    // blank, such as "PNG ".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Pillow's view of a file: its format and, for TIFF, the compression.
std::string pillow_format(const fs::path& file) {
    // print puts a blank between its two values, so a PNG without a compression entry comes out as
    // "PNG " and an LZW TIFF as "TIFF tiff_lzw".
    return python_says(
        "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "print(im.format, im.info.get('compression', ''))",
        {tiltora::test::host_path(file)});
}

// Pillow's mode of `before` and of `after`, and whether `after` holds the picture of `before`
// (with its EXIF or TIFF orientation applied when `upright`) turned clockwise by `correction`;
// palettes are compared by colour, so that a palette reordering is no difference.
std::string pillow_turn_report(const fs::path& before, const fs::path& after, int correction,
                               bool upright = false) {
    // np.rot90 turns counterclockwise for positive counts, hence the minus sign: 90 becomes -1
    // (one quarter clockwise), 180 becomes -2 and -90 becomes 1. The shapes are compared first, so
    // that pictures of different sizes give False without an elementwise comparison. The modes are
    // noted before any transposing or conversion, so they describe the files themselves.
    return python_says(
        "import sys, numpy as np; from PIL import Image, ImageOps; "
        "a = Image.open(sys.argv[1]); b = Image.open(sys.argv[2]); "
        "ma, mb = a.mode, b.mode; "
        "a = ImageOps.exif_transpose(a) if sys.argv[4] == '1' else a; "
        "w = lambda im: np.array(im.convert('RGBA') if im.mode == 'P' else im); "
        "t = np.rot90(w(a), -int(sys.argv[3]) // 90); "
        "print(ma, mb, t.shape == w(b).shape and bool((t == w(b)).all()))",
        {tiltora::test::host_path(before), tiltora::test::host_path(after),
         std::to_string(correction), upright ? "1" : "0"});
}

fs::path copy_corpus(const Sandbox& box, const std::string& relative, const std::string& name) {
    // The corpus file is copied because the turn works in place. copy_file throws when the target
    // exists, so a name can be used once in a sandbox.
    fs::copy_file(corpus_dir() / relative, box / name);
    return box / name;
}

// Sorting is needed because directory_iterator gives no fixed order. Bare names are returned,
// without going into subfolders, so that tests can compare them with literals.
std::vector<fs::path> folder_listing(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The bit-by-bit CRC-32 that PNG chunks use, low bit first; zero bytes of input give 0.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial
        // is mixed in just when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A copy of a PNG with an eXIf chunk (Orientation = `orientation`) inserted after IHDR.
Bytes with_exif_chunk(const Bytes& png, int orientation) {
    // After the chunk type comes a big-endian TIFF block: a header pointing to offset 8, then a
    // directory with one entry, tag 0x0112, of type SHORT and count 1. The value sits in the first
    // two bytes of its four-byte field, so the orientation is the second of them. The last four
    // zeros say that no further directory follows.
    Bytes data{'e', 'X', 'I', 'f', 'M', 'M', 0,    42,
               0,   0,   0,   8,   0,   1,   0x01, 0x12,
               0,   3,   0,   0,   0,   1,   0,    static_cast<std::uint8_t>(orientation),
               0,   0,   0,   0,   0,   0};
    // A PNG length counts the data without the type: 30 bytes here less 4 is 26, which fits the
    // lowest of the four length bytes.
    Bytes chunk{0, 0, 0, static_cast<std::uint8_t>(data.size() - 4)};
    chunk.insert(chunk.end(), data.begin(), data.end());
    // The checksum covers the type and the data but not the length, which is why it is taken over
    // data and not over chunk.
    std::uint32_t crc = crc32(data.data(), data.size());
    for (int shift : {24, 16, 8, 0})
        chunk.push_back(static_cast<std::uint8_t>(crc >> shift));
    // IHDR takes 4 bytes of length, 4 of type, 13 of data and 4 of CRC, so the new chunk goes in
    // at offset 33, ahead of the palette and the picture data. The input must be at least that
    // long.
    Bytes out(png.begin(), png.begin() + 8 + 25);  // signature + IHDR
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + 8 + 25, png.end());
    return out;
}

// Both quarter turns swap width and height while the half turn keeps them, so row lengths and
// padding are tried both ways.
constexpr std::array<int, 3> CORRECTIONS{90, 180, -90};

}  // namespace

// Eleven layouts by three corrections, each judged twice: by the engine's own decoder at full
// depth, and by Pillow.
TEST(RotateNonJpeg, LayoutsStayAndPixelsAreExactlyTurned) {
    struct Layout {
        const char* file;
        const char* name;    // the name the photo gets (its extension picks the written format)
        int bits_per_pixel;  // as stored
        const char* mode;    // Pillow's
    };
    // Bits per pixel are bits per sample times channels: 3 x 16 = 48 for rgb16, 4 x 16 = 64 for
    // rgba16. Pillow reports those two as its 8-bit modes, so the comparison of stored samples is
    // the one that covers their low bytes.
    const std::array<Layout, 11> layouts{{
        {"pngsuite/basn3p08.png", "palette.png", 8, "P"},
        {"pngsuite/basn0g16.png", "grey16.png", 16, "I"},
        {"pngsuite/basn2c16.png", "rgb16.png", 48, "RGB"},
        {"pngsuite/basn6a16.png", "rgba16.png", 64, "RGBA"},
        {"pngsuite/basn0g01.png", "bilevel.png", 1, "1"},
        {"pngsuite/basn6a08.png", "rgba.png", 32, "RGBA"},
        {"bmpsuite-g/pal8.bmp", "pal8.bmp", 8, "P"},
        {"bmpsuite-g/rgb24.bmp", "rgb24.bmp", 24, "RGB"},
        {"tiff/rgb-3c-16b.tiff", "rgb16.tiff", 48, "RGB"},
        {"tiff/hopper_g4.tif", "g4.tif", 1, "1"},
        {"tiff/minisblack-1c-8b.tiff", "grey.tiff", 8, "L"},
    }};
    for (const Layout& l : layouts) {
        for (int correction : CORRECTIONS) {
            SCOPED_TRACE(std::string(l.file) + " by " + std::to_string(correction));
            Sandbox box;
            const fs::path photo = copy_corpus(box, l.file, l.name);
            const auto before = stored(photo);
            // Checks the starting point: if the decoder widened the samples while reading, an
            // equal depth after the turn would prove nothing.
            ASSERT_EQ(before.image.bits_per_pixel, l.bits_per_pixel);

            tiltora::rotate_nonjpeg_in_place(photo, correction);

            const auto after = stored(photo);
            EXPECT_EQ(after.image.bits_per_pixel, l.bits_per_pixel);
            EXPECT_TRUE(same_samples(after.image, turned(before.image, correction)));
            // Pillow, independently: the same kind of picture, turned.
            const std::string mode = l.mode;
            // The corpus file stands for the state before, since the sandbox copy has been
            // overwritten by now.
            EXPECT_EQ(pillow_turn_report(corpus_dir() / l.file, photo, correction),
                      mode + " " + mode + " True");
            // A single entry under the old name shows that no temporary sibling stayed behind and
            // that the photo was not renamed.
            EXPECT_EQ(folder_listing(box.path()), std::vector<fs::path>{l.name});
        }
    }
}

TEST(RotateNonJpeg, TiffOrientationIsAppliedFirstAndNotWrittenAgain) {
    // One fax page stored in each of the eight orientations. The independent TIFF checker
    // judges each result as the stored samples moved by orientation, then correction, in one
    // symmetry, with the metadata kept and the orientation normal.
    Sandbox box;
    std::string checks;
    int count = 0;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const fs::path original =
            corpus_dir() / ("orientation/g4_orientation_" + std::to_string(orientation) + ".tif");
        for (int correction : CORRECTIONS) {
            SCOPED_TRACE("orientation " + std::to_string(orientation) + " by " +
                         std::to_string(correction));
            const fs::path folder =
                box / (std::to_string(orientation) + "_" + std::to_string(correction));
            fs::create_directory(folder);
            const fs::path photo = folder / "Scan.TIFF";
            fs::copy_file(original, photo);
            tiltora::rotate_nonjpeg_in_place(photo, correction);
            EXPECT_EQ(stored(photo).image.bits_per_pixel, 1);
            EXPECT_EQ(tiltora::exif::orientation_of(read_bytes(photo)), 1);
            EXPECT_EQ(pillow_format(photo), "TIFF tiff_lzw");
            checks += " " + tiltora::test::host_arg(original) + " " +
                      tiltora::test::host_arg(photo) + " " +
                      std::to_string(tiltora::exif_orientation(
                          tiltora::compose(tiltora::symmetry_of_orientation(orientation),
                                           tiltora::clockwise_turn(correction))));
            ++count;
        }
    }
    const tiltora::test::HostResult verdicts = tiltora::test::run_host(
        tiltora::test::host_arg(tiltora::test::debian_python()) + " " +
        tiltora::test::host_arg(tiltora::test::turn_checker("tiff")) + checks);
    ASSERT_EQ(verdicts.status, 0) << verdicts.output;
    std::string expected;
    for (int i = 0; i < count; ++i)
        expected += "ok\n";
    EXPECT_EQ(verdicts.output, expected);
}

TEST(RotateNonJpeg, PngExifOrientationIsApplied) {
    Sandbox box;
    const fs::path plain = copy_corpus(box, "pngsuite/basn2c08.png", "plain.png");
    // Taken from the file without the chunk, as the reference for the samples that the tagged copy
    // shares.
    const auto stored_pixels = stored(plain);
    const fs::path photo = box / "photo.png";
    write_bytes(photo,
                with_exif_chunk(read_bytes(plain), 6));  // stored turned left: shown turned right
    // Checks that the hand-built chunk is really read as orientation 6; otherwise the turn would
    // start from a normal picture.
    ASSERT_EQ(tiltora::exif::orientation_of(read_bytes(photo)), 6);

    tiltora::rotate_nonjpeg_in_place(photo, 90);

    // Orientation 6 asks for 90 clockwise and the correction adds 90, so the stored samples must
    // have moved by 180.
    EXPECT_TRUE(same_samples(stored(photo).image, turned(stored_pixels.image, 180)));
    // If the tag still said 6, a viewer would turn the already upright samples once more.
    EXPECT_EQ(tiltora::exif::orientation_of(read_bytes(photo)), 1);
    EXPECT_EQ(pillow_format(photo), "PNG ");
}

// Whether Pillow sees `after` as `before` turned clockwise by `correction`.
bool pillow_sees_turned(const fs::path& before, const fs::path& after, int correction) {
    const std::string report = pillow_turn_report(before, after, correction);
    // The modes at the front of the report are ignored. An empty report from a failed script
    // counts as not turned.
    return report.ends_with(" True");
}

TEST(RotateNonJpeg, APhotoNamedAfterAnotherFormatIsWrittenBackInItsOwn) {
    // Re-encoding in the format of the name would lose what that format cannot hold (16-bit
    // samples, alpha, metadata); the content's own codec keeps the photo exact.
    struct Case {
        const char* file;
        const char* name;
        const char* pillow;
    };
    // In the first three cases the extension contradicts the content; the last is a TIFF under a
    // TIFF name. The third column is what pillow_format must print after the turn.
    const std::array<Case, 4> cases{{
        {"pngsuite/basn2c08.png", "photo.bmp", "PNG "},
        {"bmpsuite-g/rgb24.bmp", "scan.png", "BMP 0"},
        {"pngsuite/basn2c08.png", "Scan.TIFF", "PNG "},
        {"tiff/rgb-3c-8b.tiff", "scan.tif", "TIFF tiff_lzw"},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const fs::path photo = copy_corpus(box, c.file, c.name);
        tiltora::rotate_nonjpeg_in_place(photo, -90);
        EXPECT_EQ(pillow_format(photo), c.pillow);
        EXPECT_TRUE(pillow_sees_turned(corpus_dir() / c.file, photo, -90));
    }
}

TEST(RotateNonJpeg, RefusalsAndFailuresLeaveThePhotoByteForByte) {
    struct Failure {
        const char* name;
        // Fills the sandbox of its own case and returns the photo to turn; it may also lay
        // obstacles beside it.
        std::function<fs::path(const Sandbox&)> arrange;
        const char* reason = "";  // a part of the failure's message
    };
    const std::vector<Failure> failures{
        {"three-page TIFF",
         [](const Sandbox& b) { return copy_corpus(b, "tiff/multipage.tiff", "pages.tif"); },
         "more than one picture"},
        {"three-page G4 fax",
         [](const Sandbox& b) { return copy_corpus(b, "tiff/g4-multi.tiff", "fax.tiff"); },
         "more than one picture"},
        {"TIFF with SubIFDs",
         [](const Sandbox& b) { return copy_corpus(b, "tiff/child_ifd.tiff", "sub.tiff"); },
         "more than one picture"},
        {"JPEG named .png",
         [](const Sandbox& b) { return copy_corpus(b, "jpeg/hopper_gray.jpg", "photo.png"); },
         "JPEG picture under another format's name"},
        {"truncated PNG",
         [](const Sandbox& b) {
             return copy_corpus(b, "png-malformed/truncated_image.png", "t.png");
         }},
        {"bad CRC PNG",
         [](const Sandbox& b) { return copy_corpus(b, "png-malformed/badcrc.png", "c.png"); }},
        {"short BMP",
         [](const Sandbox& b) { return copy_corpus(b, "bmpsuite-b/shortfile.bmp", "s.bmp"); }},
        {"text named .png",
         [](const Sandbox& b) {
             tiltora::test::write_text(b / "notes.png", "not a picture");
             return b / "notes.png";
         }},
        {"leftover sibling that cannot be deleted",
         [](const Sandbox& b) {
             // A folder with something in it takes the temporary sibling's name for p.png;
             // removing one path without its contents cannot clear it away.
             fs::create_directories(b / "p.__kvturn_tmp__.png" / "inside");
             return copy_corpus(b, "pngsuite/basn2c08.png", "p.png");
         }},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        Sandbox box;
        const fs::path photo = f.arrange(box);
        // The bytes and the listing are taken after arrange, so that obstacles it made count as
        // part of the state to be kept.
        const Bytes before = read_bytes(photo);
        const auto listing = folder_listing(box.path());
        // Stays in place if the turn returns without throwing, which the first expectation below
        // then reports.
        std::string message = "no failure";
        try {
            tiltora::rotate_nonjpeg_in_place(photo, 90);
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_NE(message, "no failure");
        EXPECT_NE(message.find(f.reason), std::string::npos) << message;
        EXPECT_EQ(read_bytes(photo), before);
        // Neither a new temporary file may remain nor an entry that was there before disappear.
        EXPECT_EQ(folder_listing(box.path()), listing);
    }
}

// Maker notes of cameras copied into a TIFF by exiftool, in the file's byte order or their own,
// whose offsets count from the start of the file (Canon's, Minolta's, Ricoh's after its name) or
// from their own start (Nikon's): after a quarter turn every maker-note value reads as before,
// by exiftool (which warns of nothing) and exiv2.
TEST(RotateNonJpeg, TiffMakerNotesReadAsBeforeAfterTheTurn) {
    for (const char* camera : {"Canon1DmkIII", "Minolta", "Ricoh", "Nikon", "Panasonic"}) {
        SCOPED_TRACE(camera);
        Sandbox box;
        const fs::path photo = box / "scan.tif";
        const std::string q = tiltora::test::host_arg(photo);
        host_output(tiltora::test::host_arg(tiltora::test::debian_python()) +
                    " -c \"import sys, numpy, tifffile; a = numpy.zeros((48, 64, 3), numpy.uint8); "
                    "a[:12] = 200; tifffile.imwrite(sys.argv[1], a, photometric='rgb')\" " +
                    q);
        host_output(
            "exiftool -q -q -overwrite_original -tagsfromfile " +
            tiltora::test::host_arg(corpus_dir() / "jpeg-exif" / (std::string(camera) + ".jpg")) +
            " -makernotes -make -model " + q);
        const std::string exiftool = "exiftool -a -G1 -s -MakerNotes:all " + q;
        // exiv2's decoded values (its raw copy of the maker note and where it stands differ).
        const std::string exiv2 = "exiv2 -q -pa " + q +
                                  " | grep -v -e '^Exif.Photo.MakerNote ' -e "
                                  "'^Exif.MakerNote.Offset ' -e '^Exif.Image' -e "
                                  "'^Exif.Photo.Pixel'";
        const std::string notes_before = host_output(exiftool);
        const std::string values_before = host_output(exiv2);
        ASSERT_GT(std::count(notes_before.begin(), notes_before.end(), '\n'), 5);

        tiltora::rotate_nonjpeg_in_place(photo, 90);

        EXPECT_EQ(host_output("exiftool -a -s3 -Warning " + q), "");
        EXPECT_EQ(host_output(exiftool), notes_before);
        EXPECT_EQ(host_output(exiv2), values_before);
    }
}

// What a PNG's eXIf chunk and XMP packet say of its frame follows a quarter turn: sizes,
// per-axis resolutions, a face region and the subject area (read back by exiftool).
TEST(RotateNonJpeg, PngExifAndXmpFollowTheTurnedFrame) {
    Sandbox box;
    const fs::path photo = box / "scan.png";
    const std::string q = tiltora::test::host_arg(photo);
    host_output(tiltora::test::host_arg(tiltora::test::debian_python()) +
                " -c \"import sys; from PIL import Image; Image.new('RGB', (64, 48), (40, 90, 200))"
                ".save(sys.argv[1])\" " +
                q);
    host_output(
        "exiftool -q -overwrite_original -n -ExifIFD:ExifImageWidth=64 "
        "-ExifIFD:ExifImageHeight=48 -IFD0:XResolution=300 -IFD0:YResolution=150 "
        "-XMP-tiff:ImageWidth=64 '-XMP-mwg-rs:RegionInfo={AppliedToDimensions={W=64,H=48,Unit="
        "pixel},RegionList=[{Area={X=0.25,Y=0.25,W=0.2,H=0.1,Unit=normalized},Name=Anna}]}' "
        "'-SubjectArea=10 20 8 4' " +
        q);

    tiltora::rotate_nonjpeg_in_place(photo, 90);

    EXPECT_EQ(
        host_output("exiftool -n -s3 -PNG:ImageWidth -ExifImageWidth -ExifImageHeight -XResolution "
                    "-YResolution -XMP-tiff:ImageWidth -RegionAreaX -RegionAreaY -RegionAreaW "
                    "-RegionAppliedToDimensionsW -SubjectArea " +
                    q),
        "48\n48\n64\n150\n300\n48\n0.75\n0.25\n0.1\n48\n27 10 4 8\n");
}

// A TIFF's XMP (tag 700) follows a quarter turn as a JPEG's does: sizes, per-axis resolutions,
// MWG and Microsoft regions, read back by exiftool from a file tifffile and exiftool wrote.
TEST(RotateNonJpeg, TiffXmpFollowsTheTurnedFrame) {
    Sandbox box;
    const fs::path photo = box / "scan.tif";
    const std::string q = tiltora::test::host_arg(photo);
    host_output(
        tiltora::test::host_arg(tiltora::test::debian_python()) +
        " -c \"import sys, numpy, tifffile; tifffile.imwrite(sys.argv[1], "
        "numpy.arange(64 * 48 * 3, dtype=numpy.uint8).reshape(48, 64, 3), photometric='rgb')\" " +
        q);
    host_output(
        "exiftool -q -overwrite_original -n -XMP-tiff:ImageWidth=64 -XMP-tiff:ImageHeight=48 "
        "-XMP-tiff:XResolution=300 -XMP-tiff:YResolution=150 -XMP-exif:ExifImageWidth=64 "
        "-XMP-exif:ExifImageHeight=48 -XMP-tiff:Orientation=1 "
        "'-XMP-mwg-rs:RegionInfo={AppliedToDimensions={W=64,H=48,Unit=pixel},RegionList=[{Area={"
        "X=0.25,Y=0.25,W=0.2,H=0.1,Unit=normalized},Name=Anna,Type=Face}]}' "
        "'-XMP-MP:RegionInfoMP={Regions=[{Rectangle=0.1|, 0.2|, 0.3|, "
        "0.4,PersonDisplayName=Ben}]}' " +
        q);

    tiltora::rotate_nonjpeg_in_place(photo, 90);

    // 64 x 48 turned a quarter clockwise: a share (x, y) goes to (1 - y, x); sizes exchange.
    EXPECT_EQ(
        host_output("exiftool -n -s3 -IFD0:ImageWidth -XMP-tiff:ImageWidth -XMP-tiff:ImageHeight "
                    "-XMP-tiff:XResolution -XMP-tiff:YResolution -XMP-exif:ExifImageWidth "
                    "-XMP-exif:ExifImageHeight -RegionAreaX -RegionAreaY -RegionAreaW -RegionAreaH "
                    "-RegionAppliedToDimensionsW -RegionAppliedToDimensionsH -RegionRectangle " +
                    q),
        "48\n48\n64\n150\n300\n48\n64\n0.75\n0.25\n0.1\n0.2\n48\n64\n0.4, 0.1, 0.4, 0.3\n");
}

// A TIFF's EXIF subject (SubjectArea with 2, 3 and 4 values, SubjectLocation) marks the same
// part of the picture after every symmetry, its per-axis values exchange with the axes: a marked
// pixel at the subject's point must be where exiftool reads the point back. With a fixed quarter
// turn, orientations 1 to 8 give the eight symmetries.
TEST(RotateNonJpeg, TiffExifSubjectAndAxesFollowEverySymmetry) {
    struct Case {
        int orientation;
        const char* area;  // as exiftool writes it
    };
    const Case cases[] = {{1, "10 7"},   {2, "10 7 5"},    {3, "10 7 20 6"}, {4, "10 7"},
                          {5, "10 7 5"}, {6, "10 7 20 6"}, {7, "10 7"},      {8, "10 7 20 6"}};
    const std::string python = tiltora::test::host_arg(tiltora::test::debian_python());
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation) + ", area " + c.area);
        Sandbox box;
        const fs::path photo = box / "scan.tif";
        const std::string q = tiltora::test::host_arg(photo);
        // 64 x 48, black but for the subject's pixel (10, 7).
        host_output(python +
                    " -c \"import sys, numpy, tifffile; a = numpy.zeros((48, 64, 3), numpy.uint8); "
                    "a[7, 10] = 255; tifffile.imwrite(sys.argv[1], a, photometric='rgb')\" " +
                    q);
        host_output("exiftool -q -overwrite_original -n -IFD0:Orientation=" +
                    std::to_string(c.orientation) +
                    " -IFD0:XResolution=300 -IFD0:YResolution=150 -ExifIFD:ExifImageWidth=64 "
                    "-ExifIFD:ExifImageHeight=48 -ExifIFD:FocalPlaneXResolution=4000 "
                    "-ExifIFD:FocalPlaneYResolution=2000 '-ExifIFD:SubjectArea=" +
                    std::string(c.area) + "' '-ExifIFD:SubjectLocation=10 7' " + q);

        tiltora::rotate_nonjpeg_in_place(photo, 90);

        const std::string marked = host_output(
            python +
            " -c \"import sys, numpy; from PIL import Image; "
            "a = numpy.array(Image.open(sys.argv[1]))[:, :, 0]; "
            "y, x = numpy.unravel_index(a.argmax(), a.shape); print(x, y, a.shape[1])\" " +
            q);
        const std::string point = marked.substr(0, marked.rfind(' '));
        const bool swapped = marked.substr(marked.rfind(' ') + 1) == "48\n";
        std::string area = point;
        const std::string given = c.area;
        if (given == "10 7 5")
            area += " 5";
        else if (given == "10 7 20 6")
            area += swapped ? " 6 20" : " 20 6";
        const std::string x_res = swapped ? "150" : "300", y_res = swapped ? "300" : "150";
        const std::string width = swapped ? "48" : "64", height = swapped ? "64" : "48";
        EXPECT_EQ(
            host_output("exiftool -n -s3 -Orientation -SubjectArea -SubjectLocation -XResolution "
                        "-YResolution -FocalPlaneXResolution -FocalPlaneYResolution "
                        "-ImageWidth -ImageHeight -ExifImageWidth -ExifImageHeight " +
                        q),
            "1\n" + area + "\n" + point + "\n" + x_res + "\n" + y_res + "\n" +
                (swapped ? "2000\n4000\n" : "4000\n2000\n") + width + "\n" + height + "\n" + width +
                "\n" + height + "\n");
    }
}

// Photoshop's preview in a TIFF (tag 34377, written by exiftool) is made again at its size
// turned, and Photoshop's other resources stay.
TEST(RotateNonJpeg, TiffPhotoshopPreviewIsMadeAgain) {
    Sandbox box;
    const fs::path photo = box / "edited.tif";
    const fs::path preview = box / "preview.jpg";
    const std::string q = tiltora::test::host_arg(photo);
    host_output(tiltora::test::host_arg(tiltora::test::debian_python()) +
                " -c \"import sys, numpy, tifffile; from PIL import Image; "
                "tifffile.imwrite(sys.argv[1], numpy.zeros((48, 64, 3), numpy.uint8), "
                "photometric='rgb'); Image.new('RGB', (40, 30)).save(sys.argv[2])\" " +
                q + " " + tiltora::test::host_arg(preview));
    host_output(
        "exiftool -q -overwrite_original -Photoshop:URL=example.org "
        "\"-PhotoshopThumbnail<=\"" +
        tiltora::test::host_arg(preview) + " " + q);
    ASSERT_NE(host_output("exiftool -s3 -PhotoshopThumbnail " + q), "");

    const tiltora::TurnOutcome outcome = tiltora::rotate_nonjpeg_in_place(photo, 90);

    EXPECT_FALSE(outcome.preview_removed);
    const fs::path shown = box / "shown.jpg";
    host_output("exiftool -b -PhotoshopThumbnail " + q + " > " + tiltora::test::host_arg(shown));
    EXPECT_EQ(host_output("exiftool -s3 -URL " + q + "; exiftool -s3 -ImageWidth -ImageHeight " +
                          tiltora::test::host_arg(shown)),
              "example.org\n30\n40\n");
}

// The preview made again shows the turned picture: the band painted down the picture's left
// side is where the turned picture has it, in a JPEG Pillow decodes at the old size turned, with
// a quality near the old one's; the preview's header tells its new size, Photoshop's other
// resources stay byte for byte. A preview that is no JPEG cannot be made again: it is left out
// and the outcome says so for the details line.
TEST(RotateNonJpeg, TiffPhotoshopPreviewShowsTheTurnedPicture) {
    struct Case {
        int correction;
        const char* side;
    };
    const std::string script =
        tiltora::test::host_arg(tiltora::test::debian_python()) + " " +
        tiltora::test::host_arg(tiltora::test::fixture_script("tiff_photoshop_preview.py"));
    for (const Case& c : {Case{90, "top"}, Case{180, "right"}, Case{-90, "bottom"}}) {
        SCOPED_TRACE(c.correction);
        Sandbox box;
        const fs::path photo = box / "edited.tif";
        host_output(script + " make " + tiltora::test::host_arg(photo));
        fs::copy_file(photo, box / "original.tif");

        const tiltora::TurnOutcome outcome = tiltora::rotate_nonjpeg_in_place(photo, c.correction);

        EXPECT_FALSE(outcome.preview_removed);
        const fs::path shown = box / "shown.jpg";
        host_output("exiftool -b -PhotoshopThumbnail " + tiltora::test::host_arg(photo) + " > " +
                    tiltora::test::host_arg(shown));
        const bool quarter = c.correction != 180;
        const std::string width = quarter ? "30" : "40", height = quarter ? "40" : "30";
        const int width_bytes = (std::stoi(width) * 24 + 31) / 32 * 4;
        const std::string compressed = std::to_string(fs::file_size(shown));
        EXPECT_EQ(
            host_output(script + " check " + tiltora::test::host_arg(box / "original.tif") + " " +
                        tiltora::test::host_arg(photo) + " " + tiltora::test::host_arg(shown)),
            "True\n1 " + width + " " + height + " " + std::to_string(width_bytes) + " " +
                std::to_string(width_bytes * std::stoi(height)) + " " + compressed +
                " 24 1 True\n" + width + " " + height + "\n" + c.side + " " + c.side + "\n");
        const int quality =
            std::stoi(host_output("identify -format %Q " + tiltora::test::host_arg(shown)));
        EXPECT_NEAR(quality, 80, 5);
    }

    Sandbox box;
    const fs::path photo = box / "edited.tif";
    host_output(script + " make " + tiltora::test::host_arg(photo) + " junk");
    const tiltora::TurnOutcome outcome = tiltora::rotate_nonjpeg_in_place(photo, 90);
    EXPECT_TRUE(outcome.preview_removed);
    EXPECT_EQ(
        host_output("exiftool -s3 -f -PhotoshopThumbnail -URL " + tiltora::test::host_arg(photo)),
        "-\nexample.org\n");
}

TEST(RotateNonJpeg, LeftoverTemporarySiblingIsDeletedFirst) {
    Sandbox box;
    // The name has two dots: the marker goes before the last extension, so "scan.2019" has to stay
    // whole in the sibling's name.
    const fs::path photo = copy_corpus(box, "pngsuite/basn2c08.png", "scan.2019.png");
    tiltora::test::write_text(box / "scan.2019.__kvturn_tmp__.png", "junk");
    tiltora::rotate_nonjpeg_in_place(photo, 180);
    EXPECT_EQ(folder_listing(box.path()), std::vector<fs::path>{"scan.2019.png"});
}
