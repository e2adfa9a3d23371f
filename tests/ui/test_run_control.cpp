// The window's side of a run: start's checks and question, the running state, reports from the
// worker thread, the finished dialog, and real runs of the folder job from the window.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QWindow>
#include <cstdio>
#include <memory>
#include <thread>

#include "engine/turn/rotate.h"
#include "run/review_list.h"
#include "run/undo.h"
#include "tests/support/local_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_env.h"
#include "tests/ui/ui_support.h"
#include "ui/app.h"
#include "ui/check_box.h"
#include "ui/elided_label.h"
#include "ui/finished_dialog.h"
#include "ui/flat_button.h"
#include "ui/progress_bar.h"
#include "ui/qt_path.h"
#include "ui/review_window.h"
#include "ui/run_controller.h"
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
        return !app->running() && app->run_btn()->isEnabled() && app->run_btn()->text() == READY;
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
        app->source_var()->set(to_qstring(folder));
        app->start();
    }

    Sandbox box;
    App::Setup setup;
    std::filesystem::path photos;
    ScriptedDialogs dialogs;
    std::unique_ptr<App> app;
};

// The usual message, and for a typed path the reason it is no folder.
TEST_F(RunControl, StartRefusesWhatIsNotAFolder) {
    write_text(box / "photo.jpg", "a file, not a folder");
    const QString missing = to_qstring(box / "missing");
    const QString file = to_qstring(box / "photo.jpg");
    const QString part = "Please choose the folder that contains your scanned photos.";
    const std::pair<QString, QString> cases[] = {
        {"", part},
        {"   ", part},
        {missing, part + "\n\nThe folder “" + missing + "” was not found."},
        {file, part + "\n\n“" + file + "” is a file, not a folder."},
        {"  " + missing + "  ", part + "\n\nThe folder “" + missing + "” was not found."}};
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text.toStdString());
        dialogs.calls.clear();
        app->source_var()->set(text);
        app->start();
        ASSERT_EQ(dialogs.calls.size(), 1u);
        EXPECT_EQ(dialogs.calls[0].kind, "error");
        EXPECT_EQ(dialogs.calls[0].title, "Tiltora");
        EXPECT_EQ(dialogs.calls[0].text, message);
        EXPECT_FALSE(app->running());
        EXPECT_TRUE(app->run_btn()->isEnabled());
        EXPECT_FALSE(app->status_label()->isVisible());
    }
}

TEST_F(RunControl, AnsweringNoLeavesEverythingAsItWas) {
    app->progress()->set(0.4);
    app->status_var()->set("earlier status");
    dialogs.answers = {false};
    // Surrounding spaces are no part of the folder's name.
    app->source_var()->set("  " + to_qstring(photos) + "\t");
    app->start();
    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(dialogs.calls[0].kind, "ask");
    EXPECT_EQ(dialogs.calls[0].title, "Ready to rotate?");
    EXPECT_EQ(dialogs.calls[0].text,
              "Tiltora will rotate photos directly in the folder you selected. JPEG photos are "
              "rotated with no quality loss. Photos the program is unsure about are left "
              "unchanged.\n\nContinue?");
    EXPECT_FALSE(app->running());
    EXPECT_FALSE(run_in_progress());
    EXPECT_EQ(app->progress()->get(), 0.4);
    EXPECT_EQ(app->status_var()->get(), "earlier status");
    EXPECT_FALSE(app->status_label()->isVisible());
    EXPECT_EQ(app->details()->toPlainText(), PLACEHOLDER);
    EXPECT_EQ(app->run_btn()->text(), READY);
}

