/*
 * Checks which rclone argument lists count as transfers and, on Linux, what priority the child
 * process of a run gets. The first test only passes argument lists to `isTransfer` and starts
 * nothing. The second puts a shell script in rclone's place, learns its pid through a file, reads
 * its priorities from the kernel and then stops the runner. Expected values build on the test
 * process's own priorities, so it also holds when the tests themselves run niced.
 */
#include "core/rclone_runner.h"
#include "support/test_support.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

using namespace kestrane;
using namespace kestrane::test;

namespace {

TEST(RcloneRunnerTest, TransfersAreTheRunsThatMoveOrReadACopysBytes)
{
    const struct {
        QStringList arguments;
        bool transfer;
    } cases[] = {
        { { "copy", "--create-empty-src-dirs", "--", "/backups/x", "nas:K/x.incomplete" }, true },
        { { "copyto", "--", "/backups/x.xxh128", "nas:K/x.xxh128" }, true },
        { { "check", "--", "/backups/x", "nas:K/x" }, true },
        { { "check", "--download", "--", "/backups/x", "nas:K/x" }, true },
        { { "listremotes" }, false },
        { { "lsf", "--max-depth", "1", "--", "nas:K" }, false },
        { { "about", "--json", "--", "nas:" }, false },
        { { "backend", "features", "--", "nas:K" }, false },
        { { "cat", "--", "nas:K/x.xxh128" }, false },
        { { "moveto", "--", "nas:K/x.incomplete", "nas:K/x" }, false },
        { { "purge", "--", "nas:K/x" }, false },
        { { "deletefile", "--", "nas:K/x.from" }, false },
        // A path that merely reads like a command is not one.
        { { "lsf", "--", "copy" }, false },
        { {}, false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(isTransfer(c.arguments), c.transfer) << c.arguments.join(QLatin1Char(' ')).toStdString();
}

#ifdef Q_OS_LINUX

// Gives -100, outside the nice range of -20 to 19, when the stat line is too short, so that a
// failed read cannot pass for a priority.
int niceOf(const QString &pid)
{
    // The name in parentheses may hold spaces: the fields count from its closing one.
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // Skipping ") " makes index 0 the third field, the state, so index 16 is field 19.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 16 ? fields[16].toInt() : -100; // field 19, the third after the name
}

int ioPriorityOf(long pid)
{
    constexpr int whoProcess = 1;
    return int(syscall(SYS_ioprio_get, whoProcess, pid));
}

// The priority the child really runs at, read from the outside while a stand-in rclone waits.
TEST(RcloneRunnerTest, TransfersRunAtLowCpuAndIdleDiskPriorityAndTheQuickRunsAsKestrane)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    const QString fake = dir.filePath(QStringLiteral("rclone"));
    // The rename makes the pid file appear only once it is complete, and `exec` keeps the written
    // pid valid for the sleeping process.
    writeFile(fake,
        QStringLiteral("#!/bin/sh\necho $$ > '%1.new' && mv '%1.new' '%1'\nexec sleep 600\n").arg(pidFile).toUtf8());
    QFile(fake).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const int ownNice = getpriority(PRIO_PROCESS, 0);
    const int ownIo = ioPriorityOf(syscall(SYS_gettid));
    constexpr int idleClass = 3;
    const struct {
        QStringList arguments;
        bool lowPriorityTransfers;
        bool low;
    } cases[] = {
        { { "copy", "--", "/backups/x", "nas:K/x.incomplete" }, true, true },
        { { "check", "--download", "--", "/backups/x", "nas:K/x" }, true, true },
        { { "listremotes" }, true, false },
        { { "copy", "--", "/backups/x", "nas:K/x.incomplete" }, false, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        // A pid file left by the previous case would end the wait below at once, with the pid of a
        // stopped process.
        QFile::remove(pidFile);
        ProcessRcloneRunner runner(dir.path(), fake);
        runner.setLowPriorityTransfers(c.lowPriorityTransfers);
        QCoro::Task<RcloneRun> run = runner.run(c.arguments);
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(pidFile); }));
        const QString pid = QString::fromLatin1(readFile(pidFile)).trimmed();

        const int nice = niceOf(pid);
        const int io = ioPriorityOf(pid.toLong());
        runner.stop();
        // Checked without waiting: `stop()` must have finished the run and reaped the child, since
        // a zombie would still have its /proc entry.
        EXPECT_TRUE(run.isReady());
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/") + pid));
        if (c.low) {
            // A nice value of 0 becomes 10, while 15 stays 15.
            EXPECT_EQ(nice, std::max(ownNice, 10));
            // The class sits above the low 13 bits: 24576 >> 13 is 3, whatever the level below it.
            EXPECT_EQ(io >> 13, idleClass) << io;
        } else {
            EXPECT_EQ(nice, ownNice);
            EXPECT_EQ(io, ownIo);
        }
    }
}

#endif

} // namespace
