// The main window as built: size limits, resources, the folder chooser, footer and about box.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "tests/support/sandbox.h"
#include "tests/ui/ui_support.h"
#include "ui/app.h"
#include "ui/check_box.h"
#include "ui/elided_label.h"
#include "ui/filled_label.h"
#include "ui/flat_button.h"
#include "ui/link_label.h"
#include "ui/palette.h"
#include "ui/progress_bar.h"
#include "ui/qt_path.h"
#include "ui/segmented_button.h"
#include "ui/text_variable.h"

namespace tiltora::test {
namespace {

// Builds the main window on scripted dialogs, acts on it with synthetic Qt events or direct calls,
// and compares what its widgets and variables then hold with fixed values. Questions, choosers and
// opened addresses end up in the ScriptedDialogs object, which is declared before the App that
// refers to it and so outlives it. A folder path may be typed, chosen, dropped or pasted, and the
// tests expect it in source_var whichever way it came. Checks of visibility, layout or focus need
// the window shown first, and exposed or active where the window system has a say.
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
    // Both requests lie outside the limits, so both must be clamped. Qt bounds resize() by the
    // minimum and maximum size, which is why the result can be read at once. The window opens at
    // its full height of 720, so only the width can grow, from 920 to 1040.
    app.resize(2000, 2000);
    EXPECT_EQ(app.size(), QSize(1040, 720));
    app.resize(100, 100);
    EXPECT_EQ(app.size(), QSize(880, 695));
}

TEST(MainWindow, ShowsTheBrandMarkAndIconFromTheResourceFiles) {
    ScriptedDialogs dialogs;
    App app(dialogs, with_resources(source_dir() / "resources"));
    // The window is not shown here: mark and icon must be in place as soon as the constructor
    // returns.
    ASSERT_NE(app.brand_mark(), nullptr);
    EXPECT_EQ(app.brand_mark()->size(), QSize(84, 60));
    EXPECT_FALSE(app.windowIcon().isNull());
    // An icon holding a single picture would report one size. Asking for both 16 and 256 shows
    // that several images came out of the file.
    EXPECT_TRUE(app.windowIcon().availableSizes().contains(QSize(16, 16)));
    EXPECT_TRUE(app.windowIcon().availableSizes().contains(QSize(256, 256)));
}

TEST(MainWindow, OpensWithoutItsResourceFiles) {
    Sandbox box;
    write_text(box / "brennick_mark.png", "not a picture");
    ScriptedDialogs dialogs;
    // This window has its resources and is the yardstick for the layout comparison at the end. The
    // other one gets a mark file that is no image and no icon file at all, so an unreadable and an
    // absent file are covered together.
    App with_mark(dialogs, with_resources(source_dir() / "resources"));
    App app(dialogs, with_resources(box.path()));
    app.show();
    with_mark.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&with_mark));
    EXPECT_EQ(app.brand_mark(), nullptr);
    EXPECT_TRUE(app.windowIcon().isNull());  // the toolkit's own
    // Both windows share this record, so an error box from either would show up here.
    EXPECT_TRUE(dialogs.calls.empty());
    // The missing row takes no room: everything below moves up by the mark and its space.
    const int shift = with_mark.run_btn()->mapTo(&with_mark, QPoint()).y() -
                      app.run_btn()->mapTo(&app, QPoint()).y();
    // Both positions are taken inside their own window, so where the windows stand on the screen
    // does not matter. With a mark 60 high and a space of 1, the Start button without the mark
    // stands 61 higher.
    EXPECT_EQ(shift, 60 + 1);
}

TEST(MainWindow, StartsWithItsInitialValues) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    EXPECT_TRUE(app.source_var()->get().isEmpty());
    EXPECT_EQ(app.folder_entry()->placeholderText(), "No folder selected");
    // The variable and the control are asked separately, since they must agree before the user has
    // touched anything.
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
    // isVisible() is also false while the window itself is hidden, so this check and the next mean
    // something only because the window was exposed first.
    EXPECT_FALSE(app.status_label()->isVisible());
    EXPECT_FALSE(app.details()->isVisible());
    EXPECT_TRUE(app.details()->isReadOnly());
    EXPECT_EQ(app.details()->toPlainText(), "Details will appear here while the app is working.");
}

