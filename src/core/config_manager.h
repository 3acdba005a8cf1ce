#pragma once

#include "core/observable_model.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace kestrane {

// The user's settings and their INI file beside the executable.
class ConfigManager : public ObservableModel {
    Q_OBJECT
    // Optional values reach QML as an empty QVariant when absent.
    Q_PROPERTY(QVariant gameExecutablePath READ gameExecutablePathValue NOTIFY changed)
    Q_PROPERTY(QVariant saveDirectory READ saveDirectoryValue NOTIFY changed)
    Q_PROPERTY(QVariant backupDirectory READ backupDirectoryValue NOTIFY changed)
    Q_PROPERTY(QVariant backupIntervalMinutes READ backupIntervalMinutesValue NOTIFY changed)
    Q_PROPERTY(bool backupOnLaunch READ backupOnLaunch NOTIFY changed)
    Q_PROPERTY(bool isLoaded READ isLoaded NOTIFY changed)
    Q_PROPERTY(bool isConfigured READ isConfigured NOTIFY changed)

public:
    static constexpr const char *fileName = "kestrane_config.ini";

    // An empty executableFolder means the folder of the running executable.
    explicit ConfigManager(QString executableFolder = {}, QObject *parent = nullptr);

    QCoro::Task<> init();
    QCoro::Task<> loadConfig();
    // Throws std::runtime_error with a readable reason when the file cannot be written;
    // the new values stay in memory and no notification is sent then.
    QCoro::Task<> savePaths(QString gameExecutablePath, QString saveDirectory, QString backupDirectory,
        qint64 backupIntervalMinutes, bool backupOnLaunch);

    // Evaluated afresh on every read: the file system may have changed.
    bool isConfigured() const;
    // One sentence per saved path that cannot be found, saying what to do; empty when none is.
    QStringList missingPathSentences() const;
    // The same for the given paths; touches only the disk, so that it can run on a worker.
    static QStringList missingPathSentences(const std::optional<QString> &gameExecutablePath,
        const std::optional<QString> &saveDirectory, const std::optional<QString> &backupDirectory);
    // The file system changed under the saved paths (a drive came back): the views that
    // follow isConfigured look again.
    void pathsChanged() { notify(); }

    const std::optional<QString> &gameExecutablePath() const { return m_gameExecutablePath; }
    const std::optional<QString> &saveDirectory() const { return m_saveDirectory; }
    const std::optional<QString> &backupDirectory() const { return m_backupDirectory; }
    std::optional<qint64> backupIntervalMinutes() const { return m_backupIntervalMinutes; }
    bool backupOnLaunch() const { return m_backupOnLaunch; }
    bool isLoaded() const { return m_isLoaded; }
    // The path of the INI file once init has located it.
    const std::optional<QString> &configFile() const { return m_configFile; }

private:
    QVariant gameExecutablePathValue() const;
    QVariant saveDirectoryValue() const;
    QVariant backupDirectoryValue() const;
    QVariant backupIntervalMinutesValue() const;

    QString m_executableFolder;
    std::optional<QString> m_configFile;
    std::optional<QString> m_gameExecutablePath;
    std::optional<QString> m_saveDirectory;
    std::optional<QString> m_backupDirectory;
    std::optional<qint64> m_backupIntervalMinutes;
    bool m_backupOnLaunch = true;
    bool m_isLoaded = false;
};

} // namespace kestrane
