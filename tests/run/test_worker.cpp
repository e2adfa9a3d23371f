// End-to-end runs of the folder run on real photos, a real session on the fixture models and
// real files in a sandbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <ostream>

#include "engine/constants.h"
#include "engine/model/classifier.h"
#include "engine/turn/rotate.h"
#include "run/undo.h"
#include "run/worker.h"
#include "tests/run/run_support.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

const std::string REVIEW = "Tiltora - Needs Review.txt";
const std::string HEADER =
    "TILTORA — PHOTOS TO REVIEW\n"
    "==================================\n"
    "\n"
    "These photos were left unchanged so you can check them yourself. Nothing was changed in these "
    "files.\n"
    "\n";
const std::string NO_PHOTOS =
    "We didn’t find any JPG, JPEG, PNG, TIFF, TIF or BMP photos in this folder.";
const std::string NO_TRANSFORMER =
    "The photo-quality protection component could not be loaded. Please reinstall the app.";

std::string one_decimal(double confidence) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", confidence * 100);
    return buffer;
}

double confidence_of(const fs::path& photo) {
    Session session = open_session(fixture_model("steerable.onnx"));
    return classify_photo(session, session.input_name(), photo).confidence;
}

// Grey levels of a right band that, beside a left band of 240, give a confidence in [low, high).
int right_band_for(double low, double high) {
    Sandbox scratch;
    Session session = open_session(fixture_model("steerable.onnx"));
    for (int grey = 240; grey > BACKGROUND; grey -= 2) {
        const fs::path photo = scratch / ("probe" + std::to_string(grey) + ".tif");
        make_edge_bands_photo(photo, {.left = 240, .right = grey});
        const double c = classify_photo(session, session.input_name(), photo).confidence;
        if (c >= low && c < high)
            return grey;
    }
    throw std::runtime_error("no band gives that confidence");
}

bool upright(const fs::path& photo) {
    const Bands b = measure_edge_bands(photo);
    return b.top > 200 && b.top > b.left + 100 && b.top > b.right + 100;
}

class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(probe_jpegtran()); }
    void TearDown() override { HAVE_JPEGTRAN = true; }

    RunSandbox box;
    std::string summary(int n, int rotated, int review) {
        return "Done! " + std::to_string(n) + " photos checked. " + std::to_string(rotated) +
               " rotated. " + std::to_string(review) + " need review.";
    }
    std::string review_path_text() const { return (box.folder / REVIEW).string(); }
};

// ---------------------------------------------------------------------------------------------
// The mixed folder at each caution level

// A caution level, and how the run spreads its work over threads: reading ahead, the batch
// size (0: the run's own), the memory budget that lets it read beside a batch, the threads the
// run may use (0: the processors) and the classifications side by side (0: the run's own). The
// JPEGs' turns are computed ahead by the helpers; in batches of three and four, a batch's second
// turn that is not (the failing PNG under a JPEG name, or the PNG's) is its last photo, which then
// turns beside the next batch's classification.
struct Level {
    std::string label;
    double threshold;
    bool prepare_ahead = true;
    std::size_t batch_photos = 0;
    std::uint64_t read_ahead_budget = RunEnvironment{}.read_ahead_budget;
    int threads = 0;
    std::size_t lanes = 0;
};

void PrintTo(const Level& level, std::ostream* out) {
    *out << level.label;
}

class MixedFolderTest : public WorkerTest, public ::testing::WithParamInterface<Level> {};