TEST_F(RunControl, RunningStateFacesAndASecondStart) {
    for (int i = 0; i < 30; ++i) {
        make_left_band_photo(photos / ("p" + std::to_string(100 + i) + ".jpg"), 60, 230, 800);
    }
    app->progress()->set(0.5);
    auto footer_y = [&] { return app->about_btn()->mapTo(app.get(), QPoint()).y(); };
    const int footer_before = footer_y();
    dialogs.answers = {true, false};
    start_on(photos);
    // Right after start, before the event loop runs any report.
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(app->run_btn()->isEnabled()) << "a click on it asks whether to stop";
    EXPECT_EQ(app->run_btn()->text(), "WORKING…");
    EXPECT_EQ(app->progress()->get(), 0.0);
    EXPECT_TRUE(app->status_label()->isVisible());
    EXPECT_EQ(app->status_var()->get(), "Getting ready…");
    EXPECT_EQ(app->status_label()->text(), "Getting ready…") << app->status_label()->width();
    EXPECT_TRUE(app->details()->toPlainText().isEmpty());
    EXPECT_TRUE(app->details()->isReadOnly());

    // A second start() does nothing; a click on the button asks whether to stop, and "No"
    // lets the run go on.
    app->start();
    EXPECT_EQ(dialogs.of_kind("ask").size(), 1u);
    QTest::mouseClick(app->run_btn(), Qt::LeftButton);
    const auto asked = dialogs.of_kind("ask");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].title, "Stop rotating?");
    EXPECT_EQ(asked[1].text,
              "Tiltora will stop after the photo it is working on now. Photos already rotated "
              "stay rotated, and the review list will name the photos checked so far.\n\nStop "
              "now?");
    EXPECT_EQ(app->run_btn()->text(), "WORKING…");
    // The folder field and the caution control stay usable during the run.
    EXPECT_TRUE(app->folder_entry()->isEnabled());
    EXPECT_TRUE(app->choose_btn()->isEnabled());
    EXPECT_TRUE(app->caution()->isEnabled());

    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    EXPECT_EQ(app->progress()->get(), 1.0);
    EXPECT_TRUE(app->status_label()->isVisible());  // stays shown after the run
    // The status line took no room before the first run; now it takes its line and the 1 below.
    EXPECT_EQ(footer_y() - footer_before, app->status_label()->height() + 1);
    EXPECT_GE(app->status_label()->height(), 28);
    EXPECT_EQ(app->status_var()->get(), "Done! 30 photos checked. 30 rotated. 0 need review.");
    // The run turned photos: the undo dialog takes the "Finished" box's place.
    EXPECT_EQ(dialogs.of_kind("info").size(), 0u);
    ASSERT_TRUE(wait_until([&] { return undo_dialog() != nullptr; }));
    EXPECT_EQ(undo_dialog()->summary_label()->text(),
              "Done! 30 photos checked. 30 rotated. 0 need review.\n\nNo photos need manual "
              "review.");
    undo_dialog()->close();
}

TEST_F(RunControl, ReportsFromTheWorkerThreadArriveInOrder) {
    constexpr int COUNT = 2000;
    std::vector<QString> statuses;
    QObject::connect(app->status_var(), &TextVariable::changed,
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
    EXPECT_EQ(app->details()->toPlainText(), expected);
    EXPECT_DOUBLE_EQ(app->progress()->get(), static_cast<double>(COUNT - 1) / COUNT);
    EXPECT_TRUE(app->details()->isReadOnly());
}

TEST_F(RunControl, RunEndedClearsRunningAtOnceAndPostsTheReadyFace) {
    make_left_band_photo(photos / "a.jpg", 60, 230);
    dialogs.answers = {true};
    start_on(photos);
    ASSERT_TRUE(wait_until([&] { return !app->running(); }));
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    // Reports from an observer call on another thread, after the run: the posts still land.
    std::thread([&] { app->observer().run_ended(); }).join();
    EXPECT_FALSE(app->running());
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

    // Every button takes the focus with Tab and shows the ring.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    for (FlatButton* button : {dialog->open_btn(), dialog->review_btn(), dialog->close_btn()}) {
        button->setFocus();
        EXPECT_TRUE(shows_focus_ring(button)) << button->text().toStdString();
        button->clearFocus();
        EXPECT_FALSE(shows_focus_ring(button)) << button->text().toStdString();
    }

    // A click that reaches the main window through the window system is blocked.
    auto click_start = [&] {
        const QPoint at = app->run_btn()->mapTo(app.get(), app->run_btn()->rect().center());
        QTest::mouseClick(app->windowHandle(), Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
    };
    app->source_var()->set("");
    click_start();
    EXPECT_TRUE(dialogs.of_kind("error").empty());

    // The review list opens as often as the user asks; the dialog stays.
    dialogs.open_succeeds = false;
    QTest::mouseClick(dialog->open_btn(), Qt::LeftButton);
    dialogs.open_succeeds = true;
    QTest::mouseClick(dialog->open_btn(), Qt::LeftButton);
    const auto opened = dialogs.of_kind("open_file");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].text, to_qstring(review));
    EXPECT_TRUE(dialog->isVisible());

    QTest::mouseClick(dialog->close_btn(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return app->finished_dialog() == nullptr; }));
    click_start();
    EXPECT_EQ(dialogs.of_kind("error").size(), 1u);  // the main window takes clicks again
}

