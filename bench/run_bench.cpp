// Whole folder runs and the stages they are made of, for scripts/bench-run.sh.
//
//   run_bench run MODEL FOLDER [--threads N] [--spin 0|1] [--keep-spinning] [--batch N] [--serial]
//       One folder run (worker) on FOLDER, which it changes; prints its wall time, the summary
//       and the peak resident memory of this process. The defaults are the program's; --spin 0:
//       intra-op threads that never spin; --keep-spinning: spinning threads that go on spinning
//       a while after each Run(); --batch: photos per batch; --serial: one thing at a time.
//   run_bench stages MODEL FOLDER [--threads N] [--rounds R]
//       Each stage alone, as a median over the photos and rounds: read_photo (the preparation),
//       one inference Run() with spinning threads and without, and turn_in_place on a copy of
//       each photo the model wants turned; and two read_photo side by side on two threads
//       (the wall time of the pair).
//   run_bench inference MODEL FOLDER --threads N --sessions K [--callers L] [--rounds R]
//       Inferences side by side: N intra-op threads shared out among K sessions, L threads
//       (default K) each calling Run() on session (its index mod K) in turn, on the tensor of
//       the first photo of FOLDER; prints the wall time per inference over the rounds (each round
//       8 inferences per caller) and the peak resident memory.
//   run_bench contend MODEL FOLDER [--threads N] [--rounds R]
//       What a helper thread costs the inference threads and the other way round: Run() alone
//       and while a second thread keeps reading photos (read_photo) or turning copies of them
//       (turn_in_place), with spinning intra-op threads and without, and the helper's own
//       times alone and beside the inference.
//
// Prints figures only; it asserts nothing about them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/model/classifier.h"
#include "engine/photo.h"
#include "engine/turn/rotate.h"
#include "run/listing.h"
#include "run/observer.h"
#include "run/worker.h"

namespace fs = std::filesystem;
using namespace tiltora;

