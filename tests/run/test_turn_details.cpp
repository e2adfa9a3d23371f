// What the details log says about a turned photo that could not keep everything: a JPEG whose
// embedded preview could not be turned with it.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/rotate.h"
#include "tests/run/run_support.h"
#include "tests/support/host.h"
#include "tests/support/pictures.h"

namespace tiltora::test {
namespace {

namespace fs = std::filesystem;

TEST(TurnDetails, APreviewThatCannotBeTurnedIsRemovedAndTheLogSaysSo) {
    RunSandbox box;
    const fs::path photo = box.folder / "lake.jpg";
    make_photo(photo, Bands{0, 230, 0, 0});  // the steerable model asks for a quarter turn
    // A 4:2:0 preview 24 pixels high: a quarter turn would move a partial block to its edge.
    RgbPicture small(40, 24, 90);
    small.fill(0, 0, 10, 24, 230);
    const fs::path preview = box.sandbox / "preview.jpg";
    save_picture(preview, small);
    const HostResult added = run_host("exiftool -q -overwrite_original \"-ThumbnailImage<=\"" +
                                      host_arg(preview) + " " + host_arg(photo));
    ASSERT_EQ(added.status, 0) << added.output;

    ASSERT_TRUE(probe_jpegtran());
    RecordingObserver observer;
    worker(box.folder, observer, box.environment);

    EXPECT_EQ(observer.with_prefix("error"), std::vector<std::string>{});
    const std::vector<std::string> details = observer.with_prefix("detail");
    EXPECT_NE(std::find(details.begin(), details.end(),
                        "detail lake.jpg: turned 90° clockwise; its embedded preview could not "
                        "be turned and was removed"),
              details.end())
        << ::testing::PrintToString(details);
    const Bands after = measure_bands(photo);
    EXPECT_GT(after.top, 150) << "turned a quarter clockwise";
    const HostResult left = run_host("exiftool -m -f -s3 -ThumbnailLength " + host_arg(photo));
    EXPECT_EQ(left.output, "-\n");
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
        make_photo(box.sandbox / "whole.jpg", Bands{0, 230, 0, 0});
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
        EXPECT_GT(measure_bands(photo).top, 150) << "turned a quarter clockwise";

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
