// tiltora-cli as a user's script runs it: a child process with its own data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves it to the program to declare environ. The Ctrl+C test walks it to hand its child
// this process's environment with one variable replaced.
extern char** environ;
#endif

#include "engine/constants.h"
#include "engine/model/classifier.h"
#include "engine/turn/rotate.h"
#include "run/undo.h"
#include "tests/run/run_support.h"
#include "tests/support/child.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

// The program's text output: line ends and the path separator as Windows programs write them.
#ifdef _WIN32
const std::string NL = "\r\n";
// Needed where the tool joins the folder as it was given with the review list's file name.
const std::string SEP = "\\";
#else
const std::string NL = "\n";
const std::string SEP = "/";
#endif

// What a finished child left behind. The status starts at -1, which no test expects, so an Outcome
// that was never filled cannot pass for exit code 0, 1 or 2.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// googletest builds a new fixture, and with it a new box, for each test. Arguments go through
// run() or run_with() to a child whose working folder is the sandbox, which is why tests can name
// the box's photo folder simply as "photos". They then compare the child's text with the expected
// lines and look at the files on disk.
class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This has to lie under the same "appdata" folder that run_with() passes as LOCALAPPDATA,
        // or the child would not find the model linked here.
        const fs::path models = box.sandbox / "appdata" / "Brennick" / "Tiltora" / "models";
        fs::create_directories(models);
        link_model(fixture_model("padded.onnx"), models / MODEL_NAME);
    }

    // Runs the tool in the sandbox folder with LOCALAPPDATA pointing into the sandbox.
    Outcome run(const std::string& arguments) {
        // Words are split at white space and quotes mean nothing, so an argument with a space in
        // it has to go through run_with(). An empty string gives no words: the tool then starts
        // without arguments.
        std::vector<std::string> words;
        std::istringstream in(arguments);
        for (std::string word; in >> word;)
            words.push_back(word);
        return run_with(words);
    }
    // The same with the arguments as they stand (UTF-8), spaces and all.
    Outcome run_with(const std::vector<std::string>& arguments) {
        ProgramRun run{{cli_tool().string()},
                       {{"LOCALAPPDATA", (box.sandbox / "appdata").string()}},
                       box.sandbox.path()};
        // argv already holds the tool's own path, so the arguments go behind it: run("--undo
        // photos") starts the tool with "--undo" and "photos" as its first and second argument.
        run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
        const ProgramResult result = run_program(run);
        return {result.status, result.out, result.err};
    }

    RunSandbox box;
};

TEST_F(CliTest, UsageErrorsExitWithTwoAndHelpWithZero) {
    // In turn: no folder, an unknown option, a value --caution does not take, --caution without a
    // value, and three bad thread counts. "3x" catches a parser that reads the leading 3 and
    // ignores the rest.
    for (const std::string arguments :
         {"", "--bogus photos", "photos --caution careful", "photos --caution",
          "photos --threads 0", "photos --threads two", "photos --threads=3x"}) {
        SCOPED_TRACE(arguments);
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.err.find("Usage: tiltora-cli FOLDER"), std::string::npos) << outcome.err;
        // Usage after an error belongs on standard error alone, so a script that captures the
        // output does not take it for results.
        EXPECT_EQ(outcome.out, "");
    }
    const Outcome help = run("--help");
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the very start, so 0 means "begins with" and any
    // other outcome is npos. Help that was asked for goes to standard output.
    EXPECT_EQ(help.out.rfind("Usage: tiltora-cli FOLDER", 0), 0u) << help.out;
}

// The confidence of the fixture model for a photo, as the run prints it.
std::string percent_for(const fs::path& photo) {
    // Classified here in the test process with another fixture model than the one SetUp() links
    // for the tool. The comparison holds only while both give the photo the same confidence to one
    // decimal.
    Session session = open_session(fixture_model("steerable.onnx"));
    char buffer[32];
    // One decimal, rounded: a confidence of 0.4567 becomes "45.7". The percent sign is left to the
    // caller's expected text.
    std::snprintf(buffer, sizeof buffer, "%.1f",
                  classify_photo(session, session.input_name(), photo).confidence * 100);
    return buffer;
}

