// Preparation benchmark: photo file to input tensor, beside Pillow's full recipe on the same file.
//
//   prepare_bench [PHOTO...] [--runs N]
//
// Without photos it makes a 12-megapixel (4000 × 3000, 4:2:0) camera-like JPEG from an installed
// wallpaper photograph (a synthetic picture when there is none) and a copy tagged EXIF
// Orientation 6. Each round prepares the photo once with every variant, in a rotating order:
// load_rgb_for_ai, read_photo (the run's one read: tensor plus what a turn needs) and Pillow's
// recipe (tests/fixtures/pillow_reference.py --serve, one Debian python3 process kept running).
// The machine's speed drifts, so the ratios are medians of the per-round ratios. Also prints the
// decode and resize parts of the preparation on their own (detail::decode_photo and
// detail::resize_triangle) and each variant's deviation from Pillow's tensor in grey levels.
// Prints figures only; nothing is asserted.
//
//   cmake --build build/bench --target prepare_bench
//   taskset -c 2 build/bench/bench/prepare_bench --runs 15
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

#include <sys/wait.h>
#include <unistd.h>

#include "engine/codec/decode.h"
#include "engine/constants.h"
#include "engine/model/classifier.h"
#include "engine/model/resize.h"
#include "engine/photo.h"

namespace fs = std::filesystem;

namespace {

const fs::path SOURCE_DIR = TILTORA_SOURCE_DIR;
const char* const PYTHON = "/usr/bin/python3";

double elapsed_ms(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double median_ms(int runs, const std::function<void()>& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(elapsed_ms(body));
    return median(times);
}

// Pillow's recipe in one long-running Debian python3 process: a photo path goes in, the
// milliseconds of one preparation (timed inside Python) come back.
class PillowServer {
  public:
    explicit PillowServer(const fs::path& script) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            execl(PYTHON, PYTHON, script.c_str(), "--serve", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        to_ = fdopen(to_child[1], "w");
        from_ = fdopen(from_child[0], "r");
    }
    ~PillowServer() {
        if (to_)
            std::fclose(to_);
        if (from_)
            std::fclose(from_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    PillowServer(const PillowServer&) = delete;
    PillowServer& operator=(const PillowServer&) = delete;

    // Milliseconds of one preparation, or a negative value when Python failed.
    double prepare(const fs::path& photo) {
        if (!to_ || !from_)
            return -1;
        std::fprintf(to_, "%s\n", photo.c_str());
        std::fflush(to_);
        char line[64];
        if (!std::fgets(line, sizeof line, from_))
            return -1;
        return std::atof(line);
    }

  private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

std::string quoted(const fs::path& p) {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "'" + string + "'".
    std::string q = "'";
    q += p.string();
    q += '\'';
    return q;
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

std::vector<fs::path> make_photos(const fs::path& folder) {
    // A photograph (not a drawing), as a camera would give it: grain added below.
    fs::path source = "/usr/share/wallpapers/Autumn/contents/images/2560x1600.jpg";
    if (!fs::exists(source))
        source.clear();
    const std::string script =
        "import sys\n"
        "import numpy as np\n"
        "from PIL import Image\n"
        "src, out = sys.argv[1], sys.argv[2]\n"
        "if src:\n"
        "    im = Image.open(src).convert('RGB').resize((4000, 3000), Image.LANCZOS)\n"
        "    a = np.asarray(im, dtype=np.int16)\n"
        "    a = a + np.random.default_rng(7).normal(0, 3, a.shape).astype(np.int16)\n"
        "    im = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))\n"
        "else:\n"
        "    y, x = np.mgrid[0:3000, 0:4000]\n"
        "    a = np.stack([128 + 100 * np.sin(x / 300.0), 255 * y / 3000.0,\n"
        "                  128 + 100 * np.cos((x + y) / 500.0)], -1)\n"
        "    a += np.random.default_rng(1).normal(0, 4, a.shape)\n"
        "    im = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))\n"
        "im.save(out + '/photo12mp.jpg', quality=90, subsampling=2)\n"
        "exif = Image.Exif()\n"
        "exif[274] = 6\n"
        "im.save(out + '/photo12mp_orientation6.jpg', quality=90, subsampling=2,\n"
        "        exif=exif.tobytes())\n";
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
    PillowServer pillow(reference);

    for (const auto& photo : photos) {
        std::cout << "\n"
                  << photo.filename().string() << " (" << runs
                  << " interleaved rounds; ratio = median of the per-round ratios)\n";
        std::vector<float> loaded, judged;
        const std::vector<std::function<void()>> variants = {
            [&] { loaded = tiltora::load_rgb_for_ai(photo); },
            [&] {
                const auto read = tiltora::read_photo(photo);
                judged.assign(read.tensor().begin(), read.tensor().end());
            },
        };
        constexpr int VARIANTS = 2;
        constexpr int PILLOW = VARIANTS;
        std::array<std::vector<double>, VARIANTS + 1> times;
        std::array<std::vector<double>, VARIANTS> ratios;
        pillow.prepare(photo);  // Python's imports and first-time work out of the figures
        for (int round = 0; round < runs; ++round) {
            std::array<double, VARIANTS + 1> ms{};
            for (int k = 0; k <= VARIANTS; ++k) {
                const int which = (round + k) % (VARIANTS + 1);
                ms[which] = which == PILLOW ? pillow.prepare(photo) : elapsed_ms(variants[which]);
            }
            for (int v = 0; v <= VARIANTS; ++v)
                times[v].push_back(ms[v]);
            for (int v = 0; v < VARIANTS; ++v)
                ratios[v].push_back(ms[PILLOW] > 0 ? ms[PILLOW] / ms[v] : 0.0);
        }
        const auto picture = tiltora::detail::decode_photo(photo);
        const double decode_ms = median_ms(runs, [&] { tiltora::detail::decode_photo(photo); });
        std::vector<std::uint8_t> resized(std::size_t{tiltora::RESIZE_SIDE} * tiltora::RESIZE_SIDE *
                                          3);
        const double resize_ms = median_ms(runs, [&] {
            tiltora::detail::resize_triangle(
                picture.pixels.get(), picture.width, picture.height, picture.channels,
                picture.orientation, tiltora::RESIZE_SIDE, tiltora::RESIZE_SIDE, resized.data());
        });

        const fs::path ref_file = folder / "reference.bin";
        run_output(std::string(PYTHON) + " " + quoted(reference) + " " + quoted(photo) + " " +
                   quoted(ref_file));
        const auto ref = read_tensor(ref_file);

        const char* const names[] = {"load_rgb_for_ai", "read_photo (tensor + turn data)"};
        const std::vector<float>* tensors[] = {&loaded, &judged};
        for (int v = 0; v < VARIANTS; ++v) {
            const auto d = deviation(*tensors[v], ref);
            std::printf("  %-34s %7.1f ms  %5.2fx Pillow   deviation mean %.3f max %.0f\n",
                        names[v], median(times[v]), median(ratios[v]), d.mean, d.max);
        }
        std::printf("  %-34s %7.1f ms\n", "Pillow recipe", median(times[PILLOW]));
        std::printf("  %-34s %7.1f ms\n", "  of which decode (decode_photo)", decode_ms);
        std::printf("  %-34s %7.1f ms\n", "  of which resize to 416 x 416", resize_ms);
    }
    return 0;
}
