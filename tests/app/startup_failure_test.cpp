// The real program started on a broken installation: it says why its window cannot be shown
// and ends with a failure status, instead of idling with no window (where every later start
// would only forward to it).
#include "support/test_support.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kestrane::test;

TEST(StartUpFailure, AStyleModuleThatCannotLoadEndsTheProgramWithTheReason)
{
    QTemporaryDir dir;
    // Found before the installed style: a module whose plugin is missing, as in a package
    // that lost a file.
    const QString style = dir.filePath("qml/QtQuick/Controls/Material");
    ASSERT_TRUE(QDir().mkpath(style));
    writeFile(style + "/qmldir", "module QtQuick.Controls.Material\nplugin kestrane_missing_style_plugin\n");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QML_IMPORT_PATH", dir.filePath("qml"));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // Its own single-instance key and temp folder: no other Kestrane here is joined.
    for (const char *name : { "USER", "USERNAME" })
        environment.insert(name, "kestrane-startup-failure-test");
    for (const char *name : { "TMPDIR", "TEMP", "TMP" })
        environment.insert(name, dir.path());
    QProcess kestrane;
    kestrane.setProcessEnvironment(environment);
    kestrane.start(KESTRANE_EXECUTABLE, {});
    ASSERT_TRUE(kestrane.waitForStarted());
    const bool ended = kestrane.waitForFinished(60000);
    if (!ended) {
        kestrane.kill();
        kestrane.waitForFinished();
    }
    const QString errors = QString::fromLocal8Bit(kestrane.readAllStandardError());
    ASSERT_TRUE(ended) << "Kestrane kept running without a window; it said:\n" << errors.toStdString();
    EXPECT_EQ(kestrane.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(kestrane.exitCode(), 1);
    EXPECT_TRUE(errors.contains("Kestrane could not start: its window could not be loaded")) << errors.toStdString();
    EXPECT_TRUE(errors.contains("kestrane_missing_style_plugin")) << errors.toStdString();
    EXPECT_TRUE(errors.contains("Installing Kestrane again should repair it.")) << errors.toStdString();
}
