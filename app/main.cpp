// Tiltora's start: settle the lossless transformer, set the appearance, open the main window
// (with the folder that the command line names, if any).
#include <QApplication>
#include <QCommandLineParser>
#include <string_view>

#include "app/command_line.h"
#include "engine/constants.h"
#include "engine/platform/platform.h"
#include "engine/turn/rotate.h"
#include "ui/app.h"
#include "ui/dialogs.h"
#include "ui/program.h"
#include "ui/qt_path.h"
#include "ui/text_variable.h"

namespace {

// Names the program and sets up the command line; `application` may be a QApplication or not.
void describe(QCoreApplication& application, QCommandLineParser& command_line) {
    QCoreApplication::setApplicationName(tiltora::from_utf8(tiltora::APP_NAME));
    QCoreApplication::setApplicationVersion(QStringLiteral(TILTORA_VERSION));
    tiltora::describe_command_line(command_line);
    // --help, --version and an unknown option end the program here, with their text on the
    // console (in a message box on Windows when there is no console).
    command_line.process(application);
    if (command_line.positionalArguments().size() > 1)
        command_line.showHelp(2);
}

// --help and --version need no window, and so no display: a terminal without one (a remote
// shell) gets its answer as well.
bool asks_only_for_text(int argc, char** argv) {
    for (int k = 1; k < argc; ++k) {
        const std::string_view argument = argv[k];
        if (argument == "--")
            return false;
        if (argument == "-h" || argument == "--help" || argument == "-?" ||
            argument == "--help-all" || argument == "-v" || argument == "--version")
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (asks_only_for_text(argc, argv)) {
        QCoreApplication application(argc, argv);
        QCommandLineParser command_line;
        describe(application, command_line);
    }
    // The installer and the uninstaller refuse to touch the program's files while it runs.
    tiltora::platform::mark_program_running();
    // Before any window and any run: the runs only read the flag.
    tiltora::probe_jpegtran();

    QApplication application(argc, argv);
    QCommandLineParser command_line;
    describe(application, command_line);
    // The desktop entry's name: Wayland desktops find the window's icon and entry by it.
    QGuiApplication::setDesktopFileName(QStringLiteral(TILTORA_APP_ID));

    tiltora::apply_appearance(application);
    tiltora::SystemDialogs dialogs;
    tiltora::App window(dialogs);
    window.source_var()->set(tiltora::start_folder(command_line));
    return tiltora::run_event_loop(application, window);
}