TEST(MainWindow, TypedAndChosenFoldersFillTheSameField) {
    ScriptedDialogs dialogs;
    // The chooser's answers in order: the first for the button click, the second for the browse()
    // call further down.
    dialogs.folders = {"/photos/first", ""};
    App app(dialogs);
    app.show();
    // The key events go straight to the field, so the test needs neither focus nor an active
    // window.
    QTest::keyClicks(app.folder_entry(), "/typed");
    EXPECT_EQ(app.source_var()->get(), "/typed");

    QTest::mouseClick(app.choose_btn(), Qt::LeftButton);
    // The chosen path replaces the typed text; it is not inserted into it.
    EXPECT_EQ(app.folder_entry()->text(), "/photos/first");
    EXPECT_EQ(app.source_var()->get(), "/photos/first");
    // A second choice that is cancelled keeps the first path.
    app.browse();
    EXPECT_EQ(app.folder_entry()->text(), "/photos/first");
    const auto chooses = dialogs.of_kind("choose");
    // Two recorded calls show that the chooser did open the second time, so the path was not kept
    // merely because nothing was asked.
    ASSERT_EQ(chooses.size(), 2u);
    EXPECT_EQ(chooses[0].title, "Choose the folder with your scanned photos");
}

TEST(MainWindow, CautionSegmentsSetTheThresholdReadAcrossThreads) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    // Reads the threshold as a worker thread would. join() comes before the return, so the new
    // thread has finished writing to the local variable it holds by reference. It also blocks the
    // window's thread: a current_threshold() that waited for the event loop would hang here.
    auto threshold_from_another_thread = [&app] {
        double seen = 0;
        std::thread([&] { seen = app.observer().current_threshold(); }).join();
        return seen;
    };
    EXPECT_DOUBLE_EQ(threshold_from_another_thread(), 0.9);
    // Recommended is the starting value and therefore comes last. As the first case it would pass
    // even if the click did nothing.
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
        // No events are processed between the click and this read, so the new value must be there
        // for other threads immediately.
        EXPECT_DOUBLE_EQ(threshold_from_another_thread(), c.threshold);
    }
}

TEST(MainWindow, FooterLinkAndAboutBox) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    EXPECT_EQ(app.credit_link()->text(), "Powered by Brennick  ·  brennick.example");
    // The text stands 46 from the window's edge; the link's room for its focus ring lies before.
    EXPECT_EQ(app.credit_link()->mapTo(&app, app.credit_link()->contentsRect().topLeft()).x(), 46);
    // The right click comes first, while the record is still empty; after the left click exactly
    // one address may be there.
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

// The steps strip gives each of cells 1, 3 and 5 the same share s of the spare width, the others
// their natural width: "Choose folder" has s after it, the second arrow s before it, and circle 2
// s / 2 on either side (besides the cells' own spaces: 13 beside the arrows, 8 after circles).
TEST(MainWindow, TheStepsStripSharesItsSpareWidthEquallyAmongCellsOneThreeAndFive) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    // 920 is the opening width, 1040 and 880 are the widest and narrowest the window allows.
    for (const int width : {920, 1040, 880}) {
        SCOPED_TRACE(width);
        app.resize(width, 720);
        ASSERT_TRUE(wait_until([&] { return app.width() == width; }));
        QWidget* strip = app.steps_strip();
        std::vector<QRect> cells;
        // The search goes through all descendants, so positions are mapped to the strip before
        // they are compared. A FilledLabel is found by dynamic_cast, which needs no Qt
        // meta-object.
        for (QWidget* w : strip->findChildren<QWidget*>()) {
            if (qobject_cast<QLabel*>(w) || dynamic_cast<FilledLabel*>(w))
                cells.emplace_back(w->mapTo(strip, QPoint()), w->size());
        }
        // Three circles, three texts and two arrows.
        ASSERT_EQ(cells.size(), 8u);
        // Children are not necessarily found in their order on screen, and the gaps below make
        // sense only from left to right.
        std::sort(cells.begin(), cells.end(),
                  [](const QRect& a, const QRect& b) { return a.x() < b.x(); });
        // QRect::right() is the last pixel inside the cell, hence the extra 1: a cell from 18 to
        // 37 followed by one at 46 leaves 46 - 37 - 1 = 8 free pixels.
        std::array<int, 7> gaps{};
        for (std::size_t k = 0; k < gaps.size(); ++k)
            gaps[k] = cells[k + 1].left() - cells[k].right() - 1;
        // The share is measured at the first arrow and the other gaps are held against it. With a
        // share of 40 the seven gaps would be 8, 53, 33, 28, 53, 13 and 8.
        const int share = gaps[1] - 13;
        for (const int gap : gaps)
            EXPECT_GE(gap, 0);
#ifdef _WIN32
        // The fonts Wine offers are wider: less is left to share, nothing at the narrower widths.
        if (share < 10)
            continue;
#else
        EXPECT_GT(share, 20);
#endif
        // The outer margins stay at 18 whatever the width, so the spare room goes between the
        // cells only.
        EXPECT_EQ(cells.front().left(), 18);
        EXPECT_EQ(strip->width() - 1 - cells.back().right(), 18);
        EXPECT_EQ(gaps[0], 8);
        // The tolerance of 1 is for whole pixels: a share of 41 can only be halved into 20 and 21.
        EXPECT_NEAR(gaps[4] - 13, share, 1);        // before the second arrow
        EXPECT_NEAR(gaps[2] - 13, share / 2.0, 1);  // circle 2, left
        EXPECT_NEAR(gaps[3] - 8, share / 2.0, 1);   // circle 2, right
        // Either half may be off by one, but the two errors must not add up.
        EXPECT_NEAR(gaps[2] - 13 + gaps[3] - 8, share, 1);
        EXPECT_EQ(gaps[5], 13);
        EXPECT_EQ(gaps[6], 8);
    }
}

