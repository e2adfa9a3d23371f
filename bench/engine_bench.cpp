// Times the life of one photo through the engine on a folder of photos: decode + prepare,
// inference and the in-place turn, each as a median over all photos and rounds, with Pillow's
// preparation and the jpegtran program measured on the same files, interleaved in the same run.
// Also reports the peak resident memory of classifying one photo with the model loaded.
//
// Usage: engine_bench MODEL PHOTO_FOLDER [--threads N] [--rounds R] [--scan BIG_PHOTO]
//        engine_bench --peak-rss MODEL PHOTO [--threads N]   (one classification, prints memory)
//
// scripts/bench-engine.sh makes the stand-in model and the photos and runs it on two cores and on
// all cores:
//   scripts/bench-engine.sh build/bench
//
// Prints figures only; it asserts nothing about them.
#include <sched.h>
#include <sys/resource.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "engine/model/classifier.h"
#include "engine/turn/rotate.h"

namespace fs = std::filesystem;

namespace {

using bench_support::median;
using bench_support::peak_rss_kb;

// Pillow's version of the preparation, the reference the model was trained with. It answers one
// photo path per input line with the milliseconds the whole recipe took, or "error ...".
constexpr const char* PILLOW_SCRIPT = R"PY(
import sys, time
import numpy as np
from PIL import Image, ImageOps
Image.MAX_IMAGE_PIXELS = None
MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float32)
STD = np.array([0.229, 0.224, 0.225], dtype=np.float32)
def prepare(path):
    with Image.open(path) as im:
        im = ImageOps.exif_transpose(im)
        if im.mode in ("RGB", "L"):
            im = im.convert("RGB")
        else:
            rgba = im.convert("RGBA")
            canvas = Image.new("RGB", rgba.size, (255, 255, 255))
            canvas.paste(rgba, mask=rgba.split()[3])
            im = canvas
        im = im.resize((416, 416), Image.BILINEAR).crop((16, 16, 400, 400))
        a = np.asarray(im, dtype=np.float32) / 255.0
    a = (a - MEAN) / STD
    return np.ascontiguousarray(a.transpose(2, 0, 1)[None])
print("ready", flush=True)
for line in sys.stdin:
    path = line.rstrip("\n")
    try:
        t = time.perf_counter()
        prepare(path)
        print("%.4f" % ((time.perf_counter() - t) * 1000.0), flush=True)
    except Exception as e:
        print("error " + str(e).replace("\n", " "), flush=True)
)PY";

// An absolute path, so neither PATH nor an active virtual environment chooses the interpreter. It
// has to be one that can import numpy and PIL.
constexpr const char* DEBIAN_PYTHON = "/usr/bin/python3";

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Counts the CPUs the scheduler allows this process, not those of the machine: under a two-core
// `taskset` it gives 2 however many cores there are. A failed query gives -1, which the header
// line prints as it is.
int cpus_in_mask() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return -1;
    }
    return CPU_COUNT(&set);
}

// Goes by the extension alone, in any letter case, and never opens the file: "IMG.JPG" counts. The
// answer decides which of the two turns is timed for a photo and whether the jpegtran program runs
// on it.
bool is_jpeg(const fs::path& path) {
    std::string ext = path.extension().string();
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char holds for bytes above 127.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".jpg" || ext == ".jpeg";
}

bool is_photo(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return is_jpeg(path) || ext == ".png" || ext == ".bmp" || ext == ".tif" || ext == ".tiff";
}

// A stage's samples and, when it failed, the first failure's message.
struct Stage {
    explicit Stage(std::string stage_name) : name(std::move(stage_name)) {}

    std::string name;
    std::vector<double> samples;
    std::string failure;
    int failures = 0;

    // Only a run that returns normally adds a sample, so the median never mixes in the time of a
    // failed one. The exception stops here, which lets the remaining stages and photos go on;
    // callers see the failure through `failures` and `failure`.
    void time(const std::function<void()>& action) {
        const auto start = Clock::now();
        try {
            action();
            samples.push_back(ms_since(start));
        } catch (const std::exception& e) {
            if (failure.empty()) {
                failure = e.what();
            }
            ++failures;
        }
    }
    // One success is enough: a stage may be usable and still have failures, and print_stage then
    // shows both.
    bool usable() const { return !samples.empty(); }
    double med() const { return median(samples); }
};

