// The run's first use: the model comes from a real server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/model/paths.h"
#include "engine/turn/rotate.h"
#include "tests/run/run_support.h"
#include "tests/support/local_server.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

// The first word of each expected line tells which observer call it records: status, detail,
// progress, error or ended. The tests compare whole lines, so the wording counts.
const std::string FIRST_USE = "status First use only: downloading photo recognition technology…";
const std::string DOWNLOADING =
    "detail Downloading photo recognition technology. This only happens once.";
const std::string DOWNLOADED = "detail Photo recognition technology downloaded successfully.";

// Here worker() is called in the test process itself, not through the tool. Each test sets up
// box.environment, above all the model's URL, passes it with a RecordingObserver, and then checks
// the recorded calls, the requests the server saw and the files left behind.
class DownloadRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp() makes googletest skip the test body, so no test runs without
        // the JPEG transformer.
        ASSERT_TRUE(probe_jpegtran());
        fs::copy_file(fixture_model("padded.onnx"), server.root() / "model.onnx");
        // No model is put at this path, so the first run of each test finds none and has to take
        // the download route.
        box.environment.model.model_file = box.sandbox / "model" / "downloaded.onnx";
        make_edge_bands_photo(box.folder / "a.jpg", {.left = 240});
    }

    LocalServer server;
    RunSandbox box;
};

TEST_F(DownloadRunTest, TheModelIsFetchedOnceWithProgressUpToAFifteenthWhenTheLengthIsKnown) {
    for (const std::string path : {"/nolength/model.onnx", "/file/model.onnx"}) {
        SCOPED_TRACE(path);
        // The pass before left a downloaded model and a turned photo, so both are reset. In the
        // first pass there is nothing to remove, which fs::remove reports without an error.
        fs::remove(box.environment.model.model_file);
        make_edge_bands_photo(box.folder / "a.jpg", {.left = 240});
        box.environment.model.url = server.url(path);
        RecordingObserver observer;
        worker(box.folder, observer, box.environment);

        // The least a good run records: first use, downloading, downloaded and ready. Fatal,
        // because the lines below index into the calls.
        ASSERT_GE(observer.calls.size(), 4u);
        EXPECT_EQ(observer.calls[0], FIRST_USE);
        EXPECT_EQ(observer.calls[1], DOWNLOADING);
        std::size_t k = 2;
        double last = 0;
        // Progress calls follow the two opening lines directly, so calls[2] belongs to
        // progress[0], hence k - 2. Values may repeat but not fall, and the download may not go
        // past 0.15 of the bar. Afterwards k stands on the first call that is not progress.
        for (; k < observer.calls.size() && observer.calls[k].rfind("progress", 0) == 0; ++k) {
            const double value = observer.progress[k - 2];
            EXPECT_GE(value, last);
            EXPECT_LE(value, 0.15);
            last = value;
        }
        if (path.rfind("/nolength", 0) == 0) {
            EXPECT_EQ(k, 2u) << "no progress without an announced length";
        } else {
            EXPECT_GT(k, 2u);
            // A complete download has to end exactly at its share; the rest of the bar is left to
            // the photos.
            EXPECT_DOUBLE_EQ(last, 0.15);
        }
        ASSERT_LT(k + 1, observer.calls.size());
        EXPECT_EQ(observer.calls[k], DOWNLOADED);
        EXPECT_EQ(observer.calls[k + 1], "status " + READY);
        EXPECT_EQ(
            observer.with_prefix("status Done!"),
            std::vector<std::string>{"status Done! 1 photos checked. 1 rotated. 0 need review."});
        EXPECT_TRUE(model_present(box.environment.model.model_file));
    }
    // A present model is not fetched again.
    const auto requests = server.requests().size();
    // The model of the last pass is still there. An unchanged request count shows that the server
    // was not even asked, and the run opens with the ready status.
    RecordingObserver observer;
    worker(box.folder, observer, box.environment);
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_EQ(observer.calls.front(), "status " + READY);
}

