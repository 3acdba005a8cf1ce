// What the player hears of the copies: the outcome of each run, its problems, the figures and
// the tray tooltip, apart from the copies themselves.

#include "core/backup_manager.h"
#include "core/backup_manager_internal.h"

#include "base/backup_failure.h"
#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/debug_log.h"
#include "base/path_rules.h"
#include "base/restore.h"
#include "base/text_rules.h"
#include "base/timestamp.h"
#include "core/config_manager.h"
#include "core/progress_relay.h"
#include "core/qt_log.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QStorageInfo>
#include <QSysInfo>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

namespace kestrane {

// Turns one copy's report into run problems. Each finding is told on its own, so a single copy can
// raise several. `what` serves as the prefix of most kinds and, unless it is "mirror", as the
// wording too. Unsettled saves and failed entries count as failures; room made, shrunken saves and
// a changed owner are warnings. When a copy is both unsettled and has failed entries, the failed
// entries are told last, so theirs is the sentence the tooltip keeps.
void BackupManager::reportCopyOutcome(const QString &what, const backup::CopyReport &report, bool keepsPrevious)
{
    const bool mirror = what == QLatin1String("mirror");
    const QString place = mirror ? QStringLiteral("the latest mirror") : QStringLiteral("the ") + what;
    if (!report.unsettled.empty())
        reportRunProblem(what + QStringLiteral("-unsettled"),
            QStringLiteral("The saves kept changing while Kestrane copied them into %1, so it holds no single "
                           "moment of them. It is kept but not counted; the next copy tries again.")
                .arg(place),
            true, QStringLiteral("the saves kept changing"));
    if (!report.failed.empty()) {
        const QLocale locale;
        const qsizetype count = static_cast<qsizetype>(report.failed.size());
        const QString files
            = count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(locale.toString(count));
        // Only the first failed entry is quoted, with its reason, to keep the message to one
        // sentence; the count stands for the others.
        const backup::FailedEntry &first = report.failed.front();
        // The three texts go into one arg() call, which fills the places in a single pass: a "%2"
        // inside a file name stays as it is. Chained calls would replace it.
        QString message = QStringLiteral("Kestrane could not copy %1 into %2 (%3).")
                              .arg(files, place, failedEntryText(first.source, first.reason));
        message += keepsPrevious ? QStringLiteral(" Their previous copies are kept; this update is not counted.")
                                 : QStringLiteral(" This backup is not counted; earlier backups are kept.");
        // The whole is put together from the four separate tallies of the report. With 30 copied,
        // 8 linked, 1 failed and 1 skipped file it is 40, and the tooltip reads "1 of 40 files
        // left out". Skipped files add to the total but not to the number left out.
        const std::uint64_t total = report.files + report.linkedFiles + report.failed.size() + report.skipped.size();
        const QString leftOut = QStringLiteral("%1 of %2 files %3")
                                    .arg(locale.toString(count), locale.toString(qulonglong(total)),
                                        keepsPrevious ? QStringLiteral("not updated") : QStringLiteral("left out"));
        reportRunProblem(what + QStringLiteral("-failed"), message, true, leftOut);
    }
    if (!report.roomMade.empty()) {
        // Launch copies go only after the whole history that may go, and only those the keep
        // policy removes next.
        const qsizetype launch
            = std::count_if(report.roomMade.begin(), report.roomMade.end(), [](const std::string &p) {
                  // The kind of a removed copy is told by the folder it lay in: a path whose
                  // parent is the launch copies' folder is a launch copy, and everything else
                  // counts as a mirror snapshot.
                  return fileops::toUtf8(fileops::fromUtf8(p).parent_path().filename()) == backup::firstBootFolder;
              });
        const qsizetype count = static_cast<qsizetype>(report.roomMade.size()) - launch;
        const QString snapshots = count == 1 ? QStringLiteral("the oldest snapshot")
                                             : QStringLiteral("the %1 oldest snapshots").arg(QLocale().toString(count));
        const QString launchCopies = launch == 1 ? QStringLiteral("1 launch copy")
                                                 : QStringLiteral("%1 launch copies").arg(QLocale().toString(launch));
        // The list is not empty here, so without launch copies at least one snapshot went. The
        // other branch can have a count of 0, and then leaves out "the history and".
        if (launch == 0)
            reportRunProblem(what + QStringLiteral("-room"),
                QStringLiteral("The backup drive was nearly full: to make room for %1, Kestrane removed %2 from "
                               "History. Free some space on the drive to keep more history.")
                    .arg(place, snapshots),
                false);
        else
            reportRunProblem(what + QStringLiteral("-room"),
                QStringLiteral("The backup drive was nearly full: to make room for %1, Kestrane removed %2%3 that "
                               "your keep policy would have removed next. Free some space on the drive, or keep "
                               "fewer copies in Settings.")
                    .arg(place, count > 0 ? QStringLiteral("the history and ") : QString(), launchCopies),
                false);
    }
    // This kind carries no `what` prefix, so the same shrinkage met by the launch copy and by the
    // mirror is told once a run. As a warning it also outlives the next good copy, which clears
    // only failures.
    if (!report.savesDamage.empty())
        reportRunProblem(QStringLiteral("saves-damaged"),
            QStringLiteral("Your saves shrank sharply (%1). The state from before is kept in History: if the game "
                           "lost progress, restore it from the Backups page.")
                .arg(fromUtf8(report.savesDamage)),
            false);
    if (!report.skipped.empty()) {
        // The game holds its files open while it plays: nothing is wrong, and the previous
        // copy serves. A log line here; the dashboard shows a small note.
        const bool one = report.skipped.size() == 1;
        logLine((one ? std::string("1 file in use was") : std::to_string(report.skipped.size()) + " files in use were")
            + " not copied into " + (mirror ? std::string(backup::currentSaveFolder) : toUtf8(place))
            + (keepsPrevious ? (one ? "; its previous copy is kept" : "; their previous copies are kept") : ""));
    }
}

void BackupManager::reportOtherOwner(const backup::CopyReport &report, const std::string &saveFolder)
{
    // Set only when the refresh met another owner's mirror; otherwise there is nothing to tell.
    if (!report.otherOwner)
        return;
    const backup::MirrorOwner &other = *report.otherOwner;
    // The player is given the snapshot's folder name alone.
    const QString kept = fromUtf8(fileops::toUtf8(fileops::fromUtf8(report.snapshot).filename()));
    // Once a run: while two PCs share the folder, every refresh meets the other's saves.
    if (backup::sameOwner({ other.machine, other.account, {} }, { m_options.machine, m_options.account, {} })) {
        // The comparison left the save folder blank on both sides, so PC and account match here
        // and the save folder is what differs.
        reportRunProblem(QStringLiteral("mirror-owner"),
            QStringLiteral("The latest mirror held the saves of another save folder, %1. Kestrane kept them in History "
                           "as \"%2\" and mirrors %3 from now on. If another copy of the game backs up here too, give "
                           "each its own backup folder in Settings.")
                .arg(QDir::toNativeSeparators(fromUtf8(other.saveFolder)), kept,
                    QDir::toNativeSeparators(fromUtf8(saveFolder))),
            false);
        return;
    }
    reportRunProblem(QStringLiteral("mirror-owner"),
        QStringLiteral(
            "The latest mirror held the saves of %1 on %2, not yours: another PC or account backs up into this "
            "backup folder. Kestrane kept them in History as \"%3\" and mirrors your saves from now on. "
            "Give each PC and account its own backup folder in Settings, or they keep replacing each "
            "other's latest mirror.")
            .arg(fromUtf8(other.account), fromUtf8(other.machine), kept),
        false);
}

// Without a `leftOut` text, the tooltip treats a failure as a copy that failed as a whole.
void BackupManager::reportRunProblem(const QString &kind, const QString &message, bool isFailure)
{
    reportRunProblem(kind, message, isFailure, {});
}

// A kind already told in this run adds no second sentence and no tray message, but a failure still
// moves the time, sentence and tooltip forward. The list thus holds the first message of a kind
// while the tooltip shows the latest.
void BackupManager::reportRunProblem(
    const QString &kind, const QString &message, bool isFailure, const QString &leftOut)
{
    // A failing tick every minute must not flood the desktop, nor the dashboard afterwards.
    const bool isNew = !m_notifiedKinds.contains(kind);
    if (isNew)
        m_runProblems.append({ kind, message, isFailure });
    if (isFailure) {
        m_lastFailureTime = m_options.clock();
        m_lastFailure = message;
        m_lastFailureLeftOut = leftOut;
        // An incomplete copy raises this too as long as the run has no good copy; the tooltip then
        // still says "incomplete", since it looks at `leftOut` first.
        if (!m_runHasGoodCopy)
            m_isUnprotected = true;
        updateToolTip();
    }
    if (isNew) {
        m_notifiedKinds.insert(kind);
        if (m_tray)
            m_tray->showMessage(QStringLiteral("Kestrane"), message);
    }
    // Sent for a repeated kind as well, because the failure time may have changed.
    notify();
}

bool BackupManager::keepProblem(const QString &kind, const QString &message)
{
    if (m_keptKindsTold.contains(kind))
        return false;
    // The set of told kinds and the list of sentences are separate so that dismissing can empty
    // the list while the kind stays told. Only answerKeptProblem makes it news again.
    m_keptKindsTold.insert(kind);
    m_keptProblems.append({ kind, message, false });
    notify();
    return true;
}

void BackupManager::answerKeptProblem(const QString &kind)
{
    // Done even when the sentence was dismissed before: the list then has nothing to remove and no
    // change is signalled, but the kind can be told again.
    m_keptKindsTold.remove(kind);
    if (m_keptProblems.removeIf([&](const RunProblem &problem) { return problem.kind == kind; }) > 0)
        notify();
}

void BackupManager::dismissKeptProblems()
{
    if (m_keptProblems.isEmpty())
        return;
    m_keptProblems.clear();
    notify();
}

QStringList BackupManager::keptProblems() const
{
    QStringList sentences;
    for (const RunProblem &problem : m_keptProblems)
        sentences << problem.message;
    return sentences;
}

// To be called for copies that count as good, since it wipes the failure state along with raising
// the figures.
void BackupManager::updateStats(int skippedFiles, quint64 copy)
{
    ++m_totalBackupsSession;
    // Copies are numbered as they begin, so one with a lower number may be counted later: after 7,
    // counting 6 leaves 7.
    m_newestCountedCopy = std::max(m_newestCountedCopy, copy);
    m_lastBackupTime = m_options.clock();
    m_lastSkippedFiles = skippedFiles;
    m_lastFailureTime.reset();
    m_lastFailure.clear();
    m_lastFailureLeftOut.clear();
    // From here on, a later failure in this run no longer marks it as unprotected.
    m_runHasGoodCopy = true;
    m_isUnprotected = false;
    // A good copy answers the failures before it: the run's account says what holds now. A
    // failure that comes back after it is news again.
    for (auto it = m_runProblems.begin(); it != m_runProblems.end();) {
        if (it->isFailure) {
            // The kind must be forgotten together with its sentence; otherwise its return would
            // reach neither the dashboard list nor the tray. Warnings keep both for the rest of
            // the run.
            m_notifiedKinds.remove(it->kind);
            it = m_runProblems.erase(it);
        } else {
            ++it;
        }
    }
    updateToolTip();
    notify();
}

QStringList BackupManager::runProblems() const
{
    QStringList sentences;
    for (const RunProblem &problem : m_runProblems)
        sentences << problem.message;
    return sentences;
}

namespace {

// Fills each line with as many words as fit. At width 10, "saves at /games/saves/slot" gives
// "saves at", then the 17-character path is cut into "/games/sav" and "es/slot". `width` must be
// above 0, or the cutting loop would never shorten the word.
QString wrappedLines(const QString &text, int width)
{
    // A tray tooltip grows as wide as its longest line: a sentence goes on short lines.
    QStringList lines;
    QString line;
    // Taken by value because a long word is cut down in place. Empty parts are skipped, so a run
    // of spaces becomes one.
    for (QString word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        while (word.size() > width) {
            // A long path has no spaces to break at.
            if (!line.isEmpty()) {
                lines << line;
                line.clear();
            }
            lines << word.left(width);
            word = word.mid(width);
        }
        // The 1 is the space that would join the word to the line; a line of exactly `width`
        // characters is still allowed.
        if (!line.isEmpty() && line.size() + 1 + word.size() > width) {
            lines << line;
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    if (!line.isEmpty())
        lines << line;
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// Builds the text purely from the state, for example "Kestrane - Last backup: 14:05:00", followed
// after a failure by its time and, on further lines, its sentence.
QString BackupManager::toolTipText() const
{
    // The name alone until something has a time to show: a copy under way is told beside
    // the time of the last one.
    if (!m_lastBackupTime && !m_lastFailureTime)
        return QStringLiteral("Kestrane");
    const auto time = [](const QDateTime &at) { return at.toString(QStringLiteral("HH:mm:ss")); };
    const QString dot = QStringLiteral(" \u00b7 ");
    QString text = QStringLiteral("Kestrane - ");
    // The separator can be added at once: the check above ensures that a backup or failure time
    // follows.
    if (m_copiesInProgress > 0)
        text += QStringLiteral("Backing up\u2026") + dot;
    if (m_lastBackupTime)
        text += QStringLiteral("Last backup: ") + time(*m_lastBackupTime);
    // updateStats clears the failure time, so when both times are set the failure was told after
    // the last good copy.
    if (m_lastFailureTime) {
        // The good copy stays in view beside the failure, in the words the tray used. A copy
        // that holds most of the saves is incomplete, not a run left unprotected.
        const QString at = time(*m_lastFailureTime);
        // The order decides the wording: a copy that lacks a part comes before "Unprotected", and
        // the plain "failed" is left for a run that already has a good copy.
        if (!m_lastFailureLeftOut.isEmpty())
            text += m_lastBackupTime ? dot + QStringLiteral("incomplete at %1 (%2)").arg(at, m_lastFailureLeftOut)
                                     : QStringLiteral("Backup incomplete at %1 (%2)").arg(at, m_lastFailureLeftOut);
        else if (m_isUnprotected)
            text += (m_lastBackupTime ? dot : QString()) + QStringLiteral("Unprotected: backup failed at ") + at;
        else
            text += m_lastBackupTime ? dot + QStringLiteral("failed at ") + at
                                     : QStringLiteral("Last backup failed: ") + at;
        if (!m_lastFailure.isEmpty())
            text += QLatin1Char('\n') + wrappedLines(m_lastFailure, toolTipLineLength);
    }
    return text;
}

void BackupManager::updateToolTip()
{
    const QString text = toolTipText();
    // Without a tray the remembered text stays unchanged, so it keeps matching what a tray was
    // last given, and a tray set later gets the current text at the next update.
    if (!m_tray || text == m_toolTip)
        return;
    m_toolTip = text;
    m_tray->setToolTip(text);
}

} // namespace kestrane
