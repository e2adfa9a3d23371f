// The window's side of a run: start's checks and question, the running state, reports from the
// worker thread, the finished dialog, and real runs of the folder job from the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QWindow>
#include <memory>
#include <thread>

#include "run/undo.h"
#include "tests/support/sandbox.h"
#include "tests/ui/ui_support.h"
#include "ui/app.h"
#include "ui/finished_dialog.h"
#include "ui/flat_button.h"
#include "ui/progress_bar.h"
#include "ui/qt_path.h"
#include "ui/segmented_button.h"
#include "ui/text_variable.h"
#include "ui/undo_dialog.h"

namespace tiltora::test {
namespace {

const QString PLACEHOLDER = "Details will appear here while the app is working.";
const QString READY = "✦   Start Auto-Rotate   →";

// A window whose runs read the padded fixture model from a sandbox, never the user's model.
class RunControl : public ::testing::Test {
  protected:
    void SetUp() override {
        setup.run.model.model_file = copy_model_into(box.path());
        setup.run.model.url = "http://127.0.0.1:9/never-fetched";
        photos = box / "photos";
        std::filesystem::create_directory(photos);
        app = std::make_unique<App>(dialogs, setup);
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }
    void TearDown() override {
        // A run's thread must not outlive the test executable's teardown.
        EXPECT_TRUE(wait_until([] { return !run_in_progress(); }, 60000));
        app.reset();
    }

    bool run_over() {
        return !app->running.load() && app->run_btn->isEnabled() && app->run_btn->text() == READY;
    }
    // The undo dialog while it is open, else null.
    UndoDialog* undo_dialog() {
        for (UndoDialog* dialog : app->findChildren<UndoDialog*>()) {
            if (dialog->isVisible())
                return dialog;
        }
        return nullptr;
    }
    void start_on(const std::filesystem::path& folder) {
        app->source_var->set(to_qstring(folder));
        app->start();
    }

