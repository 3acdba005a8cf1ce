/*
 * Fetches the list of copies in the second place and turns those not held locally into rows for a
 * page. The rows and the problem text of the last load stay in place until the new answer arrives,
 * then both are replaced together. The changed signal goes out at the start and at the end of a
 * load, so a view can follow the loading flag.
 */
#include "app/remote_copies_state.h"

#include "app/application.h"
#include "core/second_place_manager.h"

#include <QDateTime>
#include <QLocale>
#include <QQmlEngine>

namespace kestrane {
namespace {

QVariantMap rowOf(const CopyName &copy, const QString &machine, const QDate &today)
{
    // The first 15 characters are the time stamp: 20250312_140233 is 12 March 2025, 14:02:33. What
    // follows them is ignored.
    const QDateTime time = QDateTime::fromString(copy.name.left(15), QStringLiteral("yyyyMMdd_HHmmss"));
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // "From DESKTOP-7Q2 · 12 March 14:02": whose copy it is, for a PC that sees another's.
    QString from;
    if (!machine.isEmpty() && time.isValid())
        from = QStringLiteral("From %1 · %2")
                   .arg(machine,
                       english.toString(time,
                           time.date().year() == today.year() ? QStringLiteral("d MMMM HH:mm")
                                                              : QStringLiteral("d MMMM yyyy HH:mm")));
    const QString kindText = copy.isLaunchCopy() ? QStringLiteral("Launch") : QStringLiteral("Manual");
    // A name without a readable stamp stands in for the date itself, and the clock stays empty.
    const QString date = time.isValid() ? english.toString(time.date(), QStringLiteral("d MMM yyyy")) : copy.name;
    const QString clock = time.isValid() ? time.toString(QStringLiteral("HH:mm:ss")) : QString();
    return {
        { QStringLiteral("kind"), copy.kind },
        { QStringLiteral("name"), copy.name },
        { QStringLiteral("kindText"), kindText },
        { QStringLiteral("date"), date },
        { QStringLiteral("time"), clock },
        { QStringLiteral("fromText"), from },
        { QStringLiteral("spokenName"),
            (QStringLiteral("%1 backup of %2 %3").arg(kindText.toLower(), date, clock).trimmed()
                + (machine.isEmpty() ? QString() : QStringLiteral(" from ") + machine)) },
    };
}

} // namespace

RemoteCopiesState::RemoteCopiesState(QObject *parent)
    : QObject(parent)
{
}

void RemoteCopiesState::componentComplete()
{
    const QQmlEngine *engine = qmlEngine(this);
    if (Application *app = engine ? Application::of(engine) : nullptr)
        attach(app->secondPlace());
}

void RemoteCopiesState::attach(SecondPlaceManager *places)
{
    m_places = places;
}

QCoro::Task<> RemoteCopiesState::load(QStringList localNames)
{
    // One load at a time; a call that stops here leaves the rows as they are.
    if (!m_places || m_loading || !m_places->isEnabled())
        co_return;
    QPointer<RemoteCopiesState> self(this);
    m_loading = true;
    Q_EMIT changed();
    const SecondPlaceManager::RemoteListing listing = co_await m_places->listRemoteCopies();
    // This object may be gone after the wait, so the check comes before any member is used.
    if (!self)
        co_return;
    m_loading = false;
    m_problem = listing.problem;
    m_copies.clear();
    for (const CopyName &copy : listing.copies) {
        // Local names must have the same form, kind/name, or the copy is listed although this PC
        // holds it.
        if (!localNames.contains(copy.kind + QLatin1Char('/') + copy.name))
            m_copies.append(
                rowOf(copy, listing.machines.value(copy.kind + QLatin1Char('/') + copy.name), QDate::currentDate()));
    }
    Q_EMIT changed();
}

} // namespace kestrane
