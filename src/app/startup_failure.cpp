#include "app/startup_failure.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>

#include <cstdio>

namespace kestrane {

void reportStartUpFailure(const QString &reason)
{
    const QString text = QStringLiteral("Kestrane could not start: ") + reason;
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    // Not "Kestrane": a package check that waits for the main window by its title must not
    // take this box for it.
    if (QGuiApplication::platformName() == QLatin1String("windows"))
        QMessageBox::critical(nullptr, QStringLiteral("Kestrane could not start"), text);
}

void exitAfterStartUpFailure()
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
}

} // namespace kestrane
