// What describes a JPEG follows its lossless turn: EXIF orientation and pixel dimensions, the
// EXIF thumbnail, XMP; and turns that no lossless transform can do are refused. exiftool and
// jpegtran, run on the host, are the independent readers and oracles.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/file/replace.h"
#include "engine/metadata/exif.h"
#include "engine/metadata/xmp.h"
#include "engine/turn/rotate.h"
#include "engine/turn/symmetry.h"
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
using tiltora::test::Sandbox;
using tiltora::test::write_bytes;
using Bytes = std::vector<std::uint8_t>;

namespace {

RgbPicture scaled_down(const RgbPicture& image, int factor) {
    RgbPicture out(image.width / factor, image.height / factor);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < factor; ++dy)
                    for (int dx = 0; dx < factor; ++dx)
                        sum += image.at(x * factor + dx, y * factor + dy)[c];
                out.at(x, y)[c] = static_cast<std::uint8_t>(sum / (factor * factor));
            }
        }
    }
    return out;
}

double mean_abs_difference(const RgbPicture& a, const RgbPicture& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i)
        sum += std::abs(a.rgb[i] - b.rgb[i]);
    return sum / (a.width * a.height * 3.0);
}

Bytes compress(const RgbPicture& rgb, int subsamp) {
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle, rgb.rgb.data(), rgb.width, rgb.width * 3, rgb.height,
                               TJPF_RGB, &out, &size, subsamp, 92, 0);
    Bytes result(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    EXPECT_EQ(rc, 0);
    return result;
}

// An extended XMP segment: identifier, GUID, full length, offset, data. The turn has no business
// with it; it must come out byte for byte.
Bytes extended_xmp_segment() {
    const std::string data = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    // Identifier, GUID, then the full length and this part's offset (big-endian 32-bit).
    const std::string head = std::string("http://ns.adobe.com/xmp/extension/\0", 35) +
                             "0123456789ABCDEF0123456789ABCDEF" + std::string(3, '\0') +
                             static_cast<char>(data.size()) + std::string(4, '\0');
    const std::string payload = head + data;
    const std::size_t length = payload.size() + 2;
    const std::string segment = std::string("\xFF\xE1") + static_cast<char>(length >> 8) +
                                static_cast<char>(length & 0xFF) + payload;
    return Bytes(segment.begin(), segment.end());
}

bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// The stored picture of a photo that a viewer shows as `upright` under EXIF `orientation`.
RgbPicture stored_for(const RgbPicture& upright, int orientation) {
    switch (orientation) {
        case 3:
            return tiltora::test::turned_picture(upright, 180);
        case 6:
            return tiltora::test::turned_picture(upright, -90);
        case 8:
            return tiltora::test::turned_picture(upright, 90);
        default:
            return upright;
    }
}

class JpegMetadata : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(tiltora::probe_jpegtran()); }
    Sandbox box;
};

}  // namespace

