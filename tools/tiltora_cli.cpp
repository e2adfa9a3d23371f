// tiltora-cli: the folder run from a terminal or a script. Parses its arguments, then runs the
// same worker as the window with an observer that writes to the console: on a terminal one
// progress line on standard error redrawn in place (count, rate, time left), plain status lines
// otherwise; the details lines on standard output, or with --json one JSON object per photo and a
// summary object there and the details on standard error. Ctrl+C stops the run after the photo
// in hand. Exit status: 0 finished (with or without photos to review), 1 could not finish or
// stopped, 2 usage error, 3 (only with --strict) finished with failed photos. --undo FOLDER
// gives back the photos of the folder's last run that turned photos; --forget FOLDER deletes
// what that undo keeps; both take --recursive.
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/file/file_reading.h"
#include "engine/platform/platform.h"
#include "engine/turn/rotate.h"
#include "run/caution.h"
#include "run/json_lines.h"
#include "run/plan.h"
#include "run/text.h"
#include "run/undo.h"
#include "run/worker.h"

#ifdef __SANITIZE_ADDRESS__
// ONNX Runtime leaves one small allocation of its own unreachable when its environment is
// created, and Qt keeps bookkeeping for threads it did not start; a sanitizer build would
// otherwise end some runs with a leak report and a failure.
extern "C" const char* __lsan_default_suppressions() {
    // The sanitizer runtime finds this function by its name, hence extern "C". Each line of the
    // string drops leaks whose stack matches the pattern after "leak:".
    return "leak:libonnxruntime.so\nleak:libQt6Core.so\n";
}
#endif

