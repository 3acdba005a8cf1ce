#pragma once

#include "core/second_place_settings.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>

#include <QCoroTask>

namespace kestrane {

class ConfigManager;
class SecondPlaceManager;

// The "Second place" part of the Settings view: the switch, the remote chosen from those
// the player's rclone knows, the folder there, a check of the place and its save. Kestrane
// never asks for, keeps or shows a password or token: rclone holds them.
class SecondPlaceState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY fieldsChanged)
    Q_PROPERTY(QString remote READ remote WRITE setRemote NOTIFY fieldsChanged)
    Q_PROPERTY(QString folder READ folder WRITE setFolder NOTIFY fieldsChanged)
    Q_PROPERTY(QStringList remotes READ remotes NOTIFY remotesChanged)
    // The remotes are being asked for, or the place is being checked or saved.
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    // What the check found: "… can take the copies." or what is wrong; empty before one.
    Q_PROPERTY(QString checkText READ checkText NOTIFY stateChanged)
    Q_PROPERTY(bool checkOk READ checkOk NOTIFY stateChanged)
    // The fields differ from the saved settings, and can be saved.
    Q_PROPERTY(bool canSave READ canSave NOTIFY fieldsChanged)
    // "onedrive:Kestrane", as the copies will be named there.
    Q_PROPERTY(QString target READ target NOTIFY fieldsChanged)

public:
    explicit SecondPlaceState(QObject *parent = nullptr);

    void attach(ConfigManager *config, SecondPlaceManager *places);

    bool enabled() const { return m_fields.enabled; }
    const QString &remote() const { return m_fields.remote; }
    const QString &folder() const { return m_fields.folder; }
    const QStringList &remotes() const { return m_remotes; }
    bool busy() const { return m_busy > 0; }
    const QString &checkText() const { return m_checkText; }
    bool checkOk() const { return m_checkOk; }
    bool canSave() const;
    QString target() const { return m_fields.target(); }
    void setEnabled(bool on);
    void setRemote(const QString &remote);
    void setFolder(const QString &folder);

    // Started by the view without waiting.
    Q_INVOKABLE void refreshRemotes() { loadRemotes(); }
    Q_INVOKABLE void check() { checkPlace(); }
    Q_INVOKABLE void save() { saveSettings(); }

    QCoro::Task<> loadRemotes();
    QCoro::Task<> checkPlace();
    // Checks a place that is being switched on first: a place that cannot take copies is
    // not saved as on.
    QCoro::Task<> saveSettings();

    void classBegin() override { }
    void componentComplete() override;

Q_SIGNALS:
    void fieldsChanged();
    void remotesChanged();
    void stateChanged();
    // After a save: the page's message bar says it.
    void saved(const QString &message, bool ok);

private:
    void setCheck(const QString &text, bool ok);

    QPointer<ConfigManager> m_config;
    QPointer<SecondPlaceManager> m_places;
    SecondPlaceSettings m_fields;
    QStringList m_remotes;
    int m_busy = 0;
    QString m_checkText;
    bool m_checkOk = false;
};

} // namespace kestrane
