// A photo that another program keeps locked: the turn waits a bounded time, then the photo fails
// with a sentence that says why, and the run goes on with the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/rotate.h"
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

TEST(LockedPhoto, APhotoAnotherProgramHoldsFailsAfterAWaitAndTheRunGoesOn) {
    CliHome home;
    Sandbox box;
    const fs::path folder = box / "photos";
    fs::create_directory(folder);
    make_band_photo(folder / "a held.jpg");
    make_band_photo(folder / "b free.jpg");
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
    EXPECT_EQ(check_band_photo(folder / "b free.jpg", free_bytes), PhotoCheck::turned);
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
