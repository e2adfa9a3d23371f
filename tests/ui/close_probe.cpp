// Test program: the main window as the program runs it, on a folder and a model given on the
// command line. It answers "yes" to the question, starts a run, and closes the window once the
// run reports its third photo (or a later one). Prints "closed during a run" when the run was still
// going. Usage: ui_close_probe FOLDER MODEL_FILE
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "engine/turn/rotate.h"
#include "tests/ui/ui_support.h"
#include "ui/app.h"
#include "ui/program.h"
#include "ui/qt_path.h"
#include "ui/run_controller.h"
#include "ui/text_variable.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    tiltora::probe_jpegtran();
    QApplication application(argc, argv);
    tiltora::apply_appearance(application);
    tiltora::test::ScriptedDialogs dialogs;
    tiltora::App::Setup setup;
    setup.run.model.model_file = argv[2];
    setup.run.model.url = "http://127.0.0.1:9/never-fetched";
    tiltora::App window(dialogs, setup);
    window.source_var()->set(tiltora::to_qstring(argv[1]));

    QTimer::singleShot(0, &window, [&window] { window.start(); });
    // Closes on the report itself: between two turns of the event loop the status line may pass
    // several photos at once.
    QObject::connect(
        window.status_var(), &tiltora::TextVariable::changed, &window,
        [&window](const QString& status) {
            static bool closed = false;
            if (closed || !status.startsWith(QStringLiteral("Checking photo ")) ||
                status.startsWith(QStringLiteral("Checking photo 1 ")) ||
                status.startsWith(QStringLiteral("Checking photo 2 "))) {
                return;
            }
            closed = true;
            std::printf("%s\n", tiltora::run_in_progress() ? "closed during a run" : "run over");
            std::fflush(stdout);
            window.close();
        });
    return tiltora::run_event_loop(application, window);
}
