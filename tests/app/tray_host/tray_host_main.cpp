#include "core/qt_log.h"

#include <QApplication>

#include <gtest/gtest.h>

// The real tray needs an X display; without one the tests still start, offscreen, and skip.
int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    QApplication app(argc, argv);
    kestrane::installQtLogSink();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