// A real run from the window: the padded fixture model, a photo it turns, one it is only
// fairly sure about, and one it cannot tell, through to the finished dialog.
TEST_F(RunControl, RealRunsThroughToTheFinishedDialog) {
    make_left_band_photo(photos / "a_sideways.jpg", 60, 230);
    make_left_band_photo(photos / "b_fairly_sure.jpg", 102, 204);
    make_left_band_photo(photos / "c_unsure.jpg", 128, 128);
    const auto before = read_bytes(photos / "b_fairly_sure.jpg");

    // Extra Safe: the photo that the model is only fairly sure about is listed, not turned.
    QTest::mouseClick(app->caution(), Qt::LeftButton, {}, app->caution()->segment_rect(0).center());
    start_on(photos);
    // It turned a photo: the finished dialog is the undo dialog, with the review list's button.
    ASSERT_TRUE(wait_until([&] { return run_over() && undo_dialog() != nullptr; }));
    const QString first = "Done! 3 photos checked. 1 rotated. 2 need review.";
    EXPECT_EQ(app->status_var()->get(), first);
    EXPECT_EQ(read_bytes(photos / "b_fairly_sure.jpg"), before);
    const QString log = app->details()->toPlainText();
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
    EXPECT_EQ(dialog->summary_label()->text(), first);
    QTest::mouseClick(dialog->open_btn(), Qt::LeftButton);
    ASSERT_EQ(dialogs.of_kind("open_file").size(), 1u);
    EXPECT_EQ(dialogs.of_kind("open_file")[0].text,
              to_qstring(photos / "Tiltora - Needs Review.txt"));
    dialog->close();
    ASSERT_TRUE(wait_until([&] { return undo_dialog() == nullptr; }));

    // More Automatic, chosen before the next run: now it is turned. The next run empties the
    // log before anything else.
    QTest::mouseClick(app->caution(), Qt::LeftButton, {}, app->caution()->segment_rect(2).center());
    start_on(photos);
    EXPECT_TRUE(app->details()->toPlainText().isEmpty());
    ASSERT_TRUE(wait_until([&] { return run_over() && undo_dialog() != nullptr; }));
    const QString second = "Done! 3 photos checked. 1 rotated. 1 need review.";
    EXPECT_EQ(app->status_var()->get(), second);
    EXPECT_NE(read_bytes(photos / "b_fairly_sure.jpg"), before);
    EXPECT_FALSE(app->details()->toPlainText().contains(first));
    EXPECT_TRUE(app->details()->toPlainText().startsWith("Done! 3 photos") ||
                app->details()->toPlainText().contains(second));
    undo_dialog()->close();
}

// "Undo These Changes" gives the run's photos back, also the review list as it was, and reports
// in the dialog and the details log; "Delete Kept Originals" after another run frees the space
// and leaves the photos turned.
TEST_F(RunControl, TheUndoDialogGivesTheRunBackOrDeletesWhatItKeeps) {
    make_left_band_photo(photos / "a_sideways.jpg", 60, 230);
    make_left_band_photo(photos / "c_unsure.jpg", 128, 128);
    const auto a_before = read_bytes(photos / "a_sideways.jpg");
    start_on(photos);
    ASSERT_TRUE(wait_until([&] { return run_over() && undo_dialog() != nullptr; }));
    UndoDialog* dialog = undo_dialog();
    ASSERT_NE(read_bytes(photos / "a_sideways.jpg"), a_before);
    ASSERT_NE(dialog->open_btn(), nullptr);
    ASSERT_NE(dialog->review_btn(), nullptr);
    const QString space = QString::fromStdString(undo_space_text(a_before.size()));
    EXPECT_EQ(dialog->undo_label()->text(), space);
    EXPECT_TRUE(app->details()->toPlainText().contains(space + "\n"))
        << app->details()->toPlainText().toStdString();
    EXPECT_EQ(dialog->undo_btn()->text(), "Undo These Changes");
    // Modal like the finished dialog.
    EXPECT_EQ(QApplication::activeModalWidget(), dialog);

    QTest::mouseClick(dialog->undo_btn(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialog->busy(); }));
    const QString given_back = "1 photo was given back as it was before the run.";
    EXPECT_EQ(dialog->undo_label()->text(), given_back);
    EXPECT_TRUE(app->details()->toPlainText().endsWith(given_back + "\n"));
    EXPECT_TRUE(dialog->undo_btn()->isHidden());
    EXPECT_TRUE(dialog->forget_btn()->isHidden());
    EXPECT_EQ(read_bytes(photos / "a_sideways.jpg"), a_before);
    EXPECT_FALSE(std::filesystem::exists(photos / "Tiltora - Needs Review.txt"));
    // The list the undo took away is offered no more; the main window says what is true now.
    EXPECT_TRUE(dialog->open_btn()->isHidden());
    EXPECT_TRUE(dialog->review_btn()->isHidden());
    EXPECT_EQ(app->status_var()->get(), "Undo done: 1 photo given back.");
    EXPECT_TRUE(dialog->close_btn()->hasFocus());
    QTest::mouseClick(dialog->close_btn(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return undo_dialog() == nullptr; }));

    std::filesystem::remove(photos / "c_unsure.jpg");
    start_on(photos);
    ASSERT_TRUE(wait_until([&] { return run_over() && undo_dialog() != nullptr; }));
    dialog = undo_dialog();
    EXPECT_EQ(dialog->open_btn(), nullptr);  // nothing to review
    EXPECT_EQ(dialog->review_btn(), nullptr);
    const auto a_turned = read_bytes(photos / "a_sideways.jpg");
    // It cannot be undone, so it asks first; "No" keeps everything.
    dialogs.answers = {false};
    QTest::mouseClick(dialog->forget_btn(), Qt::LeftButton);
    ASSERT_EQ(dialogs.of_kind("ask").back().title, "Delete kept originals?");
    EXPECT_GT(undo_size(photos).photos, 0u);
    EXPECT_FALSE(dialog->forget_btn()->isHidden());
    dialogs.answers = {true};
    QTest::mouseClick(dialog->forget_btn(), Qt::LeftButton);
    EXPECT_EQ(dialog->undo_label()->text(), "The originals kept for undo were deleted.");
    EXPECT_TRUE(dialog->undo_btn()->isHidden());
    EXPECT_EQ(undo_size(photos).photos, 0u);
    EXPECT_EQ(read_bytes(photos / "a_sideways.jpg"), a_turned);
    dialog->close();
}