    Sandbox box;
    App::Setup setup;
    std::filesystem::path photos;
    ScriptedDialogs dialogs;
    std::unique_ptr<App> app;
};

TEST_F(RunControl, StartRefusesWhatIsNotAFolder) {
    write_text(box / "photo.jpg", "a file, not a folder");
    const QString cases[] = {"", "   ", to_qstring(box / "missing"), to_qstring(box / "photo.jpg"),
                             "  " + to_qstring(box / "missing") + "  "};
    for (const auto& text : cases) {
        SCOPED_TRACE(text.toStdString());
        dialogs.calls.clear();
        app->source_var->set(text);
        app->start();
        ASSERT_EQ(dialogs.calls.size(), 1u);
        EXPECT_EQ(dialogs.calls[0].kind, "error");
        EXPECT_EQ(dialogs.calls[0].title, "Tiltora");
        EXPECT_EQ(dialogs.calls[0].text,
                  "Please choose the folder that contains your scanned photos.");
        EXPECT_FALSE(app->running.load());
        EXPECT_TRUE(app->run_btn->isEnabled());
        EXPECT_FALSE(app->status_label->isVisible());
    }
}

TEST_F(RunControl, AnsweringNoLeavesEverythingAsItWas) {
    app->progress->set(0.4);
    app->status_var->set("earlier status");
    dialogs.answers = {false};
    // Surrounding spaces are no part of the folder's name.
    app->source_var->set("  " + to_qstring(photos) + "\t");
    app->start();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "ask");
    EXPECT_EQ(dialogs.calls[0].title, "Ready to rotate?");
    EXPECT_EQ(dialogs.calls[0].text,
              "Tiltora will rotate photos directly in the folder you selected. JPEG photos are "
              "rotated with no quality loss. Photos the program is unsure about are left "
              "unchanged.\n\nContinue?");
    EXPECT_FALSE(app->running.load());
    EXPECT_FALSE(run_in_progress());
    EXPECT_EQ(app->progress->get(), 0.4);
    EXPECT_EQ(app->status_var->get(), "earlier status");
    EXPECT_FALSE(app->status_label->isVisible());
    EXPECT_EQ(app->details->toPlainText(), PLACEHOLDER);
    EXPECT_EQ(app->run_btn->text(), READY);
}

TEST_F(RunControl, RunningStateFacesAndASecondStart) {
    for (int i = 0; i < 30; ++i) {
        write_band_photo(photos / ("p" + std::to_string(100 + i) + ".jpg"), 60, 230, 800);
    }
    app->progress->set(0.5);
    auto footer_y = [&] { return app->about_btn->mapTo(app.get(), QPoint()).y(); };
    const int footer_before = footer_y();
    start_on(photos);
    // Right after start, before the event loop runs any report.
    EXPECT_TRUE(app->running.load());
    EXPECT_FALSE(app->run_btn->isEnabled());
    EXPECT_EQ(app->run_btn->text(), "WORKING…");
    EXPECT_EQ(app->progress->get(), 0.0);
    EXPECT_TRUE(app->status_label->isVisible());
    EXPECT_EQ(app->status_var->get(), "Getting ready…");
    EXPECT_EQ(app->status_label->text(), "Getting ready…");
    EXPECT_TRUE(app->details->toPlainText().isEmpty());
    EXPECT_TRUE(app->details->isReadOnly());

    // A second Start, by the handler or by a click on the disabled button, does nothing.
    app->start();
    QTest::mouseClick(app->run_btn, Qt::LeftButton);
    EXPECT_EQ(dialogs.of_kind("ask").size(), 1u);
    // The folder field and the caution control stay usable during the run.
    EXPECT_TRUE(app->folder_entry->isEnabled());
    EXPECT_TRUE(app->choose_btn->isEnabled());
    EXPECT_TRUE(app->caution->isEnabled());

    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    EXPECT_EQ(app->progress->get(), 1.0);
    EXPECT_TRUE(app->status_label->isVisible());  // stays shown after the run
    // The status line took no room before the first run; now it takes its line and the 1 below.
    EXPECT_EQ(footer_y() - footer_before, app->status_label->height() + 1);
    EXPECT_GE(app->status_label->height(), 28);
    EXPECT_EQ(app->status_var->get(), "Done! 30 photos checked. 30 rotated. 0 need review.");
    // The run turned photos: the undo dialog takes the "Finished" box's place.
    EXPECT_EQ(dialogs.of_kind("info").size(), 0u);
    ASSERT_TRUE(wait_until([&] { return undo_dialog() != nullptr; }));
    EXPECT_EQ(undo_dialog()->summary_label->text(),
              "Done! 30 photos checked. 30 rotated. 0 need review.\n\nNo photos need manual "
              "review.");
    undo_dialog()->close();
}

TEST_F(RunControl, ReportsFromTheWorkerThreadArriveInOrder) {
    constexpr int COUNT = 2000;
    std::vector<QString> statuses;
    QObject::connect(app->status_var, &TextVariable::changed,
                     [&](const QString& text) { statuses.push_back(text); });
    RunObserver& observer = app->observer();
    std::thread reporter([&] {
        for (int i = 0; i < COUNT; ++i) {
            observer.set_status("status " + std::to_string(i));
            observer.append_detail("line " + std::to_string(i));
            observer.set_progress(static_cast<double>(i) / COUNT);
        }
    });
    reporter.join();
    ASSERT_TRUE(wait_until([&] { return statuses.size() == COUNT; }));
    QString expected = PLACEHOLDER;
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(statuses[i], QString("status %1").arg(i));
        expected += QString("line %1\n").arg(i);
    }
    EXPECT_EQ(app->details->toPlainText(), expected);
    EXPECT_DOUBLE_EQ(app->progress->get(), static_cast<double>(COUNT - 1) / COUNT);
    EXPECT_TRUE(app->details->isReadOnly());
}

TEST_F(RunControl, RunEndedClearsRunningAtOnceAndPostsTheReadyFace) {
    write_band_photo(photos / "a.jpg", 60, 230);
    dialogs.answers = {true};
    start_on(photos);
    ASSERT_TRUE(wait_until([&] { return !app->running.load(); }));
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    // Reports from an observer call on another thread, after the run: the posts still land.
    std::thread([&] { app->observer().run_ended(); }).join();
    EXPECT_FALSE(app->running.load());
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
}

