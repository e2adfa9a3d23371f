// tiltora-cli: the folder run from a terminal or a script. Parses its arguments, then runs the
// same worker as the window with an observer that writes to the console: the status line and a
// progress bar on standard error (redrawn in place on a terminal, plain lines otherwise), the
// details lines on standard output. Ctrl+C stops the run after the photo in hand. Exit status:
// 0 finished (with or without photos to review), 1 could not finish or stopped, 2 usage error.
// --undo FOLDER gives back the photos of the folder's last run that turned photos; --forget
// FOLDER deletes what that undo keeps.
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/platform.h"
#include "engine/rotate.h"
#include "run/caution.h"
#include "run/text.h"
#include "run/undo.h"
#include "run/worker.h"

#ifdef __SANITIZE_ADDRESS__
// ONNX Runtime leaves one small allocation of its own unreachable when its environment is
// created, and Qt keeps bookkeeping for threads it did not start; a sanitizer build would
// otherwise end some runs with a leak report and a failure.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libonnxruntime.so\nleak:libQt6Core.so\n";
}
#endif

namespace {

using namespace tiltora;

constexpr int EXIT_FINISHED = 0;
constexpr int EXIT_NOT_FINISHED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view USAGE =
    "Usage: tiltora-cli FOLDER [--caution extra-safe|recommended|more-automatic] [--threads N]\n"
    "       tiltora-cli --undo FOLDER | --forget FOLDER\n";
constexpr std::string_view HELP =
    "\n"
    "Turns the sideways and upside-down photos directly in FOLDER upright, in place: JPEG photos\n"
    "without re-compression, BMP, PNG and TIFF photos re-encoded exactly. Photos the program is\n"
    "unsure about, and photos that could not be handled, are left unchanged and listed in\n"
    "\"Tiltora - Needs Review.txt\" in FOLDER. The first run downloads the photo recognition\n"
    "model once.\n"
    "\n"
    "Options:\n"
    "  --caution LEVEL       how sure the program must be before it turns a photo:\n"
    "                        extra-safe (95 %), recommended (90 %, the default), more-automatic "
    "(80 %)\n"
    "  --threads N           threads the run may use in all, at most 64 count (default: as many\n"
    "                        as the processors it may run on); see the README for how they are\n"
    "                        shared out\n"
    "  --no-prepare-ahead    read each photo only when its turn comes (for benchmarks)\n"
    "  --undo                give back every photo that the last run turned in FOLDER, as it\n"
    "                        was before that run (a photo changed since is left alone)\n"
    "  --forget              delete the originals kept for --undo in FOLDER\n"
    "  --help                show this help\n"
    "\n"
    "Progress goes to standard error, the details of the run to standard output. Ctrl+C stops\n"
    "the run after the photo in hand; the review list then lists the photos checked so far.\n"
    "Exit status: 0 when the run finished (also with photos to review), 1 when it could not\n"
    "finish or was stopped, 2 for a usage error. With --undo: 0 when every photo was given back,\n"
    "1 otherwise.\n";

enum class Action { run, undo, forget };

struct Options {
    Action action = Action::run;
    std::filesystem::path folder;
    double threshold = *threshold_for(DEFAULT_CAUTION);
    RunEnvironment environment;
};

struct UsageError {
    std::string message;
};

std::optional<double> caution_threshold(std::string_view name) {
    if (name == "extra-safe")
        return threshold_for("Extra Safe");
    if (name == "recommended")
        return threshold_for("Recommended");
    if (name == "more-automatic")
        return threshold_for("More Automatic");
    return std::nullopt;
}

// Returns nullopt for --help.
std::optional<Options> parse(int argc, char** argv) {
    Options options;
    std::optional<std::filesystem::path> folder;
    bool options_ended = false;
    for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        const auto value_of = [&](std::string_view name) -> std::optional<std::string_view> {
            if (arg == name) {
                if (k + 1 >= argc)
                    throw UsageError{std::string(name) + " needs a value"};
                return std::string_view(argv[++k]);
            }
            if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                arg[name.size()] == '=') {
                return arg.substr(name.size() + 1);
            }
            return std::nullopt;
        };
        if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
            if (folder)
                throw UsageError{"only one FOLDER may be given"};
            folder = std::filesystem::path(argv[k]);
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg == "--help" || arg == "-h") {
            return std::nullopt;
        } else if (auto caution = value_of("--caution")) {
            auto threshold = caution_threshold(*caution);
            if (!threshold)
                throw UsageError{"unknown caution level: " + std::string(*caution)};
            options.threshold = *threshold;
        } else if (auto threads = value_of("--threads")) {
            int count = 0;
            const auto* end = threads->data() + threads->size();
            const auto result = std::from_chars(threads->data(), end, count);
            if (result.ec != std::errc{} || result.ptr != end || count < 1 || count > 1024) {
                throw UsageError{"--threads needs a whole number from 1 to 1024"};
            }
            options.environment.session.intra_op_threads = count;
        } else if (arg == "--no-prepare-ahead") {
            options.environment.prepare_ahead = false;
        } else if (arg == "--undo" || arg == "--forget") {
            const Action action = arg == "--undo" ? Action::undo : Action::forget;
            if (options.action != Action::run && options.action != action)
                throw UsageError{"--undo and --forget cannot be given together"};
            options.action = action;
        } else {
            throw UsageError{"unknown option: " + std::string(arg)};
        }
    }
    if (!folder)
        throw UsageError{"FOLDER is missing"};
    options.folder = *folder;
    return options;
}

