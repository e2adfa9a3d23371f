// Crash safety: tiltora-cli is killed with SIGKILL at random moments while it turns a folder of
// photos that all need turning. After every kill each photo must be its original, byte for
// byte, or a complete turned photo; never anything in between. The next run then finishes the
// job, temporary siblings left by a kill included.
//
// A second series kills runs and then the undo of what each run turned: the undo journal must
// describe exactly the photos that were turned, and an undo must end with every photo its
// original, byte for byte, with its modification time.
//
// TILTORA_KILLS sets the number of kills (default 20; scripts/kill-test.sh runs 500 or more;
// the undo series makes half as many rounds of two kills), TILTORA_KILL_SEED the random seed
// (printed, to repeat a series).
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "run/undo.h"
#include "tests/reliability/reliability_support.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> PHOTOS = {"a.jpg", "b.jpg", "c.JPG", "d.jpeg", "e.jpg", "f.jpg",
                                         "g.jpg", "h.jpg", "i.png", "j.png",  "k.png", "l.tif"};

unsigned long environment_number(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoul(text, nullptr, 10) : fallback;
}

class CrashSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(originals);
        fs::create_directory(folder);
        for (const std::string& name : PHOTOS) {
            make_marked_band_photo(originals / name);
            original[name] = read_bytes(originals / name);
        }
        reset();
    }

    // Puts the originals back and forgets whatever the runs left, their undo folder included.
    void reset() {
        for (const auto& entry : fs::directory_iterator(folder))
            fs::remove_all(entry.path());
        for (const std::string& name : PHOTOS) {
            fs::copy_file(originals / name, folder / name);
            modified[name] = modified_ns(folder / name);
        }
    }

    // Checks every photo; returns how many are turned.
    int check_all(const std::string& when) {
        int turned = 0;
        for (const std::string& name : PHOTOS) {
            std::string why;
            const PhotoCheck state = check_marked_band_photo(folder / name, original[name], &why);
            EXPECT_NE(state, PhotoCheck::damaged) << when << ": " << why;
            if (state == PhotoCheck::turned) {
                ++turned;
                EXPECT_EQ(modified_ns(folder / name), modified[name])
                    << when << ": " << name << " lost its modification time";
            }
        }
        return turned;
    }

    CliHome home;
    Sandbox box;
    fs::path originals = box / "originals";
    fs::path folder = box / "photos";
    std::map<std::string, std::vector<std::uint8_t>> original;
    std::map<std::string, std::int64_t> modified;
};

TEST_F(CrashSafety, SlowSigkillAtRandomMomentsNeverLeavesAPartialPhoto) {
    const unsigned long kills = environment_number("TILTORA_KILLS", 20);
    const unsigned long seed = environment_number("TILTORA_KILL_SEED", std::random_device{}());
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));

    // One run without a kill gives the span in which the kills fall.
    const auto start = Clock::now();
    const Finished whole = run_child(home.command(folder), home.options());
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    ASSERT_EQ(check_all("after a whole run"), static_cast<int>(PHOTOS.size()));
    reset();

    std::uniform_int_distribution<long> moment(0, span.count() + span.count() / 10);
    int rounds = 0;
    int with_temp = 0;
    int finished_before_kill = 0;
    int turned_seen = 0;
    for (unsigned long k = 1; k <= kills && !HasFailure(); ++k) {
        Child child(home.command(folder), home.options());
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        child.kill(SIGKILL);
        const std::optional<int> status = child.wait(30s);
        ASSERT_TRUE(status.has_value()) << "a killed run did not end";
        if (exited(*status)) {
            ++finished_before_kill;
            EXPECT_EQ(exit_status(*status), 0) << child.err();
        }
        const int turned = check_all("after kill " + std::to_string(k));
        turned_seen += turned;
        if (!temp_siblings(folder).empty())
            ++with_temp;
        if (turned == static_cast<int>(PHOTOS.size())) {
            ++rounds;
            reset();
        }
    }

    // A run after the last kill finishes the job; nothing is turned twice or lost.
    const Finished last = run_child(home.command(folder), home.options());
    EXPECT_EQ(last.exit_code, 0) << last.err;
    EXPECT_EQ(check_all("after the final run"), static_cast<int>(PHOTOS.size()));
    EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{});

    std::printf(
        "[ figures  ] %lu kills (seed %lu) over a %lld ms run: %d folders turned completely "
        "across kills, %d kills left a temporary sibling, %d runs ended before their kill, "
        "%d turned photos checked\n",
        kills, seed, static_cast<long long>(span.count()), rounds, with_temp, finished_before_kill,
        turned_seen);
}

