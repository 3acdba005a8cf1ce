/*
 * Drives the setup form: it holds the typed texts, judges them, and writes them to the
 * configuration. Nearly every change goes out through fieldsChanged, which starts a look at each
 * path whose cleaned text changed and also renews the problem texts. Looks at the drive run on a
 * worker, and their answers are kept per row (0 game, 1 saves, 2 backups) in m_checks, on which
 * the save rule is built. A save repeats those looks before it writes. Separately, a timer follows
 * the saved paths while one of them is missing.
 */
#include "app/setup_screen_state.h"

#include "app/application.h"
#include "app/file_dialogs.h"
#include "app/path_text.h"
#include "app/view_presence.h"
#include "base/file_ops.h"
#include "base/file_types.h"
#include "base/path_check.h"
#include "base/text_rules.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/worker.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include <filesystem>
#include <utility>

namespace kestrane {
namespace {

// One dialog at a time for the whole window, whichever setup view asks.
constexpr const char *pickerOpenProperty = "_kestranePickerOpen";

// Shared by all instances; a running timer takes a new period the next time showMissingPaths finds
// something missing.
std::chrono::milliseconds recheckPeriod { 2000 };

} // namespace

SetupScreenState::SetupScreenState(QObject *parent)
    : QObject(parent)
{
    // Also runs when checkPaths itself emits fieldsChanged after an answer; that ends there,
    // because the texts then equal the ones already checked.
    connect(this, &SetupScreenState::fieldsChanged, this, &SetupScreenState::checkPaths);
    // The overlap of the two folders follows the texts at once.
    connect(this, &SetupScreenState::fieldsChanged, this, &SetupScreenState::problemsChanged);
}

void SetupScreenState::setRecheckPeriod(std::chrono::milliseconds period)
{
    recheckPeriod = period;
}

void SetupScreenState::attach(ConfigManager *config, FileDialogs *dialogs)
{
    // Without this, attaching again would leave the earlier configuration still calling
    // fillFromConfig.
    if (m_config)
        disconnect(m_config, nullptr, this, nullptr);
    m_config = config;
    m_dialogs = dialogs;
    if (m_config)
        connect(m_config, &ConfigManager::changed, this, &SetupScreenState::fillFromConfig);
    // The configuration may already be loaded, in which case no change signal would come to fill
    // the form.
    fillFromConfig();
}

void SetupScreenState::componentComplete()
{
    const QQmlEngine *engine = qmlEngine(this);
    if (Application *app = engine ? Application::of(engine) : nullptr)
        attach(app->config());
}

SetupScreenState::PathAnswer SetupScreenState::lookAt(const std::string &path, int row)
{
    PathAnswer answer { pathProblem(path, row == 0 ? ExpectedEntry::File : ExpectedEntry::Folder) };
    std::error_code error;
    // symlink_status does not follow links, so a link whose target is gone counts as present and
    // not as missing. Missing means that a folder could be created at this path; other errors
    // leave it false.
    answer.missing = !answer.problem.empty()
        && std::filesystem::symlink_status(fileops::fromUtf8(path), error).type()
            == std::filesystem::file_type::not_found;
    return answer;
}

bool SetupScreenState::takeAnswer(int row, const PathAnswer &answer)
{
    PathCheck &check = m_checks[row];
    const QString text = QString::fromStdString(answer.problem);
    // Returning false for an unchanged answer spares the view a signal and, through it, another
    // round of checkPaths.
    if (check.problem == text && check.missing == answer.missing)
        return false;
    check.problem = text;
    check.missing = answer.missing;
    return true;
}

void SetupScreenState::checkPaths()
{
    // Cleaned texts are compared, so an edit that cleaning removes again starts no new look.
    const QString texts[3] = { cleanedPath(m_exePath), cleanedPath(m_saveDirectory), cleanedPath(m_backupDirectory) };
    for (int row = 0; row < 3; ++row) {
        PathCheck &check = m_checks[row];
        if (texts[row] == check.checkedText)
            continue;
        check.checkedText = texts[row];
        // Each new text gets the next number. If "D:\a" is look 1 and "D:\ab" is look 2, a late
        // answer to look 1 finds the number 2 and is dropped.
        const quint64 generation = ++check.generation;
        // Everything comes in as a parameter because parameters are copied into the coroutine's
        // frame. Captures would live in this temporary lambda, which is gone once the statement
        // ends, while the coroutine may still be waiting.
        [](QPointer<SetupScreenState> self, int row, std::string path, quint64 generation) -> QCoro::Task<> {
            auto work = [path, row] { return lookAt(path, row); };
            const PathAnswer answer = co_await runOnWorker(work);
            // Typing on while a slow drive answers makes this answer stale.
            if (!self || self->m_checks[row].generation != generation)
                co_return;
            // "Save & Continue" follows the answers too.
            if (self->takeAnswer(row, answer))
                Q_EMIT self->fieldsChanged();
        }(this, row, texts[row].toStdString(), generation);
    }
}

void SetupScreenState::updateMissingPaths()
{
    // With no configuration both values are empty or false, which clears the banner and stops the
    // timer.
    showMissingPaths(missingSavedPaths(), m_config && backupFolderExists(m_config->backupDirectory()));
}

bool SetupScreenState::backupFolderExists(const std::optional<QString> &folder)
{
    return folder && !folder->isEmpty() && QFileInfo(*folder).isDir();
}

void SetupScreenState::showMissingPaths(const QStringList &sentences, bool backupFolderThere)
{
    const QString missing = sentences.join(QLatin1Char('\n'));
    // The way to the backups is offered only along with the banner: with nothing missing this is
    // false even when the folder exists.
    const bool backupsThere = !missing.isEmpty() && backupFolderThere;
    if (missing != m_missingPaths || backupsThere != m_canOpenBackups) {
        m_missingPaths = missing;
        m_canOpenBackups = backupsThere;
        Q_EMIT fieldsChanged();
    }
    if (m_missingPaths.isEmpty()) {
        if (m_recheckTimer)
            m_recheckTimer->stop();
        return;
    }
    if (!m_recheckTimer) {
        // Created at the first missing path and kept for later ones; as a child of this object it
        // is deleted with it.
        m_recheckTimer = new QTimer(this);
        connect(m_recheckTimer, &QTimer::timeout, this, [this] { recheckMissingPaths(); });
    }
    m_recheckTimer->setInterval(recheckPeriod);
    if (!m_recheckTimer->isActive())
        m_recheckTimer->start();
}

QCoro::Task<> SetupScreenState::recheckMissingPaths()
{
    // Off the GUI thread: a drive that does not answer (a network share) must not freeze the window.
    if (!m_config || m_rechecking)
        co_return;
    // The timer keeps ticking during a slow look. With a period of 2 seconds and a drive that
    // needs 5, the ticks in between return above instead of piling up more looks.
    m_rechecking = true;
    QPointer<SetupScreenState> self(this);
    struct Found {
        QStringList sentences;
        bool backupFolderThere = false;
    };
    // The three paths are copied here on the GUI thread, so the worker reads neither the
    // configuration nor this object.
    auto look = [game = m_config->gameExecutablePath(), saves = m_config->saveDirectory(),
                    backups = m_config->backupDirectory()] {
        return Found { ConfigManager::missingPathSentences(game, saves, backups), backupFolderExists(backups) };
    };
    const Found found = co_await runOnWorker(look);
    if (!self)
        co_return;
    m_rechecking = false;
    // Must be read before showMissingPaths, which overwrites the text it is compared with below.
    const QString before = m_missingPaths;
    showMissingPaths(found.sentences, found.backupFolderThere);
    // A path is back: the root looks again, and leaves the setup view by itself once the
    // dashboard can serve.
    if (m_missingPaths != before && m_config)
        m_config->pathsChanged();
}

void SetupScreenState::fillFromConfig()
{
    updateMissingPaths();
    // Once only: typed text must survive every later notification of the configuration.
    if (m_initialized || !m_config || !m_config->gameExecutablePath())
        return;
    m_exePath = *m_config->gameExecutablePath();
    m_saveDirectory = m_config->saveDirectory().value_or(QString());
    m_backupDirectory = m_config->backupDirectory().value_or(QString());
    const auto interval = m_config->backupIntervalMinutes();
    m_intervalText = interval ? QString::number(*interval) : QStringLiteral("5");
    m_backupOnLaunch = m_config->backupOnLaunch();
    m_initialized = true;
    Q_EMIT fieldsChanged();
}

void SetupScreenState::setText(QString &field, const QString &text)
{
    if (field == text)
        return;
    field = text;
    Q_EMIT fieldsChanged();
}

void SetupScreenState::setExePath(const QString &text)
{
    setText(m_exePath, text);
}

void SetupScreenState::setSaveDirectory(const QString &text)
{
    setText(m_saveDirectory, text);
}

void SetupScreenState::setBackupDirectory(const QString &text)
{
    setText(m_backupDirectory, text);
}

void SetupScreenState::setIntervalText(const QString &text)
{
    setText(m_intervalText, text);
}

void SetupScreenState::setBackupOnLaunch(bool on)
{
    if (m_backupOnLaunch == on)
        return;
    m_backupOnLaunch = on;
    Q_EMIT fieldsChanged();
}

std::optional<qint64> SetupScreenState::validInterval() const
{
    if (m_exePath.isEmpty() || m_saveDirectory.isEmpty() || m_backupDirectory.isEmpty())
        return std::nullopt;
    // A path already marked wrong is not saved; its reason is beside its field.
    if (!m_checks[0].problem.isEmpty() || !m_checks[1].problem.isEmpty()
        || (!m_checks[2].problem.isEmpty() && !m_checks[2].missing))
        return std::nullopt;
    // Every copy would also copy the earlier ones, and no restore could ever succeed.
    if (folderOverlap(m_saveDirectory, m_backupDirectory) != FolderOverlap::None)
        return std::nullopt;
    if (!intervalProblem().isEmpty())
        return std::nullopt;
    // The value is there to dereference: intervalProblem is empty only when the same text parsed
    // to a number above 0. "0" parses but was turned away above.
    return *text::parseIntegerText(m_intervalText.toStdString());
}

QString SetupScreenState::backupDirectoryProblem() const
{
    // What was found on the drive comes before the overlap, which is worked out from the two texts
    // alone.
    if (!m_checks[2].problem.isEmpty())
        return m_checks[2].problem;
    switch (folderOverlap(m_saveDirectory, m_backupDirectory)) {
    case FolderOverlap::None:
        return {};
    case FolderOverlap::Same:
    case FolderOverlap::BackupsInsideSaves:
        return QString::fromLatin1(backupsInsideSavesText);
    case FolderOverlap::SavesInsideBackups:
        return QString::fromLatin1(savesInsideBackupsText);
    }
    return {};
}

void SetupScreenState::tidyPaths()
{
    const QString exe = cleanedPath(m_exePath);
    const QString saves = cleanedPath(m_saveDirectory);
    const QString backups = cleanedPath(m_backupDirectory);
    if (exe == m_exePath && saves == m_saveDirectory && backups == m_backupDirectory)
        return;
    m_exePath = exe;
    m_saveDirectory = saves;
    m_backupDirectory = backups;
    // One signal after all three are set, so that no listener sees some paths tidied and others
    // not.
    Q_EMIT fieldsChanged();
}

QString SetupScreenState::intervalProblem() const
{
    // The file's own rule: whatever the file can hold, the form saves back.
    const auto interval = text::parseIntegerText(m_intervalText.toStdString());
    return interval && *interval > 0 ? QString() : QString::fromLatin1(intervalProblemText);
}

QWindow *SetupScreenState::ownerWindow() const
{
    const QQmlEngine *engine = qmlEngine(this);
    const Application *app = engine ? Application::of(engine) : nullptr;
    return app ? app->window() : nullptr;
}

FileDialogs *SetupScreenState::dialogs() const
{
    return m_dialogs ? m_dialogs : FileDialogs::of(qmlEngine(this));
}

bool SetupScreenState::isOnScreen() const
{
    // m_closed comes first because a page on its way out can still be shown.
    return !m_closed && isShown(this);
}

QCoro::Task<> SetupScreenState::saveConfig()
{
    const auto interval = validInterval();
    // A second press while the file is being written would only write it again.
    if (!interval || !m_config || m_saving)
        co_return;
    // What is saved is what the fields then show: the paths without quotes around them.
    tidyPaths();
    // Taken and cleared in one step: the consent to create the folder counts for this save only.
    const bool createBackupFolder = std::exchange(m_createBackupFolder, false);
    // Tidying can change the verdict: a field holding just a pair of quotes was not empty before,
    // but is now.
    if (!validInterval())
        co_return;
    // Held only while waiting for the worker and lowered before the folder question, so that the
    // answer can start a new save.
    m_saving = true;
    QPointer<SetupScreenState> self(this);
    // Looked at again now: the answers on screen may be older than the drive.
    const std::string paths[3]
        = { m_exePath.toStdString(), m_saveDirectory.toStdString(), m_backupDirectory.toStdString() };
    // The lambda works on copies and touches no member, so it can finish even if the view is
    // destroyed meanwhile.
    auto look = [paths, createBackupFolder] {
        struct Found {
            PathAnswer answers[3];
            std::string createFailure;
        } found;
        for (int row = 0; row < 3; ++row)
            found.answers[row] = lookAt(paths[row], row);
        if (createBackupFolder && found.answers[2].missing) {
            std::error_code error;
            std::filesystem::create_directories(fileops::fromUtf8(paths[2]), error);
            if (error)
                found.createFailure = error.message();
            else
                found.answers[2] = lookAt(paths[2], 2);
        }
        return found;
    };
    const auto found = co_await runOnWorker(look);
    if (!self)
        co_return;
    m_saving = false;
    bool changed = false;
    for (int row = 0; row < 3; ++row)
        changed = takeAnswer(row, found.answers[row]) || changed;
    if (changed)
        Q_EMIT fieldsChanged();
    if (!found.createFailure.empty()) {
        qDebug().noquote() << "Could not create the backup folder: " + QString::fromStdString(found.createFailure);
        if (isOnScreen())
            showMessage(this,
                QStringLiteral("Could not create the backup folder %1: %2. Choose another folder.")
                    .arg(QDir::toNativeSeparators(m_backupDirectory), reasonText(found.createFailure)),
                false);
        co_return;
    }
    // The fresh answers may now forbid the save, for example when the game file was removed after
    // it was typed.
    if (!validInterval())
        co_return;
    // Still missing here means that creation was not agreed to. The save ends with the question,
    // and createBackupFolderAndSave starts it anew with the consent set.
    if (m_checks[2].missing) {
        if (isOnScreen())
            Q_EMIT createFolderAsked(QDir::toNativeSeparators(m_backupDirectory));
        co_return;
    }
    m_saving = true;
    ConfigManager *config = m_config;
    // The error is carried out of the handler as text, so that m_saving is lowered on success and
    // failure alike.
    QString failure;
    try {
        co_await config->savePaths(m_exePath, m_saveDirectory, m_backupDirectory, *interval, m_backupOnLaunch);
    } catch (const std::exception &e) {
        failure = QString::fromStdString(e.what());
    }
    if (!self)
        co_return;
    m_saving = false;
    if (!failure.isEmpty()) {
        // Nothing was written: the view stays as it is, and the user learns why.
        qDebug().noquote() << "Error saving config file: " + failure;
        if (isOnScreen())
            showMessage(this, QStringLiteral("Settings could not be saved: ") + failure, false);
        co_return;
    }
    // Written, but a path that is not there keeps the setup view up: say which.
    const QStringList missing = missingSavedPaths();
    if (!missing.isEmpty() && isOnScreen())
        showMessage(this,
            QStringLiteral("Settings saved, but Kestrane cannot continue. ") + missing.join(QLatin1Char(' ')), false);
    // Where no page lies beneath, there is nothing to go back to and the view stays.
    if (isOnScreen() && canPopPage(this)) {
        // Over the dashboard the settings just close: that is the answer.
        m_closed = true;
        Q_EMIT closeRequested();
    }
}

QStringList SetupScreenState::missingSavedPaths() const
{
    return m_config ? m_config->missingPathSentences() : QStringList();
}

QCoro::Task<> SetupScreenState::pick(Row row)
{
    // One dialog at a time: a second "Browse" while one is open does nothing.
    QPointer<QQmlEngine> engine(qmlEngine(this));
    if (engine && engine->property(pickerOpenProperty).toBool())
        co_return;
    // The mark sits on the engine, not on this object, because several setup views can share one
    // engine and so one dialog at a time.
    if (engine)
        engine->setProperty(pickerOpenProperty, true);
    QPointer<SetupScreenState> self(this);
    FileDialogs *fileDialogs = dialogs();
    const QString typed = row == Row::Game ? m_exePath : row == Row::Save ? m_saveDirectory : m_backupDirectory;
    std::optional<QString> path;
    QString failure;
    try {
        // Finding the start folder from the typed text may touch a slow drive, so it runs on the
        // worker as well.
        auto findStart = [typed] { return pickerStartFor(typed); };
        const PickerStart start = co_await runOnWorker(findStart);
        // The view may have gone during that wait, and ownerWindow may be called only on a living
        // object.
        DialogPlace place { start.folder, start.file, self ? ownerWindow() : nullptr };
        if (row == Row::Game) {
            path = co_await fileDialogs->openFile(QString::fromLatin1(exeDialogTitle),
                files::fileTypeFilter(files::gameFileExtensions()), std::move(place));
        } else {
            path = co_await fileDialogs->chooseFolder(
                QString::fromLatin1(row == Row::Save ? saveDirDialogTitle : backupDirDialogTitle), std::move(place));
        }
    } catch (const std::exception &e) {
        failure = QString::fromStdString(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // Cleared before the check of self, so that a view closed during its dialog does not leave the
    // others blocked.
    if (engine)
        engine->setProperty(pickerOpenProperty, false);
    // An answer that comes after the view has gone has nobody to go to.
    if (!self || !isOnScreen())
        co_return;
    if (!failure.isEmpty()) {
        qDebug().noquote() << "Error opening file dialog: " + failure;
        showMessage(this, QString::fromLatin1(pickFailedMessage), false);
        co_return;
    }
    // No path and no failure: the field keeps its text.
    if (!path)
        co_return;
    // The setters are used so that a picked path is signalled and checked just like a typed one.
    switch (row) {
    case Row::Game:
        setExePath(*path);
        break;
    case Row::Save:
        setSaveDirectory(*path);
        break;
    case Row::Backup:
        setBackupDirectory(*path);
        break;
    }
}

} // namespace kestrane
