// Phone photos with more after the picture: a gain map (a second JPEG listed by the
// multi-picture index and by the XMP container directory) and a motion photo's video (found from
// the end of the file by the directory or by MicroVideoOffset). The fixtures put the segments of
// a real phone's photo (the corpus's ultrahdr.jpg, which holds no picture data) on pictures made
// by cjpeg; exiftool, Pillow, djpeg and jpegtran -perfect read the results back.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/metadata/mpf.h"
#include "engine/turn/jpeg_tag.h"
#include "engine/turn/rotate.h"
#include "tests/support/host.h"
#include "tests/support/pictures.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;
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

std::vector<std::string> lines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A JPEG by cjpeg: an asymmetric colour picture, or a grey one (as gain maps are).
Bytes cjpeg(const Sandbox& box, const std::string& name, int width, int height, bool grey) {
    const RgbPicture picture = tiltora::test::asymmetric_picture(width, height);
    const fs::path bmp = box / (name + ".bmp");
    tiltora::test::save_picture(bmp, picture);
    const fs::path out = box / name;
    host_output("cjpeg -quality 90 " + std::string(grey ? "-grayscale" : "-sample 2x2") +
                " -outfile " + host_arg(out) + " " + host_arg(bmp));
    return read_bytes(out);
}

struct Segment {
    std::uint8_t marker = 0;
    Bytes bytes;  // whole, marker included
};

// The APPn segments of a JPEG, in order, and where the rest of its header begins.
std::vector<Segment> app_segments(const Bytes& jpeg, std::size_t* rest = nullptr) {
    std::vector<Segment> out;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] >= 0xE0 &&
           jpeg[at + 1] <= 0xEF) {
        const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
        out.push_back(
            {jpeg[at + 1], Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                                 jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length))});
        at += 2 + length;
    }
    if (rest != nullptr)
        *rest = at;
    return out;
}

Segment segment(std::uint8_t marker, const std::string& payload) {
    const std::size_t length = payload.size() + 2;
    Bytes bytes{0xFF, marker, static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length & 0xFF)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return {marker, bytes};
}

