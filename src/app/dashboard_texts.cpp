// The dashboard's fixed texts: a manual backup's outcome, its progress, a backup's day and age.
#include "app/dashboard_controller.h"

#include <QLocale>

namespace kestrane {

// Picks one unit from the total and puts both byte figures through it: 300 MB done of 1.5 GB reads
// "0.3 of 1.5 GB".
QString DashboardController::progressText(const backup::CopyProgress &progress)
{
    // Fixed to US English, like the sentence around the numbers, so that 12345 files show as
    // 12,345 whatever the system's language.
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    // Both byte figures in the unit of the total, so that they read as one fraction.
    struct Unit {
        const char *name;
        double size;
    };
    // Largest first: the loop below stops at the first unit the total reaches, so another order
    // could settle on too small a one.
    const Unit units[] = { { "GB", 1024.0 * 1024 * 1024 }, { "MB", 1024.0 * 1024 }, { "KB", 1024.0 }, { "B", 1 } };
    // Bytes are the fallback for a total of 0, which reaches no unit, not even the last with its
    // size of 1.
    Unit unit = units[3];
    for (const Unit &u : units) {
        if (double(progress.totalBytes) >= u.size) {
            unit = u;
            break;
        }
    }
    // Gigabytes get one decimal, because whole ones would be too coarse a step to show a copy
    // moving on.
    const int decimals = unit.size >= 1024.0 * 1024 * 1024 ? 1 : 0;
    const auto amount = [&](std::uint64_t bytes) { return locale.toString(double(bytes) / unit.size, 'f', decimals); };
    return QStringLiteral("%1 of %2 files \u00b7 %3 of %4 %5")
        .arg(locale.toString(qulonglong(progress.files)), locale.toString(qulonglong(progress.totalFiles)),
            amount(progress.bytes), amount(progress.totalBytes), QString::fromLatin1(unit.name));
}

// Counts calendar days, not spans of 24 hours: at 00:10 a backup made at 23:50 is from yesterday,
// though only 20 minutes old. Each date is read in its own value's time zone, so both times must
// use the same one. A date after today falls through to the written forms.
QString backupDayText(const QDateTime &time, const QDateTime &now)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const qint64 days = time.date().daysTo(now.date());
    if (days == 0)
        return QStringLiteral("Today");
    if (days == 1)
        return QStringLiteral("Yesterday");
    if (time.date().year() == now.date().year())
        return english.toString(time.date(), QStringLiteral("d MMM"));
    return english.toString(time.date(), QStringLiteral("d MMM yyyy"));
}

// Measures elapsed time, unlike the day text, and rounds down at each step: 119 minutes give "1 h
// ago".
QString backupAgeText(const QDateTime &time, const QDateTime &now)
{
    const qint64 minutes = time.secsTo(now) / 60;
    // Also catches a time ahead of now, as after the clock was set back: the minutes are then zero
    // or negative.
    if (minutes < 1)
        return QStringLiteral("just now");
    if (minutes < 60)
        return QStringLiteral("%1 min ago").arg(minutes);
    const qint64 hours = minutes / 60;
    // Hours run up to 47, so the days below start at 48 / 24 = 2 and need no singular.
    if (hours < 48)
        return QStringLiteral("%1 h ago").arg(hours);
    return QStringLiteral("%1 days ago").arg(QLocale().toString(hours / 24));
}

// Adds the note on removed snapshots to whatever the outcome says, so an incomplete backup carries
// it too. An outcome without a message stays without one.
std::optional<BarMessage> DashboardController::manualBackupMessage(const ManualBackupResult &result)
{
    std::optional<BarMessage> message = manualBackupOutcome(result);
    if (message && result.removedForRoom > 0)
        message->text += result.removedForRoom == 1
            ? QStringLiteral(" To make room, the oldest snapshot was removed from History.")
            : QStringLiteral(" To make room, the %1 oldest snapshots were removed from History.")
                  .arg(QLocale().toString(result.removedForRoom));
    return message;
}

// The flag after each text is true for a finished copy, even one with skipped files, and for a
// cancel; it is false for an incomplete copy or none.
std::optional<BarMessage> DashboardController::manualBackupOutcome(const ManualBackupResult &result)
{
    using Outcome = ManualBackupResult::Outcome;
    switch (result.outcome) {
    case Outcome::Created:
        // Failed files outrank unsettled saves: when both apply, the next branch answers, as it
        // can give a reason.
        if (result.unsettled && result.failedEntries == 0)
            return BarMessage { QStringLiteral("Manual backup incomplete: the saves kept changing while they were "
                                               "copied. It is kept but not counted as a backup; try again once the "
                                               "game has saved."),
                false };
        if (result.failedEntries > 0) {
            const QString files = result.failedEntries == 1
                ? QStringLiteral("1 file")
                : QStringLiteral("%1 files").arg(QLocale().toString(result.failedEntries));
            return BarMessage { QStringLiteral("Manual backup incomplete: %1 could not be copied (%2). It is not "
                                               "counted as a backup.")
                                    .arg(files, result.firstFailure),
                false };
        }
        {
            // The folder actually made: a second copy in the same second gets a name of its own.
            const QString where = result.place();
            // A clean copy in the stated words; the Backups page lists its folder.
            if (result.skippedFiles == 0)
                return BarMessage { QStringLiteral("Manual backup created successfully."), true };
            // Has no full stop yet, since both endings below continue the sentence.
            const QString created = where.isEmpty() ? QStringLiteral("Manual backup created")
                                                    : QStringLiteral("Manual backup created in %1").arg(where);
            if (result.skippedFiles == 1)
                return BarMessage { created + QStringLiteral(", 1 file in use was skipped."), true };
            return BarMessage { created
                    + QStringLiteral(", %1 files in use were skipped.").arg(QLocale().toString(result.skippedFiles)),
                true };
        }
    case Outcome::NotConfigured:
        return BarMessage { QStringLiteral("No backup was made: the game, its save folder or the backup folder "
                                           "no longer exists. Check the settings."),
            false };
    case Outcome::AlreadyRunning:
        break; // the backup that runs reports for itself
    case Outcome::Cancelled:
        return BarMessage { QStringLiteral("Manual backup cancelled: nothing of it was kept. Earlier backups are as "
                                           "they were."),
            true };
    }
    // Reached from the running case above: no message for the caller to show.
    return std::nullopt;
}

// The full stop is added here, so the reason should come without one.
BarMessage DashboardController::manualBackupFailure(const QString &reason)
{
    return { QStringLiteral("Manual backup failed: ") + reason + QStringLiteral(". Earlier backups are kept."), false };
}

} // namespace kestrane
