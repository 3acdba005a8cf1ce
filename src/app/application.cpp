#include "app/application.h"

#include "app/app_root.h"
#include "app/kestrane_app.h"
#include "app/screen_types.h"
#include "app/system_tray_service.h"
#include "app/window_preparation.h"
#include "app/window_requests.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "core/second_place_manager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <utility>

Q_IMPORT_QML_PLUGIN(KestranePlugin)

namespace kestrane {
namespace {

constexpr const char *modelsUri = "Kestrane.Models";
constexpr const char *ownerProperty = "_kestraneApplication";

template <typename Model> void registerModel(const char *name, Model *(Application::*getter)() const)
{
    // Looked up per engine, so that every engine (tests make several) sees its own models.
    qmlRegisterSingletonType<Model>(modelsUri, 1, 0, name, [getter](QQmlEngine *engine, QJSEngine *) -> QObject * {
        Model *model = (Application::of(engine)->*getter)();
        QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
        return model;
    });
}

void registerModelsOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    registerModel<ConfigManager>("ConfigManager", &Application::config);
    registerModel<BackupManager>("BackupManager", &Application::backupManager);
    registerModel<GameProcessManager>("GameProcessManager", &Application::processManager);
    registerModel<SecondPlaceManager>("SecondPlaceManager", &Application::secondPlace);
    registerScreenTypes();
}

QString familyOf(const QString &resource)
{
    const int id = QFontDatabase::addApplicationFont(resource);
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.first();
}

// Why the view did not load, in the words of the QML engine (a module that is not installed,
// a plugin that cannot be loaded), with what the player can do about it.
QString loadFailure(QQmlEngine &engine, const QUrl &view)
{
    QStringList reasons;
    QQmlComponent probe(&engine, view);
    for (const QQmlError &error : probe.errors())
        reasons << error.toString();
    reasons.removeDuplicates();
    if (reasons.isEmpty())
        reasons << QStringLiteral("its root is not a window");
    return QStringLiteral("its window could not be loaded (%1). Installing Kestrane again should repair it.")
        .arg(reasons.join(QStringLiteral("; ")));
}

} // namespace

void loadBundledFonts()
{
    static const bool loaded = [] {
        for (const char *file : { "DMSans-Regular.ttf", "DMSans-Medium.ttf", "DMSans-Bold.ttf", "CalSans.ttf",
                 "MaterialIcons-Regular.ttf" }) {
            const QString family = familyOf(QStringLiteral(":/assets/fonts/") + QLatin1String(file));
            if (family.isEmpty())
                qDebug().noquote() << "Could not load the font " << file;
        }
        return true;
    }();
    Q_UNUSED(loaded);
}

Application::Application(ApplicationOptions options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
}

Application::~Application()
{
    if (m_secondPlace)
        m_secondPlace->stopAllWork(); // an upload goes on at the next start
    if (m_backupManager)
        m_backupManager->stopAllWork(); // a copy under way stops at its next file meanwhile
    // The views go first: they refer to the models.
    m_appRoot.reset();
    m_kestraneApp.reset();
    m_engine.reset();
    m_secondPlace.reset();
    // The icon goes at once, not after the copy under way has reached its next file.
    if (m_backupManager) {
        m_backupManager->stopAllWork();
        m_backupManager->setTrayTooltip(nullptr);
    }
    m_tray.reset();
}

QString Application::executableFolder() const
{
    return m_options.executableFolder.isEmpty() ? QCoreApplication::applicationDirPath() : m_options.executableFolder;
}

QString Application::trayIconPath() const
{
    return QDir(executableFolder()).absoluteFilePath(QStringLiteral("assets/kestrane.ico"));
}

Application *Application::of(const QQmlEngine *engine)
{
    return engine->property(ownerProperty).value<Application *>();
}

QString Application::exitQuestion() const
{
    QStringList stops;
    if (m_processManager && m_processManager->isGameRunning())
        stops << QStringLiteral("Kestrane is protecting the running game. If you exit, the game plays on without "
                                "backups.");
    if (m_backupManager && m_backupManager->isRestoreRunning())
        stops << QStringLiteral("A restore is running. If you exit, it stops, and your saves are put back as they "
                                "were when Kestrane next starts.");
    else if (m_backupManager && (m_backupManager->isCopying() || m_backupManager->isManualBackupRunning()))
        stops << QStringLiteral("A backup is being copied. If you exit, it stops and is not kept; earlier backups "
                                "are safe.");
    return stops.join(QLatin1Char(' '));
}

void Application::exitNow()
{
    if (m_exitNow)
        m_exitNow();
}

void Application::showForSecondStart(const QString &folder)
{
    if (!m_window)
        return;
    showAndFocus(m_window);
    const QString own = QDir(executableFolder()).canonicalPath();
    const QString other = QDir(folder).canonicalPath();
    if (folder.isEmpty() || other == own)
        return;
    const QString text = QStringLiteral("Kestrane is already running from %1, so the copy in %2 did not start. "
                                        "To use that one, exit this Kestrane first (tray icon, Exit).")
                             .arg(QDir::toNativeSeparators(own), QDir::toNativeSeparators(folder));
    qDebug().noquote() << text;
    QMetaObject::invokeMethod(
        m_window, "showMessage", Q_ARG(QVariant, QVariant(text)), Q_ARG(QVariant, QVariant(false)));
}

bool Application::gameRuns() const
{
    return m_processManager
        && (m_options.isGameRunning ? m_options.isGameRunning(*m_processManager) : m_processManager->isGameRunning());
}

