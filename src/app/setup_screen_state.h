#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QWindow>

class QTimer;

#include <chrono>
#include <optional>

namespace kestrane {

class ConfigManager;
class FileDialogs;

// The state of the setup view: its four fields, the launch switch, the rule that enables
// "Save & Continue", the save and the three pickers. The QML view only shows it.
class SetupScreenState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString exePath READ exePath WRITE setExePath NOTIFY fieldsChanged)
    Q_PROPERTY(QString saveDirectory READ saveDirectory WRITE setSaveDirectory NOTIFY fieldsChanged)
    Q_PROPERTY(QString backupDirectory READ backupDirectory WRITE setBackupDirectory NOTIFY fieldsChanged)
    Q_PROPERTY(QString intervalText READ intervalText WRITE setIntervalText NOTIFY fieldsChanged)
    Q_PROPERTY(bool backupOnLaunch READ backupOnLaunch WRITE setBackupOnLaunch NOTIFY fieldsChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY fieldsChanged)
    Q_PROPERTY(bool initialized READ initialized NOTIFY fieldsChanged)
    // Why a typed path cannot serve (missing, or a file where a folder belongs); empty when fine.
    Q_PROPERTY(QString exeProblem READ exeProblem NOTIFY problemsChanged)
    Q_PROPERTY(QString saveDirectoryProblem READ saveDirectoryProblem NOTIFY problemsChanged)
    Q_PROPERTY(QString backupDirectoryProblem READ backupDirectoryProblem NOTIFY problemsChanged)
    // The typed backup folder does not exist yet: a save asks to create it.
    Q_PROPERTY(bool backupFolderToCreate READ backupFolderToCreate NOTIFY problemsChanged)
    // Why the interval keeps "Save & Continue" disabled; empty when it is a valid one.
    Q_PROPERTY(QString intervalProblem READ intervalProblem NOTIFY fieldsChanged)
    // The saved settings name a path that is gone (an unplugged drive): what and what to do.
    Q_PROPERTY(QString missingPathsText READ missingPathsText NOTIFY fieldsChanged)
    // A saved path is gone but the backup folder is there: its backups can be reached.
    Q_PROPERTY(bool canOpenBackups READ canOpenBackups NOTIFY fieldsChanged)