TEST_F(RunControl, FinishedDialogBlocksTheMainWindowUntilClosed) {
    const auto review = photos / "Tiltora - Needs Review.txt";
    app->show_finished_with_review("Done! 3 photos checked. 1 rotated. 2 need review.", review);
    FinishedDialog* dialog = app->finished_dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_EQ(dialog->windowTitle(), "Finished");
    EXPECT_EQ(dialog->size(), QSize(520, 245));
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(QApplication::activeModalWidget(), dialog);
    ASSERT_NE(dialog->windowHandle(), nullptr);
    EXPECT_EQ(dialog->windowHandle()->transientParent(), app->windowHandle());
    const auto labels = dialog->findChildren<QLabel*>();
    EXPECT_TRUE(
        std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "Done!"; }));
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
        return l->text() == "Done! 3 photos checked. 1 rotated. 2 need review.";
    }));

    // A click that reaches the main window through the window system is blocked.
    auto click_start = [&] {
        const QPoint at = app->run_btn->mapTo(app.get(), app->run_btn->rect().center());
        QTest::mouseClick(app->windowHandle(), Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
    };
    app->source_var->set("");
    click_start();
    EXPECT_TRUE(dialogs.of_kind("error").empty());

    // The review list opens as often as the user asks; the dialog stays.
    dialogs.open_succeeds = false;
    QTest::mouseClick(dialog->open_btn, Qt::LeftButton);
    dialogs.open_succeeds = true;
    QTest::mouseClick(dialog->open_btn, Qt::LeftButton);
    const auto opened = dialogs.of_kind("open_file");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].text, to_qstring(review));
    EXPECT_TRUE(dialog->isVisible());

    QTest::mouseClick(dialog->close_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return app->finished_dialog() == nullptr; }));
    click_start();
    EXPECT_EQ(dialogs.of_kind("error").size(), 1u);  // the main window takes clicks again
}