TEST_P(MixedFolderTest, TurnsWhatItIsSureOfAndListsTheRestInOrder) {
    const Level level = GetParam();
    static const int fair = right_band_for(0.9, 0.95);     // turned unless Extra Safe
    static const int middling = right_band_for(0.8, 0.9);  // turned only under More Automatic
    const fs::path& f = box.folder;
    make_edge_bands_photo(f / "h right.jpeg", {.right = 240});
    make_edge_bands_photo(f / "a upright.jpg", {.top = 240});
    make_edge_bands_photo(f / "B left.jpg", {.left = 240});
    // A PNG under a JPEG name is classified, then its turn fails: the failure must be reported
    // in its place, while the photo after it is already being classified.
    make_edge_bands_photo(f / "b2 png.png", {.left = 240});
    fs::rename(f / "b2 png.png", f / "b2 png named.jpg");
    make_edge_bands_photo(f / "c bottom.png", {.bottom = 240});
    write_text(f / "d broken.jpg", "not a photo at all");
    make_edge_bands_photo(f / "e unsure.bmp", {.left = 240, .right = 240});
    make_edge_bands_photo(f / "f fair.tif", {.left = 240, .right = fair});
    make_edge_bands_photo(f / "g middling.tiff", {.left = 240, .right = middling});
    write_text(f / "notes.txt", "not listed");
    write_text(f / REVIEW, "an old list\n");
    fs::create_directory(f / "x.jpg");

    std::map<std::string, std::vector<std::uint8_t>> before;
    std::map<std::string, double> confidence;
    for (const auto& entry : fs::directory_iterator(f)) {
        if (entry.is_regular_file())
            before[entry.path().filename().string()] = read_bytes(entry.path());
    }
    for (const char* name : {"e unsure.bmp", "f fair.tif", "g middling.tiff"})
        confidence[name] = confidence_of(f / name);

    box.environment.prepare_ahead = level.prepare_ahead;
    box.environment.batch_photos = level.batch_photos;
    box.environment.read_ahead_budget = level.read_ahead_budget;
    box.environment.session.intra_op_threads = level.threads;
    box.environment.lanes = level.lanes;
    RecordingObserver observer(level.threshold);
    worker(f, observer, box.environment);

    const bool strict = level.threshold > 0.9;  // Extra Safe
    const bool loose = level.threshold < 0.9;   // More Automatic
    std::vector<std::string> lines{
        failure_line("b2 png named.jpg"), failure_line("d broken.jpg"),
        review_line("e unsure.bmp", one_decimal(confidence["e unsure.bmp"]), "90° clockwise")};
    if (strict)
        lines.push_back(
            review_line("f fair.tif", one_decimal(confidence["f fair.tif"]), "90° clockwise"));
    if (!loose) {
        lines.push_back(review_line("g middling.tiff", one_decimal(confidence["g middling.tiff"]),
                                    "90° clockwise"));
    }
    const int needs_review = static_cast<int>(lines.size());
    const int rotated = 3 + (strict ? 0 : 1) + (loose ? 1 : 0);

    // Photos: the turned ones stand upright, everything else is byte-for-byte as it was.
    EXPECT_TRUE(upright(f / "B left.jpg"));
    EXPECT_TRUE(upright(f / "c bottom.png"));
    EXPECT_TRUE(upright(f / "h right.jpeg"));
    EXPECT_EQ(read_bytes(f / "a upright.jpg"), before["a upright.jpg"]);
    EXPECT_EQ(read_bytes(f / "d broken.jpg"), before["d broken.jpg"]);
    EXPECT_EQ(read_bytes(f / "b2 png named.jpg"), before["b2 png named.jpg"]);
    EXPECT_EQ(read_bytes(f / "e unsure.bmp"), before["e unsure.bmp"]);
    EXPECT_EQ(read_bytes(f / "notes.txt"), before["notes.txt"]);
    if (strict) {
        EXPECT_EQ(read_bytes(f / "f fair.tif"), before["f fair.tif"]);
    } else {
        EXPECT_TRUE(upright(f / "f fair.tif"));
    }
    if (loose) {
        EXPECT_TRUE(upright(f / "g middling.tiff"));
    } else {
        EXPECT_EQ(read_bytes(f / "g middling.tiff"), before["g middling.tiff"]);
    }

    std::string expected_list = HEADER;
    for (const auto& line : lines)
        expected_list += line + "\n";
    EXPECT_EQ(read_list(f / REVIEW), expected_list);

    const std::string done = summary(9, rotated, needs_review);
    const auto unsure = [&](const std::string& name) {
        return unsure_detail(name, one_decimal(confidence[name]), "90° clockwise");
    };
    // Each photo that was turned, listed as unsure or failed has its line in the details log,
    // in its place; an upright photo has none.
    const std::vector<std::string> details{
        "",
        turned_detail("B left.jpg", "90° clockwise"),
        "detail b2 png named.jpg: could not be changed: The photo's name says JPEG, but it holds "
        "no JPEG data.",
        turned_detail("c bottom.png", "180°"),
        "detail d broken.jpg: could not be changed: The file is not a BMP, PNG, JPEG or TIFF "
        "picture.",
        unsure("e unsure.bmp"),
        strict ? unsure("f fair.tif") : turned_detail("f fair.tif", "90° clockwise"),
        loose ? turned_detail("g middling.tiff", "90° clockwise") : unsure("g middling.tiff"),
        turned_detail("h right.jpeg", "90° counter-clockwise"),
    };
    std::vector<std::string> expected{"status " + READY, "threshold"};
    for (int i = 1; i <= 9; ++i) {
        char value[64];
        std::snprintf(value, sizeof value, "progress %.10g", 0.15 + (i - 1) / 9.0 * 0.85);
        expected.push_back(value);
        expected.push_back(checking(i, 9));
        if (!details[i - 1].empty())
            expected.push_back(details[i - 1]);
    }
    expected.insert(expected.end(), {"progress 1", "status " + done, "detail " + done,
                                     "detail Your photos remain in the same folder you selected.",
                                     "detail Review list: " + review_path_text()});
    // The run turned photos: what their undo keeps comes before the closing dialog.
    const std::uint64_t kept = undo_size(f).kept_bytes;
    EXPECT_EQ(undo_size(f).photos, static_cast<std::uint64_t>(rotated));
    expected.insert(expected.end(), {"detail " + undo_space_text(kept),
                                     "finished " + done + " | review " + review_path_text() +
                                         " | undo " + f.string() + " " + std::to_string(kept),
                                     "ended"});
    EXPECT_EQ(observer.calls, expected);
}

