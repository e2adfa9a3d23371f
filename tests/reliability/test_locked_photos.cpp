// A photo that another program keeps locked: the turn waits a bounded time, then the photo fails
// with a sentence that says why, and the run goes on with the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/file/replace.h"
#include "engine/turn/rotate.h"
#include "run/text.h"
#include "run/worker.h"
#include "tests/reliability/reliability_support.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

class DetailObserver : public RunObserver {
  public:
    std::vector<std::string> details;
    std::vector<std::string> errors;
    void set_progress(double) override {}
    void set_status(const std::string&) override {}
    void append_detail(const std::string& text) override { details.push_back(text); }
    void show_error(const std::string&, const std::string& text) override {
        errors.push_back(text);
    }
    void run_finished(const RunReport&) override {}
    double current_threshold() override { return 0.9; }
    void run_ended() override {}
};

// Starts `command` (a helper that prints "held" once it holds its file) and waits for it.
void start_holder(std::optional<Child>& holder, const std::vector<std::string>& command) {
    holder.emplace(command);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (holder->out().find("held") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(holder->out().find("held"), std::string::npos) << holder->err();
}

RunEnvironment offline_environment(const CliHome& home) {
    RunEnvironment environment;
    environment.model.model_file = home.model_file;
    environment.model.url = "http://127.0.0.1:9/never-fetched";
    environment.session.intra_op_threads = 1;
    return environment;
}

bool read_only(const fs::path& path) {
    return (fs::status(path).permissions() & fs::perms::owner_write) == fs::perms::none;
}

// A read-only photo that a viewer keeps open (Windows: so that nothing can be renamed over it)
// fails the same way on every run, keeps its read-only bit and leaves no temporary sibling,
// which a later run would otherwise take for a photo. POSIX renames over an open file: there the
// photo is turned, and keeps its bit too.
TEST(LockedPhoto, AReadOnlyPhotoAViewerHoldsFailsAlikeOnEveryRunAndLeavesNothingBehind) {
    CliHome home;
    Sandbox box;
    const fs::path folder = box / "photos";
    fs::create_directory(folder);
    const fs::path photo = folder / "a viewed.jpg";
    make_marked_band_photo(photo);
    const std::vector<std::uint8_t> bytes = read_bytes(photo);
    fs::permissions(photo,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    std::optional<Child> viewer;
    start_holder(viewer, {reliability_helper().string(), "open", photo.string(), "60"});
    if (::testing::Test::HasFatalFailure())
        return;

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        DetailObserver observer;
        worker(folder, observer, offline_environment(home));
        EXPECT_EQ(observer.errors, std::vector<std::string>{});
        EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{});
        EXPECT_TRUE(read_only(photo));
#ifdef _WIN32
        EXPECT_EQ(read_bytes(photo), bytes);
        EXPECT_EQ(observer.details,
                  (std::vector<std::string>{
                      "a viewed.jpg: could not be changed: " + std::string(PHOTO_IN_USE_MESSAGE),
                      "Done! 1 photos checked. 0 rotated. 1 need review.",
                      "Your photos remain in the same folder you selected.",
                      "Review list: " + display_text(folder / "Tiltora - Needs Review.txt")}));
#else
        EXPECT_EQ(check_marked_band_photo(photo, bytes), PhotoCheck::turned);
        break;
#endif
    }
}

// A temporary sibling left by a turn that was cut short, read-only as the photo it was made
// for, is no photo of its own: it is not listed, and the photo's next turn replaces it.
TEST(LockedPhoto, AReadOnlyLeftoverSiblingIsNoPhotoAndTheNextTurnDeletesIt) {
    CliHome home;
    Sandbox box;
    const fs::path folder = box / "photos";
    fs::create_directory(folder);
    const fs::path photo = folder / "a.jpg";
    make_marked_band_photo(photo);
    const std::vector<std::uint8_t> bytes = read_bytes(photo);
    const fs::path leftover = temp_sibling(photo);
    fs::copy_file(photo, leftover);
    for (const fs::path& file : {photo, leftover})
        fs::permissions(file,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);

    DetailObserver observer;
    worker(folder, observer, offline_environment(home));
    EXPECT_EQ(observer.errors, std::vector<std::string>{});
    ASSERT_GE(observer.details.size(), 2u);
    EXPECT_EQ(observer.details[0], "a.jpg: turned 90° clockwise");
    EXPECT_EQ(observer.details[1], "Done! 1 photos checked. 1 rotated. 0 need review.");
    EXPECT_EQ(check_marked_band_photo(photo, bytes), PhotoCheck::turned);
    EXPECT_TRUE(read_only(photo));
    EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{});
}

