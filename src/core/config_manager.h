#pragma once

#include "base/keep_policy.h"
#include "core/observable_model.h"
#include "core/second_place_settings.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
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
    // The dashboard can serve: the game can be played or its saves backed up.
    Q_PROPERTY(bool isUsable READ isUsable NOTIFY changed)

public:
    static constexpr const char *fileName = "kestrane_config.ini";

    // Which of the game file, the save folder and the backup folder are there.
    struct FoundPaths {
        bool game = false;
        bool saves = false;
        bool backups = false;
        bool all() const { return game && saves && backups; }
    };
    // A sleeping drive or a network share can take seconds to answer: it runs on a worker,
    // never on the GUI thread.
    using PathCheck = std::function<FoundPaths(
        const QString &gameExecutablePath, const QString &saveDirectory, const QString &backupDirectory)>;
    static FoundPaths pathsExist(
        const QString &gameExecutablePath, const QString &saveDirectory, const QString &backupDirectory);

    // An empty executableFolder means the folder of the running executable; an empty check
    // means pathsExist.
    explicit ConfigManager(QString executableFolder = {}, PathCheck pathCheck = {}, QObject *parent = nullptr);

    QCoro::Task<> init();
    QCoro::Task<> loadConfig();
    // Throws std::runtime_error with a readable reason when the file cannot be written;
    // the new values stay in memory and no notification is sent then.
    QCoro::Task<> savePaths(QString gameExecutablePath, QString saveDirectory, QString backupDirectory,
        qint64 backupIntervalMinutes, bool backupOnLaunch);

    // Writes the file again with the saved settings and this keep policy, then notifies.
    // Throws std::runtime_error while the settings are incomplete (nothing to write beside)
    // or when the file cannot be written; the policy in effect is then the one before.
    QCoro::Task<> saveKeepPolicy(backup::KeepPolicy policy);
    // Saves where copies also go off the PC, with the paths as they are saved. Throws
    // std::runtime_error with a readable reason when there are no saved paths yet or the
    // file cannot be written; the new values stay in memory then.
    QCoro::Task<> saveSecondPlace(SecondPlaceSettings settings);
    const SecondPlaceSettings &secondPlace() const { return m_secondPlace; }

    // Every setting is there and the paths were found by the last check: loading, saving
    // and checkPaths look on the disk; reading this never does.
    bool isConfigured() const;
    // One missing path switches off only what needs it. Backups need the save and backup
    // folders (a game started by hand is protected without its file); a launch needs the
    // game file and the save folder (the player may choose to play without backups).
    bool canBackUp() const;
    bool canPlay() const;
    bool isUsable() const { return canBackUp() || canPlay(); }
    // What the last check found; all false before one.
    const FoundPaths &foundPaths() const { return m_found; }
    // Looks for the saved paths again, off the GUI thread, for the next isConfigured. Does
    // not notify: the views follow the settings, not the drives (see pathsChanged).
    QCoro::Task<> checkPaths();
    // One sentence per saved path that cannot be found, saying what to do; empty when none is.
    QStringList missingPathSentences() const;
    // The same for the given paths; touches only the disk, so that it can run on a worker.
    static QStringList missingPathSentences(const std::optional<QString> &gameExecutablePath,
        const std::optional<QString> &saveDirectory, const std::optional<QString> &backupDirectory);
    // The sentence for the saved backup folder that cannot be found, as the last check found.
    QString missingBackupFolderSentence() const;
    // The file system changed under the saved paths (a drive came back): the paths are
    // checked again, then the views that follow isConfigured look again.
    void pathsChanged();

    const std::optional<QString> &gameExecutablePath() const { return m_gameExecutablePath; }
    const std::optional<QString> &saveDirectory() const { return m_saveDirectory; }
    const std::optional<QString> &backupDirectory() const { return m_backupDirectory; }
    std::optional<qint64> backupIntervalMinutes() const { return m_backupIntervalMinutes; }
    bool backupOnLaunch() const { return m_backupOnLaunch; }
    // Which timestamped copies go; the default keeps every copy.
    const backup::KeepPolicy &keepPolicy() const { return m_keepPolicy; }
    bool isLoaded() const { return m_isLoaded; }
    // The path of the INI file once init has located it.
    const std::optional<QString> &configFile() const { return m_configFile; }

private:
    QVariant gameExecutablePathValue() const;
    QVariant saveDirectoryValue() const;
    QVariant backupDirectoryValue() const;
    QVariant backupIntervalMinutesValue() const;

    QString m_executableFolder;
    PathCheck m_pathCheck;
    // The answer of the latest check, and which settings it was for: a check still running
    // when the settings change is not taken.
    FoundPaths m_found;
    quint64 m_settingsGeneration = 0;
    std::optional<QString> m_configFile;
    std::optional<QString> m_gameExecutablePath;
    std::optional<QString> m_saveDirectory;
    std::optional<QString> m_backupDirectory;
    std::optional<qint64> m_backupIntervalMinutes;
    bool m_backupOnLaunch = true;
    backup::KeepPolicy m_keepPolicy;
    SecondPlaceSettings m_secondPlace;
    bool m_isLoaded = false;
};

} // namespace kestrane
