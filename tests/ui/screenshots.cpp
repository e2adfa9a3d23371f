// Developer tool: pictures of the windows, for comparing them by eye with their design. Runs a
// real run on a sandbox folder with the padded fixture model and saves, into OUT_FOLDER:
// main_ready.png, main_running.png, main_after.png, finished.png, review.png, review_four.png,
// review_applied.png, details.png, main_stopping.png and main_stopped.png (a second run
// stopped from the Start button) and main_long_status.png (a status line too long for the
// window, with the footer link holding the keyboard focus). Usage:
// ui_screenshots OUT_FOLDER   (QT_SCALE_FACTOR chooses the scaling)
#include <QApplication>
#include <QListView>
#include <QPixmap>
#include <QTest>
#include <cstdio>

#include "engine/rotate.h"
#include "run/review_jobs.h"
#include "tests/support/sandbox.h"
#include "tests/ui/ui_support.h"
#include "ui/app.h"
#include "ui/finished_dialog.h"
#include "ui/flat_button.h"
#include "ui/link_label.h"
#include "ui/program.h"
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
    probe_jpegtran();
    QApplication application(argc, argv);
    apply_appearance(application);
    const QString out = to_qstring(argv[1]) + QLatin1Char('/');

    Sandbox box;
    const auto photos = box / "Scanned photos";
    std::filesystem::create_directory(photos);
    for (int i = 0; i < 40; ++i) {
        write_band_photo(photos / ("scan" + std::to_string(100 + i) + ".jpg"), 60,
                         i % 7 == 3 ? 60 : 230, 900);
    }
    // A few that the model is unsure about but leans on, and one that cannot be read, for the
    // review window.
    for (int i = 0; i < 5; ++i)
        write_band_photo(photos / ("family" + std::to_string(i + 1) + ".jpg"), 90, 120 + i * 8,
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
    ok = save(&app, out + "main_after.png") && ok;

    app.toggle_details();
    ok = QTest::qWaitForWindowExposed(app.details_window()) && ok;
    QTest::qWait(100);
    ok = save(app.details_window(), out + "details.png") && ok;
    app.details_window()->close();

    app.start();
    wait_until([&] { return app.status_var()->get().startsWith("Checking photo 3 "); });
    app.ask_stop();
    ok = save(&app, out + "main_stopping.png") && ok;
    wait_until([&] { return !app.run_controller().busy(); });
    QTest::qWait(100);
    ok = save(&app, out + "main_stopped.png") && ok;

    app.status_var()->set(
        "Could not finish: Could not write " + to_qstring(photos) +
        "/Family archive/1998 Summer holiday at the lake/Second box of prints/Tiltora - Needs "
        "Review.txt: Permission denied");
    app.activateWindow();
    ok = QTest::qWaitForWindowActive(&app) && ok;
    app.credit_link()->setFocus();
    QTest::qWait(100);
    ok = save(&app, out + "main_long_status.png") && ok;
    wait_until([] { return !run_in_progress() && !review_work_in_progress(); });
    return ok ? 0 : 1;
}
