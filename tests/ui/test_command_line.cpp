// The program's command line: a folder given there fills the folder field and starts nothing;
// --help and --version of the real program.
#include <gtest/gtest.h>

#include <QCommandLineParser>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

#include "app/command_line.h"
#include "tests/support/sandbox.h"
#include "tests/ui/ui_support.h"
#include "ui/app.h"
#include "ui/flat_button.h"
#include "ui/qt_path.h"
#include "ui/text_variable.h"

namespace tiltora::test {
namespace {

// The folder field as the program opens with `arguments` after its name.
QString field_after(const QStringList& arguments, App& app) {
    QCommandLineParser parser;
    describe_command_line(parser);
    EXPECT_TRUE(parser.parse(QStringList{QStringLiteral("tiltora")} + arguments))
        << parser.errorText().toStdString();
    app.source_var()->set(start_folder(parser));
    return app.folder_entry()->text();
}

TEST(CommandLine, AFolderArgumentFillsTheFieldAndStartsNothing) {
    Sandbox box;
    const std::filesystem::path photos = box / utf8_path("Familie Łódź 写真");
    std::filesystem::create_directory(photos);
    make_left_band_photo(photos / "a.jpg", 60, 230);
    const QString native = QDir::toNativeSeparators(to_qstring(photos));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(to_qstring(box.path())));

    struct Case {
        QStringList arguments;
        QString field;
    } const cases[] = {
        {{}, {}},
        {{to_qstring(photos)}, native},
        // Relative to the shell's folder, with a trailing separator and a detour.
        {{QStringLiteral("Familie Łódź 写真/")}, native},
        {{QStringLiteral("./x/../Familie Łódź 写真")}, native},
        // After "--" a folder may begin with a dash.
        {{QStringLiteral("--"), QStringLiteral("-scans")},
         QDir::toNativeSeparators(to_qstring(box / "-scans"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        ScriptedDialogs dialogs;
        App app(dialogs);
        app.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
        EXPECT_EQ(field_after(c.arguments, app), c.field);
        EXPECT_EQ(app.source_var()->get(), c.field);
        // Ready for Start, and nothing more: no run, no dialog, the photo untouched.
        QTest::qWait(200);
        EXPECT_FALSE(app.running());
        EXPECT_TRUE(app.run_btn()->isEnabled());
        EXPECT_TRUE(dialogs.calls.empty());
    }
    QDir::setCurrent(previous);
    EXPECT_FALSE(std::filesystem::exists(photos / "Tiltora - Needs Review.txt"));
}

// The real program: `tiltora --help` names the folder argument and `--version` the version, both
// without a display (no platform plugin is loaded for them); an unknown option or a second
// folder is refused before any window opens.
TEST(CommandLine, TheProgramExplainsItsCommandLine) {
    const QString no_display = QStringLiteral("no-such-platform");
    const QString offscreen = QStringLiteral("offscreen");
    struct Case {
        QStringList arguments;
        QString platform;
        int exit_code;
        QString shown;  // in the program's output
    } const cases[] = {
        {{QStringLiteral("--help")}, no_display, 0, QStringLiteral("[FOLDER]")},
        {{QStringLiteral("--version")}, no_display, 0, QStringLiteral("Tiltora " TILTORA_VERSION)},
        {{QStringLiteral("--frobnicate")}, offscreen, 1, QStringLiteral("frobnicate")},
        {{QStringLiteral("one"), QStringLiteral("two")}, offscreen, 2, QStringLiteral("[FOLDER]")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), c.platform);
        program.setProcessEnvironment(environment);
        program.start(QString::fromUtf8(TILTORA_APP), c.arguments);
        ASSERT_TRUE(program.waitForStarted());
        if (!program.waitForFinished(30000)) {
            program.kill();
            program.waitForFinished();
            FAIL() << "the program did not end";
        }
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), c.exit_code);
        const QString output = QString::fromLocal8Bit(program.readAllStandardOutput() +
                                                      program.readAllStandardError());
        EXPECT_TRUE(output.contains(c.shown)) << output.toStdString();
    }
}

}  // namespace
}  // namespace tiltora::test