std::string payload_text(const Segment& s) {
    return std::string(s.bytes.begin() + 4, s.bytes.end());
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// `picture` with its APPn segments replaced by `segments`, the text {GAIN} and {VIDEO} in them
// replaced by those lengths.
Bytes with_segments(const Bytes& picture, std::vector<Segment> segments, std::size_t gain,
                    std::size_t video) {
    std::size_t rest = 0;
    app_segments(picture, &rest);
    Bytes out{0xFF, 0xD8};
    for (Segment& s : segments) {
        std::string text = payload_text(s);
        replace_all(text, "{GAIN}", std::to_string(gain));
        replace_all(text, "{VIDEO}", std::to_string(video));
        const Segment edited = segment(s.marker, text);
        out.insert(out.end(), edited.bytes.begin(), edited.bytes.end());
    }
    out.insert(out.end(), picture.begin() + static_cast<std::ptrdiff_t>(rest), picture.end());
    return out;
}

const std::string XMP_ID("http://ns.adobe.com/xap/1.0/\0", 29);

// The gain map's own XMP, as phones write it.
const std::string GAIN_MAP_XMP =
    XMP_ID +
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" hdrgm:Version=\"1.0\" "
    "hdrgm:GainMapMin=\"0\" hdrgm:GainMapMax=\"2.3\" hdrgm:Gamma=\"1\" hdrgm:OffsetSDR=\"0\" "
    "hdrgm:OffsetHDR=\"0\" hdrgm:HDRCapacityMin=\"0\" hdrgm:HDRCapacityMax=\"2.3\" "
    "hdrgm:BaseRenditionIsHDR=\"False\"/></rdf:RDF></x:xmpmeta>";

// A motion photo's XMP: a container directory of the primary, optionally a gain map, and the
// video, or the older MicroVideoOffset alone.
std::string motion_xmp(bool gain_map, bool container) {
    std::string items =
        "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Semantic=\"Primary\" "
        "Item:Mime=\"image/jpeg\" Item:Padding=\"0\"/></rdf:li>";
    if (gain_map)
        items +=
            "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Semantic=\"GainMap\" "
            "Item:Mime=\"image/jpeg\" Item:Length=\"{GAIN}\"/></rdf:li>";
    items +=
        "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Semantic=\"MotionPhoto\" "
        "Item:Mime=\"video/mp4\" Item:Length=\"{VIDEO}\" Item:Padding=\"0\"/></rdf:li>";
    return XMP_ID +
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
           "rdf:about=\"\" xmlns:GCamera=\"http://ns.google.com/photos/1.0/camera/\" "
           "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
           "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" " +
           (gain_map ? std::string("xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" "
                                   "hdrgm:Version=\"1.0\" ")
                     : std::string()) +
           "GCamera:MotionPhoto=\"1\" GCamera:MotionPhotoVersion=\"1\" " +
           (container
                ? "><Container:Directory><rdf:Seq>" + items +
                      "</rdf:Seq></Container:Directory></rdf:Description>"
                : std::string("GCamera:MicroVideo=\"1\" GCamera:MicroVideoOffset=\"{VIDEO}\"/>")) +
           "</rdf:RDF></x:xmpmeta>";
}

// A phone photo: `primary` carrying `segments`, then the gain map (listed by the MPF segment
// among `segments`, whose index is written here), `between` and the video.
Bytes phone_photo(const Bytes& primary, const std::vector<Segment>& segments,
                  const std::optional<Bytes>& gain_map, const std::string& between = "",
                  const std::string& video = "") {
    Bytes out = with_segments(primary, segments, gain_map ? gain_map->size() : 0, video.size());
    if (gain_map) {
        const auto index = tiltora::mpf::read_index(out);
        EXPECT_TRUE(index && index->entries.size() == 2);
        if (index) {
            tiltora::mpf::write_entry(out, *index, index->entries[0],
                                      static_cast<std::uint32_t>(out.size()), 0);
            tiltora::mpf::write_entry(out, *index, index->entries[1],
                                      static_cast<std::uint32_t>(gain_map->size()),
                                      static_cast<std::uint32_t>(out.size() - index->base));
        }
        out.insert(out.end(), gain_map->begin(), gain_map->end());
    }
    out.insert(out.end(), between.begin(), between.end());
    out.insert(out.end(), video.begin(), video.end());
    return out;
}

// The gain map: a grey cjpeg picture with its own hdrgm XMP after its JFIF segment.
Bytes gain_map(const Sandbox& box, int width, int height) {
    const Bytes picture = cjpeg(box, "gain.jpg", width, height, true);
    std::vector<Segment> segments = app_segments(picture);
    segments.push_back(segment(0xE1, GAIN_MAP_XMP));
    return with_segments(picture, segments, 0, 0);
}

// The segments of the corpus's phone photo: EXIF, JFIF, ICC, XMP with its container directory
// (the gain map's length made {GAIN}), extended XMP, MPF.
std::vector<Segment> phone_segments() {
    std::vector<Segment> segments =
        app_segments(read_bytes(tiltora::test::corpus_dir() / "jpeg/ultrahdr.jpg"));
    for (Segment& s : segments) {
        std::string text = payload_text(s);
        if (text.starts_with(XMP_ID)) {
            replace_all(text, "Item:Length=\"7817\"", "Item:Length=\"{GAIN}\"");
            s = segment(s.marker, text);
        }
    }
    return segments;
}

// The container directory's Item:`field` of every item that has one, as exiftool reads them.
std::vector<std::string> directory(const fs::path& file, const std::string& field) {
    return lines(host_output("exiftool -a -m -n -s3 -XMP-Container:DirectoryItem" + field + " " +
                             host_arg(file)));
}

std::string md5_of(const std::string& command) {
    return host_output(command + " | md5sum");
}

// The size of each picture that Pillow decodes, one "W H" line each: the pictures its reader of
// the MP index lists, each decoded from the bytes the index gives it (Pillow's own multi-picture
// frames all take the first picture's size).
std::vector<std::string> pillow_sizes(const fs::path& file) {
    const std::string code =
        "import io, sys; from PIL import Image\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "im = Image.open(io.BytesIO(data))\n"
        "info = getattr(im, 'mpinfo', None)\n"
        "base = data.find(b'MPF\\0') + 4\n"
        "pieces = [(0, len(data))] if not info else [\n"
        "    (0 if i == 0 else e['DataOffset'] + base, e['Size'])\n"
        "    for i, e in enumerate(info[0xB002])]\n"
        "for start, size in pieces:\n"
        "    one = Image.open(io.BytesIO(data[start:start + size])); one.load()\n"
        "    print(one.size[0], one.size[1])\n";
    write_bytes(file.parent_path() / "sizes.py", Bytes(code.begin(), code.end()));
    return lines(host_output(host_arg(tiltora::test::debian_python()) + " " +
                             host_arg(file.parent_path() / "sizes.py") + " " + host_arg(file)));
}

class PhonePhotos : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(tiltora::probe_jpegtran()); }
};

}  // namespace