// A run that cannot finish: the status line, the same text in the details log (it outlives the
// error box), and the error box. A status too long for the window is shortened in its middle,
// keeping the end where the reason stands, and shown whole as the tooltip.
TEST_F(RunControl, ARunThatCannotFinishKeepsItsWholeReason) {
    const QString no_photos =
        "We didn’t find any JPG, JPEG, PNG, TIFF, TIF or BMP photos in this folder.";
    start_on(photos);
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    const QString short_status = "Could not finish: " + no_photos;
    EXPECT_EQ(app->status_var()->get(), short_status);
#ifndef _WIN32
    // (Wine's wider fonts shorten even this one.)
    EXPECT_EQ(app->status_label()->text(), short_status);
#endif
    EXPECT_EQ(app->status_label()->toolTip(), short_status);
    EXPECT_EQ(app->details()->toPlainText(), short_status + "\n");
    auto errors = dialogs.of_kind("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, "Tiltora");
    EXPECT_EQ(errors[0].text, no_photos);

    // A deep folder whose review list cannot be written (a folder stands in its place): the
    // reason names the whole path.
    std::filesystem::path deep = photos;
#ifdef _WIN32
    const int levels = 4;  // within Windows' 260-character path limit
#else
    const int levels = 6;
#endif
    for (int level = 1; level <= levels; ++level)
        deep /= "Scanned family photos from the attic, box " + std::to_string(level);
    std::filesystem::create_directories(deep / "Tiltora - Needs Review.txt");
    make_left_band_photo(deep / "a.jpg", 60, 60);
    dialogs.calls.clear();
    start_on(deep);
    ASSERT_TRUE(wait_until([&] { return run_over(); }));
    const QString status = app->status_var()->get();
    ASSERT_TRUE(status.startsWith("Could not finish: Could not write ")) << status.toStdString();
    const QString shown = app->status_label()->text();
    EXPECT_NE(shown, status);
    const auto cut = shown.indexOf(QStringLiteral("…"));
    ASSERT_GT(cut, 20) << shown.toStdString();
    EXPECT_TRUE(status.startsWith(shown.left(cut))) << shown.toStdString();
    const QString end = shown.mid(cut + 1);
    EXPECT_TRUE(status.endsWith(end)) << shown.toStdString();
    EXPECT_TRUE(end.contains("Review.txt: ")) << shown.toStdString();
    EXPECT_LE(app->status_label()->width(), app->width() - 2 * 42);
    EXPECT_LE(app->status_label()->fontMetrics().horizontalAdvance(shown),
              app->status_label()->width());
    EXPECT_EQ(app->status_label()->toolTip(), status);
    EXPECT_TRUE(app->details()->toPlainText().endsWith(status + "\n"));
    errors = dialogs.of_kind("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ("Could not finish: " + errors[0].text, status);

    // A wider window shows more of it, a short text again whole.
    app->resize(1040, 720);
    ASSERT_TRUE(wait_until([&] { return app->width() == 1040; }));
    EXPECT_GT(app->status_label()->text().size(), shown.size());
    app->status_var()->set("Getting ready…");
    EXPECT_EQ(app->status_label()->text(), "Getting ready…");
}

// The model cannot be fetched: the error box says, below the library's own message, what the
// user can do.
TEST_F(RunControl, AFailedDownloadTellsTheUserWhatItNeeds) {
    Sandbox other;
    App::Setup offline = setup;
    offline.run.model.model_file = other / "models" / "model.onnx";
    App window(dialogs, offline);
    window.show();
    make_left_band_photo(photos / "a.jpg", 60, 230);
    window.source_var()->set(to_qstring(photos));
    window.start();
    ASSERT_TRUE(
        wait_until([&] { return !window.running() && dialogs.of_kind("error").size() == 1; }));
    const QString status = window.status_var()->get();
    ASSERT_TRUE(status.startsWith("Could not finish: ")) << status.toStdString();
    const QString message = status.mid(QString("Could not finish: ").size());
    EXPECT_FALSE(message.isEmpty());
    EXPECT_EQ(dialogs.of_kind("error")[0].text,
              message +
                  "\n\nTiltora needs an internet connection once, to download its photo "
                  "recognition technology (about 80 MB); press Start to try again.");
}

// Stop: a click on the working face, confirmed, ends the run after the photo in hand. The review
// list then lists exactly the photos checked, and every photo is either as it was or turned whole.
TEST_F(RunControl, StopEndsTheRunAfterTheCurrentPhoto) {
    ASSERT_TRUE(probe_jpegtran());
    constexpr int COUNT = 60;
    const auto sure = box / "sure.jpg";
    const auto unsure = box / "unsure.jpg";
    make_left_band_photo(sure, 60, 230, 800);
    make_left_band_photo(unsure, 60, 60, 800);
    std::filesystem::copy_file(sure, box / "turned.jpg");
    rotate_jpeg_lossless_in_place(box / "turned.jpg", 90);
    const auto old_sure = read_bytes(sure);
    const auto old_unsure = read_bytes(unsure);
    const auto new_sure = read_bytes(box / "turned.jpg");
    const auto name = [](int i) { return "p" + std::to_string(100 + i) + ".jpg"; };
    for (int i = 0; i < COUNT; ++i)
        std::filesystem::copy_file(i % 2 == 0 ? sure : unsure, photos / name(i));

    dialogs.answers = {true, true};
    start_on(photos);
    // The window may take several status lines in one pass of its event loop, so the wait is
    // for the third photo or a later one rather than for the third's line itself.
    ASSERT_TRUE(wait_until([&] {
        int current = 0;
        return std::sscanf(app->status_var()->get().toUtf8().constData(), "Checking photo %d of",
                           &current) == 1 &&
               current >= 3;
    }));
    QTest::mouseClick(app->run_btn(), Qt::LeftButton);
    ASSERT_EQ(dialogs.of_kind("ask").size(), 2u);
    if (app->running()) {
        EXPECT_EQ(app->run_btn()->text(), "STOPPING…");
        EXPECT_FALSE(app->run_btn()->isEnabled());
        // Asked once is enough: further clicks do nothing.
        app->ask_stop();
        EXPECT_EQ(dialogs.of_kind("ask").size(), 2u);
    }
    ASSERT_TRUE(wait_until([&] { return run_over(); }));

    const QString status = app->status_var()->get();
    int checked = -1;
    ASSERT_EQ(std::sscanf(status.toUtf8().constData(), "Stopped after %d of", &checked), 1)
        << status.toStdString();
    ASSERT_GE(checked, 3);
    ASSERT_LT(checked, COUNT);
    const int turned = (checked + 1) / 2;
    const int listed = checked / 2;
    EXPECT_EQ(status, QString("Stopped after %1 of %2 photos. %1 photos checked. %3 rotated. %4 "
                              "need review.")
                          .arg(checked)
                          .arg(COUNT)
                          .arg(turned)
                          .arg(listed));
    // No finished dialog or box: the user asked for the stop. But photos were turned, so the
    // undo dialog offers them back, with the stopped summary. The window is ready again.
    EXPECT_EQ(app->finished_dialog(), nullptr);
    EXPECT_TRUE(dialogs.of_kind("info").empty());
    EXPECT_TRUE(dialogs.of_kind("error").empty());
    ASSERT_TRUE(wait_until([&] { return undo_dialog() != nullptr; }));
    EXPECT_EQ(undo_dialog()->heading_label()->text(), "Stopped");
    EXPECT_EQ(undo_dialog()->summary_label()->text(), status);
    ASSERT_NE(undo_dialog()->review_btn(), nullptr);
    undo_dialog()->close();
    // Closed, it stays reachable from the main window until the next run.
    ASSERT_TRUE(wait_until([&] { return undo_dialog() == nullptr; }));
    EXPECT_TRUE(app->undo_last_btn()->isVisible());
    EXPECT_LT(app->progress()->get(), 1.0);
    const QString log = app->details()->toPlainText();
    EXPECT_TRUE(log.contains(status + "\nYour photos remain in the same folder you selected.\n" +
                             "Review list: " + to_qstring(photos / "Tiltora - Needs Review.txt")))
        << log.toStdString();
    EXPECT_TRUE(
        log.startsWith("p100.jpg: turned 90° clockwise\np101.jpg: unsure, listed for "
                       "review (program confidence: 25.0%; suggested orientation: "
                       "upright)\n"))
        << log.toStdString();

    const std::string nl(LINE_END);  // CR LF on Windows
    std::string list = "TILTORA — PHOTOS TO REVIEW" + nl +
                       "==================================" + nl + nl +
                       "These photos were left unchanged so you can check them yourself. Nothing "
                       "was changed in these files." +
                       nl + nl;
    for (int i = 0; i < COUNT; ++i) {
        const bool even = i % 2 == 0;
        const auto& expected = even ? (i < checked ? new_sure : old_sure) : old_unsure;
        EXPECT_EQ(read_bytes(photos / name(i)), expected) << name(i);
        if (!even && i < checked)
            list +=
                name(i) + "    (program confidence: 25.0%; suggested orientation: upright)" + nl;
    }
    EXPECT_EQ(read_text(photos / "Tiltora - Needs Review.txt"), list);

    // The next run goes to its end as usual.
    dialogs.answers = {true};
    start_on(photos);
    EXPECT_FALSE(app->undo_last_btn()->isVisible());
    // It turns photos, so it ends with the undo dialog.
    ASSERT_TRUE(wait_until([&] { return run_over() && undo_dialog() != nullptr; }));
    EXPECT_EQ(app->status_var()->get(),
              QString("Done! %1 photos checked. %2 rotated. %3 need review.")
                  .arg(COUNT)
                  .arg(COUNT / 2 - turned)
                  .arg(COUNT / 2));
    undo_dialog()->close();
}

// An undo puts back the review list from before the run: the dialog then offers that list. The
// undo stays reachable after "Review Photos…" through "Undo Last Run…", until the next run.
TEST_F(RunControl, TheUndoStaysReachableAndOffersOnlyTheListThatIsThere) {
    make_left_band_photo(photos / "a_sideways.jpg", 60, 230);
    make_left_band_photo(photos / "c_unsure.jpg", 128, 128);
    const std::string earlier_list = "an earlier list\n";
    write_text(photos / "Tiltora - Needs Review.txt", earlier_list);
    start_on(photos);
    ASSERT_TRUE(wait_until([&] { return run_over() && undo_dialog() != nullptr; }));
    EXPECT_FALSE(app->undo_last_btn()->isVisible());  // the dialog itself is open

    // "Review Photos…" hands over to the review window; the undo waits beside the status line.
    undo_dialog()->review_btn()->click();
    ASSERT_TRUE(wait_until([&] { return undo_dialog() == nullptr && review_window() != nullptr; }));
    EXPECT_TRUE(app->undo_last_btn()->isVisible());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(app->undo_last_btn())->text(QAccessible::Name),
              "Undo Last Run…");
    review_window()->close();
    ASSERT_TRUE(wait_until([&] { return review_window() == nullptr; }));

    QTest::mouseClick(app->undo_last_btn(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return undo_dialog() != nullptr; }));
    UndoDialog* dialog = undo_dialog();
    EXPECT_EQ(dialog->heading_label()->text(), "Undo Last Run");
    EXPECT_EQ(dialog->summary_label()->text(), "Done! 2 photos checked. 1 rotated. 1 need review.");
    EXPECT_FALSE(app->undo_last_btn()->isVisible());
    QTest::mouseClick(dialog->undo_btn(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialog->busy(); }));
    EXPECT_EQ(read_text(photos / "Tiltora - Needs Review.txt"), earlier_list);
    // The list as it was before the run is there: it is what the dialog offers now.
    EXPECT_FALSE(dialog->open_btn()->isHidden());
    QTest::mouseClick(dialog->open_btn(), Qt::LeftButton);
    EXPECT_EQ(dialogs.of_kind("open_file").back().text,
              to_qstring(photos / "Tiltora - Needs Review.txt"));
    dialog->close();
    ASSERT_TRUE(wait_until([&] { return undo_dialog() == nullptr; }));
    // Nothing is left to give back.
    EXPECT_FALSE(app->undo_last_btn()->isVisible());
}

