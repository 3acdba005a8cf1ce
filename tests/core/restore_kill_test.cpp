#include "base/restore.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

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

TEST(RestoreKill, AKilledRestoreLeavesTheSaveFolderOldOrNewNeverAMix)
{
    QTemporaryDir dir;
    const QString backup = dir.filePath("Backups/manual-save/20250314_101500_savefile");
    const QString saves = dir.filePath("Saves");
    fillTree(backup, "new", 1500);
    const QByteArray newDigest = treeDigest(backup);
    const QString child = QStringLiteral(KESTRANE_TEST_HELPER_DIR "/restore_child");

    int sawOld = 0, sawNew = 0;
    for (int round = 0; round < 12; ++round) {
        QDir(saves).removeRecursively();
        fillTree(saves, "old" + QByteArray::number(round), 1200);
        const QByteArray oldDigest = treeDigest(saves);

        QProcess process;
        process.start(child,
            { backup, saves, dir.filePath("Backups"),
                QStringLiteral("20250315_0800%1").arg(round, 2, 10, QChar('0')) });
        ASSERT_TRUE(process.waitForStarted());
        // Spread the kills over the whole run: staging, swap, safety copy.
        QThread::msleep(QRandomGenerator::global()->bounded(5, 400));
        process.kill();
        process.waitForFinished();

        recoverInterruptedRestore(saves.toStdString(), dir.filePath("Backups").toStdString());
        const QByteArray now = treeDigest(saves);
        EXPECT_TRUE(now == oldDigest || now == newDigest) << "round " << round;
        // Restored saves never cost the old ones: they are the safety copy, whole.
        if (now == newDigest) {
            const QDir safety(dir.filePath("Backups/before-restore"));
            bool kept = false;
            for (const QString &name : safety.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                kept = kept || treeDigest(safety.filePath(name)) == oldDigest;
            EXPECT_TRUE(kept) << "round " << round;
        }
        sawOld += now == oldDigest;
        sawNew += now == newDigest;
    }
    RecordProperty("old", sawOld);
    RecordProperty("new", sawNew);
}