namespace {

using bench_support::median;
using bench_support::peak_rss_kb;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class QuietObserver : public RunObserver {
  public:
    std::string last_status;
    std::string error;
    void set_progress(double) override {}
    void set_status(const std::string& text) override { last_status = text; }
    void append_detail(const std::string&) override {}
    void show_error(const std::string&, const std::string& text) override { error = text; }
    void run_finished(const RunReport&) override {}
    double current_threshold() override { return 0.9; }
    void run_ended() override {}
};

struct Options {
    std::string command;
    fs::path model;
    fs::path folder;
    int threads = 0;
    bool spin = true;
    bool serial = false;
    std::size_t batch = 0;
    int rounds = 3;
    bool keep_spinning = false;
    std::size_t sessions = 1;
    std::size_t callers = 0;
};

int run_mode(const Options& options) {
    RunEnvironment environment;
    environment.model.model_file = options.model;
    environment.session.intra_op_threads = options.threads;
    environment.session.intra_op_spinning = options.spin;
    environment.session.stop_spinning_after_run = !options.keep_spinning;
    environment.prepare_ahead = !options.serial;
    environment.batch_photos = options.batch;
    HAVE_JPEGTRAN = probe_jpegtran();
    QuietObserver observer;
    const auto start = Clock::now();
    worker(options.folder, observer, environment);
    const double ms = ms_since(start);
    if (!observer.error.empty()) {
        std::printf("error %s\n", observer.error.c_str());
        return 1;
    }
    std::printf("ms %.1f peak_kb %ld summary %s\n", ms, peak_rss_kb(),
                observer.last_status.c_str());
    return 0;
}

int stages_mode(const Options& options) {
    HAVE_JPEGTRAN = probe_jpegtran();
    SessionOptions session_options;
    session_options.intra_op_threads = options.threads;
    session_options.intra_op_spinning = true;
    Session spinning = open_session(options.model, session_options);
    session_options.intra_op_spinning = false;
    Session resting = open_session(options.model, session_options);
    const std::vector<float> blank(TENSOR_VALUES, 0.0f);
    spinning.run(blank);
    resting.run(blank);

    std::random_device rd;
    const fs::path work = fs::temp_directory_path() / ("run-bench-" + std::to_string(rd()));
    fs::create_directories(work);
    std::vector<double> read, read_pair, run_spinning, run_resting, turn;
    int photos = 0;
    int turned = 0;
    // Each Run() block uses one session only, and a pause follows the spinning one: a spinning
    // session's threads keep spinning for a while after its Run() returns, and would slow
    // whatever runs next.
    const std::vector<PhotoEntry> entries = list_photos(options.folder);
    std::vector<int> corrections;
    for (const PhotoEntry& entry : entries) {
        const OrientationResult result =
            result_from_scores(resting.run(read_photo(entry.path).tensor()));
        corrections.push_back(result.confidence < 0.9 ? 0 : result.correction);
        ++photos;
        turned += corrections.back() != 0;
    }
    for (int round = 0; round < options.rounds; ++round) {
        std::vector<std::vector<float>> tensors;
        for (const PhotoEntry& entry : entries) {
            const auto start = Clock::now();
            const JudgedPhoto judged = read_photo(entry.path);
            read.push_back(ms_since(start));
            tensors.emplace_back(judged.tensor().begin(), judged.tensor().end());
        }
        for (std::size_t k = 0; k + 1 < entries.size(); k += 2) {
            const auto start = Clock::now();
            std::thread other([&] { read_photo(entries[k + 1].path); });
            read_photo(entries[k].path);
            other.join();
            read_pair.push_back(ms_since(start));
        }
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (corrections[k] == 0)
                continue;
            const fs::path copy = work / entries[k].path.filename();
            fs::copy_file(entries[k].path, copy, fs::copy_options::overwrite_existing);
            JudgedPhoto to_turn = read_photo(copy, false);
            const auto start = Clock::now();
            turn_in_place(to_turn, corrections[k]);
            turn.push_back(ms_since(start));
            fs::remove(copy);
        }
        for (const bool spin : {false, true}) {
            Session& session = spin ? spinning : resting;
            for (const std::vector<float>& tensor : tensors) {
                const auto start = Clock::now();
                session.run(tensor);
                (spin ? run_spinning : run_resting).push_back(ms_since(start));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    fs::remove_all(work);
    std::printf(
        "photos %d turned %d read %.1f run_spinning %.1f run_resting %.1f turn %.1f read_pair "
        "%.1f\n",
        photos, turned, median(read), median(run_spinning), median(run_resting), median(turn),
        median(read_pair));
    return 0;
}

// Keeps doing `job` on a second thread, timing each, until stopped.
class Helper {
  public:
    explicit Helper(std::function<double()> job)
        : thread_([this, job] {
              while (!stop_.load())
                  times_.push_back(job());
          }) {}
    std::vector<double> stop() {
        stop_ = true;
        thread_.join();
        return times_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<double> times_;
    std::thread thread_;
};

int contend_mode(const Options& options) {
    HAVE_JPEGTRAN = probe_jpegtran();
    std::vector<fs::path> photos;
    for (const PhotoEntry& entry : list_photos(options.folder))
        photos.push_back(entry.path);
    if (photos.empty())
        throw std::runtime_error("no photos");
    std::random_device rd;
    const fs::path work = fs::temp_directory_path() / ("run-bench-" + std::to_string(rd()));
    fs::create_directories(work);
    const JudgedPhoto first = read_photo(photos.front());
    const std::vector<float> tensor(first.tensor().begin(), first.tensor().end());
    std::size_t next = 0;
    const auto read_job = [&] {
        const fs::path& photo = photos[next++ % photos.size()];
        const auto start = Clock::now();
        read_photo(photo);
        return ms_since(start);
    };
    const auto turn_job = [&] {
        const fs::path& photo = photos[next++ % photos.size()];
        const fs::path copy = work / photo.filename();
        fs::copy_file(photo, copy, fs::copy_options::overwrite_existing);
        JudgedPhoto judged = read_photo(copy, false);
        const auto start = Clock::now();
        turn_in_place(judged, 90);
        return ms_since(start);
    };
    const int runs = 8 * options.rounds;
    for (const bool spin : {true, false}) {
        SessionOptions session_options;
        session_options.intra_op_threads = options.threads;
        session_options.intra_op_spinning = spin;
        Session session = open_session(options.model, session_options);
        session.run(tensor);
        const auto runs_of = [&] {
            std::vector<double> times;
            for (int k = 0; k < runs; ++k) {
                const auto start = Clock::now();
                session.run(tensor);
                times.push_back(ms_since(start));
            }
            return median(times);
        };
        std::vector<double> read_alone, turn_alone;
        for (int k = 0; k < runs / 2; ++k) {
            read_alone.push_back(read_job());
            turn_alone.push_back(turn_job());
        }
        const double alone = runs_of();
        Helper reader(read_job);
        const double beside_reads = runs_of();
        const std::vector<double> reads = reader.stop();
        Helper turner(turn_job);
        const double beside_turns = runs_of();
        const std::vector<double> turns = turner.stop();
        std::printf(
            "spin %d run_alone %.1f run_beside_reads %.1f run_beside_turns %.1f "
            "read_alone %.1f read_beside %.1f turn_alone %.1f turn_beside %.1f\n",
            spin ? 1 : 0, alone, beside_reads, beside_turns, median(read_alone), median(reads),
            median(turn_alone), median(turns));
    }
    fs::remove_all(work);
    return 0;
}

int inference_mode(const Options& options) {
    const std::vector<PhotoEntry> entries = list_photos(options.folder);
    if (entries.empty())
        throw std::runtime_error("no photos");
    const JudgedPhoto first = read_photo(entries.front().path);
    const std::vector<float> tensor(first.tensor().begin(), first.tensor().end());
    const std::size_t k_sessions = std::max<std::size_t>(options.sessions, 1);
    const std::size_t callers = options.callers > 0 ? options.callers : k_sessions;
    const int total = std::max(options.threads, 1);
    std::vector<Session> sessions;
    for (std::size_t k = 0; k < k_sessions; ++k) {
        SessionOptions session_options;
        // The threads shared out as evenly as they go, the first sessions taking one more.
        session_options.intra_op_threads = std::max<int>(
            1, total / static_cast<int>(k_sessions) +
                   (static_cast<int>(k) < total % static_cast<int>(k_sessions) ? 1 : 0));
        sessions.push_back(open_session(options.model, session_options));
        sessions.back().run(tensor);
    }
    std::vector<double> per_inference;
    for (int round = 0; round < options.rounds; ++round) {
        constexpr int RUNS = 8;
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (std::size_t c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                for (int r = 0; r < RUNS; ++r)
                    sessions[c % k_sessions].run(tensor);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        per_inference.push_back(ms_since(start) / static_cast<double>(RUNS * callers));
    }
    std::printf(
        "threads %d sessions %zu callers %zu ms_per_inference %.2f least %.2f peak_kb %ld\n", total,
        k_sessions, callers, median(per_inference),
        *std::min_element(per_inference.begin(), per_inference.end()), peak_rss_kb());
    return 0;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: run_bench run MODEL FOLDER [--threads N] [--spin 0|1] [--keep-spinning] "
                 "[--batch N] [--serial]\n"
                 "       run_bench stages MODEL FOLDER [--threads N] [--rounds R]\n"
                 "       run_bench inference MODEL FOLDER --threads N --sessions K [--callers L] "
                 "[--rounds R]\n"
                 "       run_bench contend MODEL FOLDER [--threads N] [--rounds R]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (arg == "--threads") {
            options.threads = std::stoi(value());
        } else if (arg == "--spin") {
            options.spin = value() == "1";
        } else if (arg == "--keep-spinning") {
            options.keep_spinning = true;
        } else if (arg == "--serial") {
            options.serial = true;
        } else if (arg == "--batch") {
            options.batch = static_cast<std::size_t>(std::max(0, std::stoi(value())));
        } else if (arg == "--sessions") {
            options.sessions = static_cast<std::size_t>(std::max(1, std::stoi(value())));
        } else if (arg == "--callers") {
            options.callers = static_cast<std::size_t>(std::max(0, std::stoi(value())));
        } else if (arg == "--rounds") {
            options.rounds = std::max(1, std::stoi(value()));
        } else if (arg.rfind("--", 0) == 0) {
            usage();
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 3)
        usage();
    options.command = positional[0];
    options.model = positional[1];
    options.folder = positional[2];
    try {
        if (options.command == "run")
            return run_mode(options);
        if (options.command == "stages")
            return stages_mode(options);
        if (options.command == "inference")
            return inference_mode(options);
        if (options.command == "contend")
            return contend_mode(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "run_bench: %s\n", e.what());
        return 1;
    }
    usage();
}
