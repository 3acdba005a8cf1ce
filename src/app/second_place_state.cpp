/*
 * Keeps an editable copy of the second place settings, apart from the saved ones in the
 * configuration, until a save writes it. Attaching fills the copy, and a new remote or folder
 * drops the last check result. Listing, checking and saving are coroutines that raise one shared
 * busy count while they wait, and stop quietly if the object was destroyed meanwhile. Saving an
 * enabled place runs the check first.
 */
#include "app/second_place_state.h"

#include "app/application.h"
#include "core/config_manager.h"
#include "core/second_place_manager.h"

#include <QQmlEngine>

namespace kestrane {

SecondPlaceState::SecondPlaceState(QObject *parent)
    : QObject(parent)
{
}

void SecondPlaceState::componentComplete()
{
    const QQmlEngine *engine = qmlEngine(this);
    if (Application *app = engine ? Application::of(engine) : nullptr)
        attach(app->config(), app->secondPlace());
}

void SecondPlaceState::attach(ConfigManager *config, SecondPlaceManager *places)
{
    m_config = config;
    m_places = places;
    if (m_config)
        m_fields = m_config->secondPlace();
    // The default folder is offered only when nothing was set: a saved remote with an empty folder
    // keeps its empty folder.
    if (m_fields.folder.isEmpty() && m_fields.remote.isEmpty())
        m_fields.folder = QStringLiteral("Kestrane");
    Q_EMIT fieldsChanged();
    // rclone is asked only by a player who uses the second place: the Settings view opens
    // without starting a program for everybody else.
    if (m_fields.enabled)
        loadRemotes();
}

bool SecondPlaceState::canSave() const
{
    if (!m_config || busy())
        return false;
    if (m_fields.enabled && m_fields.remote.isEmpty())
        return false;
    const SecondPlaceSettings &saved = m_config->secondPlace();
    // While it is off, the remote and folder shown change nothing.
    if (!m_fields.enabled && !saved.enabled)
        return false;
    // Switching a saved place off gets here and differs, so it can be saved; a changed folder
    // while both are off was already turned away above.
    return !(m_fields == saved);
}

void SecondPlaceState::setEnabled(bool on)
{
    if (m_fields.enabled == on)
        return;
    m_fields.enabled = on;
    Q_EMIT fieldsChanged();
    if (on && m_remotes.isEmpty())
        loadRemotes();
}

void SecondPlaceState::setRemote(const QString &remote)
{
    if (m_fields.remote == remote)
        return;
    m_fields.remote = remote;
    // The last result was about another place, and a save relies on m_checkOk.
    setCheck({}, false);
    Q_EMIT fieldsChanged();
}

void SecondPlaceState::setFolder(const QString &folder)
{
    // One line: the settings file holds it as one value.
    QString text = folder;
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('\r'));
    if (m_fields.folder == text)
        return;
    m_fields.folder = text;
    setCheck({}, false);
    Q_EMIT fieldsChanged();
}

void SecondPlaceState::setCheck(const QString &text, bool ok)
{
    if (m_checkText == text && m_checkOk == ok)
        return;
    m_checkText = text;
    m_checkOk = ok;
    Q_EMIT stateChanged();
}

QCoro::Task<> SecondPlaceState::loadRemotes()
{
    if (!m_places)
        co_return;
    QPointer<SecondPlaceState> self(this);
    // A count, not a flag: two listings may overlap, and when the first ends the count goes from 2
    // to 1, which is still busy.
    ++m_busy;
    Q_EMIT stateChanged();
    const QStringList remotes = co_await m_places->listRemotes();
    if (!self)
        co_return;
    --m_busy;
    m_remotes = remotes;
    // The saved remote stays choosable even when rclone no longer lists it: the check says so.
    if (!m_fields.remote.isEmpty() && !m_remotes.contains(m_fields.remote))
        m_remotes.prepend(m_fields.remote);
    if (m_fields.remote.isEmpty() && !m_remotes.isEmpty()) {
        m_fields.remote = m_remotes.front();
        Q_EMIT fieldsChanged();
    }
    Q_EMIT remotesChanged();
    Q_EMIT stateChanged();
    // canSave depends on busy() but is notified by fieldsChanged, so the end of the wait must emit
    // this signal too.
    Q_EMIT fieldsChanged();
}

QCoro::Task<> SecondPlaceState::checkPlace()
{
    if (!m_places || busy())
        co_return;
    QPointer<SecondPlaceState> self(this);
    ++m_busy;
    setCheck(QStringLiteral("Checking %1…").arg(target()), false);
    Q_EMIT fieldsChanged();
    // The fields can be edited during the wait; the copy keeps the message about the place that
    // was really asked.
    const SecondPlaceSettings fields = m_fields;
    const QString problem = co_await m_places->checkPlace(fields);
    if (!self)
        co_return;
    --m_busy;
    if (problem.isEmpty())
        setCheck(QStringLiteral("%1 can take the copies.").arg(fields.target()), true);
    else
        setCheck(problem, false);
    Q_EMIT stateChanged();
    Q_EMIT fieldsChanged();
}

QCoro::Task<> SecondPlaceState::saveSettings()
{
    if (!canSave())
        co_return;
    QPointer<SecondPlaceState> self(this);
    const SecondPlaceSettings fields = m_fields;
    if (fields.enabled) {
        co_await checkPlace();
        // Goes on only if the view still exists, the place passed, and the fields are still those
        // that were checked.
        if (!self || !m_checkOk || !(m_fields == fields))
            co_return;
    }
    // Raised only after the check: checkPlace returns at once while anything is busy.
    ++m_busy;
    Q_EMIT stateChanged();
    QString message;
    bool ok = true;
    try {
        co_await m_config->saveSecondPlace(fields);
        message = fields.enabled ? QStringLiteral("Launch and manual backups now also go to %1.").arg(fields.target())
                                 : QStringLiteral("Backups stay on this PC only.");
    } catch (const std::exception &e) {
        message = QStringLiteral("The settings could not be saved: %1").arg(QString::fromStdString(e.what()));
        ok = false;
    }
    if (!self)
        co_return;
    --m_busy;
    Q_EMIT stateChanged();
    Q_EMIT fieldsChanged();
    Q_EMIT saved(message, ok);
}

} // namespace kestrane