#ifdef _WIN32
// However another program holds a photo on Windows (locked as a turn locks it, open while it
// shows or edits it, or open for itself alone), the photo fails with the one sentence that says
// so, after the bounded wait, and is left as it was.
TEST(LockedPhoto, EveryWayAnotherProgramHoldsAPhotoGivesTheSameSentence) {
    for (const char* way : {"hold", "viewer", "editor", "alone"}) {
        SCOPED_TRACE(way);
        CliHome home;
        Sandbox box;
        const fs::path folder = box / "photos";
        fs::create_directory(folder);
        const fs::path photo = folder / "a.jpg";
        make_marked_band_photo(photo);
        const std::vector<std::uint8_t> bytes = read_bytes(photo);
        std::optional<Child> holder;
        if (std::string(way) == "hold") {
            start_holder(holder, {reliability_helper().string(), "hold", photo.string(), "60"});
        } else {
            start_holder(holder,
                         {reliability_helper().string(), "open", photo.string(), "60", way});
        }
        if (::testing::Test::HasFatalFailure())
            return;
        DetailObserver observer;
        worker(folder, observer, offline_environment(home));
        EXPECT_EQ(observer.errors, std::vector<std::string>{});
        ASSERT_FALSE(observer.details.empty());
        EXPECT_EQ(observer.details[0],
                  "a.jpg: could not be changed: " + std::string(PHOTO_IN_USE_MESSAGE));
        holder.reset();
        EXPECT_EQ(read_bytes(photo), bytes);
        EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{});
    }
}
#endif

TEST(LockedPhoto, APhotoAnotherProgramHoldsFailsAfterAWaitAndTheRunGoesOn) {
    CliHome home;
    Sandbox box;
    const fs::path folder = box / "photos";
    fs::create_directory(folder);
    make_marked_band_photo(folder / "a held.jpg");
    make_marked_band_photo(folder / "b free.jpg");
    const std::vector<std::uint8_t> held_bytes = read_bytes(folder / "a held.jpg");
    const std::vector<std::uint8_t> free_bytes = read_bytes(folder / "b free.jpg");

    // The other program: on Linux flock(1) itself; a Windows program takes the turn's own lock.
#ifdef _WIN32
    Child holder({reliability_helper().string(), "hold", (folder / "a held.jpg").string(), "30"});
#else
    Child holder({"/usr/bin/flock", "-x", (folder / "a held.jpg").string(), "-c",
                  "echo held; exec sleep 30"});
#endif
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (holder.out().find("held") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(holder.out().find("held"), std::string::npos) << holder.err();

    RunEnvironment environment;
    environment.model.model_file = home.model_file;
    environment.model.url = "http://127.0.0.1:9/never-fetched";
    environment.session.intra_op_threads = 1;
    DetailObserver observer;
    const auto started = std::chrono::steady_clock::now();
    worker(folder, observer, environment);
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("[ figures  ] a run of two photos, one held by another program: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    EXPECT_EQ(observer.errors, std::vector<std::string>{});
    EXPECT_EQ(read_bytes(folder / "a held.jpg"), held_bytes);
    EXPECT_EQ(check_marked_band_photo(folder / "b free.jpg", free_bytes), PhotoCheck::turned);
    EXPECT_EQ(review_entries(folder),
              (std::vector<std::pair<std::string, std::string>>{{"a held.jpg", FAILED_REMARK}}));
    const std::string detail =
        "a held.jpg: could not be changed: " + std::string(PHOTO_IN_USE_MESSAGE);
    EXPECT_NE(std::find(observer.details.begin(), observer.details.end(), detail),
              observer.details.end())
        << "details: " << ::testing::PrintToString(observer.details);
    EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{});
}

}  // namespace
}  // namespace tiltora::test