void Application::tellWhereThePlayerIs(const QString &kind, const QString &sentence)
{
    // While the game runs: the tray, and the dashboard's account of the run afterwards.
    if (gameRuns()) {
        m_backupManager->reportRunProblem(kind, sentence, false);
        return;
    }
    // Otherwise the dashboard keeps it until it is answered, and the tray says it once while
    // the window is away; the transient bar would lose it.
    if (m_backupManager->keepProblem(kind, sentence) && m_tray && (!m_window || !m_window->isVisible()))
        m_tray->showMessage(QStringLiteral("Kestrane"), sentence);
}

void Application::keepRunning()
{
    const bool hideAgain = std::exchange(m_shownToAsk, false);
    if (hideAgain && m_window && m_processManager && m_processManager->isGameRunning())
        m_window->hide();
}

void Application::requestExit()
{
    const QString question = exitQuestion();
    if (question.isEmpty() || !m_window) {
        exitNow();
        return;
    }
    // Asked where the player can answer: the window comes back with the question.
    m_shownToAsk = !m_window->isVisible();
    showAndFocus(m_window);
    QMetaObject::invokeMethod(m_window, "askExit", Q_ARG(QVariant, QVariant(question)));
}

QCoro::Task<> Application::start()
{
    // Toolkit and window controller: the window exists, hidden, before anything else.
    // Once per process: Qt refuses a second call after QML has been loaded (tests start several times).
    static const bool styled = (QQuickStyle::setStyle(QStringLiteral("Material")), true);
    Q_UNUSED(styled);
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/kestrane.ico")));
    // The texts are English (United States) only; dates and numbers follow them.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Closing the window ends the program; the tray icon does not keep it alive.
    QGuiApplication::setQuitOnLastWindowClosed(true);
    m_tray = m_options.makeTray ? m_options.makeTray() : std::make_unique<SystemTrayService>();
    registerModelsOnce();
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->setProperty(ownerProperty, QVariant::fromValue(this));
    loadBundledFonts();
    const QUrl mainView(QStringLiteral("qrc:/qt/qml/Kestrane/Main.qml"));
    m_engine->load(mainView);
    if (!m_engine->rootObjects().isEmpty())
        m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().first());
    if (!m_window)
        throw std::runtime_error(loadFailure(*m_engine, mainView).toStdString());

    prepareWindow(m_window); // runs on by itself; start-up does not wait for it

    m_config = std::make_unique<ConfigManager>(m_options.executableFolder);
    co_await m_config->init();
    m_backupManager = m_options.makeBackupManager ? m_options.makeBackupManager(m_config.get())
                                                  : std::make_unique<BackupManager>(m_config.get());
    m_backupManager->setTrayTooltip(m_tray.get());
    // Queued before any copy can be: what a kill left behind is put right first.
    m_backupManager->repairAfterInterruption();
    m_processManager = m_options.makeProcessManager
        ? m_options.makeProcessManager(m_config.get(), m_backupManager.get())
        : std::make_unique<GameProcessManager>(m_config.get(), m_backupManager.get());
    // A game that already runs, or is started elsewhere later, is protected too.
    m_processManager->watchForGame();
    if (m_options.makeSecondPlace) {
        m_secondPlace = m_options.makeSecondPlace(m_config.get(), m_backupManager.get());
    } else {
        SecondPlaceOptions placeOptions;
        // From the launch on, the launch copy's upload included.
        placeOptions.gameRuns = [this] { return m_processManager && m_processManager->isGameRunning(); };
        m_secondPlace = std::make_unique<SecondPlaceManager>(m_config.get(), m_backupManager.get(), placeOptions);
    }
    connect(m_secondPlace.get(), &SecondPlaceManager::problemFound, this, [this](const QString &sentence) {
        // Where the player is: the tray while the game runs (or the window is away). The
        // dashboard and the Backups page say it in any case, until an upload succeeds.
        if (m_tray && (!m_window || !m_window->isVisible() || gameRuns()))
            m_tray->showMessage(QStringLiteral("Kestrane"), sentence);
    });
    m_secondPlace->start();
    connect(m_backupManager.get(), &BackupManager::copyDamageFound, this,
        [this](const QString &copy, const QString &sentence) { tellWhereThePlayerIs(copyDamageKind(copy), sentence); });
    connect(m_backupManager.get(), &BackupManager::driveFilling, this,
        [this](const QString &sentence) { tellWhereThePlayerIs(driveFillingKind(), sentence); });
    // After the repair queued above: the newest copy is read back once the queue is idle.
    m_backupManager->startSelfChecks();

    // The view tree: the application view with its tray, then its root.
    std::function<void()> exitProgram = m_options.exitProgram ? m_options.exitProgram : [] {
        // At once: no window is asked to close and nothing is saved or awaited.
        QCoreApplication::exit(0);
    };
    // Ending is immediate: the copy under way is told to stop before anything else happens.
    m_exitNow = [this, exitProgram = std::move(exitProgram)] {
        if (m_backupManager)
            m_backupManager->stopAllWork();
        if (m_secondPlace)
            m_secondPlace->stopAllWork();
        exitProgram();
    };
    m_kestraneApp = std::make_unique<KestraneApp>(*m_tray, m_window, trayIconPath(), [this] { requestExit(); });
    m_window->setProperty("exitGuard", QVariant::fromValue<QObject *>(this));
    m_window->setProperty("rootActive", true);
    m_appRoot = std::make_unique<AppRoot>(
        m_window, [this] { return m_processManager.get(); }, m_options.isGameRunning);
}

} // namespace kestrane
