#include "app/screen_types.h"

#include "app/dashboard_controller.h"
#include "app/setup_screen_state.h"

#include <QQmlEngine>

namespace kestrane {

void registerScreenTypes()
{
    static const bool done = [] {
        qmlRegisterType<SetupScreenState>("Kestrane.Models", 1, 0, "SetupScreenState");
        qmlRegisterType<DashboardController>("Kestrane.Models", 1, 0, "DashboardController");
        return true;
    }();
    Q_UNUSED(done);
}

} // namespace kestrane
