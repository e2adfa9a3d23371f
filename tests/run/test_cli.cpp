// tiltora-cli as a user's script runs it: a child process with its own data folder.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/constants.h"
#include "run/undo.h"
#include "tests/run/run_support.h"
#include "tests/support/host.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

// The program's text output: line ends and the path separator as Windows programs write them.
#ifdef _WIN32
const std::string NL = "\r\n";
const std::string SEP = "\\";
#else
const std::string NL = "\n";
const std::string SEP = "/";
#endif

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path models = box.sandbox / "appdata" / "Brennick" / "Tiltora" / "models";
        fs::create_directories(models);
        link_model(fixture_model("padded.onnx"), models / MODEL_NAME);
    }

    // Runs the tool in the sandbox folder with LOCALAPPDATA pointing into the sandbox.
    Outcome run(const std::string& arguments) {
        ProgramRun run{{cli_tool().string()},
                       {{"LOCALAPPDATA", (box.sandbox / "appdata").string()}},
                       box.sandbox.path()};
        std::istringstream words(arguments);
        for (std::string word; words >> word;)
            run.argv.push_back(word);
        const ProgramResult result = run_program(run);
        return {result.status, result.out, result.err};
    }

    RunSandbox box;
};

TEST_F(CliTest, UsageErrorsExitWithTwoAndHelpWithZero) {
    for (const std::string arguments :
         {"", "photos extra", "--bogus photos", "photos --caution careful", "photos --caution",
          "photos --threads 0", "photos --threads two", "photos --threads=3x"}) {
        SCOPED_TRACE(arguments);
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.err.find("Usage: tiltora-cli FOLDER"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    const Outcome help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: tiltora-cli FOLDER", 0), 0u) << help.out;
}

TEST_F(CliTest, AFinishedRunExitsWithZeroAndPrintsTheDetailsOnStandardOutput) {
    make_photo(box.folder / "a.jpg", {.left = 240});
    const Outcome turned = run("photos --threads 2");
    EXPECT_EQ(turned.status, 0) << turned.err;
    EXPECT_EQ(turned.out, "Done! 1 photos checked. 1 rotated. 0 need review." + NL +
                              "Your photos remain in the same folder you selected." + NL +
                              undo_space_text(undo_size(box.folder).kept_bytes) + NL);
    EXPECT_NE(turned.err.find("Checking photo 1 of 1…" + NL), std::string::npos) << turned.err;
    EXPECT_NE(turned.err.find("No photos need manual review."), std::string::npos) << turned.err;

    make_photo(box.folder / "b.png", {.left = 240, .right = 240});
    const Outcome review = run("--caution=more-automatic photos");
    EXPECT_EQ(review.status, 0) << review.err;
    EXPECT_EQ(review.out, "Done! 2 photos checked. 0 rotated. 1 need review." + NL +
                              "Your photos remain in the same folder you selected." + NL +
                              "Review list: photos" + SEP + "Tiltora - Needs Review.txt" + NL);
    EXPECT_TRUE(fs::exists(box.folder / "Tiltora - Needs Review.txt"));
}

// --undo gives the last run's photos back and says so; a second --undo finds nothing to do;
// --forget after another run leaves the turned photos and deletes what the undo kept.
TEST_F(CliTest, UndoAndForgetActOnTheFolderOfTheLastRun) {
    make_photo(box.folder / "a.jpg", {.left = 240});
    make_photo(box.folder / "b.png", {.bottom = 240});
    const std::vector<std::uint8_t> a = read_bytes(box.folder / "a.jpg");
    const std::vector<std::uint8_t> b = read_bytes(box.folder / "b.png");
    const Outcome turned = run("photos");
    ASSERT_EQ(turned.status, 0) << turned.err;
    ASSERT_NE(read_bytes(box.folder / "a.jpg"), a);
    EXPECT_NE(turned.err.find("To undo this run: tiltora-cli --undo \"photos\""), std::string::npos)
        << turned.err;

    const Outcome undone = run("--undo photos");
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_EQ(undone.out, "2 photos were given back as they were before the run." + NL);
    EXPECT_EQ(read_bytes(box.folder / "a.jpg"), a);
    EXPECT_EQ(read_bytes(box.folder / "b.png"), b);

    const Outcome again = run("photos --undo");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("There is no run to undo in this folder."), std::string::npos)
        << again.err;

    ASSERT_EQ(run("photos").status, 0);
    ASSERT_EQ(undo_size(box.folder).photos, 2u);
    const Outcome forgotten = run("--forget photos");
    EXPECT_EQ(forgotten.status, 0) << forgotten.err;
    EXPECT_EQ(undo_size(box.folder).photos, 0u);
    EXPECT_NE(read_bytes(box.folder / "a.jpg"), a);
    EXPECT_EQ(run("--undo photos").status, 1);

    const Outcome both = run("--undo --forget photos");
    EXPECT_EQ(both.status, 2);
}

TEST_F(CliTest, ARunThatCannotFinishExitsWithOne) {
    const Outcome outcome = run("-- photos");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("Tiltora: We didn’t find any JPG, JPEG, PNG, TIFF, TIF or BMP "
                               "photos in this folder." +
                               NL),
              std::string::npos)
        << outcome.err;
}

}  // namespace
}  // namespace tiltora::test