// A camera-like photo: EXIF orientation and pixel dimensions, an EXIF thumbnail of the stored
// picture, XMP saying the same, and an extended XMP segment.
TEST_F(JpegMetadata, OrientationDimensionsThumbnailAndXmpFollowTheTurn) {
    struct Case {
        int orientation;
        int correction;
        int thumbnail_subsamp;
        int thumbnail_width;
        int thumbnail_height;
        // jpegtran's transform of the thumbnail that turns it exactly; null where it cannot be
        // turned exactly and is made again from the turned picture.
        const char* exact;
    };
    const Case cases[] = {
        {1, 90, TJSAMP_444, 32, 24, "-rotate 90"},
        {6, 180, TJSAMP_444, 24, 32, "-rotate 270"},
        {1, -90, TJSAMP_420, 32, 24, "-rotate 270"},
        // 4:2:0 blocks are 16 pixels: a 24-pixel edge that the turn moves has a partial block.
        {8, -90, TJSAMP_420, 24, 32, nullptr},
        {1, 90, TJSAMP_420, 32, 24, nullptr},
    };
    const RgbPicture upright = asymmetric_picture(64, 48);
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation) + ", correction " +
                     std::to_string(c.correction) + ", thumbnail " +
                     std::to_string(c.thumbnail_width) + "x" + std::to_string(c.thumbnail_height));
        Sandbox local;
        const RgbPicture stored = stored_for(upright, c.orientation);
        const fs::path photo = local / "photo.jpg";
        const fs::path thumb = local / "thumb.jpg";
        write_bytes(photo, compress(stored, TJSAMP_420));
        const RgbPicture small = scaled_down(stored, 2);
        ASSERT_EQ(small.width, c.thumbnail_width);
        ASSERT_EQ(small.height, c.thumbnail_height);
        write_bytes(thumb, compress(small, c.thumbnail_subsamp));
        const std::string w = std::to_string(stored.width);
        const std::string h = std::to_string(stored.height);
        const std::string o = std::to_string(c.orientation);
        host_output("exiftool -q -overwrite_original -n -IFD0:Orientation=" + o +
                    " -ExifIFD:ExifImageWidth=" + w + " -ExifIFD:ExifImageHeight=" + h +
                    " -XMP-tiff:Orientation=" + o + " -XMP-exif:ExifImageWidth=" + w +
                    " -XMP-exif:ExifImageHeight=" + h + " " +
                    host_arg(thumb).insert(0, "\"-ThumbnailImage<=\"") + " " + host_arg(photo));
        ASSERT_EQ(exiftool_values(photo, {"ThumbnailLength"}).at(0),
                  std::to_string(fs::file_size(thumb)));
        // After exiftool, which drops an extended packet that no main packet names.
        const Bytes extended = extended_xmp_segment();
        Bytes jpeg = read_bytes(photo);
        jpeg.insert(jpeg.begin() + 2, extended.begin(), extended.end());
        write_bytes(photo, jpeg);

        const tiltora::TurnOutcome outcome =
            tiltora::rotate_jpeg_lossless_in_place(photo, c.correction);

        const RgbPicture want = tiltora::test::turned_picture(upright, c.correction);
        const RgbPicture got = tiltora::test::load_picture(photo);
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        EXPECT_LT(mean_abs_difference(got, want), 4.0);
        const std::vector<std::string> facts = exiftool_values(
            photo, {"IFD0:Orientation", "ExifIFD:ExifImageWidth", "ExifIFD:ExifImageHeight",
                    "XMP-tiff:Orientation", "XMP-exif:ExifImageWidth", "XMP-exif:ExifImageHeight",
                    "ThumbnailLength"});
        ASSERT_EQ(facts.size(), 7u);
        const std::string nw = std::to_string(want.width);
        const std::string nh = std::to_string(want.height);
        EXPECT_EQ(facts[0], "1");
        EXPECT_EQ(facts[1], nw);
        EXPECT_EQ(facts[2], nh);
        EXPECT_EQ(facts[3], "1");
        EXPECT_EQ(facts[4], nw);
        EXPECT_EQ(facts[5], nh);
        EXPECT_TRUE(contains(read_bytes(photo), extended));
        EXPECT_FALSE(outcome.preview_removed);
        const fs::path preview = local / "preview.jpg";
        host_output("exiftool -b -ThumbnailImage " + host_arg(photo) + " > " + host_arg(preview));
        const RgbPicture shown = tiltora::test::load_picture(preview, false);
        const RgbPicture expected = scaled_down(got, 2);
        ASSERT_EQ(shown.width, expected.width);
        ASSERT_EQ(shown.height, expected.height);
        EXPECT_LT(mean_abs_difference(shown, expected), 6.0);
        if (c.exact) {
            host_output(std::string("jpegtran -perfect -copy all ") + c.exact + " " +
                        host_arg(thumb) + " > " + host_arg(local / "oracle.jpg"));
            EXPECT_EQ(read_bytes(preview), read_bytes(local / "oracle.jpg"));
        } else {
            // Made again: the old one's sampling, and a quality close to its own as ImageMagick
            // estimates it.
            const Bytes made = read_bytes(preview);
            tjhandle handle = tjInitDecompress();
            int width = 0, height = 0, subsamp = -1, colorspace = 0;
            tjDecompressHeader3(handle, made.data(), made.size(), &width, &height, &subsamp,
                                &colorspace);
            tjDestroy(handle);
            EXPECT_EQ(subsamp, c.thumbnail_subsamp);
            const auto quality = [&](const fs::path& file) {
                return std::stoi(host_output("identify -format %Q " + host_arg(file)));
            };
            EXPECT_NEAR(quality(preview), quality(thumb), 2);
        }
        // exiftool finds nothing wrong with the structure it reads.
        EXPECT_EQ(
            host_output("exiftool -validate -warning -a -s3 " + host_arg(photo) +
                        " 2>&1 | grep -v -e 'non-standard extended XMP' -e '^1 Warning' || true"),
            "");
    }
}

