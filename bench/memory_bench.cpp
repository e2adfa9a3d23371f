// Peak resident memory and time of the engine's work on one (large) photo, each job in a child
// process of its own: reading it for classification (read_photo), preparing its tensor alone
// (load_rgb_for_ai), turning it in place by a quarter turn (rotate_nonjpeg_in_place, or
// rotate_jpeg_lossless_in_place for a JPEG) and a run's way of turning it: read_photo, then
// turn_in_place of what was read. A turn works on a copy in a temporary folder.
//
// Usage: memory_bench [--rounds N] PHOTO
//   Each job runs N times (default 1) in a fresh child; prints the median time and the largest
//   peak resident size the kernel recorded for the child (wait4's ru_maxrss). A forked child
//   starts from this small parent's resident pages, so its peak is at least the parent's, which
//   is printed too.
//
// scripts/bench-turn.sh makes a 150-megapixel 16-bit RGB LZW TIFF scan and runs this on it:
//   scripts/bench-turn.sh
//
// Prints figures only; it asserts nothing about them.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/model/classifier.h"
#include "engine/photo.h"
#include "engine/turn/rotate.h"

namespace fs = std::filesystem;

namespace {

using bench_support::median;

using Clock = std::chrono::steady_clock;

bool is_jpeg(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".jpg" || ext == ".jpeg";
}

long self_peak_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Outcome {
    bool ok = false;
    double ms = 0;
    long peak_kb = 0;
    std::string message;
};

// Runs `job` in a forked child, which times it and sends back the milliseconds or the failure.
Outcome in_child(const std::function<void()>& job) {
    Outcome outcome;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        outcome.message = std::strerror(errno);
        return outcome;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string answer;
        try {
            const auto start = Clock::now();
            job();
            answer = "ok " +
                     std::to_string(
                         std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } catch (const std::exception& e) {
            answer = std::string("failed ") + e.what();
        }
        const ssize_t written = write(pipe_fds[1], answer.data(), answer.size());
        _exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string answer;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        outcome.message = "the child process could not be started or waited for";
        return outcome;
    }
    outcome.peak_kb = usage.ru_maxrss;
    if (answer.rfind("ok ", 0) == 0) {
        outcome.ok = true;
        outcome.ms = std::atof(answer.c_str() + 3);
    } else {
        outcome.message = answer.empty() ? "the child process died" : answer.substr(7);
    }
    return outcome;
}

void copy_flushed(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    const int fd = ::open(to.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

struct Job {
    const char* name;
    bool on_copy;  // a turn: works on a fresh copy of the photo
    std::function<void(const fs::path&)> body;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 1;
    fs::path photo;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg.rfind("--", 0) == 0 || !photo.empty()) {
            std::fprintf(stderr, "usage: memory_bench [--rounds N] PHOTO\n");
            return 2;
        } else {
            photo = arg;
        }
    }
    if (photo.empty()) {
        std::fprintf(stderr, "usage: memory_bench [--rounds N] PHOTO\n");
        return 2;
    }
    tiltora::HAVE_JPEGTRAN = tiltora::probe_jpegtran();
    const bool jpeg = is_jpeg(photo);
    const auto turn = [jpeg](const fs::path& p) {
        if (jpeg)
            tiltora::rotate_jpeg_lossless_in_place(p, 90);
        else
            tiltora::rotate_nonjpeg_in_place(p, 90);
    };
    const std::vector<Job> jobs = {
        {"read_photo (classification read)", false,
         [](const fs::path& p) { tiltora::read_photo(p); }},
        {"load_rgb_for_ai", false, [](const fs::path& p) { tiltora::load_rgb_for_ai(p); }},
        {jpeg ? "rotate_jpeg_lossless_in_place 90" : "rotate_nonjpeg_in_place 90", true, turn},
        {"read_photo + turn_in_place 90 (a run)", true,
         [](const fs::path& p) {
             tiltora::JudgedPhoto judged = tiltora::read_photo(p);
             tiltora::turn_in_place(judged, 90);
         }},
    };

    std::random_device rd;
    const fs::path work = fs::temp_directory_path() / ("memory-bench-" + std::to_string(rd()));
    fs::create_directories(work);
    const fs::path copy = work / photo.filename();
    std::printf("%s, %.1f MB; %d round(s) per job, each in a fresh child process\n",
                photo.string().c_str(), static_cast<double>(fs::file_size(photo)) / 1e6, rounds);
    std::printf("  %-40s %10s %14s\n", "job", "ms", "peak RSS MB");
    for (const Job& job : jobs) {
        std::vector<double> ms;
        long peak_kb = 0;
        std::string failure;
        for (int round = 0; round < rounds; ++round) {
            if (job.on_copy)
                copy_flushed(photo, copy);
            const fs::path target = job.on_copy ? copy : photo;
            const Outcome outcome = in_child([&] { job.body(target); });
            peak_kb = std::max(peak_kb, outcome.peak_kb);
            if (outcome.ok)
                ms.push_back(outcome.ms);
            else if (failure.empty())
                failure = outcome.message;
        }
        if (ms.empty())
            std::printf("  %-40s failed: %s\n", job.name, failure.c_str());
        else
            std::printf("  %-40s %10.0f %14.1f\n", job.name, median(ms),
                        static_cast<double>(peak_kb) / 1024.0);
    }
    std::printf("  %-40s %10s %14.1f\n", "(this parent process, the floor)", "",
                static_cast<double>(self_peak_kb()) / 1024.0);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
