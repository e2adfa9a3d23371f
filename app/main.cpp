// Tiltora's start: settle the lossless transformer, set the appearance, open the main window
// (with the folder that the command line names, if any).
#include <QApplication>
#include <QCommandLineParser>

#include "app/command_line.h"
#include "engine/constants.h"
#include "engine/rotate.h"
#include "ui/app.h"
#include "ui/dialogs.h"
#include "ui/program.h"
#include "ui/qt_path.h"
#include "ui/text_variable.h"

int main(int argc, char** argv) {
    // Before any window and any run: the runs only read the flag.
    tiltora::probe_jpegtran();

    QApplication application(argc, argv);
    QApplication::setApplicationName(tiltora::from_utf8(tiltora::APP_NAME));
    QApplication::setApplicationVersion(QStringLiteral(TILTORA_VERSION));
    // The desktop entry's name: Wayland desktops find the window's icon and entry by it.
    QGuiApplication::setDesktopFileName(QStringLiteral(TILTORA_APP_ID));
    QCommandLineParser command_line;
    tiltora::describe_command_line(command_line);
    // --help, --version and an unknown option end the program here, with their text on the
    // console (in a message box on Windows).
    command_line.process(application);
    if (command_line.positionalArguments().size() > 1)
        command_line.showHelp(2);

    tiltora::apply_appearance(application);
    tiltora::SystemDialogs dialogs;
    tiltora::App window(dialogs);
    window.source_var()->set(tiltora::start_folder(command_line));
    return tiltora::run_event_loop(application, window);
}