// A gain-map photo: where the primary and the gain map both fit their block grids, both are
// turned by the same transform (each exactly as jpegtran -perfect turns it), the MP index and
// the container directory find each picture, and the gain map keeps its own XMP. Otherwise the
// tag turn, with every byte after the primary's header kept.
TEST_F(PhonePhotos, GainMapPhotosAreTurnedPictureByPictureWhereBothFitTheirGrids) {
    struct Case {
        int correction;
        const char* jpegtran;
        int gain_width, gain_height;  // the primary is 64 x 48, 4:2:0
        tiltora::TurnMethod method;
    };
    const Case cases[] = {
        {90, "-rotate 90", 32, 24, tiltora::TurnMethod::pixels},
        {-90, "-rotate 270", 32, 24, tiltora::TurnMethod::pixels},
        {180, "-rotate 180", 32, 24, tiltora::TurnMethod::pixels},
        // A gain map off its 8-pixel grid: no exact turn, so the whole file by its tag.
        {90, "", 36, 20, tiltora::TurnMethod::tag},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.correction) + " gain map " + std::to_string(c.gain_width) +
                     "x" + std::to_string(c.gain_height));
        Sandbox box;
        const Bytes gain = gain_map(box, c.gain_width, c.gain_height);
        write_bytes(box / "gain_before.jpg", gain);
        const Bytes before =
            phone_photo(cjpeg(box, "primary.jpg", 64, 48, false), phone_segments(), gain);
        const fs::path photo = box / "PXL_1.jpg";
        write_bytes(photo, before);
        write_bytes(box / "before.jpg", before);
        // The fixture reads as a phone's photo.
        ASSERT_EQ(
            exiftool_values(photo, {"MPF:NumberOfImages", "XMP-Container:DirectoryItemLength"}),
            (std::vector<std::string>{"2", std::to_string(gain.size())}));

        const tiltora::TurnOutcome outcome =
            tiltora::rotate_jpeg_lossless_in_place(photo, c.correction);

        EXPECT_EQ(outcome.method, c.method);
        const Bytes after = read_bytes(photo);
        if (c.method == tiltora::TurnMethod::tag) {
            EXPECT_TRUE(same_scan(before, after));
            EXPECT_EQ(exiftool_values(photo, {"IFD0:Orientation"}).at(0), "6");
            continue;
        }
        const std::vector<std::string> found =
            exiftool_values(photo, {"MPF:NumberOfImages", "MPImage2:MPImageStart",
                                    "MPImage2:MPImageLength", "IFD0:Orientation"});
        ASSERT_EQ(found.size(), 4u);
        EXPECT_EQ(found[0], "2");
        // The gain map ends the file, as long as the index and the directory say.
        EXPECT_EQ(std::stoul(found[1]) + std::stoul(found[2]), after.size());
        EXPECT_EQ(directory(photo, "Semantic"), (std::vector<std::string>{"Primary", "GainMap"}));
        EXPECT_EQ(directory(photo, "Length"), (std::vector<std::string>{found[2]}));
        EXPECT_EQ(found[3], "1");
        // Each picture exactly as jpegtran -perfect turns the original's.
        EXPECT_EQ(md5_of("djpeg -pnm " + host_arg(photo)),
                  md5_of("jpegtran -perfect " + std::string(c.jpegtran) + " " +
                         host_arg(box / "before.jpg") + " | djpeg -pnm"));
        EXPECT_EQ(md5_of("exiftool -b -MPImage2 " + host_arg(photo) + " | djpeg -pnm"),
                  md5_of("jpegtran -perfect " + std::string(c.jpegtran) + " " +
                         host_arg(box / "gain_before.jpg") + " | djpeg -pnm"));
        // The gain map keeps its own metadata.
        EXPECT_EQ(host_output("exiftool -b -MPImage2 " + host_arg(photo) +
                              " | exiftool -s3 -XMP-hdrgm:GainMapMax -"),
                  "2.3\n");
        // Pillow decodes both pictures, at their turned sizes.
        const bool swapped = c.correction != 180;
        EXPECT_EQ(
            pillow_sizes(photo),
            (std::vector<std::string>{
                swapped ? "48 64" : "64 48",
                swapped ? std::to_string(c.gain_height) + " " + std::to_string(c.gain_width)
                        : std::to_string(c.gain_width) + " " + std::to_string(c.gain_height)}));
    }
}

