/*
 * Registers the C++ screen states as creatable types of the QML module Kestrane.Models 1.0, so it
 * has to run before any QML that imports the module is loaded.
 */
#include "app/screen_types.h"

#include "app/backup_verifier.h"
#include "app/backups_controller.h"
#include "app/dashboard_controller.h"
#include "app/keep_choice_state.h"
#include "app/remote_copies_state.h"
#include "app/second_place_state.h"
#include "app/setup_screen_state.h"

#include <QQmlEngine>

namespace kestrane {

void registerScreenTypes()
{
    // The initializer of a function-local static runs once, so a second call registers nothing
    // again; the value exists only to give the lambda something to initialise.
    static const bool done = [] {
        qmlRegisterType<SetupScreenState>("Kestrane.Models", 1, 0, "SetupScreenState");
        qmlRegisterType<DashboardController>("Kestrane.Models", 1, 0, "DashboardController");
        qmlRegisterType<BackupsController>("Kestrane.Models", 1, 0, "BackupsController");
        qmlRegisterType<BackupVerifier>("Kestrane.Models", 1, 0, "BackupVerifier");
        qmlRegisterType<KeepChoiceState>("Kestrane.Models", 1, 0, "KeepChoiceState");
        qmlRegisterType<SecondPlaceState>("Kestrane.Models", 1, 0, "SecondPlaceState");
        qmlRegisterType<RemoteCopiesState>("Kestrane.Models", 1, 0, "RemoteCopiesState");
        return true;
    }();
    Q_UNUSED(done);
}

} // namespace kestrane
