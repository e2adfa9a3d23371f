// The corpus sweep: every file of tests/corpus (real files from decoder and metadata test
// suites, many of them broken on purpose) goes through real folder runs, and each ends as its
// MANIFEST.tsv row says: untouched (same bytes, same modification time), listed for review, or
// turned into a complete photo that decodes and reads Orientation 1.
//
// Passes: the steerable fixture model at each caution level (it is unsure of most corpus
// pictures, so most are listed), and one pass per correction with a model that asks for that
// correction on every photo, sure of it, so that every photo the program can decode is turned.
//
// Bounds (safety nets, not speed targets; the figures are printed): no photo may take longer
// than PHOTO_TIME_LIMIT, the process may not grow past RSS_LIMIT, and a run that stops moving for
// HANG_LIMIT is a hang: the test aborts, naming the photo.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/codec/decode.h"
#include "engine/file/replace.h"
#include "engine/metadata/exif.h"
#include "engine/turn/image.h"
#include "engine/turn/rotate.h"
#include "run/listing.h"
#include "run/worker.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/host.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto PHOTO_TIME_LIMIT = std::chrono::seconds(60);
constexpr long RSS_LIMIT_KB = 2L * 1024 * 1024;
constexpr auto HANG_LIMIT = std::chrono::seconds(240);

// Where the program's handling differs from the MANIFEST's expected-handling column, and why.
// `outcomes` is what the program does, in any of the passes, separated by "|": "fails" (left
// untouched and listed as a failure), "turned" (decoded and turned, though the column expected a
// refusal), "classified" (decoded and listed as unsure, where a refusal was expected).
struct KnownDifference {
    const char* path;
    const char* outcomes;
    const char* reason;
};
constexpr KnownDifference KNOWN_DIFFERENCES[] = {
    // Refused although the column expects a turn. Each is a clean refusal: untouched and listed.
    {"jpeg/jpg-cmyk-2.jpg", "fails",
     "TurboJPEG 2.1 cannot tell the sampling of this CMYK file (tjDecompressHeader3) and so can "
     "neither decode nor turn it"},
    // Refused although the column expects a turn: each can be read and classified, but not
    // written back exactly, so it is left untouched and listed with the reason.
    {"bmpsuite-q/pal8os2v2.bmp", "fails", "OS/2 2.x header: not written back"},
    {"bmpsuite-q/pal8os2v2-16.bmp", "fails", "OS/2 2.x header: not written back"},
    {"bmpsuite-q/pal4rletrns.bmp", "fails",
     "run-length data that skips pixels: the skipped pixels have no stored value to write back"},
    {"bmpsuite-q/pal8rletrns.bmp", "fails",
     "run-length data that skips pixels: the skipped pixels have no stored value to write back"},
    {"bmp-extra/hopper_rle8_row_overflow.bmp", "fails",
     "runs longer than their row: readers disagree on where the excess goes"},
    {"bmpsuite-q/rgb32-111110.bmp", "fails",
     "11-11-10 bit fields: the colour fields are wider than 8 bits, not written back"},
    {"png-malformed/iss634_apng.png", "fails",
     "an animated PNG: turning it through one picture would lose the other frames"},
    {"tiff/g4-fillorder-test.tif", "fails", "fill order 2 (least significant bit first)"},
    {"tiff/hopper_jpg.tif", "fails",
     "JPEG-compressed TIFF: it cannot be written back without re-compressing or changing its "
     "compression and colour space"},
    {"tiff/quad-tile.jpg.tiff", "fails", "JPEG-compressed TIFF, as hopper_jpg.tif"},
    {"tiff/tiff_strip_cmyk_jpeg.tif", "fails", "JPEG-compressed TIFF, as hopper_jpg.tif"},
    {"tiff/tiff_tiled_cmyk_jpeg.tif", "fails", "JPEG-compressed TIFF, as hopper_jpg.tif"},
    {"tiff/tiff_strip_ycbcr_jpeg_2x2_sampling.tif", "fails",
     "JPEG-compressed, subsampled YCbCr TIFF, as hopper_jpg.tif"},
    {"tiff/tiff_tiled_ycbcr_jpeg_2x2_sampling.tif", "fails",
     "JPEG-compressed, subsampled YCbCr TIFF, as hopper_jpg.tif"},
    {"tiff/ojpeg_zackthecat_subsamp22_single_strip.tiff", "fails",
     "old-style JPEG TIFF: cannot be written back"},
    {"tiff/logluv-3c-16b.tiff", "fails",
     "LogLuv: a lossy encoding of floating-point light values, not written back exactly"},
    {"tiff-malformed/tiff_wrong_bits_per_sample_2.tiff", "fails",
     "a sample size that cannot be written back exactly"},
    // Decoded although the column expects a refusal; the turned file was checked by the
    // independent readers to hold the same picture.
    {"png-malformed/tRNS_null_1x1.png", "classified",
     "an empty tRNS chunk is harmless to libpng; the picture is classified, but a turn is "
     "refused for the bytes after its end"},
    {"tiff/separate_planar_extra_samples.tiff", "turned",
     "libtiff reads the grey + unspecified extra sample file without a warning here; the turned "
     "file holds the same samples, planes and extra sample"},
};

