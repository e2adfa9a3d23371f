// Developer tool: pictures of the windows, for comparing them by eye with their design. Runs a
// real run on a sandbox folder with the padded fixture model and saves, into OUT_FOLDER:
// main_ready.png, main_running.png, main_after.png, finished.png and details.png.
// Usage: ui_screenshots OUT_FOLDER   (QT_SCALE_FACTOR chooses the scaling)
#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <cstdio>

#include "engine/rotate.h"
#include "tests/support/sandbox.h"
#include "tests/ui/ui_support.h"
#include "ui/app.h"
#include "ui/finished_dialog.h"
#include "ui/program.h"
#include "ui/qt_path.h"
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
    const QString out = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/');

    Sandbox box;
    const auto photos = box / "Scanned photos";
    std::filesystem::create_directory(photos);
    for (int i = 0; i < 40; ++i) {
        write_band_photo(photos / ("scan" + std::to_string(100 + i) + ".jpg"), 60,
                         i % 7 == 3 ? 60 : 230, 900);
    }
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

    app.source_var->set(to_qstring(photos));
    app.start();
    wait_until([&] { return app.status_var->get().startsWith("Checking photo 9 "); });
    ok = save(&app, out + "main_running.png") && ok;

    // The run turns photos, so it ends with the undo dialog in the finished dialog's place.
    const auto open_dialog = [&]() -> UndoDialog* {
        for (UndoDialog* dialog : app.findChildren<UndoDialog*>()) {
            if (dialog->isVisible())
                return dialog;
        }
        return nullptr;
    };
    wait_until([&] { return open_dialog() != nullptr && !app.running.load(); });
    QTest::qWait(100);
    ok = open_dialog() != nullptr && save(open_dialog(), out + "finished.png") && ok;
    if (open_dialog() != nullptr)
        open_dialog()->close();
    wait_until([&] { return open_dialog() == nullptr; });
    ok = save(&app, out + "main_after.png") && ok;

    app.toggle_details();
    ok = QTest::qWaitForWindowExposed(app.details_window()) && ok;
    QTest::qWait(100);
    ok = save(app.details_window(), out + "details.png") && ok;
    wait_until([] { return !run_in_progress(); });
    return ok ? 0 : 1;
}
