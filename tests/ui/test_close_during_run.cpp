// Closing the main window in the middle of a run ends the program at once and cleanly, and
// leaves every photo either as it was or turned whole.
#include <gtest/gtest.h>

#include <QProcess>

#include "engine/rotate.h"
#include "tests/support/sandbox.h"
#include "tests/ui/ui_support.h"
#include "ui/qt_path.h"

namespace tiltora::test {
namespace {

TEST(CloseDuringRun, EndsAtOnceWithStatusZeroAndEveryPhotoOldOrNew) {
    Sandbox box;
    const auto model = copy_model_into(box.path());
    const auto photos = box / "photos";
    std::filesystem::create_directory(photos);
    constexpr int COUNT = 100;
    write_band_photo(box / "original.jpg", 60, 230, 1200);
    for (int i = 0; i < COUNT; ++i) {
        std::filesystem::copy_file(box / "original.jpg",
                                   photos / ("p" + std::to_string(100 + i) + ".jpg"));
    }
    const auto old_bytes = read_bytes(box / "original.jpg");
    std::filesystem::copy_file(box / "original.jpg", box / "turned.jpg");
    rotate_jpeg_lossless_in_place(box / "turned.jpg", 90);
    const auto new_bytes = read_bytes(box / "turned.jpg");
    ASSERT_NE(old_bytes, new_bytes);

    QProcess probe;
    probe.start(QString::fromUtf8(TILTORA_UI_CLOSE_PROBE), {to_qstring(photos), to_qstring(model)});
    ASSERT_TRUE(probe.waitForStarted());
    if (!probe.waitForFinished(60000)) {
        probe.kill();
        probe.waitForFinished();
        FAIL() << "the program did not end";
    }
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    EXPECT_EQ(probe.readAllStandardOutput().trimmed().toStdString(), "closed during a run");

    int old_count = 0;
    int new_count = 0;
    for (int i = 0; i < COUNT; ++i) {
        const auto bytes = read_bytes(photos / ("p" + std::to_string(100 + i) + ".jpg"));
        if (bytes == old_bytes) {
            ++old_count;
        } else {
            EXPECT_EQ(bytes, new_bytes) << "photo " << i << " is neither old nor new";
            ++new_count;
        }
    }
    // The run was stopped in the middle: some photos were turned, the last ones were not.
    EXPECT_GE(new_count, 2);
    EXPECT_GE(old_count, 1);
    EXPECT_FALSE(std::filesystem::exists(photos / "Tiltora - Needs Review.txt"));
}

TEST(CloseDuringReview, EndsAtOnceWithStatusZeroAndEveryPhotoOldOrNew) {
    Sandbox box;
    const auto model = copy_model_into(box.path());
    const auto photos = box / "photos";
    std::filesystem::create_directory(photos);
    constexpr int COUNT = 60;
    // The model is unsure about these and suggests a quarter turn clockwise.
    write_band_photo(box / "original.jpg", 90, 120, 1200);
    for (int i = 0; i < COUNT; ++i) {
        std::filesystem::copy_file(box / "original.jpg",
                                   photos / ("p" + std::to_string(100 + i) + ".jpg"));
    }
    const auto old_bytes = read_bytes(box / "original.jpg");
    std::filesystem::copy_file(box / "original.jpg", box / "turned.jpg");
    rotate_jpeg_lossless_in_place(box / "turned.jpg", 90);
    const auto new_bytes = read_bytes(box / "turned.jpg");

    QProcess probe;
    probe.start(QString::fromUtf8(TILTORA_UI_REVIEW_CLOSE_PROBE),
                {to_qstring(photos), to_qstring(model)});
    ASSERT_TRUE(probe.waitForStarted());
    if (!probe.waitForFinished(60000)) {
        probe.kill();
        probe.waitForFinished();
        FAIL() << "the program did not end";
    }
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    EXPECT_EQ(probe.readAllStandardOutput().trimmed().toStdString(), "closed during apply");

    int old_count = 0;
    int new_count = 0;
    for (int i = 0; i < COUNT; ++i) {
        const auto bytes = read_bytes(photos / ("p" + std::to_string(100 + i) + ".jpg"));
        if (bytes == old_bytes) {
            ++old_count;
        } else {
            EXPECT_EQ(bytes, new_bytes) << "photo " << i << " is neither old nor new";
            ++new_count;
        }
    }
    EXPECT_GE(new_count, 2);
    EXPECT_GE(old_count, 1);
    // Ended before the list was brought up to date: it still names every photo, as the run wrote
    // it.
    EXPECT_TRUE(std::filesystem::exists(photos / "Tiltora - Needs Review.txt"));
}

}  // namespace
}  // namespace tiltora::test