// Whether a JPEG is narrower or lower than one of its blocks (MCU), read by TurboJPEG itself.
bool smaller_than_one_block(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    const bool read = handle != nullptr &&
                      tjDecompressHeader3(handle, bytes.data(), bytes.size(), &width, &height,
                                          &subsamp, &colorspace) == 0 &&
                      subsamp >= 0 && subsamp < TJ_NUMSAMP;
    if (handle != nullptr)
        tjDestroy(handle);
    return read && (width < tjMCUWidth[subsamp] || height < tjMCUHeight[subsamp]);
}

enum class Expect {
    skip,       // not a photo by its extension: untouched and never listed
    refuse,     // must fail (corrupt, truncated, unreadable): untouched and listed
    multipage,  // must keep all pages or refuse: this program refuses
    either,     // decoder-dependent or questionable: turned correctly, or refused
    decodes,    // a good photo: classified; turned, left alone or listed by its confidence
};

struct Row {
    std::string path;  // relative to the corpus folder
    std::string expected;
    Expect expect;
};

Expect expectation_of(const std::string& column) {
    const auto has = [&](const char* text) { return column.find(text) != std::string::npos; };
    if (has("extension not"))
        return Expect::skip;
    if (has("must fail cleanly") || has("do NOT rotate"))
        return Expect::refuse;
    if (has("multi-page"))
        return Expect::multipage;
    if (has("invalid per bmpsuite") || has("questionable") || has("decoder-dependent") ||
        has("SubIFDs"))
        return Expect::either;
    if (column.rfind("decodes", 0) == 0)
        return Expect::decodes;
    throw std::runtime_error("unknown expected handling: " + column);
}

std::vector<Row> manifest() {
    std::ifstream in(corpus_dir() / "MANIFEST.tsv");
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> columns;
        std::stringstream split(line);
        for (std::string column; std::getline(split, column, '\t');)
            columns.push_back(column);
        if (columns.size() < 7)
            throw std::runtime_error("short MANIFEST row: " + line);
        rows.push_back({columns[0], columns[6], expectation_of(columns[6])});
    }
    return rows;
}

const KnownDifference* known_difference(const std::string& path) {
    for (const auto& known : KNOWN_DIFFERENCES) {
        if (path == known.path)
            return &known;
    }
    return nullptr;
}

long peak_rss_kb() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
#endif
}

// Times each photo from its "Checking photo" status to the next one (or to the summary), notes
// how much the process's peak memory grew meanwhile, and aborts the process when the run stops
// moving for HANG_LIMIT.
class SweepObserver : public RunObserver {
  public:
    SweepObserver(double threshold, std::vector<std::string> names)
        : threshold_(threshold), names_(std::move(names)), watchdog_([this] { watch(); }) {}
    ~SweepObserver() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        watchdog_.join();
    }

    std::vector<std::string> errors;
    std::vector<std::string> details;
    std::string summary;
    Clock::duration longest{};
    std::string longest_photo;
    long largest_growth_kb = 0;
    std::string largest_growth_photo;

    void set_progress(double) override {}
    void set_status(const std::string& text) override {
        const auto now = Clock::now();
        const bool photo = text.rfind("Checking photo", 0) == 0;
        const bool done = text.rfind("Done!", 0) == 0;
        if (photo || done) {
            std::lock_guard lock(mutex_);
            if (current_ >= 0) {
                const auto took = now - started_;
                if (took > longest) {
                    longest = took;
                    longest_photo = names_.at(static_cast<std::size_t>(current_));
                }
                const long growth = peak_rss_kb() - peak_at_start_;
                if (growth > largest_growth_kb) {
                    largest_growth_kb = growth;
                    largest_growth_photo = names_.at(static_cast<std::size_t>(current_));
                }
            }
            current_ = photo ? current_ + 1 : -1;
            started_ = now;
            peak_at_start_ = peak_rss_kb();
        }
        if (done)
            summary = text;
        std::lock_guard lock(mutex_);
        last_report_ = now;
    }
    void append_detail(const std::string& text) override { details.push_back(text); }
    void show_error(const std::string&, const std::string& text) override {
        errors.push_back(text);
    }
    void run_finished(const RunReport&) override {}
    double current_threshold() override { return threshold_; }
    void run_ended() override {}

  private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
            if (Clock::now() - last_report_ > HANG_LIMIT) {
                const std::string photo =
                    current_ >= 0 ? names_.at(static_cast<std::size_t>(current_)) : "(none)";
                std::fprintf(stderr, "HANG: no progress for %lld s, at photo %s\n",
                             static_cast<long long>(HANG_LIMIT.count()), photo.c_str());
                std::abort();
            }
        }
    }

    double threshold_;
    std::vector<std::string> names_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    int current_ = -1;
    Clock::time_point started_ = Clock::now();
    Clock::time_point last_report_ = Clock::now();
    long peak_at_start_ = 0;
    std::thread watchdog_;
};

