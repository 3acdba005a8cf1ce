// The real program started with Qt's Material style module hidden, as in a package that lost
// it: it says why its window cannot be shown and ends with a failure status, instead of
// idling with no window (where every later start would only forward to it).
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kestrane::test;

TEST(StartUpFailure, AMissingStyleModuleEndsTheProgramWithTheReason)
{
    // The module is hidden by mounting an empty folder over it in a mount namespace of the
    // program's own: Linux, as root (as CI runs).
    const QString unshare = QStandardPaths::findExecutable("unshare");
    const QString material = QLibraryInfo::path(QLibraryInfo::QmlImportsPath) + "/QtQuick/Controls/Material";
    if (unshare.isEmpty() || !QFileInfo(material).isDir())
        GTEST_SKIP() << "hiding a Qt module needs unshare and the module in " << material.toStdString();
    if (QProcess::execute(unshare, { "--mount", "--propagation", "private", "--", "true" }) != 0)
        GTEST_SKIP() << "hiding a Qt module needs a mount namespace (root)";

    QTemporaryDir dir;
    const QString empty = dir.filePath("empty");
    ASSERT_TRUE(QDir().mkpath(empty));
    QProcessEnvironment environment = ownEnvironment("kestrane-startup-failure-test", dir.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess kestrane;
    kestrane.setProcessEnvironment(environment);
    kestrane.start(unshare,
        { "--mount", "--propagation", "private", "--", "sh", "-c", "mount --bind \"$1\" \"$2\" || exit 97; exec \"$3\"",
            "sh", empty, material, KESTRANE_EXECUTABLE });
    ASSERT_TRUE(kestrane.waitForStarted());
    const bool ended = kestrane.waitForFinished(60000);
    if (!ended) {
        kestrane.kill();
        kestrane.waitForFinished();
    }
    const QString errors = QString::fromLocal8Bit(kestrane.readAllStandardError());
    ASSERT_TRUE(ended) << "Kestrane kept running without a window; it said:\n" << errors.toStdString();
    ASSERT_NE(kestrane.exitCode(), 97) << "the module could not be hidden: " << errors.toStdString();
    EXPECT_EQ(kestrane.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(kestrane.exitCode(), 1);
    for (const char *said : { "Kestrane could not start: its window could not be loaded",
             "module \"QtQuick.Controls.Material\" is not installed", "Installing Kestrane again should repair it." })
        EXPECT_TRUE(errors.contains(said)) << said << " in:\n" << errors.toStdString();
}