namespace {

using namespace tiltora;

// printf-style UTF-8 text to a console (as UTF-16, whatever its code page) or wherever else the
// stream goes: platform::write_text.
template <typename... Args>
void print(std::FILE* stream, const char* format, Args... args) {
    // Without arguments the text is written as it is, not as a format, so a percent sign in it
    // needs no doubling.
    if constexpr (sizeof...(Args) == 0) {
        platform::write_text(stream, format);
    } else {
        // The first call only measures: its result is the length without the final NUL, or
        // negative when formatting fails.
        const int size = std::snprintf(nullptr, 0, format, args...);
        if (size <= 0)
            return;
        std::string text(static_cast<std::size_t>(size), '\0');
        // The size passed is one more than the string's length, because snprintf also writes a
        // NUL; it lands on the terminator that std::string keeps behind its characters.
        std::snprintf(text.data(), text.size() + 1, format, args...);
        platform::write_text(stream, text);
    }
}

constexpr int EXIT_FINISHED = 0;
constexpr int EXIT_NOT_FINISHED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED_PHOTOS = 3;  // only with --strict

#ifndef TILTORA_VERSION
// Used when the build defines no version; --version then prints "tiltora-cli unknown".
#define TILTORA_VERSION "unknown"
#endif

constexpr std::string_view USAGE =
    "Usage: tiltora-cli FOLDER... [--recursive] [--caution extra-safe|recommended|more-automatic]\n"
    "                   [--files-from FILE [-0]] [--shard I/N] [--incremental] [--dry-run]\n"
    "                   [--json] [--quiet] [--strict] [--threads N]\n"
    "                   [--jpeg-edges tag|trim|refuse]\n"
    "       tiltora-cli --undo FOLDER... | --forget FOLDER... [--recursive]\n"
    "       tiltora-cli --version | --help\n";
// Pass this as an argument to print, not as the format: it holds percent signs, as in "95 %",
// which a format would take for conversions.
constexpr std::string_view HELP =
    "\n"
    "Turns the sideways and upside-down photos directly in each FOLDER upright, in place: JPEG\n"
    "photos without re-compression, BMP, PNG and TIFF photos re-encoded exactly. Photos the\n"
    "program is unsure about, and photos that could not be handled, are left unchanged and listed\n"
    "in \"Tiltora - Needs Review.txt\" in their folder. The first run downloads the photo\n"
    "recognition model once.\n"
    "\n"
    "Options:\n"
    "  --caution LEVEL       how sure the program must be before it turns a photo:\n"
    "                        extra-safe (95 %), recommended (90 %, the default), more-automatic "
    "(80 %)\n"
    "  --recursive, -r       also the folders below each FOLDER (not hidden ones, not links to\n"
    "                        folders); each folder gets its own review list and its own undo\n"
    "  --files-from FILE     also exactly the photos FILE names, one path a line (- for standard\n"
    "                        input); with -0 (--null) the paths are separated by NUL bytes\n"
    "  --shard I/N           only the I-th of N shares of the folders (I from 0 to N-1), split by\n"
    "                        a hash of each folder's path relative to the FOLDER given, so that\n"
    "                        N processes or machines share one tree without overlap; a folder\n"
    "                        is never split, its photos, review list and undo are one share's\n"
    "  --incremental, -i     skip the photos that an earlier --incremental run judged with the\n"
    "                        same model and caution level and that are unchanged since (size,\n"
    "                        times, file id and content); they keep that outcome\n"
    "  --dry-run, -n         judge every photo and report what would be done; change nothing,\n"
    "                        write no review list, keep no undo\n"
    "  --json                one JSON object per photo on standard output, then a summary object;\n"
    "                        nothing else goes to standard output\n"
    "  --quiet, -q           print only problems and the summary\n"
    "  --strict              exit with 3 when the run finished but some photos failed\n"
    "  --threads N           threads the run may use in all, at most 64 count (default: as many\n"
    "                        as the processors it may run on); see the README for how they are\n"
    "                        shared out\n"
    "  --jpeg-edges RULE     a JPEG whose size does not fit its compression block grid cannot be\n"
    "                        turned losslessly without cutting its edge: tag turns it by its\n"
    "                        orientation tag, changing no pixel (the default); trim turns the\n"
    "                        pixels and cuts the partial blocks at the edge; refuse leaves it\n"
    "                        unchanged and lists it for review\n"
    "  --no-prepare-ahead    read each photo only when its turn comes (for benchmarks)\n"
    "  --undo                give back every photo that the last run turned in FOLDER, as it\n"
    "                        was before that run (a photo changed since is left alone)\n"
    "  --forget              delete the originals kept for --undo in FOLDER\n"
    "  --version             show the version\n"
    "  --help, -h            show this help\n"
    "\n"
    "Progress goes to standard error (one line redrawn in place on a terminal), the details of\n"
    "the run to standard output (to standard error with --json). Ctrl+C stops the run after the\n"
    "photo in hand; the review list then lists the photos checked so far.\n"
    "Exit status: 0 when the run finished (also with photos to review or failed photos), 1 when\n"
    "it could not finish or was stopped, 2 for a usage error, 3 with --strict when it finished\n"
    "and photos failed. With --undo: 0 when every photo was given back, 1 otherwise.\n";

// `run` doubles as "no action chosen yet" while parse goes through the arguments.
enum class Action { run, undo, forget, help, version };

// What parse found on the command line. The photos of a --files-from list are not in it yet:
// run_cli reads the list and puts them in request.files.
struct Options {
    Action action = Action::run;
    RunRequest request;
    std::optional<std::string> files_from;
    bool null_separated = false;
    bool quiet = false;
    bool json = false;
    bool strict = false;
    // The result is dereferenced unchecked, so DEFAULT_CAUTION has to be a name that threshold_for
    // knows.
    double threshold = *threshold_for(DEFAULT_CAUTION);
    RunEnvironment environment;
};

// Not derived from std::exception, so run_cli can tell it from other failures: this one gets the
// usage text printed after its message, the others just their message.
struct UsageError {
    std::string message;
};

// Maps the command line's spelling to the level names that threshold_for takes. The match is
// exact, case included; any other name gives nullopt, which parse reports.
std::optional<double> caution_threshold(std::string_view name) {
    if (name == "extra-safe")
        return threshold_for("Extra Safe");
    if (name == "recommended")
        return threshold_for("Recommended");
    if (name == "more-automatic")
        return threshold_for("More Automatic");
    return std::nullopt;
}

template <typename T>
bool whole_number(std::string_view text, T& out) {
    // from_chars skips no blanks, takes no plus sign and stops at the first character that does
    // not fit, so the end pointer has to be compared too: "12x" parses as 12 but stops before the
    // x and is refused. A number too large for T sets an error. A minus sign is accepted for a
    // signed T only.
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, out);
    return result.ec == std::errc{} && result.ptr == end && !text.empty();
}