TEST_F(DownloadRunTest, AFailedDownloadEndsTheRunWithTheFetchersMessage) {
    const auto photo = read_bytes(box.folder / "a.jpg");
    box.environment.model.url = server.url("/status/404");
    RecordingObserver observer;
    worker(box.folder, observer, box.environment);
    // Fatal, so that calls[2] below surely exists.
    ASSERT_EQ(observer.calls.size(), 6u);
    // The wording is the fetcher's own, so it is cut out of the status line and then required,
    // unchanged, in the detail and error lines.
    const std::string message =
        observer.calls[2].substr(std::string("status Could not finish: ").size());
    EXPECT_FALSE(message.empty());
    // The error box adds, below the library's own message, what the user can do about it.
    EXPECT_EQ(observer.calls,
              (std::vector<std::string>{
                  FIRST_USE, DOWNLOADING, "status Could not finish: " + message,
                  "detail Could not finish: " + message,
                  "error Tiltora | " + message +
                      "\n\nTiltora needs an internet connection once, to download its photo "
                      "recognition technology (about 80 MB); press Start to try again.",
                  "ended"}));
    // A file left here could be taken for the model by the next run, which would then not download
    // it.
    EXPECT_FALSE(fs::exists(box.environment.model.model_file));
    EXPECT_EQ(read_bytes(box.folder / "a.jpg"), photo);
}

// A stop while the download waits on a server that never answers ends the run at once, with the
// folder not even listed: its photos and its old review list stay as they are.
TEST_F(DownloadRunTest, AStopDuringTheDownloadEndsTheRunBeforeTheFolderIsTouched) {
    const LocalServer silent{LocalServer::Scheme::silent};
    const auto photo = read_bytes(box.folder / "a.jpg");
    write_text(box.folder / "Tiltora - Needs Review.txt", "an old list\n");
    box.environment.model.url = silent.url("/model.onnx", LocalServer::Scheme::https);
    // The environment holds only the flag's address, so the flag has to outlive the call to
    // worker().
    std::atomic<bool> stop{false};
    box.environment.stop = &stop;
    RecordingObserver observer;
    // The stop is set from inside the run's own call, just as the download is announced, so the
    // test needs no second thread and no guessed delay.
    observer.on_call = [&](const std::string& line) {
        if (line == DOWNLOADING)
            stop.store(true);
    };
    worker(box.folder, observer, box.environment);
    const std::string stopped =
        "Stopped before the photo recognition technology was downloaded. No photo was checked or "
        "changed.";
    // A stop is not a failure: there is no "Could not finish" and no error box, and the run still
    // reports that it ended.
    EXPECT_EQ(observer.calls, (std::vector<std::string>{FIRST_USE, DOWNLOADING, "status " + stopped,
                                                        "detail " + stopped, "ended"}));
    EXPECT_FALSE(fs::exists(box.environment.model.model_file));
    EXPECT_EQ(read_bytes(box.folder / "a.jpg"), photo);
    EXPECT_EQ(read_text(box.folder / "Tiltora - Needs Review.txt"), "an old list\n");
}

TEST_F(DownloadRunTest, WithoutTheTransformerNothingIsFetched) {
    box.environment.model.url = server.url("/file/model.onnx");
    // With a PNG as the only photo, the test shows that the transformer is required even when
    // there is no JPEG to turn.
    fs::remove(box.folder / "a.jpg");
    make_edge_bands_photo(box.folder / "only.png", {.left = 240});
    // This variable is shared by the whole process, so it is set back right after the run and
    // before the checks; otherwise later tests would find the transformer missing.
    HAVE_JPEGTRAN = false;
    RecordingObserver observer;
    worker(box.folder, observer, box.environment);
    HAVE_JPEGTRAN = true;
    const std::string message =
        "The photo-quality protection component could not be loaded. Please reinstall the app.";
    // The first-use lines are absent: the transformer is checked before the download starts, so
    // nobody waits for a model that could not be used.
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"status Could not finish: " + message,
                                                        "detail Could not finish: " + message,
                                                        "error Tiltora | " + message, "ended"}));
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tiltora::test