TEST_F(CliTest, AFinishedRunExitsWithZeroAndPrintsTheDetailsOnStandardOutput) {
    make_edge_bands_photo(box.folder / "a.jpg", {.left = 240});
    const Outcome turned = run("photos --threads 2");
    EXPECT_EQ(turned.status, 0) << turned.err;
    // The whole output is compared, so one extra line fails the test; progress has to stay on
    // standard error. The last line is worked out from what the undo really keeps on disk after
    // the run.
    EXPECT_EQ(turned.out, "a.jpg: turned 90° clockwise" + NL +
                              "Done! 1 photos checked. 1 rotated. 0 need review." + NL +
                              "Your photos remain in the same folder you selected." + NL +
                              undo_space_text(undo_size(box.folder).kept_bytes) + NL);
    EXPECT_NE(turned.err.find("Checking photo 1 of 1…" + NL), std::string::npos) << turned.err;
    EXPECT_NE(turned.err.find("No photos need manual review."), std::string::npos) << turned.err;

    // Equal bands on two opposite sides leave the classifier unsure, even with the caution setting
    // below. a.jpg stays in the folder already turned, hence two photos checked and none rotated
    // in the second run.
    make_edge_bands_photo(box.folder / "b.png", {.left = 240, .right = 240});
    const std::string percent = percent_for(box.folder / "b.png");
    // This also covers the option before the folder and its value joined with "=", where the usage
    // errors above use a separate word.
    const Outcome review = run("--caution=more-automatic photos");
    EXPECT_EQ(review.status, 0) << review.err;
    EXPECT_EQ(review.out, "b.png: unsure, listed for review (program confidence: " + percent +
                              "%; suggested orientation: 90° clockwise)" + NL +
                              "Done! 2 photos checked. 0 rotated. 1 need review." + NL +
                              "Your photos remain in the same folder you selected." + NL +
                              "Review list: photos" + SEP + "Tiltora - Needs Review.txt" + NL);
    EXPECT_TRUE(fs::exists(box.folder / "Tiltora - Needs Review.txt"));
}

// --undo gives the last run's photos back and says so; a second --undo finds nothing to do;
// --forget after another run leaves the turned photos and deletes what the undo kept.
TEST_F(CliTest, UndoAndForgetActOnTheFolderOfTheLastRun) {
    make_edge_bands_photo(box.folder / "a.jpg", {.left = 240});
    make_edge_bands_photo(box.folder / "b.png", {.bottom = 240});
    // Whole files are kept, not pictures: the undo has to give back the exact bytes, which turning
    // the photo back and saving it again would not prove.
    const std::vector<std::uint8_t> a = read_bytes(box.folder / "a.jpg");
    const std::vector<std::uint8_t> b = read_bytes(box.folder / "b.png");
    const Outcome turned = run("photos");
    ASSERT_EQ(turned.status, 0) << turned.err;
    // Fatal, because without a changed photo the comparison after the undo would succeed even if
    // the undo did nothing.
    ASSERT_NE(read_bytes(box.folder / "a.jpg"), a);
    EXPECT_NE(turned.err.find("To undo this run: tiltora-cli --undo \"photos\""), std::string::npos)
        << turned.err;

    const Outcome undone = run("--undo photos");
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(undone.out, "2 photos were given back as they were before the run." + NL);
    EXPECT_EQ(read_bytes(box.folder / "a.jpg"), a);
    EXPECT_EQ(read_bytes(box.folder / "b.png"), b);

    // The option is accepted behind the folder too. Having nothing to undo is a run that failed,
    // with 1, not a usage error with 2.
    const Outcome again = run("photos --undo");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("There is no run to undo in this folder."), std::string::npos)
        << again.err;

    // The undo put the original photos back, so this run turns both again and leaves two photos
    // kept for --forget to delete.
    ASSERT_EQ(run("photos").status, 0);
    ASSERT_EQ(undo_size(box.folder).photos, 2u);
    const Outcome forgotten = run("--forget photos");
    EXPECT_EQ(forgotten.status, 0) << forgotten.err;
    EXPECT_EQ(undo_size(box.folder).photos, 0u);
    // Still different from the original: --forget drops the kept copies and does not touch the
    // turned photo. With the copies gone, the --undo after it has nothing to give back.
    EXPECT_NE(read_bytes(box.folder / "a.jpg"), a);
    EXPECT_EQ(run("--undo photos").status, 1);

    // The two options contradict each other, so the tool refuses the pair as a usage error.
    const Outcome both = run("--undo --forget photos");
    EXPECT_EQ(both.status, 2);
}

