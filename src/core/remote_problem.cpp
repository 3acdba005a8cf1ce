/*
 * Turns a finished rclone run into one cause and a sentence for the player. problemOf looks at
 * whether the program started, then at its exit code, and only then searches its error output for
 * known phrases, where the first group that matches decides. problemSentence words that cause, and
 * lastErrorLine picks the line of the same output that can serve as its detail. Nothing is kept
 * between calls.
 */
#include "core/remote_problem.h"

#include <QRegularExpression>

namespace kestrane {
namespace {

// True as soon as one needle occurs anywhere in the text, whatever its case, so a short needle
// also matches inside a longer message.
bool mentions(const QString &text, std::initializer_list<const char *> needles)
{
    for (const char *needle : needles) {
        if (text.contains(QLatin1String(needle), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// "onedrive:" -> "onedrive", the way a player names their own account.
QString serviceName(const QString &remote)
{
    QString name = remote;
    // Only a colon at the very end goes: "nas:folder" stays whole.
    if (name.endsWith(QLatin1Char(':')))
        name.chop(1);
    return name;
}

} // namespace

RemoteProblem problemOf(const RcloneRun &run)
{
    // Comes first because a run that never started still holds exit code -1 and no output, which
    // would otherwise end as Other.
    if (!run.started)
        return RemoteProblem::NoRclone;
    // Success outranks the text: errors that rclone logged but got past do not count.
    if (run.exitCode == 0)
        return RemoteProblem::None;
    const QString err = QString::fromUtf8(run.err);
    if (mentions(err, { "didn't find section in config file", "unknown remote", "not found in config" }))
        return RemoteProblem::UnknownRemote;
    // Checked before the login: a full drive behind a server can come with a 403 of its own.
    // A WebDAV server that cannot write a file it was sent (its disk is full) answers the
    // upload with 405, as rclone's own and Go's WebDAV servers do.
    if (mentions(err,
            { "no space left", "insufficient storage", "507 ", "quota exceeded", "quotaexceeded", "storage quota",
                "insufficient_space", "not enough space", "disk full", "failed to copy: method not allowed" }))
        return RemoteProblem::NoRoom;
    // The bracket in "permission denied (password" keeps a plain file permission error from
    // counting as a refused login.
    if (mentions(err,
            { "401 unauthorized", "unauthorized", "403 forbidden", "invalid_grant", "token expired",
                "couldn't fetch token", "oauth2: cannot fetch token", "authentication failed", "unable to authenticate",
                "permission denied (password", "login failed", "access denied" }))
        return RemoteProblem::LoginRefused;
    if (mentions(err,
            { "connection refused", "no such host", "i/o timeout", "network is unreachable", "connection reset",
                "dial tcp", "tls handshake timeout", "context deadline exceeded", "unexpected eof",
                "use of closed network connection", "broken pipe" }))
        return RemoteProblem::Unreachable;
    return RemoteProblem::Other;
}

QString problemSentence(RemoteProblem problem, const QString &remote, const QString &target, const QString &detail)
{
    const QString name = serviceName(remote);
    switch (problem) {
    case RemoteProblem::None:
        return {};
    case RemoteProblem::NoRclone:
#ifdef Q_OS_WIN
        return QStringLiteral("Kestrane cannot find rclone, which takes the copies off this PC. Put rclone.exe "
                              "beside kestrane.exe (installing Kestrane again does), or install rclone from "
                              "rclone.org, and try again.");
#else
        return QStringLiteral("Kestrane cannot find rclone, which takes the copies off this PC. Install rclone "
                              "(from rclone.org, or your system's packages) and try again.");
#endif
    case RemoteProblem::UnknownRemote:
        return QStringLiteral("Your rclone knows no place named %1. Set it up with `rclone config`, or choose "
                              "one of your places, and try again.")
            .arg(remote);
    case RemoteProblem::LoginRefused:
        // The sentence reads better with the bare name, while the command gets the remote with its
        // colon.
        return QStringLiteral("%1 refused the login: run `rclone config reconnect %2` and try again.")
            .arg(name, remote);
    case RemoteProblem::NoRoom:
        return QStringLiteral("%1 has no room left for the copies: free some space there, or choose another "
                              "place, and try again.")
            .arg(target);
    case RemoteProblem::Unreachable:
        return QStringLiteral("Kestrane cannot reach %1: check the connection to it. Copies wait and go when it "
                              "can be reached.")
            .arg(name);
    case RemoteProblem::Other:
        break;
    }
    // All values go into one arg() call, so a "%1" or "%20" inside rclone's own text is not taken
    // for a placeholder, as it could be with chained calls.
    return detail.isEmpty()
        ? QStringLiteral("rclone could not use %1. Try `rclone lsd %2` to see why.").arg(target, remote)
        : QStringLiteral("rclone could not use %1: %2. Try `rclone lsd %3` to see more.").arg(target, detail, remote);
}

QString lastErrorLine(const QByteArray &err)
{
    // Anchored at the start, so a date further into a message stays.
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "));
    const QStringList lines = QString::fromUtf8(err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Walks from the end, since the last message counts: "2024/01/31 12:00:00 ERROR : a.txt:
    // failed" loses its stamp, then the eight characters of "ERROR : ", and comes back as "a.txt:
    // failed".
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        QString line = it->trimmed();
        line.remove(stamp);
        // The notice of a missing configuration file is no error of the transfer.
        if (line.startsWith(QLatin1String("NOTICE:")) || line.startsWith(QLatin1String("INFO")))
            continue;
        if (line.startsWith(QLatin1String("ERROR : ")))
            line.remove(0, 8);
        return line;
    }
    // Empty output, or nothing but notices and info lines, gives an empty string, for which
    // problemSentence has a wording without detail.
    return {};
}

} // namespace kestrane