bool is_terminal(std::FILE* stream) {
    return platform::is_terminal(stream);
}

class ConsoleObserver final : public RunObserver {
  public:
    ConsoleObserver(double threshold, bool live) : threshold_(threshold), live_(live) {}

    bool finished() const { return finished_; }

    void set_progress(double fraction) override {
        progress_ = fraction;
        if (live_)
            draw();
    }
    void set_status(const std::string& text) override {
        status_ = text;
        if (live_) {
            draw();
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    }
    void append_detail(const std::string& text) override {
        clear();
        std::fprintf(stdout, "%s\n", text.c_str());
        std::fflush(stdout);
        if (live_)
            draw();
    }
    void show_info(const std::string& title, const std::string& text) override {
        finished_ = title == "Finished";
        close_line();
        std::fprintf(stderr, "\n%s\n", text.c_str());
    }
    void show_error(const std::string& title, const std::string& text) override {
        close_line();
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    }
    void show_finished_with_review(const std::string& summary,
                                   const std::filesystem::path& review_path) override {
        finished_ = true;
        close_line();
        std::fprintf(stderr, "\n%s\nReview list: %s\n", summary.c_str(),
                     display_text(review_path).c_str());
    }
    double current_threshold() override { return threshold_; }
    void offer_undo(const std::filesystem::path& folder, std::uint64_t) override {
        undo_folder_ = display_text(folder);
    }
    void run_ended() override {
        close_line();
        if (!undo_folder_.empty())
            std::fprintf(stderr, "To undo this run: tiltora-cli --undo \"%s\"\n",
                         undo_folder_.c_str());
    }

  private:
    static constexpr int BAR_WIDTH = 30;

    void draw() {
        const double clamped = progress_ < 0 ? 0 : (progress_ > 1 ? 1 : progress_);
        const int filled = static_cast<int>(clamped * BAR_WIDTH + 0.5);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(BAR_WIDTH - filled), '-');
        std::fprintf(stderr, "\r\033[2K[%s] %3d%%  %s", bar.c_str(),
                     static_cast<int>(clamped * 100 + 0.5), status_.c_str());
        std::fflush(stderr);
        drawn_ = true;
    }
    void clear() {
        if (!drawn_)
            return;
        std::fprintf(stderr, "\r\033[2K");
        std::fflush(stderr);
        drawn_ = false;
    }
    // Leaves the last drawn line standing and moves below it.
    void close_line() {
        if (!drawn_)
            return;
        std::fprintf(stderr, "\n");
        std::fflush(stderr);
        drawn_ = false;
    }

    double threshold_;
    bool live_;
    double progress_ = 0;
    std::string status_;
    bool drawn_ = false;
    bool finished_ = false;
    std::string undo_folder_;
};

int undo(const std::filesystem::path& folder) {
    try {
        const UndoResult result = undo_last_run(folder);
        for (const std::string& line : undo_report_lines(result))
            std::fprintf(stdout, "%s\n", line.c_str());
        return result.changed.empty() && result.failed.empty() ? EXIT_FINISHED : EXIT_NOT_FINISHED;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", valid_utf8(failure.what()).c_str());
        return EXIT_NOT_FINISHED;
    }
}

int forget(const std::filesystem::path& folder) {
    try {
        forget_undo(folder);
        std::fprintf(stdout, "The originals kept for undo were deleted.\n");
        return EXIT_FINISHED;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", valid_utf8(failure.what()).c_str());
        return EXIT_NOT_FINISHED;
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::prepare_console();
    std::optional<Options> options;
    try {
        options = parse(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "tiltora-cli: %s\n%.*s", error.message.c_str(),
                     static_cast<int>(USAGE.size()), USAGE.data());
        return EXIT_USAGE;
    }
    if (!options) {
        std::fprintf(stdout, "%.*s%.*s", static_cast<int>(USAGE.size()), USAGE.data(),
                     static_cast<int>(HELP.size()), HELP.data());
        return EXIT_FINISHED;
    }

    if (options->action == Action::undo)
        return undo(options->folder);
    if (options->action == Action::forget)
        return forget(options->folder);

    probe_jpegtran();
    // Ctrl+C asks the run to stop between two photos; a photo is never left half replaced.
    static std::atomic<bool> stop_requested{false};
    try {
        platform::stop_on_interrupt(stop_requested);
        options->environment.stop = &stop_requested;
    } catch (const std::system_error&) {
        // Ctrl+C then ends the program as it would any other; every replacement is atomic.
    }
    ConsoleObserver observer(options->threshold, is_terminal(stderr));
    worker(options->folder, observer, options->environment);
    return observer.finished() ? EXIT_FINISHED : EXIT_NOT_FINISHED;
}