TEST(MainWindow, TabReachesEveryControlAndEachShowsAClearFocusRing) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    app.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
    const std::vector<QWidget*> order{
        app.folder_entry(),     app.choose_btn(), app.subfolders_box(),
        app.skip_checked_box(), app.caution(),    app.run_btn(),
        app.credit_link(),      app.about_btn(),  app.details_btn()};
    app.folder_entry()->setFocus();
    for (std::size_t k = 0; k <= order.size(); ++k) {
        QWidget* expected = order[k % order.size()];
        ASSERT_EQ(QApplication::focusWidget(), expected) << "Tab stop " << k;
        EXPECT_TRUE(shows_focus_ring(expected)) << expected->metaObject()->className();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_FALSE(shows_focus_ring(expected)) << expected->metaObject()->className();
    }
    // The link, reached by the keyboard, opens the site with Enter or Space.
    app.credit_link()->setFocus();
    QTest::keyClick(app.credit_link(), Qt::Key_Return);
    QTest::keyClick(app.credit_link(), Qt::Key_Space);
    EXPECT_EQ(dialogs.of_kind("open_url").size(), 2u);
}

// A folder dragged from the file manager onto the window, wherever it is dropped (the folder
// field included), fills the field with its path; anything else is refused.
TEST(MainWindow, AFolderDroppedOnTheWindowFillsTheField) {
    Sandbox box;
    std::filesystem::create_directory(box / "Dropped photos");
    write_text(box / "photo.jpg", "x");
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    const QString folder = to_qstring(box / "Dropped photos");
    const QUrl folder_url = QUrl::fromLocalFile(folder);
    // The source offers `offered` and proposes the first of Move, Copy and Link among them, as
    // a file manager proposes Move within one drive; the drop's answer goes to `answered`.
    Qt::DropAction answered = Qt::IgnoreAction;
    auto drop = [&](QWidget* target, const QList<QUrl>& urls,
                    Qt::DropActions offered = Qt::CopyAction) {
        QMimeData data;
        data.setUrls(urls);
        const QPointF at = QRectF(target->rect()).center();
        answered = Qt::IgnoreAction;
        QDragEnterEvent enter(at.toPoint(), offered, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        if (!enter.isAccepted())
            return false;
        EXPECT_NE(enter.dropAction(), Qt::MoveAction);
        QDropEvent dropped(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        answered = dropped.dropAction();
        return dropped.isAccepted();
    };
    const struct {
        const char* name;
        QList<QUrl> urls;
    } refused[] = {
        {"a file", {QUrl::fromLocalFile(to_qstring(box / "photo.jpg"))}},
        {"two folders", {folder_url, QUrl::fromLocalFile(to_qstring(box.path()))}},
        {"a web address", {QUrl("https://brennick.example/photos/")}},
    };
    app.source_var()->set("typed");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(drop(&app, c.urls));
        EXPECT_EQ(app.folder_entry()->text(), "typed");
    }
    EXPECT_TRUE(drop(app.folder_entry(), {folder_url}));
    EXPECT_EQ(app.folder_entry()->text(), folder);
    EXPECT_EQ(app.source_var()->get(), folder);
    app.source_var()->set("");
    EXPECT_TRUE(drop(app.caution(), {folder_url}));
    EXPECT_EQ(app.source_var()->get(), folder);

    // Only the path is taken: the answer is Copy, or Link without Copy, never Move (a source
    // told Move may delete what was dragged). A source that offers Move alone gets no drop.
    const struct {
        Qt::DropActions offered;
        Qt::DropAction answer;
    } answers[] = {
        {Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction},
        {Qt::MoveAction | Qt::LinkAction, Qt::LinkAction},
        {Qt::LinkAction, Qt::LinkAction},
    };
    for (const auto& c : answers) {
        SCOPED_TRACE(static_cast<int>(c.offered));
        app.source_var()->set("");
        EXPECT_TRUE(drop(&app, {folder_url}, c.offered));
        EXPECT_EQ(answered, c.answer);
        EXPECT_EQ(app.source_var()->get(), folder);
    }
    app.source_var()->set("typed");
    EXPECT_FALSE(drop(&app, {folder_url}, Qt::MoveAction));
    EXPECT_EQ(app.source_var()->get(), "typed");
}

// A path pasted with the quotes that Windows Explorer's "Copy as path" puts around it is taken
// without them; Enter in the field presses Start.
TEST(MainWindow, QuotesAroundAPastedPathGoAndEnterStarts) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    app.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
    QLineEdit* field = app.folder_entry();
    field->setFocus();
    // Quotes go only if they enclose the whole text as one pair, and blanks outside them go too.
    // The last three stay as they are: quotes in the middle, two quoted words that merely begin
    // and end with a quote, and a lone quote that is its own first and last character.
    const struct {
        QString pasted;
        QString kept;
    } cases[] = {
        {R"("C:\Users\Ann\Pictures\Scans 1998")", R"(C:\Users\Ann\Pictures\Scans 1998)"},
        {R"(  "/home/ann/Scans"  )", "/home/ann/Scans"},
        {R"(/home/ann/"quoted" name)", R"(/home/ann/"quoted" name)"},
        {R"("a" and "b")", R"("a" and "b")"},
        {R"(")", R"(")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pasted.toStdString());
        field->clear();
        QApplication::clipboard()->setText(c.pasted);
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        // The field removes the quotes after the paste, from the event loop, so the loop has to
        // turn before the text is read.
        QCoreApplication::processEvents();
        EXPECT_EQ(field->text(), c.kept);
        EXPECT_EQ(app.source_var()->get(), c.kept);
    }
    // Typed with its quotes, the closing quote takes them away.
    field->clear();
    QTest::keyClicks(field, R"("/home/ann/Scans")");
    // The text is looked at only after the closing quote; until then there is no pair to remove.
    QCoreApplication::processEvents();
    EXPECT_EQ(app.source_var()->get(), "/home/ann/Scans");

    // Enter presses Start, also right after a paste, before the field has taken the quotes away.
    Sandbox box;
    // No events are processed between this paste and Enter, so start has to cope with a path still
    // in its quotes.
    field->clear();
    QApplication::clipboard()->setText("\"" + to_qstring(box.path()) + "\"");
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    // Answers the question with no, so that no run begins on the sandbox folder.
    dialogs.answers = {false};
    QTest::keyClick(field, Qt::Key_Return);
    // An error here would mean that the quoted text was looked up as a folder name.
    EXPECT_TRUE(dialogs.of_kind("error").empty());
    ASSERT_EQ(dialogs.of_kind("ask").size(), 1u);
    EXPECT_EQ(dialogs.of_kind("ask")[0].title, "Ready to rotate?");
}

}  // namespace
}  // namespace tiltora::test

