#include "app/command_line.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace tiltora {

void describe_command_line(QCommandLineParser& parser) {
    parser.setApplicationDescription(
        QStringLiteral("Turns sideways and upside-down photos upright, one folder at a time. A "
                       "FOLDER given here fills the folder field; the run begins with Start."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("folder"),
                                 QStringLiteral("The folder of photos to fill in."),
                                 QStringLiteral("[FOLDER]"));
}

QString start_folder(const QCommandLineParser& parser) {
    const QStringList folders = parser.positionalArguments();
    if (folders.isEmpty() || folders.front().isEmpty())
        return {};
    // A folder named relative to the shell's current folder means that folder whatever the
    // program's current folder becomes; Windows users read backslashes.
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(folders.front()).absoluteFilePath()));
}

}  // namespace tiltora
