/*
 * Claims the single instance, then starts the application in a coroutine that can go on inside the
 * Qt event loop.
 */
#include "app/application.h"
#include "app/single_instance.h"
#include "app/startup_failure.h"
#include "core/qt_log.h"

#include <QApplication>
#include <QQuickWindow>

#include <exception>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrane"));
    kestrane::installQtLogSink();

    kestrane::SingleInstance instance;
    if (!instance.claim(QCoreApplication::applicationDirPath()))
        return 0; // the running Kestrane shows its window instead

    kestrane::Application application;
    QObject::connect(&instance, &kestrane::SingleInstance::activationRequested, &application,
        [&application](const QString &folder) { application.showForSecondStart(folder); });
    // Kept in a named variable because a suspended coroutine still reads its captures from this
    // lambda object, not from its own frame.
    auto startUp = [&]() -> QCoro::Task<> {
        try {
            co_await application.start();
        } catch (const std::exception &e) {
            kestrane::reportStartUpFailure(QString::fromStdString(e.what()));
            kestrane::exitAfterStartUpFailure();
        }
    };
    // Nothing awaits this task, so an exception leaving the lambda would reach no caller.
    startUp();
    return QApplication::exec();
}
