// What the details log says about a turned photo that could not keep everything: a JPEG whose
// embedded preview could not be turned with it.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/turn/rotate.h"
#include "tests/run/run_support.h"
#include "tests/support/host.h"
#include "tests/support/pictures.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

// A preview that cannot be read at all is removed, and the log says so; the photo is turned all
// the same.
TEST(TurnDetails, APreviewThatCannotBeTurnedExactlyIsMadeAgainOneThatCannotBeReadIsRemoved) {
    RunSandbox box;
    const fs::path photo = box.folder / "lake.jpg";
    const fs::path other = box.folder / "pond.jpg";
    make_edge_bands_photo(photo,
                          Bands{0, 230, 0, 0});  // the steerable model asks for a quarter turn
    make_edge_bands_photo(other, Bands{0, 230, 0, 0});
    // A 4:2:0 preview 40 pixels high: a quarter turn would move a partial block to its edge.
    const fs::path preview = box.sandbox / "preview.jpg";
    save_picture(preview, RgbPicture(40, 40, 90));
    // A preview whose header cannot be read.
    std::vector<std::uint8_t> unreadable{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x04, 0x00, 0x00};
    unreadable.resize(300, 0x55);
    write_bytes(box.sandbox / "unreadable.jpg", unreadable);
    for (const auto& [to, from] :
         {std::pair(photo, preview), std::pair(other, box.sandbox / "unreadable.jpg")}) {
        const HostResult added = run_host("exiftool -q -overwrite_original \"-ThumbnailImage<=\"" +
                                          host_arg(from) + " " + host_arg(to));
        ASSERT_EQ(added.status, 0) << added.output;
    }

    ASSERT_TRUE(probe_jpegtran());
    RecordingObserver observer;
    worker(box.folder, observer, box.environment);

    EXPECT_EQ(observer.with_prefix("error"), std::vector<std::string>{});
    const std::vector<std::string> details = observer.with_prefix("detail");
    ASSERT_GE(details.size(), 2u);
    EXPECT_EQ(details[0], "detail lake.jpg: turned 90° clockwise");
    EXPECT_EQ(details[1],
              "detail pond.jpg: turned 90° clockwise; its embedded preview could not be turned "
              "and was removed");
    EXPECT_GT(measure_edge_bands(photo).top, 150) << "turned a quarter clockwise";
    EXPECT_GT(measure_edge_bands(other).top, 150) << "turned a quarter clockwise";
    EXPECT_EQ(run_host("exiftool -m -f -s3 -ThumbnailLength " + host_arg(other)).output, "-\n");
    // The preview made again shows the photo as turned (its bright left band now on top).
    const fs::path shown = box.sandbox / "shown.jpg";
    ASSERT_EQ(
        run_host("exiftool -b -ThumbnailImage " + host_arg(photo) + " > " + host_arg(shown)).status,
        0);
    const RgbPicture made = load_picture(shown, false);
    ASSERT_EQ(made.width, 40);
    ASSERT_EQ(made.height, 40);
    EXPECT_GT(made.at(20, 2)[0], 150);
    EXPECT_LT(made.at(20, 37)[0], 150);
}

// A photo off the JPEG block grid is turned by its orientation tag, and the log says so; the
// next run finds it upright. With cutting allowed, the log counts what was cut.
TEST(TurnDetails, APhotoOffTheBlockGridIsTurnedByItsTagAndTheNextRunFindsItUpright) {
    struct Case {
        JpegEdges edges;
        const char* detail;
    };
    const Case cases[] = {
        {JpegEdges::tag,
         "detail lake.jpg: turned 90° clockwise by its orientation tag; its size does not fit "
         "the JPEG block grid, so no pixel was changed"},
        {JpegEdges::trim,
         "detail lake.jpg: turned 90° clockwise; to fit the JPEG block grid, 13 columns of "
         "pixels at its edge were cut"},
    };
    ASSERT_TRUE(probe_jpegtran());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        RunSandbox box;
        const fs::path photo = box.folder / "lake.jpg";
        make_edge_bands_photo(box.sandbox / "whole.jpg", Bands{0, 230, 0, 0});
        // Three pixels short of the 8-pixel grid, thirteen of the 16-pixel one, along both edges.
        const RgbPicture whole = load_picture(box.sandbox / "whole.jpg");
        const std::string side = std::to_string(whole.width - 3);
        const HostResult cropped =
            run_host("jpegtran -copy all -crop " + side + "x" + side + "+0+0 -outfile " +
                     host_arg(photo) + " " + host_arg(box.sandbox / "whole.jpg"));
        ASSERT_EQ(cropped.status, 0) << cropped.output;

        box.environment.jpeg_edges = c.edges;
        RecordingObserver observer;
        worker(box.folder, observer, box.environment);
        EXPECT_EQ(observer.with_prefix("error"), std::vector<std::string>{});
        const std::vector<std::string> details = observer.with_prefix("detail");
        EXPECT_NE(std::find(details.begin(), details.end(), c.detail), details.end())
            << ::testing::PrintToString(details);
        EXPECT_GT(measure_edge_bands(photo).top, 150) << "turned a quarter clockwise";

        if (c.edges == JpegEdges::tag) {
            RecordingObserver again;
            worker(box.folder, again, box.environment);
            for (const std::string& line : again.with_prefix("detail"))
                EXPECT_EQ(line.find("lake.jpg: turned"), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace tiltora::test
