#include "base/restore.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>

#include <gtest/gtest.h>

using namespace kestrane;
using namespace kestrane::test;

namespace {

// One hash over every relative path and its content: equal trees, equal digests.
QByteArray treeDigest(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next();
    entries.sort();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString &path : entries) {
        hash.addData(QDir(folder).relativeFilePath(path).toUtf8());
        if (QFileInfo(path).isFile())
            hash.addData(readFile(path));
    }
    return hash.result();
}

void fillTree(const QString &folder, const QByteArray &tag, int files)
{
    for (int i = 0; i < files; ++i)
        writeFile(QStringLiteral("%1/d%2/f%3.dat").arg(folder).arg(i % 20).arg(i), tag + QByteArray::number(i));
}

} // namespace

// Killed at every step of a restore that matters (while the backup is staged, after each
// rename), the save folder is the old saves or the backup, never a mix; a kill after the
// swap (the backup in place, the replaced saves still beside it) keeps the backup, so a
// recovery that rolled a finished restore back fails here; once a kill leaves the backup in
// place, every later one does too.
TEST(RestoreKill, AKilledRestoreLeavesTheSaveFolderOldOrNewNeverAMix)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the kill points need the C library's rename to be interposed";
#endif
    QTemporaryDir dir;
    const QString backup = dir.filePath("Backups/manual-save/20250314_101500_savefile");
    const QString saves = dir.filePath("Saves");
    const int backupFiles = 300;
    fillTree(backup, "new", backupFiles);
    const QByteArray newDigest = treeDigest(backup);
    const QString child = QStringLiteral(KESTRANE_TEST_HELPER_DIR "/restore_child");

    QStringList steps;
    for (int file : { 1, backupFiles / 2, backupFiles })
        steps << QStringLiteral("file:%1").arg(file);
    for (int rename = 1; rename <= 20; ++rename)
        steps << QStringLiteral("rename:%1").arg(rename);

    int sawOld = 0, sawNew = 0, afterSwap = 0;
    const QString replaced = dir.filePath(".Saves.kestrane-replaced");
    bool finished = false;
    for (int round = 0; round < steps.size() && !finished; ++round) {
        const QString &step = steps[round];
        QDir(saves).removeRecursively();
        fillTree(saves, "old" + QByteArray::number(round), 200);
        const QByteArray oldDigest = treeDigest(saves);

        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KESTRANE_KILL_AT", step);
        process.setProcessEnvironment(environment);
        process.start(child,
            { backup, saves, dir.filePath("Backups"),
                QStringLiteral("20250315_0800%1").arg(round, 2, 10, QChar('0')) });
        ASSERT_TRUE(process.waitForStarted());
        ASSERT_TRUE(process.waitForFinished(60000));
        // A step past the restore's last rename lets it finish: that ends the walk.
        finished = process.exitStatus() == QProcess::NormalExit;
        if (finished)
            ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();

        // What the kill left, before any repair: the swap done means the restore is done.
        const bool swapped = QDir(saves).exists() && treeDigest(saves) == newDigest;
        afterSwap += !finished && swapped && QDir(replaced).exists();

        recoverInterruptedRestore(saves.toStdString(), dir.filePath("Backups").toStdString());
        const QByteArray now = treeDigest(saves);
        SCOPED_TRACE(step.toStdString());
        EXPECT_TRUE(now == oldDigest || now == newDigest);
        if (swapped) {
            EXPECT_EQ(now, newDigest) << "the repair rolled a finished restore back";
        }
        EXPECT_FALSE(sawNew && now == oldDigest) << "a later kill rolled a finished restore back";
        // Restored saves never cost the old ones: they are the safety copy, whole.
        if (now == newDigest) {
            const QDir safety(dir.filePath("Backups/before-restore"));
            bool kept = false;
            for (const QString &name : safety.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                kept = kept || treeDigest(safety.filePath(name)) == oldDigest;
            EXPECT_TRUE(kept);
        }
        sawOld += now == oldDigest;
        sawNew += now == newDigest;
    }
    EXPECT_TRUE(finished) << "the restore never ran to its end";
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 1) << "only the finished restore left the backup in place";
    EXPECT_GT(afterSwap, 0) << "no kill came between the swap and the end of the restore";
}