struct Pass {
    const char* name;
    int forced;  // 0: the steerable model; else the correction every photo gets
    double threshold;
};

std::ostream& operator<<(std::ostream& out, const Pass& pass) {
    return out << pass.name;
}

// The sides of a decoded picture once its EXIF orientation is applied.
std::pair<int, int> upright_sides(const detail::Picture& picture) {
    if (swaps_axes(picture.orientation))
        return {picture.height, picture.width};
    return {picture.width, picture.height};
}

bool is_jpeg_name(const fs::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".jpg" || ext == ".jpeg";
}

// Empty when `after` is a complete turn of `before` by `correction` (or, when correction is
// unknown (0), by any quarter or half turn); else the reason.
std::string check_turned(const fs::path& before, const fs::path& after, int correction) {
    const std::vector<std::uint8_t> bytes = read_bytes(after);
    // A JPEG that a lossless transform would cut is turned by its orientation tag instead.
    if (const int orientation = exif::orientation_of(bytes);
        orientation != 1 && !is_jpeg_name(after))
        return "Orientation reads " + std::to_string(orientation);
    detail::Picture old_picture;
    detail::Picture new_picture;
    try {
        old_picture = detail::decode_photo(before);
    } catch (const std::exception& e) {
        return std::string("turned although the original does not decode: ") + e.what();
    }
    try {
        new_picture = detail::decode_photo(after);
    } catch (const std::exception& e) {
        return std::string("the turned photo does not decode: ") + e.what();
    }
    auto [w, h] = upright_sides(old_picture);
    if (correction == 90 || correction == -90)
        std::swap(w, h);
    // No pixel is cut: the picture as shown is the original's, turned.
    const auto [shown_w, shown_h] = upright_sides(new_picture);
    if (correction != 0 && (shown_w != w || shown_h != h)) {
        return "size " + std::to_string(shown_w) + "x" + std::to_string(shown_h) + ", expected " +
               std::to_string(w) + "x" + std::to_string(h);
    }
    return "";
}