namespace tiltora::test {
namespace {

// What a screen reader learns of each control, through the toolkit's accessibility interfaces.
TEST(MainWindow, EveryControlTellsScreenReadersItsRoleNameAndValue) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    const auto of = [](QObject* object) { return QAccessible::queryAccessibleInterface(object); };

    QAccessibleInterface* field = of(app.folder_entry());
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->role(), QAccessible::EditableText);
    EXPECT_EQ(field->text(QAccessible::Name), "Photo folder");

    // The caution control: a group of three radio buttons, the selected level checked, each
    // pressable.
    QAccessibleInterface* caution = of(app.caution());
    ASSERT_NE(caution, nullptr);
    EXPECT_EQ(caution->role(), QAccessible::Grouping);
    EXPECT_EQ(caution->text(QAccessible::Name), "Caution level");
    EXPECT_EQ(caution->text(QAccessible::Value), "Recommended");
    ASSERT_EQ(caution->childCount(), 3);
    const QString levels[] = {"Extra Safe", "Recommended", "More Automatic"};
    for (int i = 0; i < 3; ++i) {
        QAccessibleInterface* segment = caution->child(i);
        ASSERT_NE(segment, nullptr);
        EXPECT_EQ(segment->role(), QAccessible::RadioButton);
        EXPECT_EQ(segment->text(QAccessible::Name), levels[i]);
        EXPECT_TRUE(segment->state().checkable);
        EXPECT_EQ(segment->state().checked, i == 1) << i;
        EXPECT_EQ(segment->parent(), caution);
        EXPECT_EQ(caution->indexOfChild(segment), i);
        EXPECT_TRUE(segment->rect().intersects(
            QRect(app.caution()->mapToGlobal(QPoint()), app.caution()->size())));
    }
    QAccessibleActionInterface* press = caution->child(2)->actionInterface();
    ASSERT_NE(press, nullptr);
    press->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(app.caution_var()->get(), "More Automatic");
    EXPECT_TRUE(caution->child(2)->state().checked);
    EXPECT_FALSE(caution->child(1)->state().checked);
    EXPECT_EQ(caution->text(QAccessible::Value), "More Automatic");

