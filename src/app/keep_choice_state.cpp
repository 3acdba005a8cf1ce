/*
 * Turns a keep policy into the lists, indexes and sentences a settings view shows, and writes the
 * player's pick back through the config manager. The policy is copied on attach, and the texts and
 * indexes are computed from that copy. Both lists share one numbering: 0 is no rule, 1 to 3 are
 * the offered rules, 4 is a rule that matches none of them. A pick becomes a changed copy of the
 * policy, which replaces the held one only once the config has saved it.
 */
#include "app/keep_choice_state.h"

#include "app/application.h"
#include "app/view_presence.h"
#include "core/config_manager.h"

#include <QQmlEngine>

namespace kestrane {
namespace {

// The order is the list's order: the rule at position i is entry i + 1. The first one reads "The
// last 10, then one a day for 30 days, then one a week for a year".
constexpr backup::KeepRule offeredRules[] = {
    { 10, 30, 52 },
    { 5, 14, 13 },
    { 3, 0, 0 },
};
constexpr int offeredCount = int(std::size(offeredRules));

QString weeksText(int weeks)
{
    if (weeks == 52)
        return QStringLiteral("a year");
    if (weeks == 13)
        return QStringLiteral("3 months");
    return weeks == 1 ? QStringLiteral("1 week") : QStringLiteral("%1 weeks").arg(weeks);
}

} // namespace

KeepChoiceState::KeepChoiceState(QObject *parent)
    : QObject(parent)
{
}

// Runs once QML has set the properties. An object made outside QML has no engine and needs
// attach() called by hand.
void KeepChoiceState::componentComplete()
{
    const QQmlEngine *engine = qmlEngine(this);
    if (Application *app = engine ? Application::of(engine) : nullptr)
        attach(app->config());
}

void KeepChoiceState::attach(ConfigManager *config)
{
    m_config = config;
    if (m_config)
        m_policy = m_config->keepPolicy();
    Q_EMIT changed();
}

// Entry 1 gives the rule at position 0. An index outside 1 to 3 gives no rule, just as entry 0
// does.
std::optional<backup::KeepRule> KeepChoiceState::offered(int index)
{
    if (index <= 0 || index > offeredCount)
        return std::nullopt;
    return offeredRules[index - 1];
}

QString KeepChoiceState::describe(const std::optional<backup::KeepRule> &rule)
{
    if (!rule)
        return QString::fromLatin1(everyCopyText);
    QString text = rule->last <= 1 ? QStringLiteral("The last copy") : QStringLiteral("The last %1").arg(rule->last);
    if (rule->daily > 0)
        text += rule->daily == 1 ? QStringLiteral(", then one a day for 1 day")
                                 : QStringLiteral(", then one a day for %1 days").arg(rule->daily);
    if (rule->weekly > 0)
        text += QStringLiteral(", then one a week for ") + weeksText(rule->weekly);
    return text;
}

QStringList KeepChoiceState::choices(const std::optional<backup::KeepRule> &current)
{
    QStringList out { QString::fromLatin1(everyCopyText) };
    for (const backup::KeepRule &rule : offeredRules)
        out << describe(rule);
    // A rule written by hand stays what it is until the player picks another.
    if (current && indexOf(current) == offeredCount + 1)
        out << describe(current);
    return out;
}

// The inverse of offered() for entries 0 to 3; a rule equal to none of them gets 4, the extra
// entry choices() appends.
int KeepChoiceState::indexOf(const std::optional<backup::KeepRule> &rule)
{
    if (!rule)
        return 0;
    for (int i = 0; i < offeredCount; ++i)
        if (offeredRules[i] == *rule)
            return i + 1;
    return offeredCount + 1;
}

QString KeepChoiceState::summary() const
{
    if (m_policy.keepsEverything())
        return QStringLiteral("Kestrane keeps every copy until you delete it. Choose a policy to let old launch "
                              "copies go by themselves.");
    QString text = QStringLiteral("After each backup, copies the policy does not keep are removed. Days and "
                                  "weeks count those with copies, so a pause in play removes nothing.");
    if (m_policy.launch)
        text += QStringLiteral(" Safety copies made before a restore stay 30 days, then follow the launch policy.");
    return text;
}

void KeepChoiceState::chooseLaunch(int index)
{
    choose(false, index);
}

void KeepChoiceState::chooseManual(int index)
{
    choose(true, index);
}

// Edits a copy, with the reference pointing into it, so that it can be compared with the held
// policy. Picking the current entry writes nothing, and a pick made during a save is dropped.
void KeepChoiceState::choose(bool manual, int index)
{
    backup::KeepPolicy policy = m_policy;
    std::optional<backup::KeepRule> &rule = manual ? policy.manual : policy.launch;
    // The last entry, a rule written by hand, is kept as it is.
    if (index == offeredCount + 1)
        return;
    rule = offered(index);
    if (policy == m_policy || m_saving)
        return;
    // Not awaited: the save goes on from the event loop after this returns.
    save(policy);
}

QCoro::Task<> KeepChoiceState::save(backup::KeepPolicy policy)
{
    if (!m_config)
        co_return;
    // The view may close while the save is pending, so no member may be touched after the wait
    // until this pointer is checked.
    QPointer<KeepChoiceState> self(this);
    m_saving = true;
    Q_EMIT changed();
    QString failure;
    try {
        co_await m_config->saveKeepPolicy(policy);
    } catch (const std::exception &e) {
        failure = QString::fromStdString(e.what());
    }
    if (!self)
        co_return;
    m_saving = false;
    // After a failure the old policy stays, and the signal below lets the view show it again.
    if (failure.isEmpty())
        m_policy = policy;
    Q_EMIT changed();
    if (failure.isEmpty())
        showMessage(this,
            policy.keepsEverything() ? QStringLiteral("Kestrane keeps every copy.")
                                     : QStringLiteral("Keep policy saved. It applies after the next backup."),
            true);
    else
        showMessage(this, QStringLiteral("The keep policy could not be saved: ") + failure, false);
}

} // namespace kestrane