INSTANTIATE_TEST_SUITE_P(
    CautionLevels, MixedFolderTest,
    ::testing::Values(
        Level{"ExtraSafe", 0.95}, Level{"Recommended", 0.9}, Level{"MoreAutomatic", 0.8},
        Level{"RecommendedSerial", 0.9, false},
        // Batch by batch (fewer than four threads): batches of one to four photos.
        Level{"RecommendedBatchesOfOne", 0.9, true, 1, RunEnvironment{}.read_ahead_budget, 3},
        Level{"RecommendedBatchesOfTwo", 0.9, true, 2, RunEnvironment{}.read_ahead_budget, 3},
        // The failing turn ends a batch, and goes on beside the next one.
        Level{"RecommendedBatchesOfThree", 0.9, true, 3, RunEnvironment{}.read_ahead_budget, 3},
        Level{"RecommendedBatchesOfFour", 0.9, true, 4, RunEnvironment{}.read_ahead_budget, 3},
        // A budget smaller than any photo: batches of one photo, with one photo
        // read beside each; read ahead, one photo at a time.
        Level{"RecommendedTinyBudget", 0.9, true, 0, 0, 3},
        Level{"RecommendedTinyBudgetInBatchesOfTwo", 0.9, true, 2, 0, 3},
        Level{"RecommendedTinyBudgetReadAhead", 0.9, true, 0, 0, 4},
        // The run's plan for one, two and three threads: batches of as many photos,
        // classified side by side.
        Level{"RecommendedOneThread", 0.9, true, 0, RunEnvironment{}.read_ahead_budget, 1},
        Level{"RecommendedTwoThreads", 0.9, true, 0, RunEnvironment{}.read_ahead_budget, 2},
        Level{"RecommendedThreeThreads", 0.9, true, 0, RunEnvironment{}.read_ahead_budget, 3},
        // More classifications side by side than photos in a batch, and fewer.
        Level{"RecommendedThreeSideBySideInBatchesOfTwo", 0.9, true, 2,
              RunEnvironment{}.read_ahead_budget, 3, 3},
        Level{"RecommendedTwoSideBySideInBatchesOfFive", 0.9, true, 5,
              RunEnvironment{}.read_ahead_budget, 2, 2},
        // From four threads on, photos are read and classified one by one ahead of the loop:
        // on four threads, and on more threads than the folder has photos.
        Level{"RecommendedFourThreadsReadAhead", 0.9, true, 0, RunEnvironment{}.read_ahead_budget,
              4},
        Level{"RecommendedSixteenThreadsReadAhead", 0.9, true, 0,
              RunEnvironment{}.read_ahead_budget, 16}),
    [](const auto& param_info) { return param_info.param.label; });

// ---------------------------------------------------------------------------------------------
// Smaller runs

