/*
 * Checks where the engine puts its data and model files, how it looks up resources, and how the
 * platform layer writes, copies attributes and replaces files. The path tests share a fixture that
 * points environment variables into a sandbox, and each builds the files it needs before asking
 * the engine for a path. Platform tests that write make a sandbox of their own. The resource
 * lookup is the exception: it works around the running program's folder, so it has to remove its
 * files itself.
 */
#include "engine/model/paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "engine/constants.h"
#include "engine/platform/platform.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_env.h"

namespace fs = std::filesystem;
using tiltora::test::Sandbox;
using tiltora::test::ScopedEnv;

namespace {

// Every test runs with both bases pointing into a sandbox, never at the real user folders.
class Paths : public ::testing::Test {
  protected:
    // Declared first because the overrides below build their values from it; members are destroyed
    // in reverse order, so the overrides end before the sandbox does.
    Sandbox box;
#ifdef _WIN32
    ScopedEnv home{"USERPROFILE", (box / "home").string()};
#else
    ScopedEnv home{"HOME", (box / "home").string()};
#endif
    // Outside the platform switch, since the tests expect this variable to decide the data folder
    // on every system.
    ScopedEnv local{"LOCALAPPDATA", (box / "local").string()};
};

TEST_F(Paths, DataFolderUnderLocalAppData) {
    const fs::path dir = tiltora::data_dir();
    EXPECT_EQ(dir, box / "local" / "Brennick" / "Tiltora");
    EXPECT_TRUE(fs::is_directory(dir));
    // An existing folder is fine, and the call creates it again after it went away.
    EXPECT_EQ(tiltora::data_dir(), dir);
    // Removes the base folder as well, so the next call has to create all three levels again.
    fs::remove_all(box / "local");
    EXPECT_TRUE(fs::is_directory(tiltora::data_dir()));
}

TEST_F(Paths, DataFolderUnderHomeWhenLocalAppDataEmptyOrUnset) {
    const fs::path expected = box / "home" / "AppData" / "Local" / "Brennick" / "Tiltora";
    // Empty and unset are separate states of an environment variable, and both must fall back to
    // the home folder.
    for (std::optional<std::string> value :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv override_local("LOCALAPPDATA", value);
        // Without this, the second pass would find the folder left by the first and prove nothing
        // about creating it.
        fs::remove_all(box / "home");
        EXPECT_EQ(tiltora::data_dir(), expected);
        EXPECT_TRUE(fs::is_directory(expected));
    }
}

TEST_F(Paths, DataFolderThatCannotBeCreatedThrows) {
    // The temporary stream closes at the end of this statement, so the file exists before the next
    // call.
    std::ofstream(box / "local").put('x');  // a file where the base folder should be
    EXPECT_THROW(tiltora::data_dir(), fs::filesystem_error);
}

TEST_F(Paths, ModelPathCreatesDataFolderButNotModelsFolder) {
    const fs::path model = tiltora::model_path();
    const fs::path data = box / "local" / "Brennick" / "Tiltora";
    EXPECT_EQ(model, data / "models" / "orientation_model_v2_0.9882.onnx");
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_FALSE(fs::exists(data / "models"));
    // Only the last extension changes; the dot inside 0.9882 stays.
    EXPECT_EQ(tiltora::download_path_for(model),
              data / "models" / "orientation_model_v2_0.9882.download");
}

TEST_F(Paths, PresenceRuleAtTheSizeLimit) {
    const fs::path models = box / "local" / "Brennick" / "Tiltora" / "models";
    fs::create_directories(models);
    const fs::path model = models / std::string(tiltora::MODEL_NAME);
    EXPECT_FALSE(tiltora::model_present());

    // resize_file needs an existing file, so an empty one is made first.
    std::ofstream(model).close();
    struct Case {
        std::uintmax_t size;
        bool present;
    };
    // Sparse files: the rule reads only the length.
    for (Case c :
         {Case{0, false}, Case{tiltora::MODEL_MIN_BYTES - 1, false},
          Case{tiltora::MODEL_MIN_BYTES, true}, Case{tiltora::MODEL_MIN_BYTES + 1, true}}) {
        // The limit itself counts as present, one byte less does not.
        fs::resize_file(model, c.size);
        EXPECT_EQ(tiltora::model_present(model), c.present) << c.size;
        EXPECT_EQ(tiltora::model_present(), c.present) << c.size;
    }

    // The file was large enough to count as present, so the result below turns on the folder
    // alone.
    fs::remove(model);
    fs::create_directory(model);  // a folder of that name is no model
    EXPECT_FALSE(tiltora::model_present(model));
}

TEST_F(Paths, ResourcesBesideTheProgramThenInResourcesFolders) {
    const fs::path program = tiltora::platform::program_dir();
    // The program's folder outlives a run, so a random name avoids meeting files from another one.
    const std::string name =
        "tiltora-test-resource-" + std::to_string(std::random_device{}() % 1'000'000'000);
    EXPECT_EQ(tiltora::resource_path(name), program / name);  // missing: the program's folder

    // As a Linux package lays them out: bin/tiltora, share/tiltora/NAME.
    const fs::path shared = program / ".." / "share" / "tiltora";
    // Copies are added from the lowest priority to the highest, so each lookup must prefer the
    // newest over those already there.
    fs::create_directories(shared);
    std::ofstream(shared / name).put('s');
    // The path may run through "..", so both sides are resolved before comparing.
    EXPECT_EQ(fs::canonical(tiltora::resource_path(name)), fs::canonical(shared / name));
    fs::create_directories(program / "resources");
    std::ofstream(program / "resources" / name).put('r');
    EXPECT_EQ(fs::canonical(tiltora::resource_path(name)),
              fs::canonical(program / "resources" / name));
    std::ofstream(program / name).put('p');
    EXPECT_EQ(tiltora::resource_path(name), program / name);
    fs::remove(program / name);
    fs::remove(program / "resources" / name);
    fs::remove(shared / name);
}

TEST(Platform, ProgramDirHoldsThisTest) {
    const fs::path dir = tiltora::platform::program_dir();
    EXPECT_TRUE(dir.is_absolute());
#ifdef _WIN32
    EXPECT_TRUE(fs::exists(dir / "engine_tests.exe"));
#else
    // glibc's name for the running program without its folder, so a renamed test binary still
    // passes.
    EXPECT_TRUE(fs::exists(dir / program_invocation_short_name));
#endif
}

TEST(Platform, WriteNewFileRefusesAnExistingFile) {
    Sandbox box;
    const std::string text = "new content";
    // A view of the string's 11 characters without the terminating null; the string must outlive
    // it.
    const auto bytes = std::as_bytes(std::span(text));
    tiltora::platform::write_new_file(box / "a", bytes);
    EXPECT_EQ(tiltora::test::read_text(box / "a"), text);
    tiltora::test::write_text(box / "b", "keep");
    EXPECT_THROW(tiltora::platform::write_new_file(box / "b", bytes), std::system_error);
    EXPECT_EQ(tiltora::test::read_text(box / "b"), "keep");
}

TEST(Platform, CopyAttributesKeepsModeAndFullPrecisionTimesThroughALink) {
    using tiltora::test::FILE_TIME_STEP_NS;
    Sandbox box;
    tiltora::test::write_text(box / "from", "a");
    tiltora::test::write_text(box / "to", "b");
    // Windows keeps one permission bit, the read-only attribute (owner write taken away).
#ifdef _WIN32
    const auto mode = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
#else
    const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
#endif
    fs::permissions(box / "from", mode);
    // Nanoseconds that survive the platform's step.
    const tiltora::test::FileTimes times{
        1'000'000'000'123'456'789 / FILE_TIME_STEP_NS * FILE_TIME_STEP_NS,
        1'200'000'000'987'654'321 / FILE_TIME_STEP_NS * FILE_TIME_STEP_NS};
    tiltora::test::set_file_times(box / "from", times);
    // Where links cannot be made, the plain file is the source and the remaining checks still
    // apply.
    fs::path source = box / "from";
    if (tiltora::test::symlinks_unavailable().empty()) {
        fs::create_symlink(box / "from", box / "link");
        source = box / "link";
    }

    EXPECT_TRUE(tiltora::platform::copy_attributes(source, box / "to"));
    EXPECT_EQ(fs::status(box / "to").permissions(), mode);
    // A new link has recent times of its own, so equality here shows that the target's were
    // copied.
    EXPECT_EQ(tiltora::test::file_times(box / "to"), times);
    // A missing source is reported by the return value, not by an exception.
    EXPECT_FALSE(tiltora::platform::copy_attributes(box / "missing", box / "to"));
}

TEST(Platform, ReplaceFileMovesOverTheTarget) {
    Sandbox box;
    tiltora::test::write_text(box / "new", "new");
    tiltora::test::write_text(box / "old", "old");
    tiltora::platform::replace_file(box / "new", box / "old");
    EXPECT_EQ(tiltora::test::read_text(box / "old"), "new");
    EXPECT_FALSE(fs::exists(box / "new"));
    // The first call used up the source, so this one must fail and leave the target's content
    // alone.
    EXPECT_THROW(tiltora::platform::replace_file(box / "new", box / "old"), std::system_error);
    EXPECT_EQ(tiltora::test::read_text(box / "old"), "new");
}

}  // namespace