// A scan with unequal resolutions (300 x 150 dpi) everywhere a JPEG stores them, beside segments
// the turn has no business with: Adobe's APP14 with its flags set, an ICC profile, a comment.
// A quarter turn exchanges every resolution (read back by exiftool and exiv2) and leaves each
// other segment byte for byte.
TEST_F(JpegMetadata, UnequalResolutionsAreExchangedEverywhereAndOtherSegmentsKept) {
    const fs::path photo = box / "scan.jpg";
    const fs::path icc = box / "srgb.icc";
    write_bytes(photo, compress(asymmetric_picture(64, 48), TJSAMP_420));
    host_output(host_arg(tiltora::test::debian_python()) +
                " -c \"import sys; from PIL import ImageCms; open(sys.argv[1], 'wb').write("
                "ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes())\" " +
                host_arg(icc));
    host_output(
        "exiftool -q -overwrite_original -n -JFIF:XResolution=300 -JFIF:YResolution=150 "
        "-JFIF:ResolutionUnit=1 -IFD0:XResolution=300 -IFD0:YResolution=150 "
        "-IFD0:ResolutionUnit=2 -FocalPlaneXResolution=4000 -FocalPlaneYResolution=2000 "
        "-FocalPlaneResolutionUnit=2 -XMP-tiff:XResolution=300 -XMP-tiff:YResolution=150 "
        "-XMP-exif:FocalPlaneXResolution=4000 -XMP-exif:FocalPlaneYResolution=2000 "
        "-Comment=scanned \"-ICC_Profile<=\"" +
        host_arg(icc) + " " + host_arg(photo));
    // Adobe's segment as an editor writes it: version 100, flags0 0x4000, flags1 0, YCbCr.
    const Bytes adobe{0xFF, 0xEE, 0x00, 0x0E, 'A',  'd',  'o',  'b',
                      'e',  0x00, 0x64, 0x40, 0x00, 0x00, 0x00, 0x01};
    Bytes jpeg = read_bytes(photo);
    jpeg.insert(jpeg.begin() + 2, adobe.begin(), adobe.end());
    write_bytes(photo, jpeg);
    const auto kept_segments = [](const Bytes& file) {
        // Every APP2, APP14 and COM segment, whole, in order.
        std::vector<Bytes> out;
        for (std::size_t at = 2; at + 4 <= file.size() && file[at] == 0xFF;) {
            const std::uint8_t marker = file[at + 1];
            const std::size_t length = static_cast<std::size_t>(file[at + 2] << 8 | file[at + 3]);
            if (marker == 0xDA)
                break;
            if (marker == 0xE2 || marker == 0xEE || marker == 0xFE)
                out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                                 file.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
            at += 2 + length;
        }
        return out;
    };
    const std::vector<Bytes> before = kept_segments(read_bytes(photo));
    ASSERT_EQ(before.size(), 3u);

    tiltora::rotate_jpeg_lossless_in_place(photo, 90);

    EXPECT_EQ(kept_segments(read_bytes(photo)), before);
    EXPECT_EQ(exiftool_values(photo, {"JFIF:XResolution", "JFIF:YResolution", "IFD0:XResolution",
                                      "IFD0:YResolution", "FocalPlaneXResolution",
                                      "FocalPlaneYResolution", "XMP-tiff:XResolution",
                                      "XMP-tiff:YResolution", "XMP-exif:FocalPlaneXResolution",
                                      "XMP-exif:FocalPlaneYResolution", "APP14Flags0"}),
              (std::vector<std::string>{"150", "300", "150", "300", "2000", "4000", "150", "300",
                                        "2000", "4000", "16384"}));
    std::istringstream exiv2(host_output(
        "exiv2 -q -Pkv -K Exif.Image.XResolution -K Exif.Image.YResolution "
        "-K Exif.Photo.FocalPlaneXResolution -K Exif.Photo.FocalPlaneYResolution "
        "-K Xmp.tiff.XResolution -K Xmp.tiff.YResolution -K Xmp.exif.FocalPlaneXResolution "
        "-K Xmp.exif.FocalPlaneYResolution " +
        host_arg(photo)));
    std::map<std::string, std::string> values;
    for (std::string key, value; exiv2 >> key >> value;)
        values[key] = value;
    EXPECT_EQ(values,
              (std::map<std::string, std::string>{{"Exif.Image.XResolution", "150/1"},
                                                  {"Exif.Image.YResolution", "300/1"},
                                                  {"Exif.Photo.FocalPlaneXResolution", "2000/1"},
                                                  {"Exif.Photo.FocalPlaneYResolution", "4000/1"},
                                                  {"Xmp.tiff.XResolution", "150/1"},
                                                  {"Xmp.tiff.YResolution", "300/1"},
                                                  {"Xmp.exif.FocalPlaneXResolution", "2000/1"},
                                                  {"Xmp.exif.FocalPlaneYResolution", "4000/1"}}));
}

// Face and subject regions, as exiftool writes them (MWG and Microsoft's in XMP, EXIF
// SubjectArea and SubjectLocation), mark the same part of the picture after a quarter turn, read
// back by exiftool and exiv2.
TEST_F(JpegMetadata, FaceAndSubjectRegionsFollowTheTurn) {
    const fs::path photo = box / "faces.jpg";
    write_bytes(photo, compress(asymmetric_picture(64, 48), TJSAMP_420));
    host_output(
        "exiftool -q -overwrite_original -n "
        "'-XMP-mwg-rs:RegionInfo={AppliedToDimensions={W=64,H=48,Unit=pixel},RegionList=[{Area={"
        "X=0.25,Y=0.25,W=0.2,H=0.1,Unit=normalized},Name=Anna,Type=Face}]}' "
        "'-XMP-MP:RegionInfoMP={Regions=[{Rectangle=0.1|, 0.2|, 0.3|, "
        "0.4,PersonDisplayName=Ben}]}' '-SubjectArea=10 20 8 4' '-SubjectLocation=5 6' " +
        host_arg(photo));

    tiltora::rotate_jpeg_lossless_in_place(photo, 90);

    // 64 x 48 turned a quarter clockwise: a point (x, y) goes to (47 - y, x), a share (x, y) to
    // (1 - y, x); sizes exchange.
    EXPECT_EQ(exiftool_values(photo, {"RegionAreaX", "RegionAreaY", "RegionAreaW", "RegionAreaH",
                                      "RegionAppliedToDimensionsW", "RegionAppliedToDimensionsH",
                                      "RegionRectangle", "SubjectArea", "SubjectLocation"}),
              (std::vector<std::string>{"0.75", "0.25", "0.1", "0.2", "48", "64",
                                        "0.4, 0.1, 0.4, 0.3", "27 10 4 8", "41 5"}));
    EXPECT_EQ(host_output("exiv2 -q -Pv -K Exif.Photo.SubjectArea -K Exif.Photo.SubjectLocation -K "
                          "Xmp.mwg-rs.Regions/mwg-rs:RegionList[1]/mwg-rs:Area/stArea:x -K "
                          "Xmp.MP.RegionInfo/MPRI:Regions[1]/MPReg:Rectangle " +
                          host_arg(photo)),
              "27 10 4 8\n41 5\n0.4, 0.1, 0.4, 0.3\n0.75\n");
}

