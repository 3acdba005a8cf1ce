#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariantList>

namespace kestrane {

class SecondPlaceManager;

// The Backups page's list of the copies in the second place that this PC does not hold (its
// backup drive is gone, emptied, or this is another PC), each of which can be restored.
class RemoteCopiesState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    // Rows of { kind, name, kindText, date, time, fromText, spokenName }, newest first;
    // fromText is "From DESKTOP-7Q2 · 12 March 14:02", empty where the copy does not say.
    Q_PROPERTY(QVariantList copies READ copies NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    // Why the list could not be read; empty when it was.
    Q_PROPERTY(QString problem READ problem NOTIFY changed)

public:
    explicit RemoteCopiesState(QObject *parent = nullptr);
    void attach(SecondPlaceManager *places);

    const QVariantList &copies() const { return m_copies; }
    bool isLoading() const { return m_loading; }
    const QString &problem() const { return m_problem; }

    // `localPaths`: the copies the page lists already, which are left out.
    Q_INVOKABLE void refresh(const QStringList &localNames = {}) { load(localNames); }

    QCoro::Task<> load(QStringList localNames);

    void classBegin() override { }
    void componentComplete() override;

Q_SIGNALS:
    void changed();

private:
    QPointer<SecondPlaceManager> m_places;
    QVariantList m_copies;
    bool m_loading = false;
    QString m_problem;
};

} // namespace kestrane
