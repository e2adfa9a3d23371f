// Test program: the main window as the program runs it, on a folder and a model given on the
// command line. It answers "yes" to the question, starts a run, and closes the window once the
// run has reached its third photo. Prints "closed during a run" when the run was still going.
// Usage: ui_close_probe FOLDER MODEL_FILE
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "engine/rotate.h"
#include "tests/ui/ui_support.h"
#include "ui/app.h"
#include "ui/program.h"
#include "ui/qt_path.h"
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
    window.source_var->set(QString::fromLocal8Bit(argv[1]));

    QTimer::singleShot(0, &window, [&window] { window.start(); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &window, [&window, &poll] {
        if (window.status_var->get().startsWith(QStringLiteral("Checking photo 3 of"))) {
            poll.stop();
            std::printf("%s\n", tiltora::run_in_progress() ? "closed during a run" : "run over");
            std::fflush(stdout);
            window.close();
        }
    });
    poll.start(1);
    return tiltora::run_event_loop(application, window);
}
