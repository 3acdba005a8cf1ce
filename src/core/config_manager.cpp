/*
 * Holds the user's settings in memory, loads them from and saves them to the INI file, and tells
 * what can run with them. init() locates the file and must come first: until then loadConfig()
 * returns at once and the saves reach no disk. Disk work is awaited on a worker, and members are
 * changed after it resumes. The path check leaves its answer in m_found, which the can-do
 * questions read without touching the disk, and m_settingsGeneration ties that answer to the
 * settings it was asked for.
 */
#include "core/config_manager.h"

#include "base/path_rules.h"
#include "core/config_file.h"
#include "core/worker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace kestrane {
namespace {

// An empty string that is present still gives a valid QVariant, so a view can tell it from a
// setting that is absent.
QVariant optionalValue(const std::optional<QString> &v)
{
    return v ? QVariant(*v) : QVariant();
}

// Whatever exists and is not a folder passes; an empty path does not exist and fails.
bool isFile(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isDir();
}

bool isFolder(const QString &path)
{
    return QFileInfo(path).isDir();
}

constexpr const char *missingBackupFolderText
    = "The backup folder %1 cannot be found. Connect its drive, or choose another folder.";

} // namespace

ConfigManager::ConfigManager(QString executableFolder, PathCheck pathCheck, QObject *parent)
    : ObservableModel(parent)
    , m_executableFolder(std::move(executableFolder))
    , m_pathCheck(pathCheck ? std::move(pathCheck) : PathCheck(&ConfigManager::pathsExist))
{
}

ConfigManager::FoundPaths ConfigManager::pathsExist(
    const QString &gameExecutablePath, const QString &saveDirectory, const QString &backupDirectory)
{
    return { isFile(gameExecutablePath), isFolder(saveDirectory), isFolder(backupDirectory) };
}

QCoro::Task<> ConfigManager::checkPaths()
{
    // With a path absent there is nothing to ask the worker, and an earlier answer must not
    // linger.
    if (!m_gameExecutablePath || !m_saveDirectory || !m_backupDirectory) {
        m_found = {};
        co_return;
    }
    // Say a check starts at generation 4 and savePaths() raises it to 5 meanwhile: the late answer
    // describes the old paths, 4 no longer equals 5, and it is dropped.
    const quint64 generation = m_settingsGeneration;
    QPointer<ConfigManager> self(this);
    // The lambda owns copies of the check and the paths, so the worker reads no member while the
    // settings change or this object goes away.
    const FoundPaths found
        = co_await runOnWorker([check = m_pathCheck, game = *m_gameExecutablePath, save = *m_saveDirectory,
                                   backup = *m_backupDirectory] { return check(game, save, backup); });
    if (self && generation == m_settingsGeneration)
        m_found = found;
}

void ConfigManager::pathsChanged()
{
    // The guard is a parameter, not a capture: parameters are copied into the coroutine's frame,
    // while captures would die with the temporary lambda at the end of this statement, before the
    // check has answered.
    [](QPointer<ConfigManager> self) -> QCoro::Task<> {
        co_await self->checkPaths();
        if (self)
            self->notify();
    }(this);
}

QCoro::Task<> ConfigManager::init()
{
    QString folder = m_executableFolder;
    // canonicalPath() resolves symbolic links, so a start through a link still uses the file
    // beside the real executable.
    if (folder.isEmpty())
        folder = QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath();
    m_configFile = QString::fromStdString(paths::join(QDir::toNativeSeparators(folder).toStdString(), fileName));
    co_await loadConfig();
}

QCoro::Task<> ConfigManager::loadConfig()
{
    if (!m_configFile)
        co_return;
    const QString path = *m_configFile;
    // A file that is not there is no error: the settings stay absent and loading still completes
    // below.
    const bool exists = co_await runOnWorker([path] { return QFileInfo(path).isFile(); });
    if (exists) {
        try {
            // Loading happens once, from the initial values: an absent interval stays absent.
            const ConfigValues values = co_await runOnWorker([path] { return configfile::read(path); });
            // The file was read and parsed in full before the first assignment, so one that is
            // refused, for instance for being over 1 MiB, leaves the initial values and never a
            // mix.
            m_gameExecutablePath = values.gameExecutablePath;
            m_saveDirectory = values.saveDirectory;
            m_backupDirectory = values.backupDirectory;
            m_backupIntervalMinutes = values.backupIntervalMinutes;
            m_backupOnLaunch = values.backupOnLaunch;
            m_keepPolicy = values.keep;
            m_secondPlace = values.secondPlace;
            ++m_settingsGeneration;
        } catch (const std::exception &e) {
            qDebug().noquote() << "Error reading config file: " + QString::fromStdString(e.what());
        }
    }
    co_await checkPaths();
    // Set after the check, so that views told of the load find its answer in place, and set even
    // when reading failed, so that they do not wait forever.
    m_isLoaded = true;
    notify();
}