// A path from a command-line argument or a line of a list: the bytes as they are on POSIX, UTF-8
// where the system's names are UTF-16.
std::filesystem::path path_of(std::string_view text) {
    // The char8_t characters are what tell path that the bytes are UTF-8; from a plain
    // std::string, Windows would convert them by the ANSI code page.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The arguments after the program's name.
Options parse(const std::vector<std::string>& arguments) {
    // Arguments are taken from left to right, and a repeated --caution, --threads, --shard or
    // --jpeg-edges replaces the earlier value. Errors are thrown as UsageError at the first
    // argument that is wrong.
    Options options;
    bool options_ended = false;
    const std::size_t count = arguments.size();
    for (std::size_t k = 0; k < count; ++k) {
        const std::string_view arg = arguments[k];
        // Takes the value of an option written as "--name value" or "--name=value", or gives
        // nullopt if the argument is another option. It moves k only on a match, in the first
        // form, so the chain below can try one name after another and the loop then skips the
        // value. The view returned points into `arguments`.
        const auto value_of = [&](std::string_view name) -> std::optional<std::string_view> {
            if (arg == name) {
                if (k + 1 >= count)
                    throw UsageError{std::string(name) + " needs a value"};
                // The next argument is taken whatever it looks like, which lets "--files-from -"
                // name standard input.
                return std::string_view(arguments[++k]);
            }
            // For "--threads=4" the name has 9 characters, the character at index 9 is the equals
            // sign and the value starts at 10. "--threads=" gives an empty value, not nullopt, so
            // its own check refuses it instead of "unknown option".
            if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                arg[name.size()] == '=') {
                return arg.substr(name.size() + 1);
            }
            return std::nullopt;
        };
        // Repeating the same action is allowed; switching between undo and forget is not.
        const auto set_action = [&](Action action) {
            if (options.action != Action::run && options.action != action)
                throw UsageError{"--undo and --forget cannot be given together"};
            options.action = action;
        };
        // A folder is whatever follows "--", and before that an argument that is empty, is a lone
        // dash or does not start with a dash. The test for empty has to come before arg[0].
        if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
            options.request.folders.push_back(path_of(arg));
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg == "--help" || arg == "-h") {
            // Returns a fresh Options at once: what came before is dropped and the checks after
            // the loop are skipped, so --help needs no FOLDER. An error in an earlier argument has
            // already been thrown by then.
            Options help;
            help.action = Action::help;
            return help;
        } else if (arg == "--version") {
            Options version;
            version.action = Action::version;
            return version;
        } else if (auto caution = value_of("--caution")) {
            auto threshold = caution_threshold(*caution);
            if (!threshold)
                throw UsageError{"unknown caution level: " + std::string(*caution)};
            options.threshold = *threshold;
        } else if (auto threads = value_of("--threads")) {
            int number = 0;
            // int lets a minus sign through whole_number, so the lower bound refuses -4 as well as
            // 0.
            if (!whole_number(*threads, number) || number < 1 || number > 1024)
                throw UsageError{"--threads needs a whole number from 1 to 1024"};
            options.environment.session.intra_op_threads = number;
        } else if (auto shard = value_of("--shard")) {
            const std::size_t slash = shard->find('/');
            std::uint32_t index = 0;
            std::uint32_t of = 0;
            // "2/8" gives index 2 of 8; "8/8" is refused because the index counts from 0. The npos
            // test comes first, so the substr calls run only with a real slash. Only the first
            // slash splits: "1/2/3" leaves "2/3", which is no whole number.
            if (slash == std::string_view::npos || !whole_number(shard->substr(0, slash), index) ||
                !whole_number(shard->substr(slash + 1), of) || of < 1 || of > 1000000 ||
                index >= of)
                throw UsageError{"--shard needs I/N with N from 1 to 1000000 and I from 0 to N-1"};
            options.request.shard_index = index;
            options.request.shard_count = of;
        } else if (auto list = value_of("--files-from")) {
            if (options.files_from)
                throw UsageError{"--files-from may be given once"};
            options.files_from = std::string(*list);
        } else if (arg == "-0" || arg == "--null") {
            options.null_separated = true;
        } else if (arg == "--recursive" || arg == "-r") {
            options.request.recursive = true;
        } else if (arg == "--incremental" || arg == "-i") {
            options.environment.incremental = true;
        } else if (arg == "--dry-run" || arg == "-n") {
            options.environment.dry_run = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (arg == "--strict") {
            options.strict = true;
        } else if (auto edges = value_of("--jpeg-edges")) {
            if (*edges == "tag")
                options.environment.jpeg_edges = JpegEdges::tag;
            else if (*edges == "trim")
                options.environment.jpeg_edges = JpegEdges::trim;
            else if (*edges == "refuse")
                options.environment.jpeg_edges = JpegEdges::refuse;
            else
                throw UsageError{"--jpeg-edges needs tag, trim or refuse"};
        } else if (arg == "--no-prepare-ahead") {
            options.environment.prepare_ahead = false;
        } else if (arg == "--undo") {
            set_action(Action::undo);
        } else if (arg == "--forget") {
            set_action(Action::forget);
        } else {
            throw UsageError{"unknown option: " + std::string(arg)};
        }
    }
    // Options may come in any order, so combinations can be checked only once the loop is over.
    if (options.null_separated && !options.files_from)
        throw UsageError{"-0 goes with --files-from"};
    if (options.action != Action::run) {
        if (options.files_from || options.request.shard_count > 1 || options.json ||
            options.environment.dry_run || options.environment.incremental)
            throw UsageError{"--undo and --forget take only folders and --recursive"};
    }
    // A list alone is enough for a run. An undo or forget with a list was refused above, so those
    // two get past here only with a folder.
    if (options.request.folders.empty() && !options.files_from)
        throw UsageError{"FOLDER is missing"};
    return options;
}

