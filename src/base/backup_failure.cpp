/*
 * Turns an OS error into a BackupFailure: a reason for the program and a sentence that continues
 * the caller's `doing` text. The failure is returned, not thrown, so a caller writes `throw
 * failureFrom(...)` as deleteBackup does.
 */
#include "base/backup_failure.h"

#include "base/file_ops.h"

namespace fs = std::filesystem;

namespace kestrane::backup {
BackupFailure failureFrom(const std::system_error &error, const std::string &doing)
{
    using Reason = BackupFailure::Reason;
    const std::error_code code = error.code();
    // Tested before classifyError, so this code gets its own sentence whatever kind the classifier
    // gives it.
    if (code == std::errc::not_a_directory)
        return BackupFailure(Reason::Other, doing + ": a file is where a folder should be");
    switch (fileops::classifyError(code)) {
    case fileops::ErrorKind::InUse:
        return BackupFailure(
            Reason::InUse, doing + ": a file in it is open in another program; close that program and try again");
    case fileops::ErrorKind::Gone:
        return BackupFailure(Reason::SourceChanged, doing + ": it was moved or deleted meanwhile");
    case fileops::ErrorKind::OutOfSpace:
        return BackupFailure(Reason::OutOfSpace, doing + ": the drive is full");
    case fileops::ErrorKind::Device:
        return BackupFailure(Reason::Device, doing + ": the drive failed or is no longer there");
    case fileops::ErrorKind::Other:
        break;
    }
    // Reached only by codes classified as Other. Comparing with std::errc matches platform codes
    // by their portable meaning; what is still unnamed falls through to the system's own message.
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
        return BackupFailure(Reason::NotAllowed,
            doing + ": the system does not allow it (no permission, or a file in it is open in another program)");
    return BackupFailure(Reason::Other, doing + ": " + code.message());
}

} // namespace kestrane::backup