    // The progress bar: its value, and the status line as its description.
    QAccessibleInterface* progress = of(app.progress());
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->role(), QAccessible::ProgressBar);
    EXPECT_EQ(progress->text(QAccessible::Name), "Progress");
    app.progress()->set(0.4);
    app.status_var()->set("Checking photo 4 of 10…");
    ASSERT_NE(progress->valueInterface(), nullptr);
    EXPECT_EQ(progress->valueInterface()->currentValue().toInt(), 40);
    EXPECT_EQ(progress->valueInterface()->maximumValue().toInt(), 100);
    EXPECT_EQ(progress->text(QAccessible::Value), "40 %");
    EXPECT_EQ(progress->text(QAccessible::Description), "Checking photo 4 of 10…");

    // Buttons by their words: the Start button without its decorative signs.
    EXPECT_EQ(of(app.run_btn())->role(), QAccessible::Button);
    EXPECT_EQ(of(app.run_btn())->text(QAccessible::Name), "Start Auto-Rotate");
    EXPECT_EQ(of(app.choose_btn())->text(QAccessible::Name), "Choose Folder");
    EXPECT_EQ(of(app.details_btn())->text(QAccessible::Name), "Show Details");
}

// Alt and a letter reach the main actions: the buttons' underlined letters, and the folder
// field and the caution control by their first letters.
TEST(MainWindow, AltAndALetterReachTheMainActions) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    app.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app));
    QTest::keyClick(&app, Qt::Key_F, Qt::AltModifier);
    EXPECT_TRUE(app.folder_entry()->hasFocus());
    QTest::keyClick(&app, Qt::Key_L, Qt::AltModifier);
    EXPECT_TRUE(app.caution()->hasFocus());
    // (A button's shortcut presses it visibly: the click comes a moment later.)
    QTest::keyClick(&app, Qt::Key_C, Qt::AltModifier);
    EXPECT_TRUE(wait_until([&] { return dialogs.of_kind("choose").size() == 1; }, 5000));
    QTest::keyClick(&app, Qt::Key_A, Qt::AltModifier);
    EXPECT_TRUE(wait_until([&] { return dialogs.of_kind("info").size() == 1; }, 5000));
    QTest::keyClick(&app, Qt::Key_S, Qt::AltModifier);
    // Start, with no folder chosen.
    EXPECT_TRUE(wait_until([&] { return dialogs.of_kind("error").size() == 1; }, 5000));
    QTest::keyClick(&app, Qt::Key_D, Qt::AltModifier);
    EXPECT_TRUE(wait_until([&] { return app.details_window() != nullptr; }));
    app.details_window()->close();
    // The texts stay as they are.
    EXPECT_EQ(app.choose_btn()->text(), "Choose Folder");
}

}  // namespace
}  // namespace tiltora::test

