#pragma once

#include "core/rclone_runner.h"

#include <QString>

namespace kestrane {

// Why the second place could not be used, decided once from what rclone said.
enum class RemoteProblem {
    None,
    NoRclone, // rclone is not installed (or not beside Kestrane)
    UnknownRemote, // the player's rclone knows no remote of that name
    LoginRefused, // the service refused the saved login (an expired token, a changed password)
    NoRoom, // the service has no room for the copy
    Unreachable, // no connection to the service
    Other,
};

RemoteProblem problemOf(const RcloneRun &run);

// The problem in a player's words with the next step, naming the remote ("onedrive:") and
// where the copies go ("onedrive:Kestrane"). `detail` is rclone's last line, for Other.
QString problemSentence(
    RemoteProblem problem, const QString &remote, const QString &target, const QString &detail = {});

// rclone's last error line, without its time stamp, for the debug log and for Other.
QString lastErrorLine(const QByteArray &err);

} // namespace kestrane
