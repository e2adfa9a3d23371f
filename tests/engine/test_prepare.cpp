// The classifier's input tensor against the Pillow reference (tests/fixtures/pillow_reference.py)
// over photos of every pixel layout and EXIF orientation, and the failures of damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/codec/decode.h"
#include "engine/constants.h"
#include "engine/model/classifier.h"
#include "tests/support/child.h"
#include "tests/support/host.h"
#include "tests/support/sandbox.h"

namespace tiltora {
namespace {

namespace fs = std::filesystem;

// Paths that go into a command string for run() pass through here, because that command is one
// piece of text. The tensor tool further down is started with a list of arguments and gets its
// paths as they are.
std::string quoted(const fs::path& p) {
    return test::host_arg(p);
}

using Result = test::HostResult;

Result run(const std::string& command) {
    return test::run_host(command);
}

// Returns the file's raw floats, or an empty vector when the file cannot be opened or does not
// hold exactly TENSOR_VALUES of them. Callers must test for empty before indexing.
std::vector<float> read_tensor(const fs::path& path) {
    std::vector<float> values;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return values;
    values.resize(TENSOR_VALUES);
    in.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
    // A short file makes the read fail, so the first half catches it. A file with surplus bytes
    // reads well, and only the peek past the last value shows them.
    if (!in || in.peek() != EOF)
        values.clear();
    return values;
}

struct Deviation {
    double mean = 0;
    double max = 0;
    double within_one = 0;  // share of values at most one grey level off
};

// Differences in grey levels of 255, undoing the normalisation per channel.
Deviation deviation(const std::vector<float>& ours, const std::vector<float>& reference) {
    // Both tensors must hold TENSOR_VALUES floats, since the loop indexes them without a check;
    // the caller asserts beforehand that neither is empty. The values lie one channel plane after
    // another, so i / plane is the channel of value i.
    Deviation d;
    const std::size_t plane = TENSOR_VALUES / 3;
    std::size_t close = 0;
    for (std::size_t i = 0; i < TENSOR_VALUES; ++i) {
        // A tensor value is (colour - mean) / std with the colour from 0 to 1. In a difference the
        // mean cancels out, so multiplying by std and 255 gives grey levels. With a std of 0.25, a
        // difference of 0.02 is 0.02 * 0.25 * 255 = 1.275 levels, which does not count as close.
        const double grey = std::abs(ours[i] - reference[i]) * CHANNEL_STD[i / plane] * 255.0;
        d.mean += grey;
        d.max = std::max(d.max, grey);
        // The comparison adds 0 or 1. The extra 0.001 lets a difference of exactly one level still
        // count after floating-point rounding.
        close += grey <= 1.0 + 1e-3;
    }
    d.mean /= static_cast<double>(TENSOR_VALUES);
    d.within_one = static_cast<double>(close) / static_cast<double>(TENSOR_VALUES);
    return d;
}

// Real files for layouts the generator cannot write (interlacing, tiles, planes, 16-bit RGBA
// with a palette of alpha, Adobe CMYK JPEG, OS/2 and RLE-free BMP variants).
const char* const CORPUS_INPUTS[] = {
    "pngsuite/basi6a16.png",
    "pngsuite/basi3p08.png",
    "pngsuite/tbbn3p08.png",
    "pngsuite/tbrn2c08.png",
    "pngsuite/basn0g01.png",
    "pngsuite/basn4a16.png",
    "pngsuite/exif2c08.png",
    "jpeg/pil_sample_cmyk.jpg",
    "orientation/hopper_orientation_5.jpg",
    "orientation/g4_orientation_7.tif",
    "tiff/hopper_lzw.tif",
    "tiff/tiff_tiled_planar_16bit_RGB.tiff",
    "tiff/hopper_bigtiff.tif",
    "bmpsuite-g/pal8.bmp",
    "bmpsuite-g/pal1.bmp",
    "bmpsuite-g/rgb32.bmp",
};

TEST(Prepare, MatchesPillowForEveryLayoutAndOrientation) {
    test::Sandbox box;
    const Result made = run(quoted(test::debian_python()) + " " +
                            quoted(test::fixture_script("make_prepare_inputs.py")) + " " +
                            quoted(box / "in") + " --large --wallpapers");
    // The script's output is read as a list of file names next, so a failed run has to stop the
    // test here, with that output as the explanation.
    ASSERT_EQ(made.status, 0) << made.output;
    std::vector<fs::path> photos;
    std::istringstream names(made.output);
    // Each line of the output is the name of one generated photo, relative to the "in" folder.
    // Empty lines are dropped, or the folder itself would be listed as a photo.
    for (std::string name; std::getline(names, name);) {
        if (!name.empty())
            photos.push_back(box / "in" / name);
    }
    for (const char* file : CORPUS_INPUTS)
        photos.push_back(test::corpus_dir() / file);
    // A digital-art wallpaper at its own size (5120 × 2880, 4:2:0): saturated hues against dark
    // ones, where a half-scale decode strays up to 11 grey levels.
    const fs::path art = "/usr/share/wallpapers/SafeLanding/contents/images/5120x2880.jpg";
    // The wallpaper is optional: on a machine without it the test runs on the other photos and
    // prints a note instead of failing.
    if (fs::exists(art))
        photos.push_back(art);
    else
        std::printf("wallpapers not installed: only generated large inputs\n");
    // Guards against a script that succeeds but names few files, which would let the comparison
    // pass on next to nothing. The corpus adds 16 photos, so without the wallpaper the script must
    // name at least 35.
    ASSERT_GT(photos.size(), 50u);

    std::string reference_command =
        quoted(test::debian_python()) + " " + quoted(test::fixture_script("pillow_reference.py"));
    // All references come from one run of the script, which takes pairs of photo and output file.
    // The outputs are numbered by position in the list, so photos with the same file name in
    // different folders do not overwrite each other, and "ref7" belongs with "ours7".
    for (std::size_t i = 0; i < photos.size(); ++i) {
        reference_command +=
            " " + quoted(photos[i]) + " " + quoted(box / ("ref" + std::to_string(i)));
    }
    const Result reference = run(reference_command);
    ASSERT_EQ(reference.status, 0) << reference.output;

    std::printf("%-40s %s\n", "photo", "mean max within 1");
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const std::string name = photos[i].filename().string();
        const fs::path ours_file = box / ("ours" + std::to_string(i));
        // The engine's side runs in a separate program for each photo, so a crash in a decoder
        // shows up as a bad status under that photo's name and does not end the test program.
        const test::ProgramResult ours_run = test::run_program(
            {{test::tensor_tool().string(), photos[i].string(), ours_file.string()}, {}, {}});
        ASSERT_EQ(ours_run.status, 0) << name << ": " << ours_run.err;
        const auto ref = read_tensor(box / ("ref" + std::to_string(i)));
        const auto ours = read_tensor(ours_file);
        ASSERT_FALSE(ref.empty() || ours.empty()) << name;

        const Deviation e = deviation(ours, ref);
        std::printf("%-40s %6.3f %3.0f %7.3f%%\n", name.c_str(), e.mean, e.max,
                    e.within_one * 100.0);
        // At most one value in 1000 may be more than one grey level off, and none more than three.
        // The two limits catch different faults: the share a small shift across the picture, the
        // maximum a few badly wrong pixels.
        EXPECT_GE(e.within_one, 0.999) << name;
        EXPECT_LE(e.max, 3.0 + 1e-3) << name;
    }
}

TEST(Prepare, GreyStaysGreyAndTransparentTurnsWhite) {
    test::Sandbox box;
    const Result made =
        run(quoted(test::debian_python()) + " " +
            quoted(test::fixture_script("make_prepare_inputs.py")) + " " + quoted(box.path()));
    ASSERT_EQ(made.status, 0) << made.output;
    const std::size_t plane = TENSOR_VALUES / 3;

    const auto grey = load_rgb_for_ai(box / "grey.png");
    // Undoes the normalisation at sample points, because the channels have their own mean and std
    // and equal greys are unequal tensor values. Only after that can the channels be compared,
    // with 1e-6 left for float rounding.
    for (std::size_t i = 0; i < plane; i += 97) {
        const float r = grey[i] * CHANNEL_STD[0] + CHANNEL_MEAN[0];
        const float g = grey[plane + i] * CHANNEL_STD[1] + CHANNEL_MEAN[1];
        const float b = grey[2 * plane + i] * CHANNEL_STD[2] + CHANNEL_MEAN[2];
        ASSERT_NEAR(r, g, 1e-6) << i;
        ASSERT_NEAR(r, b, 1e-6) << i;
    }
    const auto white = load_rgb_for_ai(box / "transparent.png");
    for (std::size_t c = 0; c < 3; ++c) {
        // White is 1.0 in every channel before normalisation. The comparison is exact, so even a
        // trace of the colour stored under the transparent pixels would fail it.
        const float expected = (1.0f - CHANNEL_MEAN[c]) / CHANNEL_STD[c];
        for (std::size_t i = 0; i < plane; i += 101)
            ASSERT_EQ(white[c * plane + i], expected);
    }
}

TEST(Prepare, DamagedFilesFail) {
    test::Sandbox box;
    const Result made =
        run(quoted(test::debian_python()) + " " +
            quoted(test::fixture_script("make_prepare_inputs.py")) + " " + quoted(box / "in"));
    ASSERT_EQ(made.status, 0) << made.output;
    // The first entry must stay a cut JPEG: the tool check at the end takes damaged.front() and
    // expects the message for damaged JPEG photos.
    std::vector<fs::path> damaged;
    // Cut short: a decoder could paint the rest grey and carry on with a warning.
    for (const char* name : {"rgb.jpg", "orientation6.jpg", "rgb.png", "palette.png", "rgb.tif",
                             "bilevel.tif", "rgb.bmp", "palette.bmp"}) {
        auto bytes = test::read_bytes(box / "in" / name);
        // Keeps the first seven tenths, so the header still announces the whole picture: a file of
        // 1000 bytes becomes 700. Multiplying before dividing avoids rounding the factor down to
        // zero.
        bytes.resize(bytes.size() * 7 / 10);
        damaged.push_back(box / (std::string("cut_") + name));
        test::write_bytes(damaged.back(), bytes);
    }
    {  // one flipped byte in the middle of the compressed data
        auto bytes = test::read_bytes(box / "in" / "rgb.png");
        // XOR with a non-zero value changes the byte whatever it was, so the damage never turns
        // out to be none.
        bytes[bytes.size() / 2] ^= 0x55;
        damaged.push_back(box / "flipped.png");
        test::write_bytes(damaged.back(), bytes);
    }
    damaged.push_back(box / "empty.jpg");
    test::write_bytes(damaged.back(), {});
    damaged.push_back(box / "text.png");
    test::write_text(damaged.back(), "not a picture at all");
    for (const char* file : {"jpeg-malformed/truncated_jpeg.jpg",
                             "jpeg-malformed/extraneous-data.jpg",
                             "jpeg-malformed/junk_jpeg_header.jpg",
                             "jpeg-malformed/missing-sos.jpg",
                             "jpeg/monkey12.jpg",
                             "jpeg-malformed/invalid-prediction-shift.jpg",
                             "png-malformed/truncated_image.png",
                             "png-malformed/badadler.png",
                             "png-malformed/badcrc.png",
                             "png-malformed/padded_idat.png",
                             "png-malformed/small-palette-8.png",
                             "png-malformed/truncated_end_chunk.png",
                             "tiff-malformed/tiff_overflow_rows_per_strip.tif",
                             "tiff-malformed/crash-0da013a13571cc8eb457a39fee8db18f8a3c7127.tif",
                             "tiff-malformed/test_ifd_loop_to_first.tif",
                             "tiff-malformed/libtiff_segfault.tif",
                             "tiff-malformed/tiff_wrong_bits_per_sample_3.tiff",
                             "bmpsuite-b/shortfile.bmp",
                             "bmpsuite-b/badbitcount.bmp",
                             "bmpsuite-b/badplanes.bmp"}) {
        damaged.push_back(test::corpus_dir() / file);
    }
    for (const auto& photo : damaged) {
        try {
            // A load that returns is recorded as a failure without leaving the loop, so the
            // remaining files are still tried. An exception that is not a std::runtime_error is
            // not caught here and fails the test.
            load_rgb_for_ai(photo);
            ADD_FAILURE() << photo << " was prepared";
        } catch (const std::runtime_error& e) {
            EXPECT_STRNE(e.what(), "") << photo;
        }
    }
    // The tool reports the failure's message and a non-zero status.
    const test::ProgramResult tool = test::run_program(
        {{test::tensor_tool().string(), damaged.front().string(), (box / "out.bin").string()},
         {},
         {}});
    EXPECT_NE(tool.status, 0);
    EXPECT_NE(tool.err.find("This JPEG photo is damaged (its data is cut short or corrupt)"),
              std::string::npos)
        << tool.err;
    // A failed run must not leave an output file that a later step could take for a tensor.
    EXPECT_FALSE(fs::exists(box / "out.bin"));
}

TEST(Prepare, AbsurdHeadersFailFastWithoutAllocating) {
    test::Sandbox box;
    // A PNG announcing 12000 × 12000 pixels (under the pixel limit) with a few bytes of data.
    const Result made =
        run(quoted(test::debian_python()) +
            " -c \"import struct, zlib, sys\n"
            "def chunk(k, d): return struct.pack('>I', len(d)) + k + d + struct.pack('>I', "
            "zlib.crc32(k + d))\n"
            "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', "
            "struct.pack('>IIBBBBB', 12000, 12000, 8, 2, 0, 0, 0)) + chunk(b'IDAT', "
            "zlib.compress(b'\\0' * 1000)) + chunk(b'IEND', b''))\" " +
            quoted(box / "bomb.png"));
    // The picture's data inflates to 1000 bytes, less than the first row alone needs (1 + 12000 *
    // 3 = 36001), while the whole picture would take 432 million bytes as 8-bit RGB.
    ASSERT_EQ(made.status, 0) << made.output;
    for (const fs::path& photo :
         {test::corpus_dir() / "bmp-extra/l2rgb_read.bmp",
          test::corpus_dir() / "bmpsuite-b/reallybig.bmp",
          test::corpus_dir() / "bmpsuite-b/badwidth.bmp",
          test::corpus_dir() / "jpeg-malformed/max_size.jpg", box / "bomb.png"}) {
        const auto start = std::chrono::steady_clock::now();
        // Stays empty when the load succeeds, so the one check at the end covers both a photo that
        // was accepted and a failure without words. Running out of memory throws std::bad_alloc,
        // which is no std::runtime_error, and so fails the test too.
        std::string message;
        try {
            load_rgb_for_ai(photo);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        std::printf("%-20s failed in %.2f ms: %s\n", photo.filename().string().c_str(), ms,
                    message.c_str());
        EXPECT_FALSE(message.empty()) << photo;
    }
}

// A 150-megapixel scan (12500 × 12000, 8-bit grey, uncompressed TIFF) is above every decoder's
// default limit and must still be prepared.
TEST(Prepare, LargeScanIsPrepared) {
    test::Sandbox box;
    // The grey value is y / 60 + x / 50, at most 199 + 249 = 448, taken modulo 256, so the
    // diagonal bands run through the whole range from black to white. The sums are made in 16 bits
    // because 8 bits could not hold them.
    const Result made = run(quoted(test::debian_python()) +
                            " -c \"import numpy as np, sys\nfrom PIL import Image\n"
                            "y = np.arange(12000, dtype=np.uint16)[:, None] // 60\n"
                            "x = np.arange(12500, dtype=np.uint16)[None, :] // 50\n"
                            "Image.fromarray(((x + y) % 256).astype(np.uint8), 'L')"
                            ".save(sys.argv[1])\" " +
                            quoted(box / "scan.tif"));
    ASSERT_EQ(made.status, 0) << made.output;
    // The scan has exactly 150,000,000 pixels. If the limit were lowered to that or below, this
    // line would say so before the load fails for a less obvious reason.
    ASSERT_GT(detail::MAX_PIXELS, 150'000'000u);
    const auto start = std::chrono::steady_clock::now();
    const auto tensor = load_rgb_for_ai(box / "scan.tif");
    std::printf("150 MP grey TIFF prepared in %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
    ASSERT_EQ(tensor.size(), TENSOR_VALUES);
    // The extremes are taken over all three channels together. A scan painted in one even grey
    // would keep them close to each other and miss at least one of the two bounds.
    const auto [lo, hi] = std::minmax_element(tensor.begin(), tensor.end());
    EXPECT_LT(*lo, -1.5f);  // the picture's dark and light bands survive the reduction
    EXPECT_GT(*hi, 1.5f);
}

}  // namespace
}  // namespace tiltora