// The texts are taken by value because they are used again after the first suspension, when a
// caller's references could be gone.
QCoro::Task<> ConfigManager::savePaths(QString gameExecutablePath, QString saveDirectory, QString backupDirectory,
    qint64 backupIntervalMinutes, bool backupOnLaunch)
{
    m_gameExecutablePath = gameExecutablePath;
    m_saveDirectory = saveDirectory;
    m_backupDirectory = backupDirectory;
    m_backupIntervalMinutes = backupIntervalMinutes;
    m_backupOnLaunch = backupOnLaunch;
    ++m_settingsGeneration;
    // Until the check has answered, the new paths count as not found.
    m_found = {};
    // Checking ahead of the write means the new paths have been looked for even if the write then
    // throws.
    co_await checkPaths();

    // The write replaces the whole file, so the keep policy and the second place go along; left
    // out, they would be lost on the next load.
    const QByteArray bytes = configfile::serialize(gameExecutablePath, saveDirectory, backupDirectory,
                                 backupIntervalMinutes, backupOnLaunch, m_keepPolicy)
        + secondplace::sectionText(m_secondPlace);
    if (m_configFile) {
        const QString path = *m_configFile;
        co_await runOnWorker([path, bytes] { configfile::write(path, bytes); });
    }
    notify();
}

QCoro::Task<> ConfigManager::saveSecondPlace(SecondPlaceSettings settings)
{
    // Stored before the test for paths: settings refused here stay in memory, and the next
    // savePaths() writes them.
    m_secondPlace = std::move(settings);
    if (!m_gameExecutablePath || !m_saveDirectory || !m_backupDirectory || !m_backupIntervalMinutes)
        throw std::runtime_error("Save the paths first");
    const QByteArray bytes = configfile::serialize(*m_gameExecutablePath, *m_saveDirectory, *m_backupDirectory,
                                 *m_backupIntervalMinutes, m_backupOnLaunch, m_keepPolicy)
        + secondplace::sectionText(m_secondPlace);
    if (m_configFile) {
        const QString path = *m_configFile;
        co_await runOnWorker([path, bytes] { configfile::write(path, bytes); });
    }
    notify();
}

QCoro::Task<> ConfigManager::saveKeepPolicy(backup::KeepPolicy policy)
{
    if (!m_gameExecutablePath || !m_saveDirectory || !m_backupDirectory || !m_backupIntervalMinutes)
        throw std::runtime_error("Save the paths first");
    // Takes the policy from the parameter, since m_keepPolicy still holds the one in effect.
    const QByteArray bytes = configfile::serialize(*m_gameExecutablePath, *m_saveDirectory, *m_backupDirectory,
                                 *m_backupIntervalMinutes, m_backupOnLaunch, policy)
        + secondplace::sectionText(m_secondPlace);
    if (m_configFile) {
        // Members are assigned after the write, so the object must be known to be alive by then.
        QPointer<ConfigManager> self(this);
        const QString path = *m_configFile;
        co_await runOnWorker([path, bytes] { configfile::write(path, bytes); });
        if (!self)
            co_return;
    }
    // Only once it is on disk: a policy that removes copies is never in effect unsaved.
    m_keepPolicy = policy;
    notify();
}

bool ConfigManager::isConfigured() const
{
    return m_gameExecutablePath && m_saveDirectory && m_backupDirectory && m_backupIntervalMinutes && m_found.all();
}

// With the game file gone and both folders found, this is true while isConfigured() and canPlay()
// are false. An absent interval makes all three false, whatever was found.
bool ConfigManager::canBackUp() const
{
    return m_gameExecutablePath && m_saveDirectory && m_backupDirectory && m_backupIntervalMinutes && m_found.saves
        && m_found.backups;
}

bool ConfigManager::canPlay() const
{
    return m_gameExecutablePath && m_saveDirectory && m_backupDirectory && m_backupIntervalMinutes && m_found.game
        && m_found.saves;
}

// Goes by the last check, so it may differ from missingPathSentences(), which looks at the disk at
// the moment of the call and can block on a slow drive.
QString ConfigManager::missingBackupFolderSentence() const
{
    if (!m_backupDirectory || m_found.backups)
        return {};
    return QString::fromLatin1(missingBackupFolderText).arg(QDir::toNativeSeparators(*m_backupDirectory));
}

QStringList ConfigManager::missingPathSentences() const
{
    return missingPathSentences(m_gameExecutablePath, m_saveDirectory, m_backupDirectory);
}

QStringList ConfigManager::missingPathSentences(const std::optional<QString> &gameExecutablePath,
    const std::optional<QString> &saveDirectory, const std::optional<QString> &backupDirectory)
{
    // Holds a reference to the caller's path, which is enough because the table does not outlive
    // the call.
    struct Saved {
        const std::optional<QString> &path;
        bool isFile;
        const char *text;
    };
    const Saved saved[] = {
        { gameExecutablePath, true, "The game file %1 cannot be found. Connect its drive, or choose another file." },
        { saveDirectory, false, "The save folder %1 cannot be found. Connect its drive, or choose another folder." },
        { backupDirectory, false, missingBackupFolderText },
    };
    QStringList sentences;
    for (const Saved &entry : saved) {
        // A path never chosen cannot be missing, so absent and empty ones get no sentence.
        if (!entry.path || entry.path->isEmpty())
            continue;
        if (entry.isFile ? !isFile(*entry.path) : !isFolder(*entry.path))
            sentences << QString::fromLatin1(entry.text).arg(QDir::toNativeSeparators(*entry.path));
    }
    return sentences;
}

QVariant ConfigManager::gameExecutablePathValue() const
{
    return optionalValue(m_gameExecutablePath);
}

QVariant ConfigManager::saveDirectoryValue() const
{
    return optionalValue(m_saveDirectory);
}

QVariant ConfigManager::backupDirectoryValue() const
{
    return optionalValue(m_backupDirectory);
}

QVariant ConfigManager::backupIntervalMinutesValue() const
{
    return m_backupIntervalMinutes ? QVariant(*m_backupIntervalMinutes) : QVariant();
}

} // namespace kestrane