// Photoshop's preview (image resource 1036, in APP13 beside the IPTC record) shows the turned
// photo: turned exactly where its size fits its block grid (jpegtran -perfect gives the same
// bytes), made again otherwise; the IPTC record stays as it was.
TEST_F(JpegMetadata, PhotoshopsPreviewFollowsTheTurn) {
    struct Case {
        const char* name;
        int width, height, subsamp;
        bool exact;
    };
    const Case cases[] = {{"on its block grid", 32, 24, TJSAMP_444, true},
                          {"off its block grid", 40, 30, TJSAMP_420, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox local;
        const fs::path photo = local / "edited.jpg";
        const fs::path preview = local / "preview.jpg";
        const RgbPicture upright = asymmetric_picture(64, 48);
        write_bytes(photo, compress(upright, TJSAMP_420));
        RgbPicture small = scaled_down(upright, 2);
        if (c.width != small.width) {
            small = RgbPicture(c.width, c.height, 128);
        }
        write_bytes(preview, compress(small, c.subsamp));
        host_output(
            "exiftool -q -overwrite_original -IPTC:Keywords=lake \"-PhotoshopThumbnail<=\"" +
            host_arg(preview) + " " + host_arg(photo));
        const std::vector<std::string> iptc_before =
            exiftool_values(photo, {"Keywords", "CurrentIPTCDigest"});

        const tiltora::TurnOutcome outcome = tiltora::rotate_jpeg_lossless_in_place(photo, 90);

        EXPECT_FALSE(outcome.preview_removed);
        EXPECT_EQ(exiftool_values(photo, {"Keywords", "CurrentIPTCDigest"}), iptc_before);
        const fs::path shown = local / "shown.jpg";
        host_output("exiftool -b -PhotoshopThumbnail " + host_arg(photo) + " > " + host_arg(shown));
        EXPECT_EQ(exiftool_values(shown, {"ImageWidth", "ImageHeight"}),
                  (std::vector<std::string>{std::to_string(c.height), std::to_string(c.width)}));
        if (c.exact) {
            host_output("jpegtran -perfect -copy all -rotate 90 " + host_arg(preview) + " > " +
                        host_arg(local / "oracle.jpg"));
            EXPECT_EQ(read_bytes(shown), read_bytes(local / "oracle.jpg"));
        } else {
            // Made from the turned photo, scaled to fit the turned 30 x 40 and centred.
            const RgbPicture made = tiltora::test::load_picture(shown, false);
            const RgbPicture turned = tiltora::test::load_picture(photo);
            EXPECT_LT(std::abs(made.at(15, 20)[0] - turned.at(24, 32)[0]), 12);
            EXPECT_LT(std::abs(made.at(4, 12)[1] - turned.at(6, 16)[1]), 20);
        }
    }
}

// The JFIF segment's own thumbnail (RGB samples) and the JFIF extension's (RGB, palette or a
// JPEG) follow the turn. No common tool writes them, so the fixture's segments are made here;
// exiftool extracts them and Pillow reads them, its transpose of the original being the oracle
// for the samples, and jpegtran -perfect for a JPEG thumbnail on its block grid.
TEST_F(JpegMetadata, JfifThumbnailsFollowTheTurn) {
    // One APP0 segment (after the JFIF one when it is an extension).
    const auto app0 = [](const std::string& id, const Bytes& body) {
        const std::size_t length = id.size() + body.size() + 2;
        std::string out = "\xFF\xE0";
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
        out += id;
        out.append(body.begin(), body.end());
        return Bytes(out.begin(), out.end());
    };
    const std::string jfif_id("JFIF\0", 5);
    const std::string jfxx_id("JFXX\0", 5);
    // Version 1.02, dots per inch, 300 x 150, then a thumbnail's width and height.
    const Bytes jfif_head{1, 2, 1, 0x01, 0x2C, 0x00, 0x96};
    const auto samples = [](int count) {
        Bytes out;
        for (int i = 0; i < count; ++i)
            out.push_back(static_cast<std::uint8_t>(37 * i + 11));
        return out;
    };
    Bytes palette(768);
    for (std::size_t i = 0; i < palette.size(); ++i)
        palette[i] = static_cast<std::uint8_t>(i * 7);
    const auto joined = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes on_grid = compress(asymmetric_picture(16, 8), TJSAMP_444);
    const Bytes off_grid = compress(asymmetric_picture(20, 12), TJSAMP_420);
    struct Case {
        const char* name;
        int correction;
        const char* transpose;  // Pillow's name of the turn
        Bytes segments;         // the APP0 segments of the photo
        const char* expected;   // what the checker prints
    };
    const Case cases[] = {
        {"JFIF RGB", 90, "ROTATE_270", app0(jfif_id, joined({jfif_head, Bytes{5, 3}, samples(45)})),
         "JFIF 3x5 same\n"},
        {"JFIF RGB", 180, "ROTATE_180",
         app0(jfif_id, joined({jfif_head, Bytes{5, 3}, samples(45)})), "JFIF 5x3 same\n"},
        {"extension RGB", -90, "ROTATE_90",
         joined({app0(jfif_id, joined({jfif_head, Bytes{0, 0}})),
                 app0(jfxx_id, joined({Bytes{0x13, 4, 3}, samples(36)}))}),
         "JFXX 3x4 same\n"},
        {"extension palette", 90, "ROTATE_270",
         joined({app0(jfif_id, joined({jfif_head, Bytes{0, 0}})),
                 app0(jfxx_id, joined({Bytes{0x11, 4, 3}, palette, samples(12)}))}),
         "JFXX 3x4 same\n"},
        {"extension JPEG on its grid", 90, "ROTATE_270",
         joined({app0(jfif_id, joined({jfif_head, Bytes{0, 0}})),
                 app0(jfxx_id, joined({Bytes{0x10}, on_grid}))}),
         "JPEG 8x16 same\n"},
        {"extension JPEG off its grid", 90, "ROTATE_270",
         joined({app0(jfif_id, joined({jfif_head, Bytes{0, 0}})),
                 app0(jfxx_id, joined({Bytes{0x10}, off_grid}))}),
         "JPEG 12x20\n"},
    };
    // Prints the turned thumbnail's kind, size and whether its samples are the original's
    // transposed (for a JPEG: decoded as jpegtran -perfect turns the original's).
    const std::string checker =
        "import io, subprocess, sys; from PIL import Image\n"
        "before, after, turn, rotate = sys.argv[1:5]\n"
        "def tool(*a): return subprocess.run(a, capture_output=True, check=True).stdout\n"
        "def raw_palette(path):\n"
        "    d = open(path, 'rb').read(); at = d.find(b'JFXX\\0\\x11') + 6\n"
        "    w, h = d[at], d[at + 1]; im = Image.frombytes('P', (w, h), d[at + 770:at + 770 + w * "
        "h])\n"
        "    im.putpalette(d[at + 2:at + 770]); return im.convert('RGB')\n"
        "def thumb(path):\n"
        "    for kind, tag in (('JFXX', '-JFXX:ThumbnailTIFF'), ('JPEG', '-JFXX:ThumbnailImage'),\n"
        "                      ('JFIF', '-JFIF:ThumbnailTIFF')):\n"
        "        data = tool('exiftool', '-b', tag, path)\n"
        "        if data:\n"
        "            try: return kind, Image.open(io.BytesIO(data)).convert('RGB'), data\n"
        "            except Exception: return kind, raw_palette(path), data\n"
        "kind, old, old_data = thumb(before)\n"
        "kind, new, new_data = thumb(after)\n"
        "if kind == 'JPEG':\n"
        "    if old.size[0] % 8 or old.size[1] % 8: print(kind, '%dx%d' % new.size); sys.exit()\n"
        "    oracle = tool('sh', '-c', 'exiftool -b -JFXX:ThumbnailImage \"$1\" | jpegtran "
        "-perfect -rotate $2 | djpeg -pnm', 'sh', before, rotate)\n"
        "    ours = subprocess.run(['djpeg', '-pnm'], input=new_data, capture_output=True).stdout\n"
        "    print(kind, '%dx%d' % new.size, 'same' if ours == oracle else 'differ')\n"
        "else:\n"
        "    expected = old.transpose(getattr(Image.Transpose, turn))\n"
        "    print(kind, '%dx%d' % new.size, 'same' if expected.tobytes() == new.tobytes() else "
        "'differ')\n";
    write_bytes(box / "check.py", Bytes(checker.begin(), checker.end()));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.correction));
        const Bytes picture = compress(asymmetric_picture(64, 48), TJSAMP_420);
        // TurboJPEG's own JFIF segment goes; the case's take its place.
        const std::size_t own = 4 + ((std::size_t{picture[4]} << 8) | picture[5]);
        Bytes photo_bytes{0xFF, 0xD8};
        photo_bytes.insert(photo_bytes.end(), c.segments.begin(), c.segments.end());
        photo_bytes.insert(photo_bytes.end(), picture.begin() + static_cast<std::ptrdiff_t>(own),
                           picture.end());
        const fs::path before = box / "before.jpg";
        const fs::path photo = box / "photo.jpg";
        write_bytes(before, photo_bytes);
        write_bytes(photo, photo_bytes);

        const tiltora::TurnOutcome outcome =
            tiltora::rotate_jpeg_lossless_in_place(photo, c.correction);

        EXPECT_EQ(outcome.method, tiltora::TurnMethod::pixels);
        EXPECT_FALSE(outcome.preview_removed);
        const std::string rotate = std::to_string((c.correction + 360) % 360);
        EXPECT_EQ(host_output(host_arg(tiltora::test::debian_python()) + " " +
                              host_arg(box / "check.py") + " " + host_arg(before) + " " +
                              host_arg(photo) + " " + c.transpose + " " + rotate),
                  c.expected);
        // The densities follow too: 300 x 150 becomes 150 x 300 where the axes swap.
        EXPECT_EQ(exiftool_values(photo, {"JFIF:XResolution", "JFIF:YResolution"}),
                  c.correction == 180 ? (std::vector<std::string>{"300", "150"})
                                      : (std::vector<std::string>{"150", "300"}));
    }
}

