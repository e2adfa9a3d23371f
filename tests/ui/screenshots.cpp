// Developer tool: pictures of the windows, for comparing them by eye with their design. Runs a
// real run on a sandbox folder with the padded fixture model and saves, into OUT_FOLDER:
// main_ready.png, main_running.png, main_after.png, finished.png (the undo dialog that ends a
// run which turned photos), review.png (each photo as it is beside the suggestion),
// review_four.png, review_applied.png, main_review_applied.png (the status line after Apply),
// details.png; a second run on a larger folder stopped from the Start button: main_stopping.png,
// stopped_undo.png (the undo dialog after the stop), main_undo_last.png ("Undo Last Run…"
// beside the status line), undo_done.png and main_undo_done.png (after the undo); a run whose
// model download waits on a server that never answers: main_downloading.png,
// main_download_stopped.png; main_long_status.png (a status line too long for the window,
// with the footer link holding the keyboard focus); main_small_screen.png (fitted into a
// 640 × 360 area, scrolled to its middle); main_high_contrast.png and
// finished_high_contrast.png (the colours for a system that asks for high contrast). Usage:
// ui_screenshots OUT_FOLDER   (QT_SCALE_FACTOR chooses the scaling)
#include <QApplication>
#include <QListView>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryFile>
#include <QTest>
#include <cstdio>

#include "engine/turn/rotate.h"
#include "run/review_jobs.h"
#include "tests/support/local_server.h"
#include "tests/support/sandbox.h"
#include "tests/ui/ui_support.h"
#include "ui/app.h"
#include "ui/check_box.h"
#include "ui/finished_dialog.h"
#include "ui/flat_button.h"
#include "ui/link_label.h"
#include "ui/palette.h"
#include "ui/program.h"
#include "ui/progress_bar.h"
#include "ui/qt_path.h"
#include "ui/review_window.h"
#include "ui/run_controller.h"
#include "ui/text_variable.h"
#include "ui/undo_dialog.h"

