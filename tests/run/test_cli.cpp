// tiltora-cli as a user's script runs it: a child process with its own data folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "engine/constants.h"
#include "tests/run/run_support.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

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
        fs::create_symlink(fixture_model("padded.onnx"), models / MODEL_NAME);
    }

    // Runs the tool in the sandbox folder with LOCALAPPDATA pointing into the sandbox.
    Outcome run(const std::string& arguments) {
        const fs::path out = box.sandbox / "out.txt";
        const fs::path err = box.sandbox / "err.txt";
        const std::string command = "cd '" + box.sandbox.path().string() + "' && LOCALAPPDATA='" +
                                    (box.sandbox / "appdata").string() + "' '" +
                                    cli_tool().string() + "' " + arguments + " >'" + out.string() +
                                    "' 2>'" + err.string() + "' </dev/null";
        const int raw = std::system(command.c_str());
        Outcome outcome;
        outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        outcome.out = read_text(out);
        outcome.err = read_text(err);
        return outcome;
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
    EXPECT_EQ(turned.out,
              "Done! 1 photos checked. 1 rotated. 0 need review.\n"
              "Your photos remain in the same folder you selected.\n");
    EXPECT_NE(turned.err.find("Checking photo 1 of 1…\n"), std::string::npos) << turned.err;
    EXPECT_NE(turned.err.find("No photos need manual review."), std::string::npos) << turned.err;

    make_photo(box.folder / "b.png", {.left = 240, .right = 240});
    const Outcome review = run("--caution=more-automatic photos");
    EXPECT_EQ(review.status, 0) << review.err;
    EXPECT_EQ(review.out,
              "Done! 2 photos checked. 0 rotated. 1 need review.\n"
              "Your photos remain in the same folder you selected.\n"
              "Review list: photos/Tiltora - Needs Review.txt\n");
    EXPECT_TRUE(fs::exists(box.folder / "Tiltora - Needs Review.txt"));
}

TEST_F(CliTest, ARunThatCannotFinishExitsWithOne) {
    const Outcome outcome = run("-- photos");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("Tiltora: We didn’t find any JPG, JPEG, PNG, TIFF, TIF or BMP "
                               "photos in this folder.\n"),
              std::string::npos)
        << outcome.err;
}

}  // namespace
}  // namespace tiltora::test