public:
    static constexpr const char *pickFailedMessage = "Permission denied or error. Please type the path manually.";
    static constexpr const char *exeDialogTitle = "Select Forza Horizon 6 Executable or Shortcut";
    static constexpr const char *saveDirDialogTitle = "Select FH6 Save Directory";
    static constexpr const char *backupDirDialogTitle = "Select Backup Target Directory";
    static constexpr const char *intervalProblemText = "Enter a whole number of minutes, 1 or more.";
    static constexpr const char *backupsInsideSavesText = "Backups would be stored inside the saves.";
    static constexpr const char *savesInsideBackupsText = "The saves are inside the backup folder.";

    explicit SetupScreenState(QObject *parent = nullptr);

    // Connects to the configuration and fills the fields from it when it has a game path.
    // From QML this happens on completion, with the engine's models and dialogs.
    void attach(ConfigManager *config, FileDialogs *dialogs = nullptr);

    const QString &exePath() const { return m_exePath; }
    const QString &saveDirectory() const { return m_saveDirectory; }
    const QString &backupDirectory() const { return m_backupDirectory; }
    const QString &intervalText() const { return m_intervalText; }
    bool backupOnLaunch() const { return m_backupOnLaunch; }
    bool initialized() const { return m_initialized; }
    const QString &exeProblem() const { return m_checks[0].problem; }
    const QString &saveDirectoryProblem() const { return m_checks[1].problem; }
    // A missing folder first; then a backup folder that is, or lies inside, the save folder
    // (or holds it): each copy would then also copy the earlier ones.
    QString backupDirectoryProblem() const;
    bool backupFolderToCreate() const { return m_checks[2].missing; }
    const QString &missingPathsText() const { return m_missingPaths; }
    bool canOpenBackups() const { return m_canOpenBackups; }
    // How often a missing saved path is looked for again while the banner names it.
    static void setRecheckPeriod(std::chrono::milliseconds period);
    void setExePath(const QString &text);
    void setSaveDirectory(const QString &text);
    void setBackupDirectory(const QString &text);
    void setIntervalText(const QString &text);
    void setBackupOnLaunch(bool on);

    // The interval when every field is acceptable: three non-empty paths (nothing trimmed),
    // none already marked wrong (a backup folder that does not exist yet may be made), two
    // folders apart from each other, and an interval of 1 or more by the settings file's
    // integer rule (so "0x0A" is 10).
    std::optional<qint64> validInterval() const;
    bool canSave() const { return validInterval().has_value(); }
    QString intervalProblem() const;

    // Started by the view without waiting; each completes on its own.
    Q_INVOKABLE void save() { saveConfig(); }
    // The answer to createFolderAsked: makes the backup folder, then saves.
    Q_INVOKABLE void createBackupFolderAndSave()
    {
        m_createBackupFolder = true;
        saveConfig();
    }
    Q_INVOKABLE void pickExe() { pick(Row::Game); }
    Q_INVOKABLE void pickSaveDir() { pick(Row::Save); }
    Q_INVOKABLE void pickBackupDir() { pick(Row::Backup); }
    // Takes the quotes and white space off the three paths, once the user leaves a field.
    Q_INVOKABLE void tidyPaths();

    QCoro::Task<> saveConfig();

    // The view is being closed (its page is leaving the stack): answers that arrive from
    // now on are dropped, even while the page is still drawn on its way out.
    Q_INVOKABLE void markClosed() { m_closed = true; }

    void classBegin() override { }
    void componentComplete() override;

Q_SIGNALS:
    void fieldsChanged();
    void problemsChanged();
    // The settings were saved while this view was pushed over the dashboard: close it.
    void closeRequested();
    // A save found the backup folder missing: ask whether to create it.
    void createFolderAsked(const QString &folder);

private:
    enum class Row { Game, Save, Backup };

    QCoro::Task<> pick(Row row);
    // Checks the paths whose text changed, off the GUI thread: drives can be slow.
    void checkPaths();
    void fillFromConfig();
    // One sentence per saved path that cannot be found; empty when none is missing.
    QStringList missingSavedPaths() const;
    // Follows the saved paths while one is missing, so that a drive plugged back in is seen.
    QCoro::Task<> recheckMissingPaths();
    void updateMissingPaths();
    void showMissingPaths(const QStringList &sentences, bool backupFolderThere);
    static bool backupFolderExists(const std::optional<QString> &folder);
    void setText(QString &field, const QString &text);
    FileDialogs *dialogs() const;
    QWindow *ownerWindow() const;
    bool isOnScreen() const;

    QPointer<ConfigManager> m_config;
    FileDialogs *m_dialogs = nullptr;
    QString m_exePath;
    QString m_saveDirectory;
    QString m_backupDirectory;
    QString m_intervalText = QStringLiteral("5");
    bool m_backupOnLaunch = true;
    bool m_initialized = false;
    bool m_saving = false;
    bool m_closed = false;
    bool m_createBackupFolder = false;
    QString m_missingPaths;
    bool m_canOpenBackups = false;
    QTimer *m_recheckTimer = nullptr;
    bool m_rechecking = false;

    struct PathCheck {
        QString checkedText;
        QString problem;
        bool missing = false; // nothing there at all
        quint64 generation = 0;
    };
    struct PathAnswer {
        std::string problem;
        bool missing = false;
    };
    static PathAnswer lookAt(const std::string &path, int row);
    // Takes an answer for a row: true when it changed what the view shows.
    bool takeAnswer(int row, const PathAnswer &answer);
    PathCheck m_checks[3];
};

} // namespace kestrane