TEST_F(WorkerTest, FourUprightPhotosDeleteTheOldListAndEndWithTheInformationBox) {
    for (const char* name : {"1.jpg", "2.png", "3.bmp", "4.tif"})
        make_edge_bands_photo(box.folder / name, {.top = 240});
    write_text(box.folder / REVIEW, "an old list\n");
    RecordingObserver observer;
    worker(box.folder, observer, box.environment);

    ASSERT_EQ(observer.progress.size(), 5u);
    const double expected[] = {0.15, 0.3625, 0.575, 0.7875, 1.0};
    for (std::size_t k = 0; k < 5; ++k)
        EXPECT_DOUBLE_EQ(observer.progress[k], expected[k]) << k;
    EXPECT_FALSE(fs::exists(box.folder / REVIEW));
    const std::string done = summary(4, 0, 0);
    const std::vector<std::string> tail(observer.calls.end() - 5, observer.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "status " + done, "detail " + done,
                        "detail Your photos remain in the same folder you selected.",
                        "finished " + done + " | review - | undo -", "ended"}));
}

TEST_F(WorkerTest, AnUnsureUprightPhotoIsListedAsUprightAndARelativeFolderStaysRelative) {
    make_edge_bands_photo(box.folder / "both.png", {.top = 240, .bottom = 240});
    const double c = confidence_of(box.folder / "both.png");
    const fs::path old_dir = fs::current_path();
    fs::current_path(box.sandbox.path());
    RecordingObserver observer(0.8);
    worker("photos", observer, box.environment);
    fs::current_path(old_dir);

    EXPECT_EQ(read_list(box.folder / REVIEW),
              HEADER + review_line("both.png", one_decimal(c), "upright") + "\n");
    EXPECT_EQ(observer.with_prefix("detail Review list"),
              std::vector<std::string>{"detail Review list: photos" + SEP + REVIEW});
    ASSERT_TRUE(observer.report);
    EXPECT_EQ(observer.report->review_list, fs::path("photos") / REVIEW);
}

TEST_F(WorkerTest, AConfidenceEqualToTheThresholdCountsAsSure) {
    make_edge_bands_photo(box.folder / "left.tif", {.left = 240, .right = 200});
    const double c = confidence_of(box.folder / "left.tif");
    ASSERT_LT(c, 0.999);
    {
        RecordingObserver observer(std::nextafter(c, 1.0));
        worker(box.folder, observer, box.environment);
        ASSERT_TRUE(observer.report);
        EXPECT_TRUE(observer.report->review_list) << "just above: listed";
        EXPECT_FALSE(upright(box.folder / "left.tif"));
    }
    RecordingObserver observer(c);
    worker(box.folder, observer, box.environment);
    EXPECT_TRUE(upright(box.folder / "left.tif"));
    EXPECT_FALSE(fs::exists(box.folder / REVIEW));
    ASSERT_TRUE(observer.report);
    EXPECT_FALSE(observer.report->review_list);
}

TEST_F(WorkerTest, ModelsThatDoNotFitFailEveryPhotoAndTheRunFinishes) {
    for (const char* model : {"misfit.onnx", "wide.onnx"}) {
        SCOPED_TRACE(model);
        RunSandbox run;
        run.environment.model.model_file = padded_fixture(model);
        make_edge_bands_photo(run.folder / "a.jpg", {.left = 240});
        make_edge_bands_photo(run.folder / "b.png", {.top = 240});
        const auto a = read_bytes(run.folder / "a.jpg");
        RecordingObserver observer;
        worker(run.folder, observer, run.environment);
        EXPECT_EQ(read_list(run.folder / REVIEW),
                  HEADER + failure_line("a.jpg") + "\n" + failure_line("b.png") + "\n");
        EXPECT_EQ(read_bytes(run.folder / "a.jpg"), a);
        EXPECT_EQ(observer.with_prefix("status Done!"),
                  std::vector<std::string>{"status " + summary(2, 0, 2)});
        EXPECT_EQ(observer.calls.back(), "ended");
    }
}