// The paths of a --files-from list: one a line (a line's final CR dropped, empty lines skipped),
// or separated by NUL bytes.
std::vector<std::filesystem::path> read_file_list(const std::string& source, bool null_separated) {
    // Failures are thrown as exceptions, which run_cli reports with the exit status of a usage
    // error. An empty list gives an empty vector.
    std::string text;
    if (source == "-") {
        // The list's bytes as they are: no CR dropped, no Ctrl+Z taken as its end (Windows).
        platform::use_binary_mode(stdin);
        char buffer[1 << 16];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;)
            text.append(buffer, got);
        // fread returns 0 at the end of the input and on an error alike; without this check a
        // broken read would pass for a shorter list.
        if (std::ferror(stdin) != 0)
            throw std::runtime_error("Could not read the list of photos from standard input");
    } else {
        const std::vector<std::uint8_t> bytes = read_whole_file(path_of(source));
        text.assign(bytes.begin(), bytes.end());
    }
    std::vector<std::filesystem::path> paths;
    const char separator = null_separated ? '\0' : '\n';
    std::size_t start = 0;
    while (start < text.size()) {
        // The last item needs no separator after it. From "a.jpg\r\n\nb.jpg" the first item ends
        // at 6 and loses its CR, the empty one at 7 is skipped, and the third runs to the end at
        // 13; start becomes 14 and the loop ends.
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view item(text.data() + start, end - start);
        // Between NUL bytes a CR belongs to the file name and stays.
        if (!null_separated && !item.empty() && item.back() == '\r')
            item.remove_suffix(1);
        if (!item.empty())
            paths.push_back(path_of(item));
        start = end + 1;
    }
    return paths;
}

