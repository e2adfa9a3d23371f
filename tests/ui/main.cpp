// The window tests run on a real Qt event loop, on the offscreen platform unless told otherwise.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryFile>

#include "engine/turn/rotate.h"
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
    tiltora::probe_jpegtran();
    QApplication application(argc, argv);
    tiltora::apply_appearance(application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
