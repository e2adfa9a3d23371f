// Preparation benchmark: photo file to input tensor, beside Pillow's full recipe on the same file.
//
//   prepare_bench [PHOTO...] [--runs N]
//
// Without photos it makes a 12-megapixel (4000 × 3000, 4:2:0) JPEG from the largest installed
// wallpaper photo (a synthetic picture when there is none) and a copy tagged EXIF Orientation 6.
// Prints median milliseconds of: the exact preparation, the program's (fast) preparation, a
// half-scale JPEG decode variant, the pure resize, and Pillow's recipe (tests/fixtures/
// pillow_reference.py, Debian's python3), plus each variant's deviation from Pillow's tensor in
// grey levels. Prints figures only; nothing is asserted.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "engine/classifier.h"
#include "engine/constants.h"
#include "engine/decode.h"
#include "engine/resize.h"

namespace fs = std::filesystem;

namespace {

const fs::path SOURCE_DIR = TILTORA_SOURCE_DIR;
const char* const PYTHON = "/usr/bin/python3";

double median_ms(int runs, const std::function<void()>& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    return out;
}

std::vector<float> read_tensor(const fs::path& path) {
    std::vector<float> values(tiltora::TENSOR_VALUES);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
    if (!in)
        values.clear();
    return values;
}

struct Deviation {
    double mean = 0;
    double max = 0;
};

Deviation deviation(const std::vector<float>& a, const std::vector<float>& b) {
    Deviation d;
    if (a.size() != b.size() || a.empty())
        return {-1, -1};
    const std::size_t plane = a.size() / 3;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double grey = std::abs(a[i] - b[i]) * tiltora::CHANNEL_STD[i / plane] * 255.0;
        d.mean += grey;
        d.max = std::max(d.max, grey);
    }
    d.mean /= static_cast<double>(a.size());
    return d;
}

// The tensor with the JPEG decoded at half scale (only when both sides stay >= 2 × 416).
std::vector<float> half_scale_tensor(const fs::path& photo) {
    tiltora::detail::DecodeOptions options;
    options.reduced_jpeg_min_side = 2 * tiltora::RESIZE_SIDE;
    auto picture = tiltora::detail::decode_photo(photo, options);
    const int side = tiltora::RESIZE_SIDE;
    std::vector<std::uint8_t> resized(static_cast<std::size_t>(side) * side * picture.channels);
    tiltora::detail::resize_triangle(picture.pixels.get(), picture.width, picture.height,
                                     picture.channels, picture.orientation, side, side,
                                     resized.data());
    std::vector<float> tensor(tiltora::TENSOR_VALUES);
    const int offset = (side - tiltora::IMAGE_SIZE) / 2;
    const std::size_t plane = std::size_t{tiltora::IMAGE_SIZE} * tiltora::IMAGE_SIZE;
    for (std::size_t c = 0; c < 3; ++c) {
        for (int y = 0; y < tiltora::IMAGE_SIZE; ++y) {
            for (int x = 0; x < tiltora::IMAGE_SIZE; ++x) {
                const std::size_t at =
                    (static_cast<std::size_t>(y + offset) * side + (x + offset)) *
                        picture.channels +
                    (picture.channels == 3 ? c : 0);
                tensor[c * plane + static_cast<std::size_t>(y) * tiltora::IMAGE_SIZE + x] =
                    (resized[at] / 255.0f - tiltora::CHANNEL_MEAN[c]) / tiltora::CHANNEL_STD[c];
            }
        }
    }
    return tensor;
}