// Turned BMP, PNG and TIFF photos are judged by independent readers (tests/fixtures/
// *_check_turn.py: numpy, Pillow, tifffile, exiftool), never by the program's own codecs: the
// samples must be the original's moved by the symmetry that combines the stored orientation and
// the correction, and the layout and metadata the same apart from what a turn changes. The
// checks of a pass are collected and run in one process per reader.
class IndependentChecks {
  public:
    // `correction` 0: unknown (a model that is not forced), any of the three turns will do.
    void add(const std::string& photo, const fs::path& before, const fs::path& after,
             int correction) {
        const std::vector<std::uint8_t> head = read_bytes(after);
        std::string format;
        if (head.size() >= 2 && head[0] == 'B' && head[1] == 'M')
            format = "bmp";
        else if (head.size() >= 4 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G')
            format = "png";
        else if (head.size() >= 2 && (head[0] == 'I' || head[0] == 'M'))
            format = "tiff";
        else
            return;  // JPEG: judged by its own lossless-turn checks
        const int orientation = exif::orientation_of(read_bytes(before));
        std::vector<int> corrections{correction};
        if (correction == 0)
            corrections = {90, 180, -90};
        for (const int c : corrections) {
            pending_[format].push_back(
                {photo, before, after,
                 exif_orientation(
                     compose(symmetry_of_orientation(orientation), clockwise_turn(c)))});
        }
    }

    // Fails the calling test for every photo that no candidate symmetry explains.
    void run_all() {
        for (const auto& [format, checks] : pending_) {
            const fs::path script = turn_checker(format);
            std::string command = host_arg(debian_python()) + " " + host_arg(script);
            for (const Check& c : checks) {
                command += " " + host_arg(c.before) + " " + host_arg(c.after) + " " +
                           std::to_string(c.symmetry);
            }
            std::vector<std::string> verdicts;
            {
                std::string line;
                for (const char ch : run_host(command).output) {
                    if (ch == '\n') {
                        verdicts.push_back(line);
                        line.clear();
                    } else {
                        line += ch;
                    }
                }
            }
            ASSERT_EQ(verdicts.size(), checks.size())
                << script.filename().string() << " did not judge every photo";
            std::map<std::string, std::vector<std::string>> by_photo;
            for (std::size_t i = 0; i < checks.size(); ++i)
                by_photo[checks[i].photo].push_back(verdicts[i]);
            for (const auto& [photo, lines] : by_photo) {
                if (std::find(lines.begin(), lines.end(), "ok") == lines.end()) {
                    std::string all;
                    for (const std::string& line : lines)
                        all += "\n    " + line;
                    ADD_FAILURE() << photo << ": not the exact turn of the original" << all;
                }
            }
        }
    }

  private:
    struct Check {
        std::string photo;
        fs::path before, after;
        int symmetry;
    };
    std::map<std::string, std::vector<Check>> pending_;  // by the checker's format
};

class CorpusSweep : public ::testing::TestWithParam<Pass> {};

TEST_P(CorpusSweep, SlowEveryFileEndsAsTheManifestSays) {
    const Pass pass = GetParam();
    const std::vector<Row> rows = manifest();
    ASSERT_EQ(rows.size(), 364u);

    Sandbox box;
    const fs::path corpus = box / "corpus";
    fs::copy(corpus_dir(), corpus, fs::copy_options::recursive);
    std::map<std::string, FileState> before;
    std::map<std::string, std::uint64_t> inodes;
    std::map<std::string, std::vector<const Row*>> by_folder;
    for (const Row& row : rows) {
        fs::permissions(corpus / row.path, fs::perms::owner_write, fs::perm_options::add);
        before[row.path] = file_state(corpus / row.path);
        inodes[row.path] = inode_of(corpus / row.path);
        ASSERT_TRUE(before[row.path].exists) << row.path;
        by_folder[fs::path(row.path).parent_path().string()].push_back(&row);
    }
    // A pristine copy to compare turned photos with.
    const fs::path pristine = box / "pristine";
    fs::copy(corpus_dir(), pristine, fs::copy_options::recursive);

    RunEnvironment environment;
    environment.model.url = "http://127.0.0.1:9/never-fetched";
    environment.model.model_file = box / "model.onnx";
    fs::copy_file(pass.forced ? forced_model(pass.forced) : fixture_model("padded.onnx"),
                  environment.model.model_file);
    environment.session.intra_op_threads = 2;

    int turned = 0, listed = 0, failed = 0, untouched = 0;
    Clock::duration longest{};
    std::string longest_photo;
    long largest_growth_kb = 0;
    std::string largest_growth_photo;
    std::vector<std::string> differences;  // handled otherwise than the MANIFEST says
    IndependentChecks independent;

    for (const auto& [sub, folder_rows] : by_folder) {
        SCOPED_TRACE(sub);
        const fs::path folder = corpus / sub;
        std::vector<std::string> names;
        for (const auto& photo : list_photos(folder))
            names.push_back(photo.name);
        SweepObserver observer(pass.threshold, names);
        worker(folder, observer, environment);
        EXPECT_EQ(observer.errors, std::vector<std::string>{}) << "the run did not finish";
        if (observer.longest > longest) {
            longest = observer.longest;
            longest_photo = sub + "/" + observer.longest_photo;
        }
        if (observer.largest_growth_kb > largest_growth_kb) {
            largest_growth_kb = observer.largest_growth_kb;
            largest_growth_photo = sub + "/" + observer.largest_growth_photo;
        }

        std::map<std::string, std::string> remarks;
        for (const auto& [name, remark] : review_entries(folder)) {
            EXPECT_TRUE(remarks.emplace(name, remark).second) << name << " listed twice";
        }
        std::size_t listed_here = 0;
        for (const Row* row : folder_rows) {
            SCOPED_TRACE(row->path);
            const std::string name = fs::path(row->path).filename().string();
            const FileState after = file_state(corpus / row->path);
            const FileState& old = before[row->path];
            ASSERT_TRUE(after.exists) << "lost";
            // A turn replaces the file; a picture that a turn maps onto itself (a uniform one, say)
            // may come out with the same bytes, under a new inode.
            const bool changed =
                after.bytes != old.bytes || inode_of(corpus / row->path) != inodes[row->path];
            const auto remark = remarks.find(name);
            const bool is_listed = remark != remarks.end();
            const bool is_failed = is_listed && remark->second == FAILED_REMARK;
            listed_here += is_listed ? 1 : 0;

            const KnownDifference* known = known_difference(row->path);
            std::string difference;
            if (changed) {
                ++turned;
                EXPECT_FALSE(is_listed) << "changed although listed as left unchanged";
                const std::string problem =
                    check_turned(pristine / row->path, corpus / row->path, pass.forced);
                EXPECT_EQ(problem, "") << "not a complete turned photo";
                independent.add(row->path, pristine / row->path, corpus / row->path, pass.forced);
                EXPECT_EQ(after.modified_ns, old.modified_ns) << "modification time not kept";
                EXPECT_EQ(after.mode, old.mode) << "permission bits not kept";
                if (row->expect == Expect::skip || row->expect == Expect::multipage) {
                    ADD_FAILURE() << "turned: " << row->expected;
                } else if (row->expect == Expect::refuse) {
                    difference = "turned";
                }
            } else {
                EXPECT_EQ(after, old) << "bytes equal but time or bits changed";
                if (is_failed) {
                    ++failed;
                } else if (is_listed) {
                    ++listed;
                } else {
                    ++untouched;
                }
                switch (row->expect) {
                    case Expect::skip:
                        EXPECT_FALSE(is_listed) << "not a photo, but listed";
                        break;
                    case Expect::refuse:
                        if (!is_failed)
                            difference = is_listed ? "classified" : "classified, left alone";
                        break;
                    case Expect::multipage:
                        if (pass.forced) {
                            EXPECT_TRUE(is_failed) << "a multi-page file must be refused";
                        }
                        break;
                    case Expect::either:
                        break;
                    case Expect::decodes:
                        if (is_failed)
                            difference = "fails";
                        else if (pass.forced)
                            ADD_FAILURE() << "neither turned nor refused under a sure model";
                        break;
                }
            }
            // A JPEG shorter than one block (MCU) along an edge that its turn moves cannot be
            // turned by any lossless transform: a refusal with that reason is the right outcome,
            // whatever the column says.
            if (difference == "fails" && smaller_than_one_block(pristine / row->path) &&
                std::find(observer.details.begin(), observer.details.end(),
                          name + ": could not be changed: " +
                              std::string(JPEG_TOO_SMALL_MESSAGE)) != observer.details.end()) {
                difference.clear();
            }
            if (!difference.empty()) {
                const std::string outcomes = known ? "|" + std::string(known->outcomes) + "|" : "";
                if (outcomes.find("|" + difference + "|") == std::string::npos) {
                    differences.push_back(row->path + "\t" + difference + "\t" + row->expected);
                }
            }
        }
        // Every listed name is a file of the folder, and the summary counts them all.
        EXPECT_EQ(listed_here, remarks.size()) << "the list names files that are not photos";
        EXPECT_NE(observer.summary.find(" " + std::to_string(remarks.size()) + " need review."),
                  std::string::npos)
            << observer.summary;
        EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{}) << "temporary siblings left";
    }