// "1:02:03" or "2:03".
std::string clock_text(double seconds) {
    // Rounds before the parts are split off, so 59.6 gives "1:00" and not "0:60", and 3599.5
    // already takes the form with hours. Adding 0.5 and truncating rounds correctly for values
    // from 0 up, which is what pace passes.
    const auto whole = static_cast<long long>(seconds + 0.5);
    char text[48];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

// Turns the worker's calls into console output and keeps the totals for the exit status and the
// JSON summary. A details line waits in `pending_` until photo_done says how its photo ended, or
// until another call shows that it belongs to none. The progress line shares the terminal with the
// other text, so `drawn_` tracks whether it stands on the screen: before other output it is either
// erased or closed with a newline.
class ConsoleObserver final : public RunObserver {
  public:
    // `live` says whether the progress line may be drawn. With --json the details go to standard
    // error, which leaves standard output to the JSON objects.
    ConsoleObserver(const Options& options, bool live)
        : threshold_(options.threshold),
          live_(live),
          quiet_(options.quiet),
          json_(options.json),
          details_(options.json ? stderr : stdout),
          recursive_(options.request.recursive) {}

    // Stays false when the run was stopped or never reached run_finished; run_cli derives the exit
    // status from it.
    bool finished() const { return finished_; }
    std::uint64_t failed_photos() const { return counts_[index(PhotoOutcome::failed)]; }

    void set_progress(double fraction) override {
        progress_ = fraction;
        if (live_)
            draw();
    }
    void set_status(const std::string& text) override {
        status_ = text;
        if (live_) {
            draw();
        } else if (!quiet_) {
            print(stderr, "%s\n", text.c_str());
        }
    }
    // Holds one line at most. A line still waiting when the next one comes got no photo_done, so
    // it is about no photo and is printed even with --quiet.
    void append_detail(const std::string& text) override {
        // A photo's line waits for its photo_done: --quiet prints only those of failed photos.
        flush_pending();
        pending_ = text;
    }
    void photo_done(const PhotoReport& report) override {
        if (pending_ && (!quiet_ || report.outcome == PhotoOutcome::failed))
            print_detail(*pending_);
        // Dropped also when --quiet kept it from being printed; otherwise the next flush_pending
        // would print it after all.
        pending_.reset();
        ++counts_[index(report.outcome)];
        folders_.insert(report.folder);
        // The zero time means that no photo is done yet. The clock starts with the first photo
        // done, so that the preparation before it does not lower the rate.
        if (started_ == std::chrono::steady_clock::time_point{})
            started_ = std::chrono::steady_clock::now();
        if (json_) {
            const std::string line = photo_json(report);
            print(stdout, "%s\n", line.c_str());
            // A program reading through a pipe gets the object as soon as the photo is done, not
            // when the buffer fills.
            std::fflush(stdout);
        }
    }
    void show_error(const std::string& title, const std::string& text) override {
        // The waiting line goes out first, to keep the order of events, and then the progress line
        // is closed so that the message starts on a line of its own.
        flush_pending();
        close_line();
        print(stderr, "%s: %s\n", title.c_str(), text.c_str());
        // Kept without the title for print_summary; a later error replaces it.
        error_ = text;
    }
    void run_finished(const RunReport& report) override {
        flush_pending();
        // What the run turned can be given back, a stopped run's too (run_ended says how).
        if (report.undo)
            undo_folder_ = display_text(report.undo->folder);
        // A stopped run ends with its status line, as the window's does.
        if (report.stopped)
            return;
        // Set only past the return above, so a stopped run ends with exit status 1.
        finished_ = true;
        close_line();
        if (report.review_list) {
            summary_ = report.summary;
            print(stderr, "\n%s\nReview list: %s\n", report.summary.c_str(),
                  display_text(*report.review_list).c_str());
        } else {
            // Without a review list only the summary's first line goes into the JSON object. If
            // there is no newline, find gives npos and substr keeps the whole text.
            summary_ = report.summary.substr(0, report.summary.find('\n'));
            print(stderr, "\n%s\n", finished_text(report).c_str());
        }
    }
    double current_threshold() override { return threshold_; }
    // Prints the hint last, below the closed progress line. After a recursive run it repeats
    // --recursive, because each folder of the tree keeps its own undo: tiltora-cli --undo
    // --recursive "/photos".
    void run_ended() override {
        flush_pending();
        close_line();
        if (!undo_folder_.empty())
            print(stderr, "To undo this run: tiltora-cli --undo %s\"%s\"\n",
                  recursive_ ? "--recursive " : "", undo_folder_.c_str());
    }

    // The summary object of --json.
    void print_summary(int exit_status, bool dry_run) const {
        // Counts the review lists present on disk in the folders of the photos reported. A dry run
        // writes none, so a list found then would be an earlier run's and the count stays 0. The
        // error_code form makes a folder that cannot be read count as 0 instead of throwing.
        std::uint64_t lists = 0;
        if (!dry_run) {
            for (const std::filesystem::path& folder : folders_) {
                std::error_code ec;
                lists += std::filesystem::is_regular_file(folder / REVIEW_LIST_NAME, ec);
            }
        }
        const auto count = [&](PhotoOutcome outcome) {
            return std::to_string(counts_[index(outcome)]);
        };
        // The sum over the outcomes, so skipped and failed photos count as checked too.
        std::uint64_t checked = 0;
        for (const std::uint64_t c : counts_)
            checked += c;
        // The arguments go through C varargs, where types have to match the format exactly: hence
        // the casts for %llu, since uint64_t is a different type from one platform to another. The
        // temporary strings behind the c_str() calls live until print returns. An absent error is
        // written as a bare null, not as a quoted string.
        print(stdout,
              "{\"summary\":true,\"finished\":%s,\"exit_status\":%d,\"dry_run\":%s,"
              "\"checked\":%llu,\"turned\":%s,\"upright\":%s,\"review\":%s,"
              "\"failed\":%s,\"skipped\":%s,\"folders\":%zu,\"review_lists\":%llu,"
              "\"text\":%s,\"error\":%s}\n",
              finished_ ? "true" : "false", exit_status, dry_run ? "true" : "false",
              static_cast<unsigned long long>(checked), count(PhotoOutcome::turned).c_str(),
              count(PhotoOutcome::upright).c_str(), count(PhotoOutcome::review).c_str(),
              count(PhotoOutcome::failed).c_str(), count(PhotoOutcome::skipped).c_str(),
              folders_.size(), static_cast<unsigned long long>(lists),
              json_quote(valid_utf8(summary_)).c_str(),
              error_ ? json_quote(valid_utf8(*error_)).c_str() : "null");
        std::fflush(stdout);
    }

  private:
    static constexpr int BAR_WIDTH = 30;

    static std::size_t index(PhotoOutcome outcome) { return static_cast<std::size_t>(outcome); }

    void print_detail(const std::string& text) {
        // Details and progress line may share a terminal, so the line is erased first and drawn
        // again below the new text. The flush between the two matters: the details may be on
        // standard output, whose buffer could otherwise appear after the redrawn line.
        clear();
        print(details_, "%s\n", text.c_str());
        std::fflush(details_);
        if (live_)
            draw();
    }
    // A details line that belongs to no photo: a note, the summary, the review lists.
    void flush_pending() {
        if (pending_)
            print_detail(*pending_);
        pending_.reset();
    }

    // The count, rate and time left, once a photo is done.
    std::string pace() const {
        // Gives an empty string while there is nothing to measure, so draw can append it
        // unconditionally.
        std::uint64_t done = 0;
        for (const std::uint64_t c : counts_)
            done += c;
        if (done == 0 || started_ == std::chrono::steady_clock::time_point{})
            return {};
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        // Just after the first photo the elapsed time is close to zero, and dividing by it would
        // show an absurd rate.
        if (elapsed <= 0.05)
            return {};
        const double rate = static_cast<double>(done) / elapsed;
        // The photos' share of the bar is 0.15 to 1.
        const double share = (progress_ - 0.15) / 0.85;
        char text[96];
        // Outside these bounds no time is shown: at 0 the estimate would divide by zero, and at 1
        // nothing is left.
        if (share > 0 && share < 1) {
            // Assumes that the rest goes at the pace so far. With progress 0.3625 the share is
            // 0.2125 / 0.85 = 0.25; after 30 seconds that leaves 30 * 0.75 / 0.25 = 90, shown as
            // "1:30".
            const double left = elapsed * (1 - share) / share;
            std::snprintf(text, sizeof text, "  %.1f photos/s, %s left", rate,
                          clock_text(left).c_str());
        } else {
            std::snprintf(text, sizeof text, "  %.1f photos/s", rate);
        }
        return text;
    }

    void draw() {
        // Keeps the bar's two parts within 0 to 30. A fraction above 1 would make the second count
        // negative, and its cast to size_t enormous.
        const double clamped = progress_ < 0 ? 0 : (progress_ > 1 ? 1 : progress_);
        // Rounds to the nearest cell: 0.25 * 30 + 0.5 = 8, so 8 hashes and 22 dashes stand beside
        // 25%.
        const int filled = static_cast<int>(clamped * BAR_WIDTH + 0.5);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(BAR_WIDTH - filled), '-');
        // The carriage return goes back to the line's start and the escape sequence erases the
        // line, so a shorter status leaves no remains of a longer one.
        print(stderr, "\r\033[2K[%s] %3d%%  %s%s", bar.c_str(),
              static_cast<int>(clamped * 100 + 0.5), status_.c_str(), pace().c_str());
        std::fflush(stderr);
        drawn_ = true;
    }
    void clear() {
        // draw is called only when `live_` is set, so without a terminal this returns here and no
        // escape sequences end up in a redirected log.
        if (!drawn_)
            return;
        print(stderr, "\r\033[2K");
        std::fflush(stderr);
        drawn_ = false;
    }
    // Leaves the last drawn line standing and moves below it.
    void close_line() {
        if (!drawn_)
            return;
        print(stderr, "\n");
        std::fflush(stderr);
        drawn_ = false;
    }

    double threshold_;
    bool live_;
    bool quiet_;
    bool json_;
    // Either stdout or stderr, chosen in the constructor; not owned, so not closed here.
    std::FILE* details_;
    bool recursive_;
    double progress_ = 0;
    std::string status_;
    bool drawn_ = false;
    bool finished_ = false;
    std::string undo_folder_;
    std::optional<std::string> pending_;
    // Indexed by the outcome's numeric value, with one slot for each of the five outcomes that
    // print_summary names. Another outcome needs a larger array and a field in the summary.
    std::array<std::uint64_t, 5> counts_{};
    // A set, so a folder with many photos is counted once.
    std::set<std::filesystem::path> folders_;
    std::chrono::steady_clock::time_point started_{};
    std::string summary_;
    std::optional<std::string> error_;
};

