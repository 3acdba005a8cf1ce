#include "app/application.h"
#include "core/qt_log.h"

#include <QApplication>
#include <QDebug>

#include <exception>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrane"));
    kestrane::installQtLogSink();

    kestrane::Application application;
    auto startUp = [&]() -> QCoro::Task<> {
        try {
            co_await application.start();
        } catch (const std::exception &e) {
            qCritical().noquote() << "Kestrane could not start: " + QString::fromStdString(e.what());
            QCoreApplication::exit(1);
        }
    };
    startUp();
    return QApplication::exec();
}