// Motion photos: the primary turned by pixels where it fits its grid (with its gain map where
// there is one), the video kept byte for byte at the end, and the directory or MicroVideoOffset
// still finding it. Bytes after the picture that neither describes leave the file to its tag.
TEST_F(PhonePhotos, MotionPhotosKeepTheirVideoAtTheEnd) {
    struct Case {
        const char* name;
        bool gain_map;
        bool container;       // a container directory, or MicroVideoOffset alone
        std::string between;  // bytes between the pictures and the video
        tiltora::TurnMethod method;
    };
    const Case cases[] = {
        {"directory", false, true, "", tiltora::TurnMethod::pixels},
        {"gain map and directory", true, true, "", tiltora::TurnMethod::pixels},
        {"MicroVideoOffset", false, false, "", tiltora::TurnMethod::pixels},
        {"padding before the video", false, false, std::string("\xFF\xFF\0\0", 4),
         tiltora::TurnMethod::pixels},
        {"unknown bytes before the video", false, true, "bytes nothing describes",
         tiltora::TurnMethod::tag},
    };
    const std::string video = std::string(
                                  "\0\0\0\x18"
                                  "ftypmp42",
                                  12) +
                              "not really a video, but bytes to keep as they are";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const Bytes primary = cjpeg(box, "primary.jpg", 64, 48, false);
        std::vector<Segment> segments = app_segments(primary);  // cjpeg's JFIF
        segments.push_back(segment(0xE1, motion_xmp(c.gain_map, c.container)));
        std::optional<Bytes> gain;
        if (c.gain_map) {
            gain = gain_map(box, 32, 24);
            write_bytes(box / "gain_before.jpg", *gain);
            for (const Segment& s : phone_segments())
                if (payload_text(s).starts_with(std::string("MPF\0", 4)))
                    segments.push_back(s);
        }
        const Bytes before = phone_photo(primary, segments, gain, c.between, video);
        const fs::path photo = box / "PXL_2.MP.jpg";
        write_bytes(photo, before);
        write_bytes(box / "before.jpg", before);

        const tiltora::TurnOutcome outcome = tiltora::rotate_jpeg_lossless_in_place(photo, 90);

        EXPECT_EQ(outcome.method, c.method);
        const Bytes after = read_bytes(photo);
        ASSERT_GE(after.size(), video.size());
        EXPECT_TRUE(std::equal(video.begin(), video.end(),
                               after.end() - static_cast<std::ptrdiff_t>(video.size())));
        if (c.method == tiltora::TurnMethod::tag) {
            EXPECT_TRUE(same_scan(before, after));
            continue;
        }
        const std::string length = std::to_string(video.size());
        if (c.container) {
            const std::vector<std::string> items = directory(photo, "Length");
            ASSERT_FALSE(items.empty());
            EXPECT_EQ(items.back(), length);
            EXPECT_EQ(items.size(), c.gain_map ? 2u : 1u);
        } else {
            EXPECT_EQ(exiftool_values(photo, {"XMP-GCamera:MicroVideoOffset"}).at(0), length);
        }
        EXPECT_EQ(md5_of("djpeg -pnm " + host_arg(photo)),
                  md5_of("jpegtran -perfect -rotate 90 " + host_arg(box / "before.jpg") +
                         " | djpeg -pnm"));
        if (c.gain_map) {
            const std::vector<std::string> index =
                exiftool_values(photo, {"MPImage2:MPImageStart", "MPImage2:MPImageLength"});
            EXPECT_EQ(std::stoul(index.at(0)) + std::stoul(index.at(1)) + video.size(),
                      after.size());
            EXPECT_EQ(md5_of("exiftool -b -MPImage2 " + host_arg(photo) + " | djpeg -pnm"),
                      md5_of("jpegtran -perfect -rotate 90 " + host_arg(box / "gain_before.jpg") +
                             " | djpeg -pnm"));
            EXPECT_EQ(pillow_sizes(photo), (std::vector<std::string>{"48 64", "24 32"}));
        } else {
            EXPECT_EQ(pillow_sizes(photo), (std::vector<std::string>{"48 64"}));
        }
    }
}
