// Times turning photos in place by a quarter turn, the whole job as a run does it: JPEG by
// rotate_jpeg_lossless_in_place beside the jpegtran program on the same file; BMP, PNG and TIFF
// by rotate_nonjpeg_in_place (read, decode, turn, encode, write, flush, read back, compare,
// rename).
//
// Usage: rotate_bench [--rounds N] [--warmup] [--tsv] PHOTO...
//   Each round copies every photo into a temporary folder, flushes the copy to disk and turns it
//   by 90 degrees; the photos take turns in a rotating order, so that a slow spell of the shared
//   machine hits all of them alike. Prints each photo's median, its size before and after the
//   turn and, for JPEG, the jpegtran program's median on the same file in the same rounds.
//   --warmup turns each photo once, untimed, before the rounds (a process's first turns pay for
//   its heap and the libraries' first use). --tsv prints one line per turn instead (round,
//   photo, ms, bytes before, bytes after), for a script that alternates this program with
//   another build of it round by round.
//
// scripts/bench-turn.sh makes 12-megapixel photos and runs this pinned to one core:
//   scripts/bench-turn.sh                  (this build alone)
//   BENCH_BASELINE=OTHER_BUILD/bench/rotate_bench scripts/bench-turn.sh
//                                          (interleaved with another build, per-round ratios)
//
// Prints figures only; it asserts nothing about them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/turn/rotate.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using bench_support::median;

using Clock = std::chrono::steady_clock;

double elapsed_ms(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

bool is_jpeg(const fs::path& path) {
    const std::string ext = lower_extension(path);
    return ext == ".jpg" || ext == ".jpeg";
}

// posix_spawn rather than system(): no shell between the timer and the program.
void run_process(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(args[0] + " failed");
    }
}

// The copy's bytes reach the disk before the clock starts, so that the turn's own flush pays for
// the turned file only.
void copy_flushed(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    const int fd = ::open(to.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot flush " + to.string());
    }
    ::close(fd);
}

struct Photo {
    fs::path source;
    std::uintmax_t before = 0;
    std::uintmax_t after = 0;
    std::vector<double> turn_ms;
    std::vector<double> jpegtran_ms;
    std::string failure;
};

// round < 0: a warm-up turn, not recorded.
void turn_once(Photo& photo, const fs::path& work, int round, bool tsv) {
    const fs::path copy = work / photo.source.filename();
    copy_flushed(photo.source, copy);
    const std::uintmax_t before = fs::file_size(copy);
    const bool jpeg = is_jpeg(copy);
    double ms = 0;
    try {
        ms = elapsed_ms([&] {
            if (jpeg)
                tiltora::rotate_jpeg_lossless_in_place(copy, 90);
            else
                tiltora::rotate_nonjpeg_in_place(copy, 90);
        });
    } catch (const std::exception& e) {
        if (photo.failure.empty())
            photo.failure = e.what();
        if (tsv && round >= 0)
            std::printf("%d\t%s\tfailed\t%ju\t0\n", round, photo.source.filename().c_str(), before);
        return;
    }
    if (round < 0) {
        fs::remove(copy);
        return;
    }
    photo.before = before;
    photo.after = fs::file_size(copy);
    photo.turn_ms.push_back(ms);
    if (tsv)
        std::printf("%d\t%s\t%.2f\t%ju\t%ju\n", round, photo.source.filename().c_str(), ms,
                    photo.before, photo.after);
    if (jpeg && !tsv) {
        const fs::path out = work / "jpegtran-out.jpg";
        try {
            photo.jpegtran_ms.push_back(elapsed_ms([&] {
                run_process({"jpegtran", "-rotate", "90", "-trim", "-copy", "all", "-outfile",
                             out.string(), photo.source.string()});
            }));
        } catch (const std::exception&) {
            // No jpegtran program: the in-process figure stands alone.
        }
    }
    std::error_code ec;
    fs::remove(copy, ec);
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: rotate_bench [--rounds N] [--warmup] [--tsv] PHOTO...\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 11;
    bool tsv = false;
    bool warmup = false;
    std::vector<Photo> photos;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--warmup") {
            warmup = true;
        } else if (arg == "--tsv") {
            tsv = true;
        } else if (arg.rfind("--", 0) == 0) {
            usage();
        } else {
            photos.emplace_back();
            photos.back().source = arg;
        }
    }
    if (photos.empty())
        usage();

    tiltora::HAVE_JPEGTRAN = tiltora::probe_jpegtran();
    std::random_device rd;
    const fs::path work = fs::temp_directory_path() / ("rotate-bench-" + std::to_string(rd()));
    fs::create_directories(work);
    try {
        for (std::size_t k = 0; warmup && k < photos.size(); ++k)
            turn_once(photos[k], work, -1, tsv);
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t k = 0; k < photos.size(); ++k)
                turn_once(photos[(round + k) % photos.size()], work, round, tsv);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rotate_bench: %s\n", e.what());
        fs::remove_all(work);
        return 1;
    }
    fs::remove_all(work);
    if (tsv)
        return 0;

    std::printf("quarter turn in place, whole job, median of %d rounds (photos interleaved)\n",
                rounds);
    std::printf("  %-28s %10s %12s %12s\n", "photo", "ms", "MB before", "MB after");
    for (const Photo& photo : photos) {
        const std::string name = photo.source.filename().string();
        if (photo.turn_ms.empty()) {
            std::printf("  %-28s failed: %s\n", name.c_str(), photo.failure.c_str());
            continue;
        }
        std::printf("  %-28s %10.1f %12.2f %12.2f\n", name.c_str(), median(photo.turn_ms),
                    static_cast<double>(photo.before) / 1e6,
                    static_cast<double>(photo.after) / 1e6);
        if (!photo.jpegtran_ms.empty()) {
            const double jt = median(photo.jpegtran_ms);
            std::printf(
                "  %-28s %10.1f   (jpegtran -rotate 90 -trim -copy all, no flush;"
                " %.2fx the in-process turn)\n",
                "  jpegtran program", jt, jt / median(photo.turn_ms));
        }
    }
    return 0;
}