// The two check boxes below the folder field: off when the window opens; "Include subfolders"
// runs the tree (counted as a whole, each folder with its own list and undo) and its undo gives
// the whole tree back, also from "Undo Last Run…"; "Skip photos checked before" lets the next run
// skip what is unchanged.
TEST_F(RunControl, TheCheckBoxesRunTheTreeSkipWhatWasCheckedAndTheTreeIsGivenBack) {
    EXPECT_FALSE(app->subfolders_box()->isChecked());
    EXPECT_FALSE(app->skip_checked_box()->isChecked());
    EXPECT_EQ(app->subfolders_box()->text(), "Include subfolders");
    EXPECT_EQ(app->skip_checked_box()->text(), "Skip photos checked before");
    // Below the folder field, at its left edge.
    const QPoint field = app->folder_entry()->mapTo(app.get(), QPoint());
    const QPoint box_at = app->subfolders_box()->mapTo(app.get(), QPoint());
    EXPECT_GE(box_at.y(), field.y() + app->folder_entry()->height());
    EXPECT_LE(box_at.y(), field.y() + app->folder_entry()->height() + 8);
    EXPECT_EQ(box_at.x(), field.x());
    EXPECT_EQ(app->skip_checked_box()->mapTo(app.get(), QPoint()).y(), box_at.y());

    std::filesystem::create_directories(photos / "2019" / "Summer");
    make_left_band_photo(photos / "a_sideways.jpg", 60, 230);
    make_left_band_photo(photos / "2019" / "b_sideways.jpg", 60, 230);
    make_left_band_photo(photos / "2019" / "Summer" / "c_unsure.jpg", 128, 128);
    const auto a_before = read_bytes(photos / "a_sideways.jpg");
    const auto b_before = read_bytes(photos / "2019" / "b_sideways.jpg");
    QStringList statuses;
    QObject::connect(app->status_var(), &TextVariable::changed, app.get(),
                     [&](const QString& text) { statuses << text; });

    QTest::mouseClick(app->subfolders_box(), Qt::LeftButton);
    QTest::mouseClick(app->skip_checked_box(), Qt::LeftButton);
    ASSERT_TRUE(app->subfolders_box()->isChecked());
    ASSERT_TRUE(app->skip_checked_box()->isChecked());
    start_on(photos);
    EXPECT_EQ(dialogs.of_kind("ask").back().text,
              "Tiltora will rotate photos directly in the folder you selected and in its "
              "subfolders. JPEG photos are rotated with no quality loss. Photos the program is "
              "unsure about are left unchanged.\n\nContinue?");
    ASSERT_TRUE(wait_until([&] { return run_over() && undo_dialog() != nullptr; }));
    EXPECT_TRUE(statuses.contains("Checking photo 3 of 3…")) << statuses.join('|').toStdString();
    const QString first =
        "Done! 3 photos checked. 2 rotated. 1 need review. 1 review lists written. 0 skipped as "
        "unchanged.";
    EXPECT_EQ(app->status_var()->get(), first);
    EXPECT_NE(read_bytes(photos / "2019" / "b_sideways.jpg"), b_before);
    EXPECT_TRUE(std::filesystem::exists(photos / "2019" / "Summer" / "Tiltora - Needs Review.txt"));
    EXPECT_EQ(undo_dialog()->undo_label()->text(),
              QString::fromStdString(undo_space_text(a_before.size() + b_before.size())));
    undo_dialog()->close();
    ASSERT_TRUE(wait_until([&] { return undo_dialog() == nullptr; }));

    // Nothing changed: the next run judges nothing again, and turns nothing, so the tree's undo
    // is still the first run's, behind "Undo Last Run…".
    statuses.clear();
    start_on(photos);
    ASSERT_TRUE(wait_until([&] { return run_over() && app->finished_dialog() != nullptr; }));
    EXPECT_FALSE(statuses.join('|').contains("Checking photo")) << statuses.join('|').toStdString();
    EXPECT_EQ(app->status_var()->get(),
              "Done! 3 photos checked. 0 rotated. 1 need review. 1 review lists written. 3 skipped "
              "as unchanged.");
    app->finished_dialog()->close();
    ASSERT_TRUE(wait_until([&] { return app->finished_dialog() == nullptr; }));
    ASSERT_TRUE(app->undo_last_btn()->isVisible());
    QTest::mouseClick(app->undo_last_btn(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return undo_dialog() != nullptr; }));
    UndoDialog* dialog = undo_dialog();
    QTest::mouseClick(dialog->undo_btn(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !dialog->busy(); }));
    EXPECT_EQ(read_bytes(photos / "a_sideways.jpg"), a_before);
    EXPECT_EQ(read_bytes(photos / "2019" / "b_sideways.jpg"), b_before);
    // The folder where nothing was turned has nothing to give back: its list stays.
    EXPECT_TRUE(std::filesystem::exists(photos / "2019" / "Summer" / "Tiltora - Needs Review.txt"));
    EXPECT_EQ(app->status_var()->get(), "Undo done: 2 photos given back.");
    EXPECT_TRUE(dialog->forget_btn()->isHidden());
    dialog->close();
    ASSERT_TRUE(wait_until([&] { return undo_dialog() == nullptr; }));
    EXPECT_FALSE(app->undo_last_btn()->isVisible());
}

