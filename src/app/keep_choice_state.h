#pragma once

#include "base/keep_policy.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QStringList>

namespace kestrane {

class ConfigManager;

// The "Keep" choice of the Settings view: which launch copies and, only when the player asks,
// which manual copies Kestrane keeps. A choice is saved when made.
class KeepChoiceState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    // The choices, "Keep every copy" first; a hand-edited rule that is none of them comes last.
    Q_PROPERTY(QStringList launchChoices READ launchChoices NOTIFY changed)
    Q_PROPERTY(QStringList manualChoices READ manualChoices NOTIFY changed)
    Q_PROPERTY(int launchIndex READ launchIndex NOTIFY changed)
    Q_PROPERTY(int manualIndex READ manualIndex NOTIFY changed)
    // What the chosen policy means for the player, in a sentence.
    Q_PROPERTY(QString summary READ summary NOTIFY changed)
    Q_PROPERTY(bool isSaving READ isSaving NOTIFY changed)

public:
    static constexpr const char *everyCopyText = "Keep every copy";

    explicit KeepChoiceState(QObject *parent = nullptr);
    void attach(ConfigManager *config);

    QStringList launchChoices() const { return choices(m_policy.launch); }
    QStringList manualChoices() const { return choices(m_policy.manual); }
    int launchIndex() const { return indexOf(m_policy.launch); }
    int manualIndex() const { return indexOf(m_policy.manual); }
    QString summary() const;
    bool isSaving() const { return m_saving; }

    // The player chose entry `index` of the list: saved at once, told on the message bar.
    Q_INVOKABLE void chooseLaunch(int index);
    Q_INVOKABLE void chooseManual(int index);

    // The rules on offer, by the list's index (0 is none: every copy).
    static std::optional<backup::KeepRule> offered(int index);
    static QString describe(const std::optional<backup::KeepRule> &rule);

    void classBegin() override { }
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    static QStringList choices(const std::optional<backup::KeepRule> &current);
    static int indexOf(const std::optional<backup::KeepRule> &rule);
    void choose(bool manual, int index);
    QCoro::Task<> save(backup::KeepPolicy policy);

    QPointer<ConfigManager> m_config;
    backup::KeepPolicy m_policy;
    bool m_saving = false;
};

} // namespace kestrane