namespace {

bool save(QWidget* widget, const QString& file) {
    if (!widget || !widget->grab().save(file)) {
        std::fprintf(stderr, "could not save %s\n", qPrintable(file));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tiltora;
    using namespace tiltora::test;
    if (argc != 2) {
        std::fprintf(stderr, "usage: ui_screenshots OUT_FOLDER\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform's own screen (800 × 600) is smaller than the window: a screen that
    // holds it at every scale, so that the pictures show the window's designed sizes (the small
    // screen has a picture of its own).
    QTemporaryFile screens;
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && screens.open()) {
        screens.write(R"({"screens": [{"name": "Screen", "x": 0, "y": 0, "width": 3840,)"
                      R"( "height": 2400, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        screens.flush();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + screens.fileName().toLocal8Bit());
    }
    probe_jpegtran();
    QApplication application(argc, argv);
    apply_appearance(application);
    const QString out = to_qstring(argv[1]) + QLatin1Char('/');

    Sandbox box;
    const auto photos = box / "Scanned photos";
    std::filesystem::create_directory(photos);
    for (int i = 0; i < 40; ++i) {
        make_left_band_photo(photos / ("scan" + std::to_string(100 + i) + ".jpg"), 60,
                             i % 7 == 3 ? 60 : 230, 900);
    }
    // A few that the model is unsure about but leans on, and one that cannot be read, for the
    // review window.
    for (int i = 0; i < 5; ++i)
        make_left_band_photo(photos / ("family" + std::to_string(i + 1) + ".jpg"), 90, 120 + i * 8,
                             900);
    write_bytes(photos / "damaged.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16});
    ScriptedDialogs dialogs;
    App::Setup setup;
    setup.run.model.model_file = copy_model_into(box.path());
    setup.run.model.url = "http://127.0.0.1:9/never-fetched";
    setup.icon_file = source_dir() / "resources" / "brennick_icon.ico";
    setup.mark_file = source_dir() / "resources" / "brennick_mark.png";
    App app(dialogs, setup);
    app.show();
    if (!QTest::qWaitForWindowExposed(&app))
        return 1;
    QTest::qWait(100);
    bool ok = save(&app, out + "main_ready.png");
    // The check boxes below the folder field: one checked, the other with the keyboard focus.
    app.subfolders_box()->setChecked(true);
    app.skip_checked_box()->setFocus(Qt::TabFocusReason);
    QTest::qWait(50);
    ok = save(&app, out + "main_check_boxes.png") && ok;
    app.subfolders_box()->setChecked(false);
    app.run_btn()->setFocus(Qt::OtherFocusReason);

    app.source_var()->set(to_qstring(photos));
    app.start();
    wait_until([&] { return app.status_var()->get().startsWith("Checking photo 9 "); });
    ok = save(&app, out + "main_running.png") && ok;

    // The run turns photos, so it ends with the undo dialog in the finished dialog's place.
    const auto open_dialog = [&]() -> UndoDialog* {
        for (UndoDialog* dialog : app.findChildren<UndoDialog*>()) {
            if (dialog->isVisible())
                return dialog;
        }
        return nullptr;
    };
    wait_until([&] { return open_dialog() != nullptr && !app.running(); });
    QTest::qWait(100);
    ok = open_dialog() != nullptr && save(open_dialog(), out + "finished.png") && ok;
    if (open_dialog() != nullptr && open_dialog()->review_btn() != nullptr)
        open_dialog()->review_btn()->click();
    wait_until([&] { return open_dialog() == nullptr && review_window() != nullptr; });
    ReviewWindow* review = review_window();
    ok = QTest::qWaitForWindowExposed(review) && ok;
    wait_until([&] { return review->thumbnails_done(); });
    QTest::qWait(100);
    ok = save(review, out + "review.png") && ok;
    QTest::keyClick(review->list_view, Qt::Key_Down);
    QTest::keyClick(review->list_view, Qt::Key_Return);
    QTest::keyClick(review->list_view, Qt::Key_3);
    QTest::keyClick(review->list_view, Qt::Key_A);
    QTest::qWait(100);
    ok = save(review, out + "review_four.png") && ok;
    QTest::keyClick(review->list_view, Qt::Key_A);
    review->apply();
    wait_until([&] { return !review->applying(); });
    QTest::qWait(100);
    ok = save(review, out + "review_applied.png") && ok;
    review->close();
    QTest::qWait(50);
    ok = save(&app, out + "main_review_applied.png") && ok;
    ok = save(&app, out + "main_after.png") && ok;

    app.toggle_details();
    ok = QTest::qWaitForWindowExposed(app.details_window()) && ok;
    QTest::qWait(100);
    ok = save(app.details_window(), out + "details.png") && ok;
    app.details_window()->close();

    // A larger folder, stopped at its third photo: the stop is asked for as that photo's status
    // line arrives, so the run is still going when the picture is taken.
    const auto more = box / "More scans";
    std::filesystem::create_directory(more);
    for (int i = 0; i < 160; ++i)
        make_left_band_photo(more / ("box2_" + std::to_string(100 + i) + ".jpg"), 60, 230, 900);
    app.source_var()->set(to_qstring(more));
    bool asked = false;
    const auto stop_at_third =
        QObject::connect(app.status_var(), &TextVariable::changed, &app, [&](const QString& text) {
            if (!asked && text.startsWith("Checking photo 3 ")) {
                asked = true;
                app.ask_stop();
                // At once: the run ends soon after the photo in hand.
                ok = app.run_btn()->text() == "STOPPING…" &&
                     save(&app, out + "main_stopping.png") && ok;
            }
        });
    app.start();
    wait_until([&] { return asked; });
    QObject::disconnect(stop_at_third);
    wait_until([&] { return !app.run_controller().busy() && open_dialog() != nullptr; });
    QTest::qWait(100);
    ok = open_dialog() != nullptr && save(open_dialog(), out + "stopped_undo.png") && ok;
    if (open_dialog() != nullptr)
        open_dialog()->close();
    wait_until([&] { return open_dialog() == nullptr; });
    QTest::qWait(100);
    ok = app.undo_last_btn()->isVisible() && save(&app, out + "main_undo_last.png") && ok;
    app.undo_last_btn()->click();
    wait_until([&] { return open_dialog() != nullptr; });
    if (UndoDialog* dialog = open_dialog()) {
        dialog->undo_btn()->click();
        wait_until([&] { return !dialog->busy(); });
        QTest::qWait(100);
        ok = save(dialog, out + "undo_done.png") && ok;
        dialog->close();
    }
    wait_until([&] { return open_dialog() == nullptr; });
    QTest::qWait(100);
    ok = save(&app, out + "main_undo_done.png") && ok;

    {
        // The first run on a computer without the model, whose download waits on a server that
        // accepts and never answers; then stopped.
        const LocalServer silent{LocalServer::Scheme::silent};
        App::Setup offline = setup;
        offline.run.model.model_file = box / "no model yet" / "model.onnx";
        offline.run.model.url = silent.url("/model.onnx", LocalServer::Scheme::https);
        App first(dialogs, offline);
        first.show();
        ok = QTest::qWaitForWindowExposed(&first) && ok;
        first.source_var()->set(to_qstring(more));
        first.start();
        wait_until([&] { return first.run_controller().downloading(); });
        QTest::qWait(100);
        ok = save(&first, out + "main_downloading.png") && ok;
        first.ask_stop();
        wait_until([&] { return !first.run_controller().busy(); });
        QTest::qWait(100);
        ok = save(&first, out + "main_download_stopped.png") && ok;
    }

    app.status_var()->set(
        "Could not finish: Could not write " + to_qstring(photos) +
        "/Family archive/1998 Summer holiday at the lake/Second box of prints/Tiltora - Needs "
        "Review.txt: Permission denied");
    app.activateWindow();
    ok = QTest::qWaitForWindowActive(&app) && ok;
    app.credit_link()->setFocus();
    QTest::qWait(100);
    ok = save(&app, out + "main_long_status.png") && ok;

    // A screen whose available area is smaller than the window's minimum (1280 × 720 at 200 %).
    app.fit_into(QRect(0, 0, 640, 360));
    QTest::qWait(100);
    QScrollBar* down = app.scroll_area()->verticalScrollBar();
    down->setValue(down->maximum() / 2);
    QTest::qWait(50);
    ok = save(&app, out + "main_small_screen.png") && ok;

    // The colours for a system that asks for high contrast, in a window built with them.
    palette::use_high_contrast();
    {
        App contrast(dialogs, setup);
        contrast.show();
        ok = QTest::qWaitForWindowExposed(&contrast) && ok;
        contrast.source_var()->set(to_qstring(photos));
        contrast.reports().status("Done! 46 photos checked. 39 rotated. 7 need review.");
        contrast.progress()->set(1.0);
        QTest::qWait(100);
        ok = save(&contrast, out + "main_high_contrast.png") && ok;
        contrast.show_undo_dialog("Done! 46 photos checked. 39 rotated. 7 need review.",
                                  photos / "Tiltora - Needs Review.txt",
                                  UndoOffer{photos, 5 << 20});
        QTest::qWait(100);
        if (UndoDialog* dialog = contrast.undo_dialog()) {
            ok = save(dialog, out + "finished_high_contrast.png") && ok;
            dialog->close();
        }
    }
    palette::use_default_look();
    wait_until([] { return !run_in_progress() && !review_work_in_progress(); });
    return ok ? 0 : 1;
}