// Where the turned thumbnail would make the EXIF segment outgrow its 64 KB, it goes.
TEST_F(JpegMetadata, AThumbnailThatWouldNotFitIsRemoved) {
    const fs::path photo = box / "photo.jpg";
    const fs::path thumb = box / "thumb.jpg";
    write_bytes(photo, compress(asymmetric_picture(64, 48), TJSAMP_444));
    write_bytes(thumb, compress(asymmetric_picture(32, 24), TJSAMP_444));
    host_output("exiftool -q -overwrite_original " +
                host_arg(thumb).insert(0, "\"-ThumbnailImage<=\"") + " " + host_arg(photo));
    const Bytes jpeg = read_bytes(photo);
    const std::string id("Exif\0\0", 6);
    const auto app1 = tiltora::exif::find_app1(
        jpeg, std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
    ASSERT_TRUE(app1);
    const tiltora::exif::TurnedFrame frame{64, 48, 48, 64, tiltora::Symmetry::quarter_clockwise};
    const Bytes bigger(5000, 0xAB);
    const auto turner = [&](std::span<const std::uint8_t>) { return std::optional(bigger); };

    const auto fits = tiltora::exif::turn_exif(app1->payload, frame, turner, 65000);
    ASSERT_TRUE(fits);
    EXPECT_FALSE(fits->thumbnail_removed);
    const auto facts = tiltora::exif::read_facts(fits->tiff);
    ASSERT_TRUE(facts && facts->thumbnail);
    EXPECT_TRUE(std::equal(facts->thumbnail->begin(), facts->thumbnail->end(), bigger.begin(),
                           bigger.end()));

    const auto too_big = tiltora::exif::turn_exif(app1->payload, frame, turner, 4000);
    ASSERT_TRUE(too_big);
    EXPECT_TRUE(too_big->thumbnail_removed);
    EXPECT_LT(too_big->tiff.size(), app1->payload.size());
    const auto left = tiltora::exif::read_facts(too_big->tiff);
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->thumbnail);
}