TEST_F(CrashSafety, SlowSigkillDuringARunAndItsUndoKeepsEveryPhotoAndTheJournalExact) {
    const unsigned long rounds = std::max(1ul, environment_number("TILTORA_KILLS", 20) / 2);
    const unsigned long seed = environment_number("TILTORA_KILL_SEED", std::random_device{}());
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
    const std::vector<std::string> undo = home.command(folder, {"--undo"});

    // A whole run and a whole undo give the spans in which the kills fall.
    auto start = Clock::now();
    ASSERT_EQ(run_child(home.command(folder), home.options()).exit_code, 0);
    const auto run_span =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    start = Clock::now();
    const Finished whole_undo = run_child(undo, home.options());
    const auto undo_span =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_EQ(whole_undo.exit_code, 0) << whole_undo.err;
    ASSERT_EQ(check_all("after a whole undo"), 0);
    reset();

    std::uniform_int_distribution<long> run_moment(0, run_span.count() + run_span.count() / 10);
    std::uniform_int_distribution<long> undo_moment(0, undo_span.count() + undo_span.count() / 5);
    int turned_seen = 0;
    int given_back_by_killed_undo = 0;
    for (unsigned long k = 1; k <= rounds && !HasFailure(); ++k) {
        const std::string round = "round " + std::to_string(k);
        {
            Child child(home.command(folder), home.options());
            std::this_thread::sleep_for(std::chrono::milliseconds(run_moment(random)));
            child.kill(SIGKILL);
            ASSERT_TRUE(child.wait(30s).has_value()) << "a killed run did not end";
        }
        const int turned = check_all(round + ", after the killed run");
        turned_seen += turned;
        // Every turned photo, and no other, has its original kept.
        EXPECT_EQ(undo_size(folder).photos, static_cast<std::uint64_t>(turned)) << round;
        {
            Child child(undo, home.options());
            std::this_thread::sleep_for(std::chrono::milliseconds(undo_moment(random)));
            child.kill(SIGKILL);
            ASSERT_TRUE(child.wait(30s).has_value()) << "a killed undo did not end";
        }
        given_back_by_killed_undo += turned - check_all(round + ", after the killed undo");
        const Finished last = run_child(undo, home.options());
        // A run killed before its first turn left nothing to undo.
        if (last.exit_code != 0) {
            EXPECT_NE(last.err.find(NOTHING_TO_UNDO_MESSAGE), std::string::npos)
                << round << ": " << last.err;
        }
        EXPECT_EQ(check_all(round + ", after the undo"), 0);
        for (const std::string& name : PHOTOS) {
            EXPECT_EQ(read_bytes(folder / name), original[name]) << round << ": " << name;
            EXPECT_EQ(modified_ns(folder / name), modified[name]) << round << ": " << name;
        }
        reset();
    }
    std::printf(
        "[ figures  ] %lu rounds (seed %lu) of a killed run (%lld ms whole) and a killed "
        "undo (%lld ms whole): %d turned photos seen, %d given back before the undo's "
        "kill\n",
        rounds, seed, static_cast<long long>(run_span.count()),
        static_cast<long long>(undo_span.count()), turned_seen, given_back_by_killed_undo);
}

// What a kill between writing a temporary sibling and renaming it leaves, made on purpose: a
// partial sibling beside one photo and a complete one beside another. The next run lists both
// as photos (they have photo extensions): the partial one fails and is listed, the complete one
// (an upright picture) is left alone; then turning each photo deletes its leftover sibling first.
TEST_F(CrashSafety, TheNextRunHandlesLeftoverTemporarySiblings) {
    const std::vector<std::uint8_t> jpeg = original["a.jpg"];
    write_bytes(folder / "a.__kvturn_tmp__.jpg",
                std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
    // A complete sibling: the photo already turned (what the interrupted run had written).
    {
        Sandbox scratch;
        fs::copy_file(originals / "i.png", scratch / "i.png");
        CliHome other;
        const Finished turn = run_child(other.command(scratch.path()), other.options());
        ASSERT_EQ(turn.exit_code, 0) << turn.err;
        ASSERT_EQ(check_marked_band_photo(scratch / "i.png", original["i.png"]),
                  PhotoCheck::turned);
        fs::copy_file(scratch / "i.png", folder / "i.__kvturn_tmp__.png");
    }

    const Finished run = run_child(home.command(folder), home.options());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(check_all("after the run"), static_cast<int>(PHOTOS.size()));
    EXPECT_EQ(temp_siblings(folder), std::vector<fs::path>{});
    // The siblings are the program's own, not photos: not listed, and replaced by the turns of
    // their photos.
    EXPECT_EQ(review_entries(folder), (std::vector<std::pair<std::string, std::string>>{}));
    EXPECT_NE(run.out.find("Done! 12 photos checked. 12 rotated. 0 need review."),
              std::string::npos)
        << run.out;
}

}  // namespace
}  // namespace tiltora::test
