// The Windows tiltora-cli and the Linux one, built from the same sources, on the same photos:
// the same turned files byte for byte, the same review list (with the platform's line ends) and
// the same summary. Built into the Windows test program when the build is told where the Linux
// program is (TILTORA_LINUX_CLI); the Linux program runs on the host.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/constants.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/host.h"
#include "tests/support/pictures.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

const std::string REVIEW = "Tiltora - Needs Review.txt";

struct Outcome {
    int status = -1;
    std::string out;
};

// Linux line ends as this platform's program writes them.
std::string platform_lines(const std::string& text) {
#ifdef _WIN32
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
#else
    return text;
#endif
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    // The files, not the undo folder, whose journal records each system's own file numbers.
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file())
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class CliPlatforms : public ::testing::Test {
  protected:
    // Copies of `files` under linux/photos and windows/photos, each turned by its platform's
    // program with `model` as the downloaded model.
    void run_both(const std::vector<fs::path>& files, const fs::path& model) {
        for (const char* side : {"linux", "windows"}) {
            fs::create_directories(box / side / "photos");
            for (const fs::path& file : files)
                fs::copy_file(file, box / side / "photos" / file.filename());
        }
        CliHome linux_home(false);
        CliHome windows_home(false);
        fs::copy_file(model, linux_home.model_file);
        fs::copy_file(model, windows_home.model_file);

        const HostResult linux_run =
            run_host("cd " + host_arg(box / "linux") +
                     " && LOCALAPPDATA=" + host_arg(linux_home.local_app_data) + " " +
                     shell_quote(TILTORA_LINUX_CLI) + " photos 2> " + host_arg(box / "linux-err"));
        linux_ = {linux_run.status, linux_run.output};
        const ProgramResult windows_run =
            run_program({{cli_tool().string(), "photos"},
                         {{"LOCALAPPDATA", windows_home.local_app_data.string()}},
                         box / "windows"});
        windows_ = {windows_run.status, windows_run.out};
        windows_err_ = windows_run.err;
    }

    void expect_same_results() {
        EXPECT_EQ(windows_.status, linux_.status) << windows_err_;
        // The summary names the review list relative to the folder given: "photos/…" on Linux.
        std::string expected = platform_lines(linux_.out);
#ifdef _WIN32
        for (std::size_t at; (at = expected.find("photos/")) != std::string::npos;)
            expected.replace(at, 7, "photos\\");
#endif
        EXPECT_EQ(windows_.out, expected) << windows_err_;
        const fs::path linux_folder = box / "linux" / "photos";
        const fs::path windows_folder = box / "windows" / "photos";
        ASSERT_EQ(names_in(windows_folder), names_in(linux_folder));
        for (const std::string& name : names_in(linux_folder)) {
            if (name == REVIEW) {
                EXPECT_EQ(read_text(windows_folder / name),
                          platform_lines(read_text(linux_folder / name)));
            } else {
                EXPECT_TRUE(read_bytes(windows_folder / name) == read_bytes(linux_folder / name))
                    << name << " differs";
            }
        }
    }

    Sandbox box;
    Sandbox photos;
    Outcome linux_;
    Outcome windows_;
    std::string windows_err_;
};

TEST_F(CliPlatforms, AForcedTurnOfEveryFormatAndABrokenPhotoEndTheSame) {
    std::vector<fs::path> files;
    for (const char* name : {"a.jpg", "b.png", "c.tif", "d.bmp"}) {
        make_marked_band_photo(photos / name);
        files.push_back(photos / name);
    }
    std::vector<std::uint8_t> cut = read_bytes(photos / "a.jpg");
    cut.resize(cut.size() / 2);
    write_bytes(photos / "e broken.jpg", cut);
    files.push_back(photos / "e broken.jpg");

    run_both(files, forced_model(90));

    expect_same_results();
    // Equal results could still be two equal failures: the photos are turned.
    for (const char* name : {"a.jpg", "b.png", "c.tif", "d.bmp"}) {
        std::string why;
        EXPECT_EQ(check_marked_band_photo(box / "windows" / "photos" / name,
                                          read_bytes(photos / name), &why),
                  PhotoCheck::turned)
            << why;
    }
    EXPECT_EQ(review_entries(box / "windows" / "photos"),
              (std::vector<std::pair<std::string, std::string>>{{"e broken.jpg", FAILED_REMARK}}));
}

TEST_F(CliPlatforms, AnUnsurePhotoIsListedTheSame) {
    // Bright bands on both sides: the steerable model cannot choose between two turns.
    RgbPicture picture(400, 400, 16);
    picture.fill(0, 0, 100, 400, 240);
    picture.fill(300, 0, 100, 400, 240);
    save_picture(photos / "unsure.png", picture);
    RgbPicture upright(400, 400, 16);
    upright.fill(0, 0, 400, 100, 240);  // a band at the top: upright, and sure of it
    save_picture(photos / "upright.jpg", upright);

    run_both({photos / "unsure.png", photos / "upright.jpg"}, fixture_model("padded.onnx"));

    expect_same_results();
    const auto entries = review_entries(box / "windows" / "photos");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "unsure.png");
}

}  // namespace
}  // namespace tiltora::test