// A real run from the window: the padded fixture model, a photo it turns, one it is only
// fairly sure about, and one it cannot tell, through to the finished dialog.
TEST_F(RunControl, RealRunsThroughToTheFinishedDialog) {
    write_band_photo(photos / "a_sideways.jpg", 60, 230);
    write_band_photo(photos / "b_fairly_sure.jpg", 102, 204);
    write_band_photo(photos / "c_unsure.jpg", 128, 128);
    const auto before = read_bytes(photos / "b_fairly_sure.jpg");

    // Extra Safe: the photo that the model is only fairly sure about is listed, not turned.
    QTest::mouseClick(app->caution, Qt::LeftButton, {}, app->caution->segment_rect(0).center());
    start_on(photos);
    // It turned a photo: the finished dialog is the undo dialog, with the review list's button.
    ASSERT_TRUE(wait_until([&] { return run_over() && undo_dialog() != nullptr; }));
    const QString first = "Done! 3 photos checked. 1 rotated. 2 need review.";
    EXPECT_EQ(app->status_var->get(), first);
    EXPECT_EQ(read_bytes(photos / "b_fairly_sure.jpg"), before);
    const QString log = app->details->toPlainText();
    EXPECT_FALSE(log.contains(PLACEHOLDER));
    EXPECT_TRUE(log.contains(first + "\nYour photos remain in the same folder you selected.\n"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("Review list: " + to_qstring(photos / "Tiltora - Needs Review.txt")))
        << log.toStdString();
    const auto review = read_text(photos / "Tiltora - Needs Review.txt");
    EXPECT_NE(review.find("b_fairly_sure.jpg    (program confidence: "), std::string::npos);
    EXPECT_NE(review.find("c_unsure.jpg    (program confidence: 25.0%; suggested orientation: "
                          "upright)"),
              std::string::npos)
        << review;

    UndoDialog* dialog = undo_dialog();
    EXPECT_EQ(dialog->summary_label->text(), first);
    QTest::mouseClick(dialog->open_btn, Qt::LeftButton);
    ASSERT_EQ(dialogs.of_kind("open_file").size(), 1u);
    EXPECT_EQ(dialogs.of_kind("open_file")[0].text,
              to_qstring(photos / "Tiltora - Needs Review.txt"));
    dialog->close();
    ASSERT_TRUE(wait_until([&] { return undo_dialog() == nullptr; }));

    // More Automatic, chosen before the next run: now it is turned. The next run empties the
    // log before anything else.
    QTest::mouseClick(app->caution, Qt::LeftButton, {}, app->caution->segment_rect(2).center());
    start_on(photos);
    EXPECT_TRUE(app->details->toPlainText().isEmpty());
    ASSERT_TRUE(wait_until([&] { return run_over() && undo_dialog() != nullptr; }));
    const QString second = "Done! 3 photos checked. 1 rotated. 1 need review.";
    EXPECT_EQ(app->status_var->get(), second);
    EXPECT_NE(read_bytes(photos / "b_fairly_sure.jpg"), before);
    EXPECT_FALSE(app->details->toPlainText().contains(first));
    EXPECT_TRUE(app->details->toPlainText().startsWith("Done! 3 photos") ||
                app->details->toPlainText().contains(second));
    undo_dialog()->close();
}

// "Undo These Changes" gives the run's photos back, also the review list as it was, and reports
// in the dialog and the details log; "Delete Kept Originals" after another run frees the space
// and leaves the photos turned.
TEST_F(RunControl, TheUndoDialogGivesTheRunBackOrDeletesWhatItKeeps) {
    write_band_photo(photos / "a_sideways.jpg", 60, 230);
    write_band_photo(photos / "c_unsure.jpg", 128, 128);
    const auto a_before = read_bytes(photos / "a_sideways.jpg");
    start_on(photos);
    ASSERT_TRUE(wait_until([&] { return run_over() && undo_dialog() != nullptr; }));
    UndoDialog* dialog = undo_dialog();
    ASSERT_NE(read_bytes(photos / "a_sideways.jpg"), a_before);
    ASSERT_NE(dialog->open_btn, nullptr);
    const QString space = QString::fromStdString(undo_space_text(a_before.size()));
    EXPECT_EQ(dialog->undo_label->text(), space);
    EXPECT_TRUE(app->details->toPlainText().contains(space + "\n"))
        << app->details->toPlainText().toStdString();
    EXPECT_EQ(dialog->undo_btn->text(), "Undo These Changes");
    // Modal like the finished dialog.
    EXPECT_EQ(QApplication::activeModalWidget(), dialog);

    QTest::mouseClick(dialog->undo_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialog->busy(); }));
    const QString given_back = "1 photo was given back as it was before the run.";
    EXPECT_EQ(dialog->undo_label->text(), given_back);
    EXPECT_TRUE(app->details->toPlainText().endsWith(given_back + "\n"));
    EXPECT_TRUE(dialog->undo_btn->isHidden());
    EXPECT_TRUE(dialog->forget_btn->isHidden());
    EXPECT_EQ(read_bytes(photos / "a_sideways.jpg"), a_before);
    EXPECT_FALSE(std::filesystem::exists(photos / "Tiltora - Needs Review.txt"));
    QTest::mouseClick(dialog->close_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return undo_dialog() == nullptr; }));

    std::filesystem::remove(photos / "c_unsure.jpg");
    start_on(photos);
    ASSERT_TRUE(wait_until([&] { return run_over() && undo_dialog() != nullptr; }));
    dialog = undo_dialog();
    EXPECT_EQ(dialog->open_btn, nullptr);  // nothing to review
    const auto a_turned = read_bytes(photos / "a_sideways.jpg");
    QTest::mouseClick(dialog->forget_btn, Qt::LeftButton);
    EXPECT_EQ(dialog->undo_label->text(), "The originals kept for undo were deleted.");
    EXPECT_TRUE(dialog->undo_btn->isHidden());
    EXPECT_EQ(undo_size(photos).photos, 0u);
    EXPECT_EQ(read_bytes(photos / "a_sideways.jpg"), a_turned);
    dialog->close();
}

TEST_F(RunControl, AFailedRunEndsWithStatusAndErrorBox) {
    start_on(photos);  // no photos in it
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    const QString message =
        "We didn’t find any JPG, JPEG, PNG, TIFF, TIF or BMP photos in this folder.";
    EXPECT_EQ(app->status_var->get(), "Could not finish: " + message);
    const auto errors = dialogs.of_kind("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, "Tiltora");
    EXPECT_EQ(errors[0].text, message);
}

TEST_F(RunControl, ClosingTheWindowDuringARunReachesNothingOfIt) {
    for (int i = 0; i < 20; ++i) {
        write_band_photo(photos / ("p" + std::to_string(100 + i) + ".jpg"), 60, 230, 800);
    }
    start_on(photos);
    ASSERT_TRUE(run_in_progress());
    ASSERT_TRUE(wait_until([&] { return app->status_var->get().startsWith("Checking photo"); }));
    app->close();
    app.reset();  // the run goes on; what it reports now must reach nothing
    EXPECT_TRUE(wait_until([] { return !run_in_progress(); }, 60000));
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace tiltora::test