// The folders an undo or forget acts on: those given, and with --recursive the folders below
// them that a tree run enters.
std::vector<std::filesystem::path> undo_folders(const Options& options) {
    if (!options.request.recursive)
        return options.request.folders;
    std::vector<std::filesystem::path> folders;
    for (const std::filesystem::path& root : options.request.folders) {
        for (std::filesystem::path& folder : tree_folders(root))
            folders.push_back(std::move(folder));
    }
    return folders;
}

bool has_undo_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // symlink_status does not follow links, so a link with the undo folder's name does not count.
    // With the error_code, a missing or unreadable entry gives false instead of an exception.
    return std::filesystem::is_directory(
        std::filesystem::symlink_status(folder / UNDO_FOLDER_NAME, ec));
}

int undo(const Options& options) {
    // With several folders, or a tree, those without anything to undo are passed over and messages
    // start with the folder's name. A single folder goes straight to undo_last_run, so its result
    // or error is what the user sees.
    const bool many = options.request.recursive || options.request.folders.size() > 1;
    int status = EXIT_FINISHED;
    bool any = false;
    for (const std::filesystem::path& folder : undo_folders(options)) {
        // In a tree, a folder that no run turned photos in has nothing to give back.
        if (many && (!has_undo_folder(folder) || undo_size(folder).photos == 0))
            continue;
        any = true;
        const std::string prefix = many ? display_text(folder) + ": " : std::string();
        try {
            const UndoResult result = undo_last_run(folder);
            for (const std::string& line : undo_report_lines(result))
                print(stdout, "%s%s\n", prefix.c_str(), line.c_str());
            // A photo listed as changed or failed was not given back, so the status is 1 even
            // though the other photos were.
            if (!result.changed.empty() || !result.failed.empty())
                status = EXIT_NOT_FINISHED;
        } catch (const std::exception& failure) {
            print(stderr, "%s%s\n", prefix.c_str(), valid_utf8(failure.what()).c_str());
            status = EXIT_NOT_FINISHED;
        }
    }
    // Can happen only with several folders or a tree, since a single one sets `any` before its
    // undo starts.
    if (!any) {
        // A string_view carries its length and need not end in a NUL, so the length goes along as
        // the precision, which has to be an int.
        print(stderr, "%.*s\n", static_cast<int>(NOTHING_TO_UNDO_MESSAGE.size()),
              NOTHING_TO_UNDO_MESSAGE.data());
        return EXIT_NOT_FINISHED;
    }
    return status;
}