// Windows hands a main(int, char**) program its arguments in the ANSI code page, "best fit":
// "Łódź" would arrive as "Lódz", the name of the folder beside it, and "写真" as "??".
TEST_F(CliTest, AFolderNamedOutsideTheAnsiCodePageIsTheFolderTurned) {
    // The second name is the decoy, the best-fit form of the first. The third has a space and an
    // emoji that takes two UTF-16 units, so these names go through run_with().
    const std::vector<std::string> names = {"Łódź", "Lódz", "写真 📷"};
    std::vector<std::vector<std::uint8_t>> before;
    for (const std::string& name : names) {
        const fs::path folder = box.sandbox / utf8_path(name);
        fs::create_directory(folder);
        make_edge_bands_photo(folder / "a.jpg", {.left = 240});
        before.push_back(read_bytes(folder / "a.jpg"));
    }
    // Only the first and third folders are given to the tool; index 1 is left out so that it can
    // be checked for damage afterwards.
    for (const std::size_t turned : {0u, 2u}) {
        SCOPED_TRACE(names[turned]);
        const Outcome outcome = run_with({names[turned]});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out.rfind("a.jpg: turned 90° clockwise" + NL, 0), 0u) << outcome.out;
        EXPECT_NE(read_bytes(box.sandbox / utf8_path(names[turned]) / "a.jpg"), before[turned]);
        // The hint has to repeat the name intact, or the command it offers would point at another
        // folder.
        EXPECT_NE(
            outcome.err.find("To undo this run: tiltora-cli --undo \"" + names[turned] + "\""),
            std::string::npos)
            << outcome.err;
    }
    // Unchanged bytes and no undo folder together show that the tool did not work in the decoy at
    // all.
    EXPECT_EQ(read_bytes(box.sandbox / utf8_path(names[1]) / "a.jpg"), before[1]);
    EXPECT_FALSE(fs::exists(box.sandbox / utf8_path(names[1]) / ".tiltora-undo"));
}