// Return and the keypad's Enter press the focused button of every dialog; each dialog opens
// with its default button ("Close") focused.
TEST_F(RunControl, EnterPressesTheFocusedButtonOfEveryDialog) {
    const auto review = photos / "Tiltora - Needs Review.txt";
    write_text(review, "a.jpg    (program confidence: 50.0%; suggested orientation: upright)\n");
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
        dialogs.calls.clear();
        app->show_finished_with_review("Done! 1 photos checked. 0 rotated. 1 need review.", review);
        FinishedDialog* finished = app->finished_dialog();
        ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == finished; }, 5000));
        EXPECT_TRUE(finished->close_btn()->isDefault());
        EXPECT_TRUE(finished->close_btn()->hasFocus());
        finished->open_btn()->setFocus();
        QTest::keyClick(finished->open_btn(), key);
        EXPECT_EQ(dialogs.of_kind("open_file").size(), 1u);
        finished->close_btn()->setFocus();
        QTest::keyClick(finished->close_btn(), key);
        ASSERT_TRUE(wait_until([&] { return app->finished_dialog() == nullptr; }));

        app->show_undo_dialog("Done!", review, UndoOffer{photos, 10});
        UndoDialog* undo = undo_dialog();
        ASSERT_NE(undo, nullptr);
        ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == undo; }, 5000));
        EXPECT_TRUE(undo->close_btn()->isDefault());
        EXPECT_TRUE(undo->close_btn()->hasFocus());
        undo->open_btn()->setFocus();
        QTest::keyClick(undo->open_btn(), key);
        EXPECT_EQ(dialogs.of_kind("open_file").size(), 2u);
        dialogs.answers = {false};
        undo->forget_btn()->setFocus();
        QTest::keyClick(undo->forget_btn(), key);
        EXPECT_EQ(dialogs.of_kind("ask").size(), 1u);
        // Enter on the dialog itself presses its default button.
        undo->close_btn()->setFocus();
        QTest::keyClick(undo, key);
        ASSERT_TRUE(wait_until([&] { return undo_dialog() == nullptr; }));
    }
}

