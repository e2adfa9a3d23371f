// Tiltora's start: settle the lossless transformer, set the appearance, open the main window.
#include <QApplication>

#include "engine/platform.h"
#include "engine/rotate.h"
#include "ui/app.h"
#include "ui/dialogs.h"
#include "ui/program.h"

int main(int argc, char** argv) {
    // The installer and the uninstaller refuse to touch the program's files while it runs.
    tiltora::platform::mark_program_running();
    // Before any window and any run: the runs only read the flag.
    tiltora::probe_jpegtran();

    QApplication application(argc, argv);
    tiltora::apply_appearance(application);
    tiltora::SystemDialogs dialogs;
    tiltora::App window(dialogs);
    return tiltora::run_event_loop(application, window);
}