// Keeps one interpreter alive for the whole benchmark and talks to it in lines: one path out, one
// answer back. Requests must not overlap, since an answer carries nothing that says which photo it
// belongs to.
class PillowWorker {
  public:
    explicit PillowWorker(const fs::path& script) {
        // Python's own error output goes straight to this process's stderr, so stdout carries only
        // the answers that read_line expects.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(DEBIAN_PYTHON, {QString::fromStdString(script.string())});
        // The script prints "ready" after its imports, so `ok_` also means that numpy and PIL were
        // loaded. If an import fails, the output ends without that line, read_line returns an
        // empty string and `ok_` stays false.
        ok_ = process_.waitForStarted(10000) && read_line() == "ready";
    }
    ~PillowWorker() {
        // End of input finishes the script's loop over stdin, so Python normally exits by itself;
        // the kill is for one that is still busy after five seconds.
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(1000);
        }
    }
    bool ok() const { return ok_; }

    // Milliseconds Pillow's recipe took inside the interpreter, without its start-up.
    double prepare(const fs::path& photo) {
        // The newline completes the request, as the script reads whole lines. The bytes are only
        // queued here: no event loop runs, so the waiting in read_line is what sends them.
        process_.write(QByteArray::fromStdString(photo.string() + "\n"));
        const std::string answer = read_line();
        // An empty answer means that Python ended or stayed silent too long. Both cases throw, so
        // that the caller counts a failure instead of a time.
        if (answer.empty() || answer.rfind("error", 0) == 0) {
            throw std::runtime_error("Pillow: " + (answer.empty() ? "no answer" : answer));
        }
        return std::stod(answer);
    }

  private:
    std::string read_line() {
        // Data can arrive in pieces, so each wake-up checks again for a complete line. The
        // two-minute limit applies to each wait, not to the whole answer.
        while (!process_.canReadLine()) {
            if (!process_.waitForReadyRead(120000)) {
                return "";
            }
        }
        return process_.readLine().trimmed().toStdString();
    }
    QProcess process_;
    bool ok_ = false;
};

struct Options {
    fs::path model;
    fs::path folder;
    std::optional<fs::path> scan;
    // Zero stands for the runtime's own choice in the printed header; session_options passes the
    // number on unchanged.
    int threads = 0;
    int rounds = 3;
};

tiltora::SessionOptions session_options(int threads) {
    tiltora::SessionOptions options;
    options.intra_op_threads = threads;
    return options;
}