// A stop while the model download waits on a server that never answers ends the run within
// about a second: the question says what the stop does then, and the folder stays untouched.
TEST_F(RunControl, StopEndsARunWhoseDownloadHasStalled) {
    const ScopedEnv no_proxy{"no_proxy", "127.0.0.1"};
    const LocalServer silent{LocalServer::Scheme::silent};
    Sandbox other;
    App::Setup offline = setup;
    offline.run.model.model_file = other / "models" / "model.onnx";
    offline.run.model.url = silent.url("/model.onnx", LocalServer::Scheme::https);
    App window(dialogs, offline);
    window.show();
    make_left_band_photo(photos / "a.jpg", 60, 230);
    const auto before = read_bytes(photos / "a.jpg");
    window.source_var()->set(to_qstring(photos));
    window.start();
    ASSERT_TRUE(wait_until([&] { return window.run_controller().downloading(); }));
    EXPECT_EQ(window.run_btn()->toolTip(), "Click to stop the download");
    QTest::mouseClick(window.run_btn(), Qt::LeftButton);
    const auto asked = dialogs.of_kind("ask");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].text,
              "Tiltora will stop downloading its photo recognition technology now. No photo has "
              "been checked or changed yet; press Start to try again later.\n\nStop now?");
    EXPECT_EQ(window.run_btn()->text(), "STOPPING…");
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(wait_until(
        [&] { return !window.run_controller().busy() && window.run_btn()->isEnabled(); }, 20000));
    std::printf("the stalled download stopped %lld ms after the stop\n",
                static_cast<long long>(clock.elapsed()));
    EXPECT_EQ(window.status_var()->get(),
              "Stopped before the photo recognition technology was downloaded. No photo was "
              "checked or changed.");
    EXPECT_EQ(window.run_btn()->text(), READY);
    EXPECT_TRUE(dialogs.of_kind("error").empty());
    EXPECT_FALSE(window.run_controller().downloading());
    EXPECT_EQ(read_bytes(photos / "a.jpg"), before);
    EXPECT_FALSE(std::filesystem::exists(photos / "Tiltora - Needs Review.txt"));
}