// A link to a photo that was turned earlier in the same run is read as it stands by then, not
// as it was read ahead: it must not be turned a second time. The link and its photo fall in one
// batch, and in two.
TEST_F(WorkerTest, APhotoChangedAfterItWasReadAheadIsReadAgain) {
    if (const std::string why = symlinks_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    // Batches of one, two and four on three threads, and read ahead one by one on four.
    for (const auto& [threads, batch] :
         std::vector<std::pair<int, std::size_t>>{{3, 1}, {3, 2}, {3, 4}, {4, 0}}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, batch " << batch);
        RunSandbox run;
        const fs::path& f = run.folder;
        run.environment.session.intra_op_threads = threads;
        run.environment.batch_photos = batch;
        make_edge_bands_photo(f / "a.jpg", {.left = 240});
        fs::create_symlink("a.jpg", f / "b.jpg");
        make_edge_bands_photo(f / "c.png", {.right = 240});
        make_edge_bands_photo(f / "d.png", {.top = 240});
        // Photo 4 is read ahead, or classified in its batch; then it changes to need a half turn.
        RecordingObserver observer;
        observer.on_call = [&](const std::string& line) {
            if (line == checking(4, 4))
                make_edge_bands_photo(f / "d.png", {.bottom = 240});
        };
        worker(f, observer, run.environment);
        EXPECT_TRUE(upright(f / "a.jpg"));
        EXPECT_TRUE(upright(f / "b.jpg"));
        EXPECT_TRUE(upright(f / "c.png"));
        EXPECT_TRUE(upright(f / "d.png"));
        EXPECT_EQ(observer.with_prefix("status Done!"),
                  std::vector<std::string>{"status " + summary(4, 3, 0)});
    }
}

TEST_F(WorkerTest, ANameThatIsNotUtf8IsHandledAndShownWithAReplacementCharacter) {
    if (const std::string why = invalid_names_unavailable(); !why.empty())
        GTEST_SKIP() << why;
        // POSIX: a byte that is not UTF-8; Windows: an unpaired UTF-16 surrogate.
#ifdef _WIN32
    const fs::path raw = L"caf\xD800.png";
#else
    const fs::path raw = "caf\xE9.png";
#endif
    make_edge_bands_photo(box.folder / "cafe.png", {.left = 240, .right = 240});
    fs::rename(box.folder / "cafe.png", box.folder / raw);
    const auto bytes = read_bytes(box.folder / raw);
    write_text(box.folder / "._photo.jpg", "resource fork");
    RecordingObserver observer(0.8);
    worker(box.folder, observer, box.environment);

    EXPECT_EQ(read_bytes(box.folder / raw), bytes);
    const std::string list = read_list(box.folder / REVIEW);
    EXPECT_NE(list.find(failure_line("._photo.jpg") + "\n"), std::string::npos) << list;
    EXPECT_NE(list.find("caf\xEF\xBF\xBD.png    ("), std::string::npos) << list;
    EXPECT_EQ(list.find("\xE9"), std::string::npos);
}

// A stop takes effect between two photos: the photo in hand is finished first, the review list
// holds the photos checked so far, and the summary closes the run without a closing box.
TEST_F(WorkerTest, AStopEndsTheRunBetweenPhotosWithTheListOfThePhotosChecked) {
    struct Case {
        std::string name;
        int stop_on;  // the photo whose status line asks for the stop; 0: before the run
        int threads = 0;
        std::size_t batch = 0;
    };
    // On three threads in batches of two, the stop comes while the loop handles the last photo
    // of a batch and the helpers read the next; on four, while the photos after it are read and
    // classified ahead.
    for (const Case& c : {Case{"before the first photo", 0}, Case{"during photo 3", 3},
                          Case{"during photo 3, two threads", 3, 2},
                          Case{"during photo 2 of batches of two, three threads", 2, 3, 2},
                          Case{"during photo 2, four threads reading ahead", 2, 4}}) {
        SCOPED_TRACE(c.name);
        RunSandbox run;
        const fs::path& f = run.folder;
        make_edge_bands_photo(f / "1 left.jpg", {.left = 240});
        make_edge_bands_photo(f / "2 unsure.png", {.left = 240, .right = 240});
        write_text(f / "3 broken.jpg", "not a photo");
        make_edge_bands_photo(f / "4 left.tif", {.left = 240});
        make_edge_bands_photo(f / "5 unsure.bmp", {.left = 240, .right = 240});
        write_text(f / REVIEW, "an old list\n");
        const std::string percent = one_decimal(confidence_of(f / "2 unsure.png"));
        std::map<std::string, std::vector<std::uint8_t>> before;
        for (const auto& entry : fs::directory_iterator(f))
            before[entry.path().filename().string()] = read_bytes(entry.path());

        std::atomic<bool> stop{c.stop_on == 0};
        run.environment.stop = &stop;
        run.environment.session.intra_op_threads = c.threads;
        run.environment.batch_photos = c.batch;
        RecordingObserver observer;
        observer.on_call = [&](const std::string& line) {
            if (c.stop_on > 0 && line == checking(c.stop_on, 5))
                stop.store(true);
        };
        worker(f, observer, run.environment);

        std::vector<std::string> expected{"status " + READY, "threshold"};
        if (c.stop_on == 0) {
            const std::string stopped =
                "Stopped after 0 of 5 photos. 0 photos checked. 0 rotated. 0 need review.";
            expected.insert(expected.end(),
                            {"status " + stopped, "detail " + stopped,
                             "detail Your photos remain in the same folder you selected.",
                             "finished " + stopped + " | review - | undo - | stopped", "ended"});
            EXPECT_EQ(observer.calls, expected);
            for (const auto& [name, bytes] : before) {
                if (name != REVIEW) {
                    EXPECT_EQ(read_bytes(f / name), bytes) << name;
                }
            }
            EXPECT_FALSE(fs::exists(f / REVIEW)) << "the list describes this run";
            continue;
        }
        // What each photo reports, and its line in the review list.
        const std::vector<std::vector<std::string>> reports{
            {"progress 0.15", checking(1, 5), turned_detail("1 left.jpg", "90° clockwise")},
            {"progress 0.32", checking(2, 5),
             unsure_detail("2 unsure.png", percent, "90° clockwise")},
            {"progress 0.49", checking(3, 5),
             "detail 3 broken.jpg: could not be changed: The file is not a BMP, PNG, JPEG or "
             "TIFF picture."}};
        const std::vector<std::string> listed{"",
                                              review_line("2 unsure.png", percent, "90° clockwise"),
                                              failure_line("3 broken.jpg")};
        std::string list = HEADER;
        for (int i = 0; i < c.stop_on; ++i) {
            expected.insert(expected.end(), reports[i].begin(), reports[i].end());
            if (!listed[i].empty())
                list += listed[i] + "\n";
        }
        const std::string n = std::to_string(c.stop_on);
        const std::string stopped = "Stopped after " + n + " of 5 photos. " + n +
                                    " photos checked. 1 rotated. " + std::to_string(c.stop_on - 1) +
                                    " need review.";
        const std::string list_path = (f / REVIEW).string();
        expected.insert(
            expected.end(),
            {"status " + stopped, "detail " + stopped,
             "detail Your photos remain in the same folder you selected.",
             "detail Review list: " + list_path,
             "detail " + undo_space_text(undo_size(f).kept_bytes),
             "finished " + stopped + " | review " + list_path + " | undo " + f.string() + " " +
                 std::to_string(undo_size(f).kept_bytes) + " | stopped",
             "ended"});
        EXPECT_EQ(observer.calls, expected);
        EXPECT_TRUE(upright(f / "1 left.jpg"));
        for (const char* name : {"2 unsure.png", "3 broken.jpg", "4 left.tif", "5 unsure.bmp"})
            EXPECT_EQ(read_bytes(f / name), before[name]) << name;
        EXPECT_EQ(read_list(f / REVIEW), list);
    }
}

// ---------------------------------------------------------------------------------------------
// Run-level failures: status line and error box, nothing more in the details.

void expect_failure(const RecordingObserver& observer, const std::vector<std::string>& before,
                    const std::string& message) {
    std::vector<std::string> expected = before;
    expected.insert(expected.end(),
                    {"status Could not finish: " + message, "detail Could not finish: " + message,
                     "error Tiltora | " + message, "ended"});
    EXPECT_EQ(observer.calls, expected);
}

// The message of a failure whose text comes from a library: taken from the error box.
std::string message_of(const RecordingObserver& observer) {
    const auto errors = observer.with_prefix("error Tiltora | ");
    return errors.size() == 1 ? errors[0].substr(16) : "";
}

TEST_F(WorkerTest, WithoutTheTransformerEveryRunFailsAtOnceBeforeAnyDownload) {
    make_edge_bands_photo(box.folder / "only.png", {.left = 240});
    box.environment.model.model_file = box.sandbox / "model" / "absent.onnx";
    HAVE_JPEGTRAN = false;
    RecordingObserver observer;
    worker(box.folder, observer, box.environment);
    expect_failure(observer, {}, NO_TRANSFORMER);
    EXPECT_FALSE(fs::exists(box.environment.model.model_file));
}

TEST_F(WorkerTest, AModelThatCannotBeLoadedEndsTheRun) {
    // A new name rather than the fixture's copy removed: under Wine a file copied a moment ago
    // could now and then not be removed ("Sharing violation").
    box.environment.model.model_file = box.sandbox / "model" / "broken.onnx";
    write_text(box.environment.model.model_file, std::string(MODEL_MIN_BYTES, 'x'));
    make_edge_bands_photo(box.folder / "a.jpg", {.left = 240});
    const auto photo = read_bytes(box.folder / "a.jpg");
    RecordingObserver observer;
    worker(box.folder, observer, box.environment);
    const std::string message = message_of(observer);
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message, NO_PHOTOS);
    expect_failure(observer, {"status " + READY}, message);
    EXPECT_EQ(read_bytes(box.folder / "a.jpg"), photo);
    // The model's failure is the run's also where the folder has no photos or cannot be listed.
    fs::create_directory(box.sandbox / "empty");
    for (const fs::path& folder : {box.sandbox / "empty", box.sandbox / "missing"}) {
        RecordingObserver other;
        worker(folder, other, box.environment);
        expect_failure(other, {"status " + READY}, message);
    }
}