// A turn that moves an edge shorter than one block cannot be done by any lossless transform
// (TJXOPT_TRIM has no whole block to keep): refused, byte for byte. Where jpegtran -perfect
// can do a turn, so must we, with its result.
TEST_F(JpegMetadata, ATurnMovingAnEdgeShorterThanOneBlockIsRefused) {
    struct Case {
        int width;
        int height;
        int subsamp;
        int correction;
        bool refused;
    };
    const Case cases[] = {
        {8, 8, TJSAMP_420, 90, true},     {8, 8, TJSAMP_420, 180, true},
        {8, 8, TJSAMP_420, -90, true},    {8, 8, TJSAMP_444, 90, false},
        {24, 8, TJSAMP_420, 90, true},    // the 8-pixel height becomes the moved right edge
        {24, 8, TJSAMP_420, -90, false},  // the 24-pixel width is trimmed to 16
        {32, 16, TJSAMP_420, 180, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " sampling " +
                     std::to_string(c.subsamp) + ", correction " + std::to_string(c.correction));
        Sandbox local;
        const fs::path photo = local / "small.jpg";
        const Bytes original = compress(asymmetric_picture(c.width, c.height), c.subsamp);
        write_bytes(photo, original);
        const std::string rotate = c.correction == 180 ? "180" : c.correction == 90 ? "90" : "270";
        const tiltora::test::HostResult perfect =
            tiltora::test::run_host("jpegtran -copy all -perfect -rotate " + rotate + " -outfile " +
                                    host_arg(local / "perfect.jpg") + " " + host_arg(photo));
        std::string failure;
        std::optional<tiltora::TurnFailureKind> kind;
        try {
            tiltora::rotate_jpeg_lossless_in_place(photo, c.correction, nullptr,
                                                   tiltora::JpegEdges::trim);
        } catch (const std::exception& e) {
            failure = e.what();
            kind = tiltora::turn_failure_kind(e);
        }
        if (c.refused) {
            EXPECT_NE(perfect.status, 0) << "jpegtran -perfect turned it";
            EXPECT_EQ(failure, tiltora::JPEG_TOO_SMALL_MESSAGE);
            EXPECT_EQ(kind, tiltora::TurnFailureKind::too_small);
            EXPECT_EQ(read_bytes(photo), original);
            EXPECT_FALSE(fs::exists(tiltora::temp_sibling(photo)));
            continue;
        }
        EXPECT_EQ(failure, "");
        if (perfect.status == 0) {
            EXPECT_EQ(read_bytes(photo), read_bytes(local / "perfect.jpg"));
        }
    }
}

// The corpus's real 8 x 8 4:2:0 camera files (Pentax.jpg's Orientation 8 and a half turn make
// a quarter turn): with cutting allowed, a turn that moves an edge shorter than one block is
// refused and the file kept; by default they are turned by their tag, and exiftool finds every
// maker-note value as before.
TEST_F(JpegMetadata, CorpusFilesSmallerThanOneBlockAreTurnedByTheirTag) {
    struct Case {
        const char* name;
        const char* orientation_after;  // of a half turn
    };
    for (const Case& c : {Case{"jpeg-exif/Pentax.jpg", "6"}, Case{"jpeg-exif/Canon.jpg", "3"}}) {
        SCOPED_TRACE(c.name);
        const fs::path photo = box / "camera.jpg";
        fs::copy_file(tiltora::test::corpus_dir() / c.name, photo,
                      fs::copy_options::overwrite_existing);
        const Bytes original = read_bytes(photo);
        EXPECT_THROW(
            tiltora::rotate_jpeg_lossless_in_place(photo, 180, nullptr, tiltora::JpegEdges::trim),
            std::runtime_error);
        EXPECT_EQ(read_bytes(photo), original);
        const std::string before =
            tiltora::test::run_host("exiftool -a -G1 -s -n -MakerNotes:all " + host_arg(photo))
                .output;
        const tiltora::TurnOutcome outcome = tiltora::rotate_jpeg_lossless_in_place(photo, 180);
        EXPECT_EQ(outcome.method, tiltora::TurnMethod::tag);
        EXPECT_EQ(outcome.tag_reason, tiltora::TagReason::block_grid);
        const Bytes after = read_bytes(photo);
        ASSERT_EQ(after.size(), original.size());  // the value changed in place
        std::size_t changed = 0;
        for (std::size_t i = 0; i < after.size(); ++i)
            changed += after[i] != original[i];
        EXPECT_EQ(changed, 1u);
        EXPECT_EQ(exiftool_values(photo, {"IFD0:Orientation"}).at(0), c.orientation_after);
        EXPECT_EQ(
            tiltora::test::run_host("exiftool -a -G1 -s -n -MakerNotes:all " + host_arg(photo))
                .output,
            before);
    }
}

