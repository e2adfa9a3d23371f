// What keeping the undo costs a turn, and how long an undo takes: each photo turned by a quarter
// turn in place as a run does it (read_photo, then turn_in_place), without a journal, with the
// journal keeping hard links, and with the journal keeping copies (as on FAT); then the undo of
// the folder, by link and by copy.
//
// Usage: undo_bench [--rounds N] PHOTO...
//   Each round copies the photos into three fresh folders beside each other (flushed) and turns
//   every photo of each folder, the three ways taking turns in a rotating order; then undoes the
//   two journaled folders. Prints the median per photo of each way and of each undo.
//   The photos should be on the disk under test: the folders are made in the system's
//   temporary folder (TMPDIR).
//
// Prints figures only; it asserts nothing about them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/photo.h"
#include "engine/turn/rotate.h"
#include "run/undo.h"

namespace fs = std::filesystem;

namespace {

using bench_support::median;

using Clock = std::chrono::steady_clock;

double elapsed_ms(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void copy_flushed(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    const int fd = ::open(to.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

enum class Way { plain, link, copy };
constexpr const char* WAY_NAMES[] = {"no journal", "journal, hard links", "journal, copies"};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::vector<fs::path> photos;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--rounds" && k + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++k]));
        else
            photos.emplace_back(arg);
    }
    if (photos.empty()) {
        std::fprintf(stderr, "usage: undo_bench [--rounds N] PHOTO...\n");
        return 2;
    }
    tiltora::probe_jpegtran();
    const fs::path work = fs::temp_directory_path() / ("undo-bench-" + std::to_string(::getpid()));
    std::vector<double> turn_ms[3];
    std::vector<double> undo_ms[3];
    std::uintmax_t bytes = 0;
    for (const fs::path& photo : photos)
        bytes += fs::file_size(photo);

    for (int round = 0; round < rounds; ++round) {
        for (int n = 0; n < 3; ++n) {
            const Way way = static_cast<Way>((round + n) % 3);
            const fs::path folder = work / std::to_string(static_cast<int>(way));
            fs::remove_all(folder);
            fs::create_directories(folder);
            for (const fs::path& photo : photos)
                copy_flushed(photo, folder / photo.filename());
            tiltora::detail::hard_links_enabled = way != Way::copy;
            {
                tiltora::UndoJournal journal(folder);
                for (const fs::path& photo : photos) {
                    const fs::path path = folder / photo.filename();
                    turn_ms[static_cast<int>(way)].push_back(elapsed_ms([&] {
                        tiltora::JudgedPhoto judged = tiltora::read_photo(path, false);
                        if (way == Way::plain) {
                            tiltora::turn_in_place(judged, 90);
                        } else {
                            journal.prepare_turn(90);
                            tiltora::turn_in_place(judged, 90, &journal);
                        }
                    }));
                }
            }
            if (way != Way::plain) {
                const double ms = elapsed_ms([&] { (void)tiltora::undo_last_run(folder); });
                undo_ms[static_cast<int>(way)].push_back(ms / static_cast<double>(photos.size()));
            }
        }
    }
    fs::remove_all(work);

    std::printf("%zu photos, %.1f MB in all, %d rounds, in %s\n", photos.size(),
                static_cast<double>(bytes) / 1e6, rounds, work.parent_path().c_str());
    for (int w = 0; w < 3; ++w)
        std::printf("turn, %-20s median %7.1f ms per photo\n", WAY_NAMES[w], median(turn_ms[w]));
    for (int w = 1; w < 3; ++w)
        std::printf("undo, %-20s median %7.1f ms per photo\n", WAY_NAMES[w], median(undo_ms[w]));
    return 0;
}
