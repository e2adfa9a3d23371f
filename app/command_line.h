// The program's command line: `tiltora [FOLDER]`. A folder given there fills the main window's
// folder field, ready for Start; the run does not start by itself. File managers start the
// program so from a folder's menu ("Open With" on Linux, the folder menu entry on Windows).
#pragma once

#include <QString>

class QCommandLineParser;

namespace tiltora {

// Sets up `parser` for the program's options (--help, --version) and its one FOLDER.
void describe_command_line(QCommandLineParser& parser);

// The folder named on the command line that `parser` has parsed, as the folder field shows it:
// absolute, cleaned, with the system's separators. Empty when no folder is named. The folder
// is not checked here: Start checks it, as it checks a typed one.
QString start_folder(const QCommandLineParser& parser);

}  // namespace tiltora