TEST_F(WorkerTest, AFolderThatCannotBeListedEndsTheRun) {
    write_text(box.sandbox / "a file", "");
    for (const fs::path& folder : {box.sandbox / "missing", box.sandbox / "a file"}) {
        RecordingObserver observer;
        worker(folder, observer, box.environment);
        const std::string message = message_of(observer);
        EXPECT_FALSE(message.empty());
        expect_failure(observer, {"status " + READY}, message);
    }
}

TEST_F(WorkerTest, AFolderWithoutPhotosEndsTheRunAfterTheModelIsReady) {
    for (const char* name : {".jpg", "photo.jpe", "photo.jpg.zip", "photo.", REVIEW.c_str()}) {
        write_text(box.folder / name, "x");
    }
    fs::create_directory(box.folder / "x.jpg");
    if (symlinks_unavailable().empty())
        fs::create_symlink("nowhere.jpg", box.folder / "dangling.jpg");
    RecordingObserver observer;
    worker(box.folder, observer, box.environment);
    expect_failure(observer, {"status " + READY}, NO_PHOTOS);
    EXPECT_EQ(read_text(box.folder / REVIEW), "x") << "a run that fails early leaves the old list";
}

// Root may write anywhere, so the list is kept from being written by a folder in its place;
// other users also see a folder without write permission.
TEST_F(WorkerTest, AReviewListThatCannotBeWrittenEndsTheRunAfterThePhotos) {
    make_edge_bands_photo(box.folder / "a.jpg", {.left = 240});
    make_edge_bands_photo(box.folder / "b.png", {.left = 240, .right = 240});
    const std::string b_unsure =
        unsure_detail("b.png", one_decimal(confidence_of(box.folder / "b.png")), "90° clockwise");
    fs::create_directory(box.folder / REVIEW);
    RecordingObserver observer;
    worker(box.folder, observer, box.environment);
    EXPECT_TRUE(upright(box.folder / "a.jpg")) << "photos turned before stay turned";
    const std::string message = message_of(observer);
    EXPECT_NE(message.find(REVIEW), std::string::npos) << message;
    expect_failure(
        observer,
        {"status " + READY, "threshold", "progress 0.15", checking(1, 2),
         turned_detail("a.jpg", "90° clockwise"), "progress 0.575", checking(2, 2), b_unsure},
        message);

    if (running_as_root())
        GTEST_SKIP() << "write permission means nothing to root";
#ifdef _WIN32
    GTEST_SKIP() << "Windows folders have no write permission bit: a read-only attribute on a "
                    "folder does not stop files being made in it";
#endif
    RunSandbox locked;
    make_edge_bands_photo(locked.folder / "b.png", {.left = 240, .right = 240});
    fs::permissions(locked.folder, fs::perms::owner_read | fs::perms::owner_exec);
    RecordingObserver second;
    worker(locked.folder, second, locked.environment);
    EXPECT_EQ(second.with_prefix("error").size(), 1u);
    EXPECT_EQ(
        second.with_prefix("detail"),
        (std::vector<std::string>{b_unsure, "detail Could not finish: " + message_of(second)}));
}