// Child mode: one session, one classification, then the memory figures on one line.
int peak_rss_mode(const fs::path& model, const fs::path& photo, int threads) {
    try {
        tiltora::Session session = tiltora::open_session(model, session_options(threads));
        // The peaks are high-water marks and can only grow, so each figure includes the ones
        // before it. With 300000, 350000 and 420000 kB, the photo's classification raised the peak
        // by 70000 kB.
        const long open_peak = peak_rss_kb();
        // A Run on a blank tensor first, so that the runtime's own working memory and the
        // photo's decoding show apart.
        session.run(std::vector<float>(tiltora::TENSOR_VALUES, 0.0f));
        const long run_peak = peak_rss_kb();
        const auto start = Clock::now();
        const auto result = tiltora::classify_photo(session, session.input_name(), photo);
        // report_peak_rss splits this line at its spaces and expects exactly six fields beginning
        // with "rss"; the two places must change together.
        std::printf("rss %ld %ld %ld %.1f %d\n", open_peak, run_peak, peak_rss_kb(),
                    ms_since(start), result.correction);
        return 0;
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
}

// Starts this same program again in its --peak-rss mode. A process cannot take back its own peak,
// so measuring here would include the memory of all the stages timed before.
void report_peak_rss(const Options& options, const fs::path& photo, const char* what) {
    QProcess child;
    QStringList args{"--peak-rss", QString::fromStdString(options.model.string()),
                     QString::fromStdString(photo.string()), "--threads",
                     QString::number(options.threads)};
    child.start(QCoreApplication::applicationFilePath(), args);
    // Waits up to ten minutes. On a timeout, leaving the function destroys `child`, which kills
    // the process.
    if (!child.waitForFinished(600000)) {
        std::printf("  %-44s did not finish\n", what);
        return;
    }
    const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    const QStringList parts = out.split(' ');
    if (parts.size() == 6 && parts[0] == "rss") {
        // The fields are kilobytes, hence the division: 512000 becomes 500.0 MB. Field 3 is the
        // peak after the classification, fields 1 and 2 the earlier marks.
        std::printf("  %-44s %7.1f MB peak (classify_photo %.0f ms)\n", what,
                    parts[3].toDouble() / 1024.0, parts[4].toDouble());
        std::printf("  %-44s %7.1f MB, after a first Run %.1f MB\n",
                    "  peak after opening the session", parts[1].toDouble() / 1024.0,
                    parts[2].toDouble() / 1024.0);
    } else {
        std::printf("  %-44s failed: %s\n", what, out.toStdString().c_str());
    }
}

void print_stage(const Stage& stage) {
    if (stage.usable()) {
        std::printf("  %-44s %8.1f   (n=%zu", stage.name.c_str(), stage.med(),
                    stage.samples.size());
        if (stage.failures) {
            std::printf(", %d failed: %s", stage.failures, stage.failure.c_str());
        }
        std::printf(")\n");
    } else if (!stage.failure.empty()) {
        // Also reached by a stage that was never tried but had its `failure` set beforehand, as
        // for a missing jpegtran; "not run" is left for stages that no photo called for.
        std::printf("  %-44s   failed: %s\n", stage.name.c_str(), stage.failure.c_str());
    } else {
        std::printf("  %-44s   not run\n", stage.name.c_str());
    }
}

// Divides the medians, so 120 ms against 40 ms prints 3.00 x. Nothing is printed when either side
// has no sample. The result may fall below 1, as the parameter names promise no order.
void print_ratio(const char* what, const Stage& slow, const Stage& fast) {
    if (slow.usable() && fast.usable() && fast.med() > 0) {
        std::printf("  %-44s %8.2f x\n", what, slow.med() / fast.med());
    }
}

// Returns 2 when the folder holds no photos and 1 when the model does not open. Failures of single
// stages are only printed and still give 0.
int bench(const Options& options) {
    std::vector<fs::path> photos;
    for (const auto& entry : fs::directory_iterator(options.folder)) {
        if (entry.is_regular_file() && is_photo(entry.path())) {
            photos.push_back(entry.path());
        }
    }
    // Directory order is unspecified. Sorting makes the runs repeatable and fixes which photo, the
    // first, is used for the memory figure.
    std::sort(photos.begin(), photos.end());
    if (photos.empty()) {
        std::fprintf(stderr, "no photos in %s\n", options.folder.string().c_str());
        return 2;
    }

    std::random_device rd;
    const fs::path work = fs::temp_directory_path() / ("engine-bench-" + std::to_string(rd()));
    fs::create_directories(work);
    const fs::path script = work / "pillow_prepare.py";
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before Python opens it.
    std::ofstream(script) << PILLOW_SCRIPT;

    std::printf("engine_bench: %zu photos from %s, %d rounds\n", photos.size(),
                options.folder.string().c_str(), options.rounds);
    std::printf("model %s, intra-op threads %s, CPUs in this process's mask: %d\n",
                options.model.string().c_str(),
                options.threads > 0 ? std::to_string(options.threads).c_str() : "runtime default",
                cpus_in_mask());

    Stage open_stage{"session creation (once per run)"};
    std::optional<tiltora::Session> session;
    open_stage.time(
        [&] { session = tiltora::open_session(options.model, session_options(options.threads)); });
    // Stage::time swallows the exception of a failed open, so an empty `session` is the sign of
    // it.
    if (!session) {
        std::printf("could not open the model: %s\n", open_stage.failure.c_str());
        return 1;
    }
    // The first Run pays for one-time allocations; keep it out of the figures.
    {
        const std::vector<float> warm(tiltora::TENSOR_VALUES, 0.0f);
        Stage warm_up{"first inference (warm-up)"};
        warm_up.time([&] { session->run(warm); });
        print_stage(open_stage);
        print_stage(warm_up);
    }

    Stage prepare{"decode + prepare, load_rgb_for_ai"};
    Stage pillow{"Pillow preparation (reference recipe)"};
    Stage inference{"inference, one Run"};
    // Repeats the work of the two separate stages in one call, so its median can be held against
    // their sum.
    Stage classify{"classify_photo (prepare + inference)"};
    Stage turn_jpeg{"turn 90, rotate_jpeg_lossless_in_place"};
    Stage turn_other{"turn 90, rotate_nonjpeg_in_place"};
    Stage jpegtran{"jpegtran -rotate 90 -trim -copy all, process"};

    PillowWorker pillow_worker(script);
    if (!pillow_worker.ok()) {
        pillow.failure = "Debian's python3 with PIL and numpy did not start";
    }
    const QString jpegtran_program = QStandardPaths::findExecutable("jpegtran");
    if (jpegtran_program.isEmpty()) {
        jpegtran.failure = "jpegtran not found";
    }
    tiltora::HAVE_JPEGTRAN = tiltora::probe_jpegtran();

    for (int round = 0; round < options.rounds; ++round) {
        // All the stages for one photo run back to back, so a drift in the machine's speed touches
        // both sides of a ratio alike. Ten JPEGs over three rounds give up to 30 samples per stage
        // that applies to them.
        for (const fs::path& photo : photos) {
            std::vector<float> tensor;
            prepare.time([&] { tensor = tiltora::load_rgb_for_ai(photo); });
            if (pillow_worker.ok()) {
                try {
                    // The script does its own timing, so the sample is stored directly;
                    // Stage::time would add the trip through the pipes.
                    pillow.samples.push_back(pillow_worker.prepare(photo));
                } catch (const std::exception& e) {
                    pillow.failure = e.what();
                    ++pillow.failures;
                }
            }
            // A failed preparation leaves the tensor empty, and inference is then skipped for this
            // photo.
            if (tensor.size() == tiltora::TENSOR_VALUES) {
                inference.time([&] { session->run(tensor); });
            }
            classify.time([&] { tiltora::classify_photo(*session, session->input_name(), photo); });

            // The turns rewrite their file, so they get a fresh copy each time and the user's
            // photo stays as it was. Copying happens outside the timed part.
            const fs::path copy = work / photo.filename();
            fs::copy_file(photo, copy, fs::copy_options::overwrite_existing);
            if (is_jpeg(photo)) {
                turn_jpeg.time([&] { tiltora::rotate_jpeg_lossless_in_place(copy, 90); });
                if (!jpegtran_program.isEmpty()) {
                    // The program reads the original, because `copy` has already been turned by
                    // now, and writes to one output file that each call replaces.
                    const QString out = QString::fromStdString((work / "jpegtran.jpg").string());
                    jpegtran.time([&] {
                        const int rc = QProcess::execute(
                            jpegtran_program, {"-rotate", "90", "-trim", "-copy", "all", "-outfile",
                                               out, QString::fromStdString(photo.string())});
                        // Besides the program's own exit codes this catches a crash or a failed
                        // start, which QProcess::execute reports as negative numbers.
                        if (rc != 0) {
                            throw std::runtime_error("jpegtran exited with " + std::to_string(rc));
                        }
                    });
                }
            } else {
                turn_other.time([&] { tiltora::rotate_nonjpeg_in_place(copy, 90); });
            }
            std::error_code ec;
            fs::remove(copy, ec);
        }
    }

    std::printf("\nmedian ms per photo\n");
    for (const Stage* stage :
         {&prepare, &pillow, &inference, &classify, &turn_jpeg, &turn_other, &jpegtran}) {
        // A folder of JPEGs alone never uses this stage, so its line is left out; the other stages
        // are listed even when they did not run.
        if (stage != &turn_other || !turn_other.samples.empty() || !turn_other.failure.empty()) {
            print_stage(*stage);
        }
    }
    std::printf("\nratios (same run, interleaved per photo)\n");
    print_ratio("Pillow / preparation", pillow, prepare);
    print_ratio("inference / preparation", inference, prepare);
    print_ratio("jpegtran process / in-process turn", jpegtran, turn_jpeg);
    print_ratio("in-process turn / inference", turn_jpeg, inference);
    if (prepare.usable() && inference.usable()) {
        std::printf("  %-44s %8.1f ms\n", "per photo, not turned (prepare + inference)",
                    prepare.med() + inference.med());
        if (turn_jpeg.usable()) {
            std::printf("  %-44s %8.1f ms\n", "per photo, turned (+ lossless turn)",
                        prepare.med() + inference.med() + turn_jpeg.med());
        }
    }

    // Frees the parent's model before the children load their own, so that two copies need not be
    // in memory together.
    session.reset();
    std::printf("\npeak resident memory, one process per figure, model loaded\n");
    report_peak_rss(options, photos.front(),
                    ("classify " + photos.front().filename().string()).c_str());
    // The scan takes part in the memory figures only; it is not among the timed photos.
    if (options.scan) {
        report_peak_rss(options, *options.scan,
                        ("classify " + options.scan->filename().string()).c_str());
    }

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}

[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "usage: engine_bench MODEL PHOTO_FOLDER [--threads N] [--rounds R] [--scan PHOTO]\n"
        "       engine_bench --peak-rss MODEL PHOTO [--threads N]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::vector<std::string> positional;
    Options options;
    bool rss_mode = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and moves `i` onto it, so the loop does not see it
        // again: for `--threads 4` it returns "4" and the loop goes on behind it.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
            }
            return argv[++i];
        };
        if (arg == "--threads") {
            options.threads = std::stoi(value());
        } else if (arg == "--rounds") {
            // At least one round runs, so `--rounds 0` counts as 1.
            options.rounds = std::max(1, std::stoi(value()));
        } else if (arg == "--scan") {
            options.scan = value();
        } else if (arg == "--peak-rss") {
            rss_mode = true;
        } else if (arg.rfind("--", 0) == 0) {
            usage();
        } else {
            positional.push_back(arg);
        }
    }
    // Both modes need exactly two names, the model first; the second is a photo with --peak-rss
    // and a folder otherwise. Options may stand anywhere between them.
    if (positional.size() != 2) {
        usage();
    }
    options.model = positional[0];
    if (rss_mode) {
        return peak_rss_mode(options.model, positional[1], options.threads);
    }
    options.folder = positional[1];
    try {
        return bench(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine_bench: %s\n", e.what());
        return 1;
    }
}