// A folder whose full path passes the 260 characters of Windows' old limit, as deep folder trees
// and long names make it: listed, turned, kept for undo and given back like any other.
TEST_F(CliTest, AFolderWhosePathPassesTheOldLengthLimitIsTurnedAndUndone) {
    // The photos are made under a short path and the whole folder is moved afterwards, so
    // make_edge_bands_photo() never has to write to the long one.
    const fs::path short_folder = box.sandbox / "short";
    fs::create_directory(short_folder);
    make_edge_bands_photo(short_folder / "a.jpg", {.left = 240});
    make_edge_bands_photo(short_folder / "b.png", {.left = 240});
    make_edge_bands_photo(short_folder / "c.tif", {.left = 240});
    fs::path deep = fs::absolute(box.sandbox.path());
    // Each round adds a separator and 60 letters, 61 characters. From a path of 50 it goes 111,
    // 172, 233, 294, 355 and stops. The length comes from many folders, since a single name may
    // not exceed 255 characters on common file systems.
    while (deep.native().size() < 300)
        deep /= std::string(60, 'd');
    // Only the parent is made: the rename needs it to exist and gives the last folder its name
    // itself.
    fs::create_directories(deep.parent_path());
    fs::rename(short_folder, deep);
    ASSERT_GT(deep.native().size(), 300u);
    std::vector<std::vector<std::uint8_t>> before;
    for (const char* name : {"a.jpg", "b.png", "c.tif"})
        before.push_back(read_bytes(deep / name));

    const Outcome turned = run_with({deep.string()});
    EXPECT_EQ(turned.status, 0) << turned.err;
    // One photo of each of three formats, reported in name order, so a format whose reading or
    // writing fails on long paths shows up by name.
    EXPECT_EQ(turned.out.rfind("a.jpg: turned 90° clockwise" + NL + "b.png: turned 90° clockwise" +
                                   NL + "c.tif: turned 90° clockwise" + NL,
                               0),
              0u)
        << turned.out << turned.err;
    EXPECT_NE(read_bytes(deep / "a.jpg"), before[0]);

    const Outcome undone = run_with({"--undo", deep.string()});
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(undone.out, "3 photos were given back as they were before the run." + NL);
    // Counts along with the names, which have to stand in the same order as in the loop that
    // filled before.
    int k = 0;
    for (const char* name : {"a.jpg", "b.png", "c.tif"})
        EXPECT_EQ(read_bytes(deep / name), before[k++]) << name;
}

TEST_F(CliTest, ARunThatCannotFinishExitsWithOne) {
    // "--" ends the options, so "photos" is the folder. This test puts no photo in it, which is
    // what makes the run fail.
    const Outcome outcome = run("-- photos");
    const std::string message =
        "We didn’t find any JPG, JPEG, PNG, TIFF, TIF or BMP photos in this folder.";
    EXPECT_EQ(outcome.status, 1);
    // The same message goes to both streams with different beginnings, so a script sees the reason
    // whichever one it reads.
    EXPECT_EQ(outcome.out, "Could not finish: " + message + NL);
    EXPECT_NE(outcome.err.find("Tiltora: " + message + NL), std::string::npos) << outcome.err;
}