// The XMP edit finds the properties by namespace, in the forms writers use, and touches nothing
// else.
TEST(XmpPacket, OrientationAndDimensionsAreRewrittenInEveryForm) {
    // A quarter turn clockwise whose trim cut 8 columns at the turned picture's left.
    const tiltora::exif::TurnedFrame frame{4000, 3000, 2992, 4000,
                                           tiltora::Symmetry::quarter_clockwise};
    struct Case {
        const char* name;
        std::string before;
        std::string after;  // empty: nothing to change
    };
    const std::string ns =
        " xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
        "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"";
    const Case cases[] = {
        {"attributes",
         "<rdf:Description" + ns +
             " tiff:Orientation=\"6\" exif:PixelXDimension=\"4000\""
             " exif:PixelYDimension=\"3000\"/>",
         "<rdf:Description" + ns +
             " tiff:Orientation=\"1\" exif:PixelXDimension=\"2992\""
             " exif:PixelYDimension=\"4000\"/>"},
        {"elements, another prefix, single quotes",
         "<rdf:Description xmlns:t='http://ns.adobe.com/tiff/1.0/'><t:Orientation>8</t:Orientation>"
         "<t:OrientationNote>8</t:OrientationNote></rdf:Description>",
         "<rdf:Description xmlns:t='http://ns.adobe.com/tiff/1.0/'><t:Orientation>1</t:Orientation>"
         "<t:OrientationNote>8</t:OrientationNote></rdf:Description>"},
        {"stale dimensions are exchanged",
         "<x" + ns + " exif:PixelXDimension='3008' exif:PixelYDimension='2000'/>",
         "<x" + ns + " exif:PixelXDimension='2000' exif:PixelYDimension='3008'/>"},
        {"a prefix bound to another namespace is not ours",
         "<x xmlns:tiff='http://example.com/other/' tiff:Orientation='6'/>", ""},
        {"already upright", "<x" + ns + " tiff:Orientation='1'/>", ""},
        {"a region as attributes, less what the trim cut",
         "<x xmlns:mwg-rs='http://www.metadataworkinggroup.com/schemas/regions/' "
         "xmlns:stArea='http://ns.adobe.com/xmp/sType/Area#'><mwg-rs:Area stArea:x='0.5' "
         "stArea:y='0.5' stArea:w='0.1' stArea:h='0.2' stArea:unit='normalized'/></x>",
         "<x xmlns:mwg-rs='http://www.metadataworkinggroup.com/schemas/regions/' "
         "xmlns:stArea='http://ns.adobe.com/xmp/sType/Area#'><mwg-rs:Area stArea:x='0.498663' "
         "stArea:y='0.5' stArea:w='0.200535' stArea:h='0.1' stArea:unit='normalized'/></x>"},
        {"a region in pixels is not ours to map",
         "<x xmlns:mwg-rs='http://www.metadataworkinggroup.com/schemas/regions/' "
         "xmlns:stArea='http://ns.adobe.com/xmp/sType/Area#'><mwg-rs:Area stArea:x='5' "
         "stArea:y='5' stArea:unit='pixel'/></x>",
         ""},
        {"a prefix bound twice, an empty value",
         "<x xmlns:tiff='http://ns.adobe.com/tiff/1.0/' xmlns:tiff='http://ns.adobe.com/tiff/1.0/'>"
         "<tiff:Orientation></tiff:Orientation></x>",
         "<x xmlns:tiff='http://ns.adobe.com/tiff/1.0/' xmlns:tiff='http://ns.adobe.com/tiff/1.0/'>"
         "<tiff:Orientation>1</tiff:Orientation></x>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto turned = tiltora::xmp::turn_packet(c.before, frame);
        if (c.after.empty()) {
            EXPECT_FALSE(turned) << *turned;
        } else {
            ASSERT_TRUE(turned);
            EXPECT_EQ(*turned, c.after);
        }
    }
}

namespace {

// A JPEG cut into its segments before the first scan (each with its marker and length) and the
// rest (the scan and what follows).
struct Segments {
    std::vector<Bytes> before_scan;
    Bytes rest;
};

Segments split(const Bytes& jpeg) {
    Segments s;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
        s.before_scan.emplace_back(jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                                   jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
        at += 2 + length;
    }
    s.rest.assign(jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return s;
}

bool is_segment(const Bytes& segment, std::uint8_t marker, std::string_view id) {
    return segment[1] == marker && segment.size() >= 4 + id.size() &&
           std::equal(id.begin(), id.end(), segment.begin() + 4);
}

// The JPEG with its JFIF, EXIF and XMP segments in the order `layout` names (a missing name
// leaves that segment out), every other segment after them as it was.
Bytes laid_out(const Bytes& jpeg, const std::vector<std::string>& layout) {
    const Segments s = split(jpeg);
    const auto find = [&](const std::string& name) -> const Bytes& {
        for (const Bytes& segment : s.before_scan) {
            if ((name == "JFIF" && is_segment(segment, 0xE0, std::string_view("JFIF\0", 5))) ||
                (name == "Exif" && is_segment(segment, 0xE1, std::string_view("Exif\0\0", 6))) ||
                (name == "XMP" && is_segment(segment, 0xE1, tiltora::xmp::JPEG_ID)))
                return segment;
        }
        throw std::runtime_error("no " + name + " segment");
    };
    Bytes out{0xFF, 0xD8};
    for (const std::string& name : layout) {
        const Bytes& segment = find(name);
        out.insert(out.end(), segment.begin(), segment.end());
    }
    for (const Bytes& segment : s.before_scan) {
        if (segment[1] != 0xE0 && segment[1] != 0xE1)
            out.insert(out.end(), segment.begin(), segment.end());
    }
    out.insert(out.end(), s.rest.begin(), s.rest.end());
    return out;
}

}  // namespace

// The layouts that writers use, cameras' first (EXIF first, no JFIF: TurboJPEG then rewrites the
// EXIF sizes itself and writes no JFIF), by every symmetry (each stored orientation, turned a
// quarter with sizes that match the picture and a half with stale ones), read back by exiftool:
// orientations normal; sizes that described the picture describe the turned one, stale ones are
// exchanged on a quarter turn only; resolutions per axis follow their axis.
TEST_F(JpegMetadata, EveryLayoutAndSymmetryLeavesTheMetadataAsPlannedFromTheOriginal) {
    struct Layout {
        const char* name;
        std::vector<std::string> order;
    };
    const Layout layouts[] = {
        {"EXIF first, no JFIF", {"Exif", "XMP"}},
        {"EXIF first, then JFIF", {"Exif", "JFIF", "XMP"}},
        {"JFIF first, then EXIF", {"JFIF", "Exif", "XMP"}},
        {"no EXIF", {"JFIF", "XMP"}},
    };
    struct Sizes {
        const char* name;
        int correction;
        int width, height;  // as the metadata states them; the picture is 640 x 480
    };
    const Sizes sizes[] = {{"matching sizes", 90, 640, 480}, {"stale sizes", 180, 1000, 500}};
    const std::vector<std::string> tags{
        "IFD0:Orientation",         "ExifIFD:ExifImageWidth", "ExifIFD:ExifImageHeight",
        "IFD0:XResolution",         "IFD0:YResolution",       "JFIF:XResolution",
        "JFIF:YResolution",         "XMP-tiff:Orientation",   "XMP-exif:ExifImageWidth",
        "XMP-exif:ExifImageHeight", "File:ImageWidth",        "File:ImageHeight"};

    const Bytes plain = compress(asymmetric_picture(640, 480), TJSAMP_420);
    struct Made {
        std::string label;
        fs::path photo;
        std::vector<std::string> want;
    };
    std::vector<Made> made;
    for (const Sizes& z : sizes) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            const fs::path tagged = box / ("tagged_" + std::to_string(z.width) + "_" +
                                           std::to_string(orientation) + ".jpg");
            write_bytes(tagged, plain);
            const std::string o = std::to_string(orientation);
            const std::string w = std::to_string(z.width);
            const std::string h = std::to_string(z.height);
            host_output("exiftool -q -overwrite_original -n -IFD0:Orientation=" + o +
                        " -ExifIFD:ExifImageWidth=" + w + " -ExifIFD:ExifImageHeight=" + h +
                        " -IFD0:XResolution=72 -IFD0:YResolution=300 -IFD0:ResolutionUnit=2"
                        " -JFIF:XResolution=72 -JFIF:YResolution=300 -JFIF:ResolutionUnit=1"
                        " -XMP-tiff:Orientation=" +
                        o + " -XMP-exif:ExifImageWidth=" + w + " -XMP-exif:ExifImageHeight=" + h +
                        " " + host_arg(tagged));
            const Bytes tagged_bytes = read_bytes(tagged);
            for (const Layout& layout : layouts) {
                const bool exif = layout.order.front() != "JFIF" || layout.order.size() == 3;
                const bool jfif = layout.order.size() == 3 || layout.order.front() == "JFIF";
                // The picture is turned by its EXIF orientation (an XMP one alone is not
                // trusted), then the correction.
                const tiltora::Symmetry symmetry =
                    compose(tiltora::symmetry_of_orientation(exif ? orientation : 1),
                            tiltora::clockwise_turn(z.correction));
                const bool swap = swaps_axes(symmetry);
                const fs::path photo = box / ("photo_" + std::to_string(made.size()) + ".jpg");
                write_bytes(photo, laid_out(tagged_bytes, layout.order));
                const bool matched = z.width == 640;
                const std::string nw = swap ? "480" : "640", nh = swap ? "640" : "480";
                const std::string sw = swap ? h : w, sh = swap ? w : h;
                const std::string size_x = matched ? nw : sw, size_y = matched ? nh : sh;
                const std::string rx = swap ? "300" : "72", ry = swap ? "72" : "300";
                const std::string none = "-";
                made.push_back({std::string(layout.name) + ", " + z.name + ", orientation " + o +
                                    " turned " + std::to_string(z.correction),
                                photo,
                                {exif ? "1" : none, exif ? size_x : none, exif ? size_y : none,
                                 exif ? rx : none, exif ? ry : none, jfif ? rx : none,
                                 jfif ? ry : none, "1", size_x, size_y, nw, nh}});
            }
        }
    }
    for (const Made& m : made) {
        SCOPED_TRACE(m.label);
        tiltora::rotate_jpeg_lossless_in_place(
            m.photo, m.label.find("turned 90") != std::string::npos ? 90 : 180);
    }
    // One exiftool run over all of them: a row of tab-separated values per file, in order.
    std::string command = "exiftool -m -f -n -T";
    for (const std::string& tag : tags)
        command += " -" + tag;
    for (const Made& m : made)
        command += " " + host_arg(m.photo);
    std::istringstream rows(host_output(command + " 2>/dev/null"));
    for (const Made& m : made) {
        SCOPED_TRACE(m.label);
        std::string row;
        ASSERT_TRUE(std::getline(rows, row));
        std::vector<std::string> got;
        std::istringstream cells(row);
        for (std::string cell; std::getline(cells, cell, '\t');)
            got.push_back(cell);
        EXPECT_EQ(got, m.want);
    }
}