namespace tiltora::test {
namespace {

// Where the screen's available area is smaller than the window's minimum size (1280 × 720 at
// 200 % leaves 640 × 360, at 150 % a taskbar takes part of 720), the window fits into it and its
// content scrolls; where the area allows, the window's designed sizes hold. ctest runs this at
// 150 % and 200 % too, on a 1280 × 720 screen at 200 %.
TEST(MainWindow, TheWindowFitsTheScreenAtEveryScale) {
    ScriptedDialogs dialogs;
    App app(dialogs);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    const QRect screen = app.screen()->availableGeometry();
    std::printf("screen %d×%d, window %d×%d\n", screen.width(), screen.height(),
                app.frameGeometry().width(), app.frameGeometry().height());
    EXPECT_TRUE(screen.contains(app.frameGeometry()))
        << screen.width() << "×" << screen.height() << " holds no " << app.frameGeometry().width()
        << "×" << app.frameGeometry().height();
    if (screen.height() >= 720 + 40) {
        EXPECT_EQ(app.size(), QSize(920, 720));
        EXPECT_EQ(app.minimumSize(), QSize(880, 695));
    }

    const QRect small(0, 0, 640, 360);
    app.fit_into(small);
    ASSERT_TRUE(wait_until([&] { return small.contains(app.frameGeometry()); }, 5000))
        << app.frameGeometry().width() << "×" << app.frameGeometry().height();
    // Every control can be scrolled into view.
    QScrollArea* scroll = app.scroll_area();
    for (QWidget* control :
         std::initializer_list<QWidget*>{app.choose_btn(), app.run_btn(), app.details_btn()}) {
        scroll->ensureWidgetVisible(control, 0, 0);
        QCoreApplication::processEvents();
        const QRect in_view(control->mapTo(scroll->viewport(), QPoint()), control->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(in_view))
            << control->metaObject()->className();
    }

    // Room again: the designed limits come back.
    app.fit_into(QRect(0, 0, 1920, 1200));
    EXPECT_EQ(app.minimumSize(), QSize(880, 695));
    EXPECT_EQ(app.maximumSize(), QSize(1040, 720));
    app.resize(920, 725);
    ASSERT_TRUE(wait_until([&] { return app.size() == QSize(920, 720); }, 5000));
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
}

}  // namespace
}  // namespace tiltora::test

namespace tiltora::test {
namespace {

double luminance(QColor c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The default look keeps the design's colours; where the system asks for high contrast, every
// text has at least 4.5 : 1 against what it stands on, and the window is built with them.
TEST(MainWindow, HighContrastGivesEveryTextFourAndAHalfToOne) {
    EXPECT_LT(contrast(palette::WHITE, palette::brand_blue), 3.0);
    palette::use_high_contrast();
    const struct {
        const char* what;
        QColor text, ground;
    } pairs[] = {
        {"filled buttons", palette::WHITE, palette::brand_blue},
        {"filled buttons, hovered", palette::WHITE, palette::brand_blue_hover},
        {"selected caution segment", palette::selected_segment_text, palette::brand_blue},
        {"caution segment", palette::navy, palette::WHITE},
        {"explanations, status line", palette::body, palette::page_background},
        {"footer link", palette::footer_link, palette::page_background},
        {"footer buttons", palette::footer_button, palette::page_background},
        {"credit", palette::credit, palette::page_background},
        {"assurance, Close", palette::assurance, palette::page_background},
        {"placeholder", palette::placeholder, palette::WHITE},
        {"disabled text", palette::disabled_text, palette::page_background},
        {"steps arrows", palette::arrow, palette::WHITE},
        {"summary", palette::summary_text, palette::page_background},
    };
    for (const auto& pair : pairs)
        EXPECT_GE(contrast(pair.text, pair.ground), 4.5) << pair.what;
    ScriptedDialogs dialogs;
    {
        App app(dialogs);
        EXPECT_EQ(app.run_btn()->look().fill, palette::brand_blue);
    }
    palette::use_default_look();
    EXPECT_EQ(palette::brand_blue, QColor(0x28, 0xA8, 0xE0));
}

}  // namespace
}  // namespace tiltora::test
