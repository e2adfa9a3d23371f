// The main window as built: size limits, resources, the folder chooser, footer and about box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "tests/support/sandbox.h"
#include "tests/ui/ui_support.h"
#include "ui/app.h"
#include "ui/elided_label.h"
#include "ui/flat_button.h"
#include "ui/link_label.h"
#include "ui/progress_bar.h"
#include "ui/segmented_button.h"
#include "ui/text_variable.h"

namespace tiltora::test {
namespace {

App::Setup with_resources(const std::filesystem::path& folder) {
    App::Setup setup;
    setup.icon_file = folder / "brennick_icon.ico";
    setup.mark_file = folder / "brennick_mark.png";
    return setup;
}

TEST(MainWindow, OpensAtTheMaximumHeightAndKeepsItsLimits) {
    ScriptedDialogs dialogs;
    App app(dialogs, with_resources(source_dir() / "resources"));
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    EXPECT_EQ(app.windowTitle(), "Tiltora");
    EXPECT_EQ(app.size(), QSize(920, 720));
    app.resize(2000, 2000);
    EXPECT_EQ(app.size(), QSize(1040, 720));
    app.resize(100, 100);
    EXPECT_EQ(app.size(), QSize(880, 695));
}

TEST(MainWindow, ShowsTheBrandMarkAndIconFromTheResourceFiles) {
    ScriptedDialogs dialogs;
    App app(dialogs, with_resources(source_dir() / "resources"));
    ASSERT_NE(app.brand_mark(), nullptr);
    EXPECT_EQ(app.brand_mark()->size(), QSize(84, 60));
    EXPECT_FALSE(app.windowIcon().isNull());
    EXPECT_TRUE(app.windowIcon().availableSizes().contains(QSize(16, 16)));
    EXPECT_TRUE(app.windowIcon().availableSizes().contains(QSize(256, 256)));
}

TEST(MainWindow, OpensWithoutItsResourceFiles) {
    Sandbox box;
    write_text(box / "brennick_mark.png", "not a picture");
    ScriptedDialogs dialogs;
    App with_mark(dialogs, with_resources(source_dir() / "resources"));
    App app(dialogs, with_resources(box.path()));
    app.show();
    with_mark.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&with_mark));
    EXPECT_EQ(app.brand_mark(), nullptr);
    EXPECT_TRUE(app.windowIcon().isNull());  // the toolkit's own
    EXPECT_TRUE(dialogs.calls.empty());
    // The missing row takes no room: everything below moves up by the mark and its space.
    const int shift = with_mark.run_btn()->mapTo(&with_mark, QPoint()).y() -
                      app.run_btn()->mapTo(&app, QPoint()).y();
    EXPECT_EQ(shift, 60 + 1);
}

TEST(MainWindow, StartsWithItsInitialValues) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    EXPECT_TRUE(app.source_var()->get().isEmpty());
    EXPECT_EQ(app.folder_entry()->placeholderText(), "No folder selected");
    EXPECT_EQ(app.caution_var()->get(), "Recommended");
    EXPECT_EQ(app.caution()->value(), "Recommended");
    EXPECT_EQ(app.caution()->labels(),
              QStringList({"Extra Safe", "Recommended", "More Automatic"}));
    EXPECT_DOUBLE_EQ(app.threshold(), 0.9);
    EXPECT_TRUE(app.status_var()->get().isEmpty());
    EXPECT_FALSE(app.running());
    EXPECT_TRUE(app.run_btn()->isEnabled());
    EXPECT_EQ(app.run_btn()->text(), "✦   Start Auto-Rotate   →");
    EXPECT_EQ(app.progress()->get(), 0.0);
    EXPECT_FALSE(app.status_label()->isVisible());
    EXPECT_FALSE(app.details()->isVisible());
    EXPECT_TRUE(app.details()->isReadOnly());
    EXPECT_EQ(app.details()->toPlainText(), "Details will appear here while the app is working.");
}

TEST(MainWindow, TypedAndChosenFoldersFillTheSameField) {
    ScriptedDialogs dialogs;
    dialogs.folders = {"/photos/first", ""};
    App app(dialogs);
    app.show();
    QTest::keyClicks(app.folder_entry(), "/typed");
    EXPECT_EQ(app.source_var()->get(), "/typed");

    QTest::mouseClick(app.choose_btn(), Qt::LeftButton);
    EXPECT_EQ(app.folder_entry()->text(), "/photos/first");
    EXPECT_EQ(app.source_var()->get(), "/photos/first");
    // A second choice that is cancelled keeps the first path.
    app.browse();
    EXPECT_EQ(app.folder_entry()->text(), "/photos/first");
    const auto chooses = dialogs.of_kind("choose");
    ASSERT_EQ(chooses.size(), 2u);
    EXPECT_EQ(chooses[0].title, "Choose the folder with your scanned photos");
}

TEST(MainWindow, CautionSegmentsSetTheThresholdReadAcrossThreads) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    auto threshold_from_another_thread = [&app] {
        double seen = 0;
        std::thread([&] { seen = app.observer().current_threshold(); }).join();
        return seen;
    };
    EXPECT_DOUBLE_EQ(threshold_from_another_thread(), 0.9);
    const struct {
        int segment;
        const char* label;
        double threshold;
    } cases[] = {{0, "Extra Safe", 0.95}, {2, "More Automatic", 0.8}, {1, "Recommended", 0.9}};
    for (const auto& c : cases) {
        QTest::mouseClick(app.caution(), Qt::LeftButton, {},
                          app.caution()->segment_rect(c.segment).center());
        EXPECT_EQ(app.caution_var()->get(), c.label);
        EXPECT_DOUBLE_EQ(app.threshold(), c.threshold);
        EXPECT_DOUBLE_EQ(threshold_from_another_thread(), c.threshold);
    }
}

TEST(MainWindow, FooterLinkAndAboutBox) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    EXPECT_EQ(app.credit_link()->text(), "Powered by Brennick  ·  brennick.example");
    QTest::mouseClick(app.credit_link(), Qt::RightButton);
    EXPECT_TRUE(dialogs.of_kind("open_url").empty());
    QTest::mouseClick(app.credit_link(), Qt::LeftButton);
    ASSERT_EQ(dialogs.of_kind("open_url").size(), 1u);
    EXPECT_EQ(dialogs.of_kind("open_url")[0].text, "https://brennick.example/");

    QTest::mouseClick(app.about_btn(), Qt::LeftButton);
    const auto infos = dialogs.of_kind("info");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].title, "About Tiltora");
    EXPECT_EQ(infos[0].text,
              "Tiltora\n"
              "Powered by Brennick\n"
              "\n"
              "Automatically corrects sideways and upside-down photos in one folder at a time.\n"
              "\n"
              "Privacy: Photo analysis happens on your computer. Your photos are not uploaded to "
              "Brennick.\n"
              "\n"
              "Uses open-source image recognition technology.\n"
              "Visit brennick.example for more information.");
}

}  // namespace
}  // namespace tiltora::test