std::vector<fs::path> make_photos(const fs::path& folder) {
    fs::path source;
    std::uintmax_t best = 0;
    std::error_code ec;
    for (const char* root : {"/usr/share/wallpapers", "/usr/share/backgrounds"}) {
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            if (it->path().extension() == ".jpg" && it->file_size(ec) > best) {
                best = it->file_size(ec);
                source = it->path();
            }
        }
        ec.clear();
    }
    const std::string script =
        "import sys\n"
        "import numpy as np\n"
        "from PIL import Image\n"
        "src, out = sys.argv[1], sys.argv[2]\n"
        "if src:\n"
        "    im = Image.open(src).convert('RGB').resize((4000, 3000), Image.LANCZOS)\n"
        "else:\n"
        "    y, x = np.mgrid[0:3000, 0:4000]\n"
        "    a = np.stack([128 + 100 * np.sin(x / 300.0), 255 * y / 3000.0,\n"
        "                  128 + 100 * np.cos((x + y) / 500.0)], -1)\n"
        "    a += np.random.default_rng(1).normal(0, 4, a.shape)\n"
        "    im = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))\n"
        "im.save(out + '/photo12mp.jpg', quality=92)\n"
        "exif = Image.Exif()\n"
        "exif[274] = 6\n"
        "im.save(out + '/photo12mp_orientation6.jpg', quality=92, exif=exif.tobytes())\n";
    const fs::path script_file = folder / "make.py";
    std::ofstream(script_file) << script;
    const std::string command = std::string(PYTHON) + " " + quoted(script_file) + " " +
                                quoted(source) + " " + quoted(folder);
    if (std::system(command.c_str()) != 0)
        return {};
    std::cout << "photo: 4000 x 3000 JPEG made from "
              << (source.empty() ? "a synthetic picture" : source.string()) << "\n";
    return {folder / "photo12mp.jpg", folder / "photo12mp_orientation6.jpg"};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    std::vector<fs::path> photos;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            photos.emplace_back(argv[i]);
        }
    }
    const fs::path folder = fs::temp_directory_path() / "tiltora-prepare-bench";
    fs::create_directories(folder);
    if (photos.empty())
        photos = make_photos(folder);
    if (photos.empty()) {
        std::cerr << "could not make the benchmark photo\n";
        return 1;
    }
    const fs::path reference = SOURCE_DIR / "tests" / "fixtures" / "pillow_reference.py";

    for (const auto& photo : photos) {
        std::cout << "\n" << photo.filename().string() << " (median of " << runs << " runs)\n";
        std::vector<float> exact, fast, half;
        const double exact_ms = median_ms(
            runs, [&] { exact = tiltora::load_rgb_for_ai(photo, tiltora::Preparation::exact); });
        const double fast_ms = median_ms(
            runs, [&] { fast = tiltora::load_rgb_for_ai(photo, tiltora::Preparation::fast); });
        const double half_ms = median_ms(runs, [&] { half = half_scale_tensor(photo); });
        const auto picture = tiltora::detail::decode_photo(photo);
        const double decode_ms = median_ms(runs, [&] { tiltora::detail::decode_photo(photo); });
        std::vector<std::uint8_t> resized(std::size_t{tiltora::RESIZE_SIDE} * tiltora::RESIZE_SIDE *
                                          3);
        const double resize_ms = median_ms(runs, [&] {
            tiltora::detail::resize_triangle(
                picture.pixels.get(), picture.width, picture.height, picture.channels,
                picture.orientation, tiltora::RESIZE_SIDE, tiltora::RESIZE_SIDE, resized.data());
        });

        const std::string pillow_out =
            run_output(std::string(PYTHON) + " " + quoted(reference) + " --time " +
                       std::to_string(std::max(3, runs / 2)) + " " + quoted(photo));
        const double pillow_ms = std::atof(pillow_out.c_str());
        const fs::path ref_file = folder / "reference.bin";
        run_output(std::string(PYTHON) + " " + quoted(reference) + " " + quoted(photo) + " " +
                   quoted(ref_file));
        const auto ref = read_tensor(ref_file);

        const auto row = [&](const char* name, double ms, const std::vector<float>& tensor) {
            const auto d = deviation(tensor, ref);
            std::printf("  %-34s %7.1f ms  %5.2fx Pillow   deviation mean %.3f max %.0f\n", name,
                        ms, pillow_ms > 0 ? pillow_ms / ms : 0.0, d.mean, d.max);
        };
        row("exact (full decode)", exact_ms, exact);
        row("fast (the program's default)", fast_ms, fast);
        row("half-scale JPEG decode variant", half_ms, half);
        std::printf("  %-34s %7.1f ms\n", "  of exact: decode", decode_ms);
        std::printf("  %-34s %7.1f ms\n", "  of exact: resize to 416 x 416", resize_ms);
        std::printf("  %-34s %7.1f ms\n", "Pillow recipe", pillow_ms);
    }
    return 0;
}
