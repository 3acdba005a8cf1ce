#include "app/application.h"

#include "app/screen_types.h"
#include "app/window_preparation.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"

#include <QDebug>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(KestranePlugin)

namespace kestrane {
namespace {

constexpr const char *modelsUri = "Kestrane.Models";
constexpr const char *ownerProperty = "_kestraneApplication";

template<typename Model>
void registerModel(const char *name, Model *(Application::*getter)() const)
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
    registerScreenTypes();
}

QString familyOf(const QString &resource)
{
    const int id = QFontDatabase::addApplicationFont(resource);
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.first();
}

} // namespace

void loadBundledFonts()
{
    static const bool loaded = [] {
        for (const char *file : {"DMSans-Regular.ttf", "DMSans-Medium.ttf", "DMSans-Bold.ttf", "CalSans.ttf",
                                 "MaterialIcons-Regular.ttf"}) {
            const QString family = familyOf(QStringLiteral(":/assets/fonts/") + QLatin1String(file));
            if (family.isEmpty())
                qWarning().noquote() << "Could not load the font " << file;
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
    // The view tree goes first: it refers to the models.
    m_engine.reset();
}

Application *Application::of(const QQmlEngine *engine)
{
    return engine->property(ownerProperty).value<Application *>();
}

QCoro::Task<> Application::start()
{
    // Toolkit and window controller: the window exists, hidden, before anything else.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/kestrane.ico")));
    registerModelsOnce();
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->setProperty(ownerProperty, QVariant::fromValue(this));
    loadBundledFonts();
    m_engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Kestrane/Main.qml")));
    if (m_engine->rootObjects().isEmpty())
        throw std::runtime_error("The main view could not be loaded");
    m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().first());

    prepareWindow(m_window); // runs on by itself; start-up does not wait for it

    m_config = std::make_unique<ConfigManager>(m_options.executableFolder);
    co_await m_config->init();
    m_backupManager = std::make_unique<BackupManager>(m_config.get());
    m_processManager = std::make_unique<GameProcessManager>(m_config.get(), m_backupManager.get());

    m_window->setProperty("rootActive", true);
}

} // namespace kestrane