// With a relative folder the details keep the path as typed, but the system's opener gets the
// review list's absolute path: a relative file address is no address.
TEST_F(RunControl, ARelativeFolderOpensTheReviewListByItsAbsolutePath) {
    make_left_band_photo(photos / "unsure.jpg", 60, 60);
    const auto old_dir = std::filesystem::current_path();
    std::filesystem::current_path(box.path());
    app->source_var()->set("photos");
    app->start();
    const bool ended = wait_until([&] { return run_over() && app->finished_dialog() != nullptr; });
    std::filesystem::current_path(old_dir);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(app->details()->toPlainText().contains(
        "Review list: " +
        to_qstring(std::filesystem::path("photos") / "Tiltora - Needs Review.txt")));
    QTest::mouseClick(app->finished_dialog()->open_btn(), Qt::LeftButton);
    const auto opened = dialogs.of_kind("open_file");
    ASSERT_EQ(opened.size(), 1u);
    const auto path = to_path(opened[0].text);
    EXPECT_TRUE(path.is_absolute()) << path;
    EXPECT_TRUE(std::filesystem::equivalent(path, photos / "Tiltora - Needs Review.txt")) << path;
    EXPECT_TRUE(QUrl::fromLocalFile(opened[0].text).toString().startsWith("file:///"));
    app->finished_dialog()->close();
}

TEST_F(RunControl, ClosingTheWindowDuringARunReachesNothingOfIt) {
    for (int i = 0; i < 20; ++i) {
        make_left_band_photo(photos / ("p" + std::to_string(100 + i) + ".jpg"), 60, 230, 800);
    }
    start_on(photos);
    ASSERT_TRUE(run_in_progress());
    ASSERT_TRUE(wait_until([&] { return app->status_var()->get().startsWith("Checking photo"); }));
    app->close();
    app.reset();  // the run goes on; what it reports now must reach nothing
    EXPECT_TRUE(wait_until([] { return !run_in_progress(); }, 60000));
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace tiltora::test
