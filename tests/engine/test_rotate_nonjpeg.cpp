// BMP, PNG and TIFF turns on real files: layouts, exact pixels, EXIF orientation, refusals.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QTransform>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/exif.h"
#include "engine/rotate.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;
using tiltora::test::corpus_dir;
using tiltora::test::read_bytes;
using tiltora::test::Sandbox;
using tiltora::test::write_bytes;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The stored pixels, as Qt decodes them without applying any orientation.
QImage stored(const fs::path& file) {
    QImageReader reader(QString::fromStdString(file.string()));
    reader.setAutoTransform(false);
    return reader.read();
}

QImage turned(const QImage& image, int correction) {
    return image.transformed(QTransform().rotate(correction));
}

// Pixels compared in one wide layout, so that a palette reordering is no difference.
bool same_pixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size())
        return false;
    const QImage wa = a.convertToFormat(QImage::Format_RGBA64);
    const QImage wb = b.convertToFormat(QImage::Format_RGBA64);
    for (int y = 0; y < wa.height(); ++y) {
        if (std::memcmp(wa.constScanLine(y), wb.constScanLine(y), std::size_t(wa.width()) * 8) != 0)
            return false;
    }
    return true;
}

std::string python_says(const std::string& code, const fs::path& file) {
    const std::string cmd =
        tiltora::test::debian_python().string() + " -c \"" + code + "\" '" + file.string() + "'";
    std::string out;
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe))
            out += buf;
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Pillow's view of a file: its format and, for TIFF, the compression.
std::string pillow_format(const fs::path& file) {
    return python_says(
        "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "print(im.format, im.info.get('compression', ''))",
        file);
}

fs::path copy_corpus(const Sandbox& box, const std::string& relative, const std::string& name) {
    fs::copy_file(corpus_dir() / relative, box / name);
    return box / name;
}

std::vector<fs::path> folder_listing(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A copy of a PNG with an eXIf chunk (Orientation = `orientation`) inserted after IHDR.
Bytes with_exif_chunk(const Bytes& png, int orientation) {
    Bytes data{'e', 'X', 'I', 'f', 'M', 'M', 0,    42,
               0,   0,   0,   8,   0,   1,   0x01, 0x12,
               0,   3,   0,   0,   0,   1,   0,    static_cast<std::uint8_t>(orientation),
               0,   0,   0,   0,   0,   0};
    Bytes chunk{0, 0, 0, static_cast<std::uint8_t>(data.size() - 4)};
    chunk.insert(chunk.end(), data.begin(), data.end());
    std::uint32_t crc = crc32(data.data(), data.size());
    for (int shift : {24, 16, 8, 0})
        chunk.push_back(static_cast<std::uint8_t>(crc >> shift));
    Bytes out(png.begin(), png.begin() + 8 + 25);  // signature + IHDR
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + 8 + 25, png.end());
    return out;
}

constexpr std::array<int, 3> CORRECTIONS{90, 180, -90};

}  // namespace

TEST(RotateNonJpeg, LayoutsStayAndPixelsAreExactlyTurned) {
    struct Layout {
        const char* file;
        const char* name;  // the name the photo gets (its extension picks the written format)
        QImage::Format format;
    };
    const std::array<Layout, 11> layouts{{
        {"pngsuite/basn3p08.png", "palette.png", QImage::Format_Indexed8},
        {"pngsuite/basn0g16.png", "grey16.png", QImage::Format_Grayscale16},
        {"pngsuite/basn2c16.png", "rgb16.png", QImage::Format_RGBX64},
        {"pngsuite/basn6a16.png", "rgba16.png", QImage::Format_RGBA64},
        {"pngsuite/basn0g01.png", "bilevel.png", QImage::Format_Mono},
        {"pngsuite/basn6a08.png", "rgba.png", QImage::Format_ARGB32},
        {"bmpsuite-g/pal8.bmp", "pal8.bmp", QImage::Format_Indexed8},
        {"bmpsuite-g/rgb24.bmp", "rgb24.bmp", QImage::Format_RGB32},
        {"tiff/rgb-3c-16b.tiff", "rgb16.tiff", QImage::Format_RGBX64},
        {"tiff/hopper_g4.tif", "g4.tif", QImage::Format_Mono},
        {"tiff/minisblack-1c-8b.tiff", "grey.tiff", QImage::Format_Grayscale8},
    }};
    for (const Layout& l : layouts) {
        for (int correction : CORRECTIONS) {
            SCOPED_TRACE(std::string(l.file) + " by " + std::to_string(correction));
            Sandbox box;
            const fs::path photo = copy_corpus(box, l.file, l.name);
            const QImage before = stored(photo);
            ASSERT_EQ(before.format(), l.format);

            tiltora::rotate_nonjpeg_in_place(photo, correction);

            const QImage after = stored(photo);
            EXPECT_EQ(after.format(), l.format);
            EXPECT_TRUE(same_pixels(after, turned(before, correction)));
            EXPECT_EQ(folder_listing(box.path()), std::vector<fs::path>{l.name});
        }
    }
}

