// The details window: one at a time, not modal, a copy of the log as it stood when it opened.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QWindow>

#include "tests/support/sandbox.h"
#include "tests/ui/ui_support.h"
#include "ui/app.h"
#include "ui/details_window.h"
#include "ui/flat_button.h"

namespace tiltora::test {
namespace {

int open_details_windows() {
    int count = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->windowTitle() == "Tiltora — Details")
            ++count;
    }
    return count;
}

TEST(DetailsWindow, HasTheProgramsIcon) {
    ScriptedDialogs dialogs;
    App::Setup setup;
    setup.icon_file = source_dir() / "resources" / "brennick_icon.ico";
    App app(dialogs, setup);
    ASSERT_FALSE(app.windowIcon().isNull());
    QTest::mouseClick(app.details_btn(), Qt::LeftButton);
    auto* window = qobject_cast<QWidget*>(app.details_window());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowIcon().cacheKey(), app.windowIcon().cacheKey());
    EXPECT_TRUE(window->windowIcon().availableSizes().contains(QSize(256, 256)));
}

TEST(DetailsWindow, OneWindowShowingTheLogAsItStoodWhenOpened) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));

    QTest::mouseClick(app.details_btn(), Qt::LeftButton);
    auto* window = qobject_cast<QWidget*>(app.details_window());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    auto* details = dynamic_cast<DetailsWindow*>(window);
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->size(), QSize(720, 300));
    EXPECT_EQ(details->minimumSize(), QSize(600, 240));
    EXPECT_EQ(details->windowModality(), Qt::NonModal);
    EXPECT_EQ(details->windowHandle()->transientParent(), nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(details->text_box()->isReadOnly());
    EXPECT_EQ(details->text_box()->toPlainText(),
              "Details will appear here while the app is working.");
    const auto labels = details->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), "Processing Details");

    // Its text box, reached with Tab, shows the focus ring.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    details->text_box()->setFocus();
    EXPECT_TRUE(shows_focus_ring(details->text_box()));
    details->text_box()->clearFocus();
    EXPECT_FALSE(shows_focus_ring(details->text_box()));

    // A second click brings the same window forward; lines added meanwhile stay out of it.
    app.append_detail("a line added later");
    QTest::mouseClick(app.details_btn(), Qt::LeftButton);
    EXPECT_EQ(app.details_window(), window);
    EXPECT_EQ(open_details_windows(), 1);
    EXPECT_EQ(details->text_box()->toPlainText(),
              "Details will appear here while the app is working.");

    // The main window stays usable meanwhile.
    QTest::mouseClick(app.about_btn(), Qt::LeftButton);
    EXPECT_EQ(dialogs.of_kind("info").size(), 1u);

    // Closed and opened again, it shows the log as it is now.
    window->close();
    ASSERT_TRUE(wait_until([&] { return app.details_window() == nullptr; }));
    app.toggle_details();
    auto* again = dynamic_cast<DetailsWindow*>(app.details_window());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->text_box()->toPlainText(),
              "Details will appear here while the app is working.a line added later\n");
    EXPECT_EQ(open_details_windows(), 1);

    // It goes when the main window goes.
    app.close();
    ASSERT_TRUE(wait_until([&] { return app.details_window() == nullptr; }));
    EXPECT_EQ(open_details_windows(), 0);
}

}  // namespace
}  // namespace tiltora::test

namespace tiltora::test {
namespace {

// A long log opens at its end, where the last run's summary stands; Escape closes the window.
TEST(DetailsWindow, OpensAtTheEndOfALongLogAndEscapeClosesIt) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    for (int i = 0; i < 300; ++i)
        app.append_detail(QString("photo%1.jpg: turned 90° clockwise").arg(i));
    app.toggle_details();
    auto* window = qobject_cast<QWidget*>(app.details_window());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const QScrollBar* bar = static_cast<DetailsWindow*>(window)->text_box()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    QTest::keyClick(static_cast<DetailsWindow*>(window)->text_box(), Qt::Key_Escape);
    EXPECT_TRUE(wait_until([&] { return app.details_window() == nullptr; }));
}

}  // namespace
}  // namespace tiltora::test