    independent.run_all();
    for (const std::string& difference : differences)
        ADD_FAILURE() << "handled otherwise than the MANIFEST says (add it to "
                         "KNOWN_DIFFERENCES with the reason, or fix the program):\n  "
                      << difference;

    const auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    std::printf(
        "[ figures  ] %s: %d turned, %d listed unsure, %d failed, %d left alone; longest photo "
        "%lld ms (%s); largest peak-memory growth during one photo %ld KB (%s); peak RSS %ld MB\n",
        pass.name, turned, listed, failed, untouched, static_cast<long long>(longest_ms),
        longest_photo.c_str(), largest_growth_kb, largest_growth_photo.c_str(),
        peak_rss_kb() / 1024);
    EXPECT_LT(longest, PHOTO_TIME_LIMIT) << longest_photo;
    EXPECT_LT(peak_rss_kb(), RSS_LIMIT_KB) << largest_growth_photo;
    if (pass.forced) {
        EXPECT_GT(turned, 100) << "a sure model turns every photo that decodes";
    }
}

INSTANTIATE_TEST_SUITE_P(Passes, CorpusSweep,
                         ::testing::Values(Pass{"ExtraSafe", 0, 0.95}, Pass{"Recommended", 0, 0.9},
                                           Pass{"MoreAutomatic", 0, 0.8}, Pass{"Forced90", 90, 0.9},
                                           Pass{"Forced180", 180, 0.9},
                                           Pass{"ForcedMinus90", -90, 0.9}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tiltora::test
