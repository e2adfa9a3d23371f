// Closing the main window in the middle of a run ends the program at once and cleanly, and
// leaves every photo either as it was or turned whole.
#include <gtest/gtest.h>

#include <QProcess>

#include "engine/turn/rotate.h"
#include "tests/support/sandbox.h"
#include "tests/ui/ui_support.h"
#include "ui/qt_path.h"

namespace tiltora::test {
namespace {

// COUNT copies of one band photo in a folder, a probe program that closes the window while it
// works on them, and how many of them it left as they were and how many turned whole.
struct Closed {
    int old_count = 0;
    int new_count = 0;
    bool list_left = false;  // the review list is still in the folder
};

Closed close_during(const char* probe_program, const char* said, int count, int background,
                    int band) {
    Sandbox box;
    const auto model = copy_model_into(box.path());
    const auto photos = box / "photos";
    std::filesystem::create_directory(photos);
    make_left_band_photo(box / "original.jpg", background, band, 1200);
    for (int i = 0; i < count; ++i) {
        std::filesystem::copy_file(box / "original.jpg",
                                   photos / ("p" + std::to_string(100 + i) + ".jpg"));
    }
    const auto old_bytes = read_bytes(box / "original.jpg");
    std::filesystem::copy_file(box / "original.jpg", box / "turned.jpg");
    rotate_jpeg_lossless_in_place(box / "turned.jpg", 90);
    const auto new_bytes = read_bytes(box / "turned.jpg");
    EXPECT_NE(old_bytes, new_bytes);

    Closed closed;
    QProcess probe;
    probe.start(QString::fromUtf8(probe_program), {to_qstring(photos), to_qstring(model)});
    EXPECT_TRUE(probe.waitForStarted());
    if (!probe.waitForFinished(60000)) {
        probe.kill();
        probe.waitForFinished();
        ADD_FAILURE() << "the program did not end";
        return closed;
    }
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    EXPECT_EQ(probe.readAllStandardOutput().trimmed().toStdString(), said);

    for (int i = 0; i < count; ++i) {
        const auto bytes = read_bytes(photos / ("p" + std::to_string(100 + i) + ".jpg"));
        if (bytes == old_bytes) {
            ++closed.old_count;
        } else {
            EXPECT_EQ(bytes, new_bytes) << "photo " << i << " is neither old nor new";
            ++closed.new_count;
        }
    }
    closed.list_left = std::filesystem::exists(photos / "Tiltora - Needs Review.txt");
    return closed;
}

TEST(CloseDuringRun, EndsAtOnceWithStatusZeroAndEveryPhotoOldOrNew) {
    const Closed closed = close_during(TILTORA_UI_CLOSE_PROBE, "closed during a run", 100, 60, 230);
    // The run was stopped in the middle: some photos were turned, the last ones were not.
    EXPECT_GE(closed.new_count, 2);
    EXPECT_GE(closed.old_count, 1);
    EXPECT_FALSE(closed.list_left);
}

TEST(CloseDuringReview, EndsAtOnceWithStatusZeroAndEveryPhotoOldOrNew) {
    // The model is unsure about these and suggests a quarter turn clockwise. Apply reads and
    // computes the photos ahead on every processor: enough of them that it is still turning when
    // the window learns that the second one is done.
    const Closed closed =
        close_during(TILTORA_UI_REVIEW_CLOSE_PROBE, "closed during apply", 200, 90, 120);
    EXPECT_GE(closed.new_count, 2);
    EXPECT_GE(closed.old_count, 1);
    // Ended before the list was brought up to date: it still names every photo, as the run wrote
    // it.
    EXPECT_TRUE(closed.list_left);
}

}  // namespace
}  // namespace tiltora::test