TEST(RotateNonJpeg, TiffOrientationIsAppliedFirstAndNotWrittenAgain) {
    // One fax page stored in each of the eight orientations; Qt's own TIFF orientation handling
    // says what each should look like upright.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const fs::path original =
            corpus_dir() / ("orientation/g4_orientation_" + std::to_string(orientation) + ".tif");
        QImageReader reader(QString::fromStdString(original.string()));
        reader.setAutoTransform(true);
        const QImage upright = reader.read();
        for (int correction : CORRECTIONS) {
            SCOPED_TRACE("orientation " + std::to_string(orientation) + " by " +
                         std::to_string(correction));
            Sandbox box;
            const fs::path photo = box / "Scan.TIFF";
            fs::copy_file(original, photo);
            tiltora::rotate_nonjpeg_in_place(photo, correction);
            const QImage after = stored(photo);
            EXPECT_EQ(after.format(), QImage::Format_Mono);
            EXPECT_TRUE(same_pixels(after, turned(upright, correction)));
            EXPECT_EQ(tiltora::exif::orientation_of(read_bytes(photo)), 1);
            EXPECT_EQ(pillow_format(photo), "TIFF tiff_lzw");
        }
    }
}

TEST(RotateNonJpeg, PngExifOrientationIsApplied) {
    Sandbox box;
    const fs::path plain = copy_corpus(box, "pngsuite/basn2c08.png", "plain.png");
    const QImage stored_pixels = stored(plain);
    const fs::path photo = box / "photo.png";
    write_bytes(photo,
                with_exif_chunk(read_bytes(plain), 6));  // stored turned left: shown turned right
    ASSERT_EQ(tiltora::exif::orientation_of(read_bytes(photo)), 6);

    tiltora::rotate_nonjpeg_in_place(photo, 90);

    EXPECT_TRUE(same_pixels(stored(photo), turned(stored_pixels, 180)));
    EXPECT_EQ(tiltora::exif::orientation_of(read_bytes(photo)), 1);
    EXPECT_EQ(pillow_format(photo), "PNG ");
}

// Whether Pillow sees `after` as `before` turned clockwise by `correction`.
bool pillow_sees_turned(const fs::path& before, const fs::path& after, int correction) {
    return python_says(
               "import sys, numpy as np; from PIL import Image; "
               "a = np.array(Image.open(sys.argv[1])); "
               "b = np.array(Image.open(sys.argv[2])); "
               "t = np.rot90(a, -int(sys.argv[3]) // 90); "
               "print(t.shape == b.shape and bool((t == b).all()))",
               before.string() + "' '" + after.string() + "' '" + std::to_string(correction)) ==
           "True";
}

TEST(RotateNonJpeg, APhotoNamedAfterAnotherFormatIsWrittenBackInItsOwn) {
    // Re-encoding in the format of the name would lose what that format cannot hold (16-bit
    // samples, alpha, metadata); the content's own codec keeps the photo exact.
    struct Case {
        const char* file;
        const char* name;
        const char* pillow;
    };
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
             fs::create_directories(b / "p.__kvturn_tmp__.png" / "inside");
             return copy_corpus(b, "pngsuite/basn2c08.png", "p.png");
         }},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        Sandbox box;
        const fs::path photo = f.arrange(box);
        const Bytes before = read_bytes(photo);
        const auto listing = folder_listing(box.path());
        std::string message = "no failure";
        try {
            tiltora::rotate_nonjpeg_in_place(photo, 90);
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_NE(message, "no failure");
        EXPECT_NE(message.find(f.reason), std::string::npos) << message;
        EXPECT_EQ(read_bytes(photo), before);
        EXPECT_EQ(folder_listing(box.path()), listing);
    }
}

TEST(RotateNonJpeg, LeftoverTemporarySiblingIsDeletedFirst) {
    Sandbox box;
    const fs::path photo = copy_corpus(box, "pngsuite/basn2c08.png", "scan.2019.png");
    tiltora::test::write_text(box / "scan.2019.__kvturn_tmp__.png", "junk");
    tiltora::rotate_nonjpeg_in_place(photo, 180);
    EXPECT_EQ(folder_listing(box.path()), std::vector<fs::path>{"scan.2019.png"});
}
