// The window tests run on a real Qt event loop, on the offscreen platform unless told otherwise.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QTemporaryFile>

#include "engine/turn/rotate.h"
#include "tests/support/sandbox.h"
#include "ui/program.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform's own screen is 800 × 600, smaller than the window: the tests get
    // a common desktop's instead (TILTORA_TEST_SCREEN=WIDTHxHEIGHT, in device pixels, for
    // another).
    // In the working folder, named relative to it: the platform's options are separated by
    // colons, so the file's name must hold no drive letter (Windows).
    QTemporaryFile screens(QStringLiteral("tiltora-test-screens-XXXXXX.json"));
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen") {
        const QByteArray size = qEnvironmentVariableIsEmpty("TILTORA_TEST_SCREEN")
                                    ? QByteArray("1920x1200")
                                    : qgetenv("TILTORA_TEST_SCREEN");
        const QList<QByteArray> sides = size.split('x');
        if (sides.size() == 2 && screens.open()) {
            screens.write(
                "{\"screens\": [{\"name\": \"Test screen\", \"x\": 0, \"y\": 0, "
                "\"width\": " +
                sides[0] + ", \"height\": " + sides[1] +
                ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}");
            screens.flush();
            qputenv("QT_QPA_PLATFORM",
                    "offscreen:configfile=" +
                        QDir::current().relativeFilePath(screens.fileName()).toLocal8Bit());
        }
    }
#ifdef _WIN32
    bool fonts_from_folder = false;
    // Qt for Windows' offscreen platform reads fonts only from QT_QPA_FONTDIR (by default a
    // "fonts" folder beside Qt's libraries, which Qt no longer ships). With none it draws every
    // glyph as a box as wide as the font is high, so that texts come out about twice as wide as
    // in any real font. The system's fonts, then: Windows' own folder, or under Wine, whose prefix
    // has none, the host's DejaVu fonts, which the Linux tests get from fontconfig too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_FONTDIR") &&
        qgetenv("QT_QPA_PLATFORM").startsWith("offscreen")) {
        qputenv("QT_QPA_FONTDIR", tiltora::test::running_under_wine()
                                      ? QByteArray("Z:\\usr\\share\\fonts\\truetype\\dejavu")
                                      : qEnvironmentVariable("WINDIR").toLocal8Bit() + "\\Fonts");
        fonts_from_folder = true;
    }
#endif
    tiltora::probe_jpegtran();
    QApplication application(argc, argv);
#ifdef _WIN32
    // A folder of fonts names no default among them: the sans-serif ones, as the systems do.
    if (fonts_from_folder) {
        QFont::insertSubstitutions(
            QApplication::font().family(),
            {QStringLiteral("DejaVu Sans"), QStringLiteral("Segoe UI"), QStringLiteral("Arial")});
    }
#endif
    tiltora::apply_appearance(application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