int forget(const Options& options) {
    // Same meaning as in undo. Here, however, finding no kept originals is no failure: the folders
    // are passed over and the status stays 0.
    const bool many = options.request.recursive || options.request.folders.size() > 1;
    int status = EXIT_FINISHED;
    for (const std::filesystem::path& folder : undo_folders(options)) {
        if (many && !has_undo_folder(folder))
            continue;
        try {
            forget_undo(folder);
        } catch (const std::exception& failure) {
            print(stderr, "%s%s\n", many ? (display_text(folder) + ": ").c_str() : "",
                  valid_utf8(failure.what()).c_str());
            status = EXIT_NOT_FINISHED;
        }
    }
    // Left out as soon as one folder failed, because the sentence speaks for all of them.
    if (status == EXIT_FINISHED)
        print(stdout, "The originals kept for undo were deleted.\n");
    return status;
}

// Goes from arguments to exit status. Help, version, undo and forget return before the interrupt
// handling and the observer are set up, which only a run needs.
int run_cli(const std::vector<std::string>& arguments) {
    Options options;
    try {
        options = parse(arguments);
        // Read after parsing, because -0 may follow --files-from on the command line. A list that
        // cannot be read ends in the second handler below, with status 2 and without the usage
        // text.
        if (options.files_from) {
            options.request.files = read_file_list(*options.files_from, options.null_separated);
        }
    } catch (const UsageError& error) {
        print(stderr, "tiltora-cli: %s\n%.*s", error.message.c_str(),
              static_cast<int>(USAGE.size()), USAGE.data());
        return EXIT_USAGE;
    } catch (const std::exception& error) {
        print(stderr, "tiltora-cli: %s\n", valid_utf8(error.what()).c_str());
        return EXIT_USAGE;
    }
    if (options.action == Action::help) {
        print(stdout, "%.*s%.*s", static_cast<int>(USAGE.size()), USAGE.data(),
              static_cast<int>(HELP.size()), HELP.data());
        return EXIT_FINISHED;
    }
    if (options.action == Action::version) {
        print(stdout, "tiltora-cli %s\n", TILTORA_VERSION);
        return EXIT_FINISHED;
    }
    if (options.action == Action::undo)
        return undo(options);
    if (options.action == Action::forget)
        return forget(options);

    probe_jpegtran();
    // Ctrl+C asks the run to stop between two photos; a photo is never left half replaced.
    static std::atomic<bool> stop_requested{false};
    try {
        // The flag is static because the interrupt handling may still refer to it after this
        // function returns. The environment gets its pointer only if this call succeeds; if it
        // throws, the run goes on without a flag to watch.
        platform::stop_on_interrupt(stop_requested);
        options.environment.stop = &stop_requested;
    } catch (const std::system_error&) {
        // Ctrl+C then ends the program as it would any other; every replacement is atomic.
    }
    // Standard error decides, since the progress line is drawn there: redirecting standard output
    // to a file does not turn it off.
    ConsoleObserver observer(options, platform::is_terminal(stderr));
    worker(options.request, observer, options.environment);
    int status = observer.finished() ? EXIT_FINISHED : EXIT_NOT_FINISHED;
    // Only a finished run can become 3; a stopped one stays at 1 even with --strict and failed
    // photos.
    if (status == EXIT_FINISHED && options.strict && observer.failed_photos() > 0)
        status = EXIT_FAILED_PHOTOS;
    // Comes after the status is settled, because the object carries the same number that the
    // process returns. A run that was stopped or failed gets its summary too.
    if (options.json)
        observer.print_summary(status, options.environment.dry_run);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The installer and the uninstaller refuse to touch the program's files while it runs.
    platform::mark_program_running();
    // Has to precede run_cli, which may print at once, for instance a usage error.
    platform::prepare_console();
    // Windows: the UTF-16 command line, not argv's ANSI code page.
    return run_cli(platform::program_arguments(argc, argv));
}