#ifndef _WIN32
// Ctrl+C in a terminal: SIGINT to the running program, which stops after the photo in hand.
TEST_F(CliTest, CtrlCStopsAfterThePhotoInHandWithTheListOfThePhotosCheckedAndExitsWithOne) {
    // The expected bytes below are made with the lossless rotation in this process, so it has to
    // be available here too.
    ASSERT_TRUE(probe_jpegtran());
    // Enough photos for the run to be still busy when the signal arrives; the check against COUNT
    // below notices if it was not.
    constexpr int COUNT = 200;
    const fs::path turnable = box.sandbox / "turnable.jpg";
    const fs::path unsure = box.sandbox / "unsure.jpg";
    const fs::path turned = box.sandbox / "turned.jpg";
    make_edge_bands_photo(turnable, {.left = 240});
    make_edge_bands_photo(unsure, {.left = 240, .right = 240});
    fs::copy_file(turnable, turned);
    // This copy, turned by the library's own rotation, gives the exact bytes the tool should leave
    // in each turnable photo it has checked.
    rotate_jpeg_lossless_in_place(turned, 90);
    const auto old_turnable = read_bytes(turnable);
    const auto old_unsure = read_bytes(unsure);
    const auto new_turnable = read_bytes(turned);
    const std::string percent = percent_for(unsure);
    // Starting at 1000 keeps the numbers equally long, so name order is number order; with plain
    // numbers p10 would sort before p2. The checks below rely on the first names being the first
    // photos checked.
    const auto name = [](int i) { return "p" + std::to_string(1000 + i) + ".jpg"; };
    for (int i = 0; i < COUNT; ++i)
        fs::copy_file(i % 2 == 0 ? turnable : unsure, box.folder / name(i));

    // Started directly, not through a shell: a shell's background job ignores SIGINT.
    const fs::path out = box.sandbox / "out.txt";
    const fs::path err = box.sandbox / "err.txt";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Opened in the child as its standard output and standard error. With files instead of pipes
    // the child cannot block on a full pipe, and the test can read along while it runs.
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string tool = cli_tool().string();
    const std::string folder = box.folder.string();
    // The pointers lead into tool and folder, which have to live until the spawn. The null pointer
    // ends the list.
    std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>(folder.c_str()),
                            nullptr};
    std::vector<std::string> variables{"LOCALAPPDATA=" + (box.sandbox / "appdata").string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The "=" belongs to the prefix, so only this very variable is dropped and a longer name
        // beginning alike is kept. The child thus sees LOCALAPPDATA once, with the sandbox's
        // value.
        if (std::string_view(*entry).rfind("LOCALAPPDATA=", 0) != 0)
            variables.emplace_back(*entry);
    }
    // Pointers are taken only now that variables is complete: adding to it could move the strings
    // and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno; 0 means the child was started.
    ASSERT_EQ(posix_spawn(&pid, tool.c_str(), &files, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // By the third photo a turnable and an unsure one are finished, so the review list has an
    // entry to check. The deadline keeps a stuck child from holding the polling forever; the
    // signal is sent either way.
    while (read_text(err).find("Checking photo 3 of") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGINT);
    int wait_status = 0;
    // Waiting also makes sure that both output files are complete before they are read below.
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    // SIGINT's default action would end the process by signal. A normal exit shows that the tool
    // caught it and finished its own way.
    ASSERT_TRUE(WIFEXITED(wait_status)) << "ended by a signal: " << WTERMSIG(wait_status);
    EXPECT_EQ(WEXITSTATUS(wait_status), 1);

    const std::string errors = read_text(err);
    // How far the run got depends on timing, so the count is read from the message and everything
    // after is checked against it.
    int checked = -1;
    const auto at = errors.find("Stopped after ");
    ASSERT_NE(at, std::string::npos) << errors;
    ASSERT_EQ(std::sscanf(errors.c_str() + at, "Stopped after %d of", &checked), 1);
    // The third photo was already announced when the signal went out, and the photo in hand is
    // still finished.
    EXPECT_GE(checked, 3);
    EXPECT_LT(checked, COUNT) << "the run ended before the stop";
    EXPECT_NE(read_text(out).find("Stopped after " + std::to_string(checked) + " of " +
                                  std::to_string(COUNT) + " photos. "),
              std::string::npos);

    std::string list =
        "TILTORA — PHOTOS TO REVIEW\n==================================\n\nThese photos were "
        "left unchanged so you can check them yourself. Nothing was changed in these files.\n\n";
    for (int i = 0; i < COUNT; ++i) {
        const bool done = i < checked;
        const bool even = i % 2 == 0;
        // With checked at 5, p1000, p1002 and p1004 are turned, p1001 and p1003 are listed, and
        // everything from p1005 on is as it was. An unsure photo keeps its bytes whether it was
        // checked or not.
        const auto& expected = even ? (done ? new_turnable : old_turnable) : old_unsure;
        EXPECT_EQ(read_bytes(box.folder / name(i)), expected) << name(i);
        if (done && !even) {
            list += name(i) + "    (program confidence: " + percent +
                    "%; suggested orientation: 90° clockwise)\n";
        }
    }
    // Comparing the full text catches a missing photo as well as one listed without having been
    // checked.
    EXPECT_EQ(read_text(box.folder / "Tiltora - Needs Review.txt"), list);
}
#else
// The same name as the POSIX test, so Windows reports it as skipped with the reason instead of not
// showing it.
TEST_F(CliTest, CtrlCStopsAfterThePhotoInHandWithTheListOfThePhotosCheckedAndExitsWithOne) {
    GTEST_SKIP() << "a console Ctrl+C reaches only processes attached to the sender's console; "
                    "a test cannot send one to its child alone (a new process group ignores "
                    "Ctrl+C), and Wine's consoles do not deliver Ctrl+Break between processes";
}
#endif

}  // namespace
}  // namespace tiltora::test