// An observer that fails is a failure of the run at that point; its own failure reports and
// run_ended() may fail too without anything leaving the worker.
TEST_F(WorkerTest, AnObserverThatThrowsEndsTheRunWithRunEndedLast) {
    const std::string boom = "observer failed";
    const std::string done = summary(1, 1, 0);
    // What the undo of the one turned photo keeps: its original.
    Sandbox scratch;
    make_edge_bands_photo(scratch / "a.jpg", {.left = 240});
    const std::uint64_t kept = fs::file_size(scratch / "a.jpg");
    const std::string kept_text = std::to_string(kept);
    struct Case {
        std::string name;
        std::function<void(const std::string&)> on_call;
        std::vector<std::string> expected;
    };
    const auto throw_on = [&](std::string prefix) {
        return [prefix, boom](const std::string& line) {
            if (line.rfind(prefix, 0) == 0)
                throw std::runtime_error(boom);
        };
    };
    const std::vector<Case> cases{
        {"threshold",
         throw_on("threshold"),
         {"status " + READY, "status Could not finish: " + boom, "detail Could not finish: " + boom,
          "error Tiltora | " + boom, "ended"}},
        {"progress",
         throw_on("progress"),
         {"status " + READY, "threshold", "status Could not finish: " + boom,
          "detail Could not finish: " + boom, "error Tiltora | " + boom, "ended"}},
        {"a photo's details line, after the photo was turned",
         throw_on("detail a.jpg"),
         {"status " + READY, "threshold", "progress 0.15", checking(1, 1),
          "status Could not finish: " + boom, "detail Could not finish: " + boom,
          "error Tiltora | " + boom, "ended"}},
        {"not a std::exception, then the failure status and details line too",
         [](const std::string& line) {
             if (line == "threshold")
                 throw 42;
             if (line.rfind("status Could not finish", 0) == 0 ||
                 line.rfind("detail Could not finish", 0) == 0)
                 throw std::runtime_error("again");
         },
         {"status " + READY, "error Tiltora | An unexpected error occurred.", "ended"}},
        {"run_ended",
         throw_on("ended"),
         {"status " + READY, "threshold", "progress 0.15", checking(1, 1),
          turned_detail("a.jpg", "90° clockwise"), "progress 1", "status " + done, "detail " + done,
          "detail Your photos remain in the same folder you selected.",
          "detail " + undo_space_text(kept),
          "finished " + done + " | review - | undo " + box.folder.string() + " " + kept_text}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_edge_bands_photo(box.folder / "a.jpg", {.left = 240});
        RecordingObserver observer;
        observer.on_call = c.on_call;
        worker(box.folder, observer, box.environment);
        EXPECT_EQ(observer.calls, c.expected);
    }
}

// The turn of a photo runs while the next one is classified; a run that fails between the two
// lets the turn begun finish and changes nothing after it.
TEST_F(WorkerTest, ARunThatFailsBetweenPhotosFinishesTheTurnBegunAndTurnsNoMore) {
    make_edge_bands_photo(box.folder / "a.jpg", {.left = 240});
    make_edge_bands_photo(box.folder / "b.png", {.right = 240});
    make_edge_bands_photo(box.folder / "c.tif", {.bottom = 240});
    const auto b = read_bytes(box.folder / "b.png");
    const auto c = read_bytes(box.folder / "c.tif");
    RecordingObserver observer;
    observer.on_call = [](const std::string& line) {
        if (line == checking(2, 3))
            throw std::runtime_error("observer failed");
    };
    worker(box.folder, observer, box.environment);
    EXPECT_TRUE(upright(box.folder / "a.jpg"));
    EXPECT_EQ(read_bytes(box.folder / "b.png"), b);
    EXPECT_EQ(read_bytes(box.folder / "c.tif"), c);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(box.folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // No temporary sibling is left; the undo keeps the original of the photo turned.
    EXPECT_EQ(names, (std::vector<std::string>{".tiltora-undo", "a.jpg", "b.png", "c.tif"}));
    expect_failure(observer,
                   {"status " + READY, "threshold", "progress 0.15", checking(1, 3),
                    turned_detail("a.jpg", "90° clockwise"), "progress 0.4333333333"},
                   "observer failed");
}

}  // namespace
}  // namespace tiltora::test
