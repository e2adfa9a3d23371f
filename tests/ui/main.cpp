// The window tests run on a real Qt event loop, on the offscreen platform unless told otherwise.
#include <gtest/gtest.h>

#include <QApplication>

#include "engine/rotate.h"
#include "ui/program.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    tiltora::probe_jpegtran();
    QApplication application(argc, argv);
    tiltora::apply_appearance(application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
