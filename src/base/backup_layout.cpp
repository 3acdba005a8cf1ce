/*
 * Builds the names of copies, reads them back and picks a name for a new copy. freeBackupFolder
 * depends on both directions: it parses what lies in the parent folder to find the highest
 * sequence in use, then builds candidates above it. A finished name is simply one that parses,
 * while work names are told by their suffix alone.
 */
#include "base/backup_layout.h"

#include "base/backup_failure.h"
#include "base/backup_manifest.h"
#include "base/file_ops.h"
#include "base/path_rules.h"
#include "base/store_internal.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace kestrane::backup {
std::string timestampedFolderName(std::string_view timestamp, int sequence)
{
    std::string name = std::string(timestamp) + std::string(savefileSuffix);
    // The first copy carries no number, which is why the parser refuses "-1".
    if (sequence > 1)
        name += "-" + std::to_string(sequence);
    return name;
}

std::optional<BackupName> parseBackupName(std::string_view name)
{
    // <date digits>_<hhmmss>_savefile[-n]; the year is not padded, so the date part is 5+ digits.
    int sequence = 1;
    const std::size_t dash = name.rfind('-');
    // A dash counts only directly after the savefile suffix. "20261216_120301_savefile-2" gives
    // sequence 2 and the stamp "20261216_120301".
    if (dash != std::string_view::npos && endsWith(name.substr(0, dash), savefileSuffix)) {
        const std::string_view number = name.substr(dash + 1);
        // Six digits at most keep std::stoi in range, and refusing a leading zero leaves one
        // spelling per number.
        if (!isDigits(number) || number.size() > 6 || number[0] == '0')
            return std::nullopt;
        sequence = std::stoi(std::string(number));
        if (sequence < 2)
            return std::nullopt;
        name = name.substr(0, dash);
    }
    if (!endsWith(name, savefileSuffix))
        return std::nullopt;
    const std::string_view stamp = name.substr(0, name.size() - savefileSuffix.size());
    // The split is at the first underscore; a second one would fall into the time part and fail
    // its digit check.
    const std::size_t underscore = stamp.find('_');
    if (underscore == std::string_view::npos)
        return std::nullopt;
    const std::string_view date = stamp.substr(0, underscore);
    const std::string_view time = stamp.substr(underscore + 1);
    if (date.size() < 5 || !isDigits(date) || time.size() != 6 || !isDigits(time))
        return std::nullopt;
    return BackupName { std::string(stamp), sequence };
}

std::string freeBackupFolder(const std::string &parent, std::string_view timestamp)
{
    // The next after the highest copy of that second, never a name a deletion freed: the
    // suffix then always tells the later copy. A list left beside a name (its copy deleted by
    // hand) takes the name too, or it would attach itself to the new copy.
    int highest = 0;
    // A folder that cannot be listed ends the loop without throwing; the checks on each candidate
    // below still apply.
    std::error_code error;
    for (fs::directory_iterator it(fileops::fromUtf8(parent), error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        std::string name = fileops::toUtf8(it->path().filename());
        for (const std::string_view suffix :
            { missingSuffix, manifest::manifestSuffix, ownListSuffix, linkedRecordSuffix }) {
            if (endsWith(name, suffix)) {
                name.resize(name.size() - suffix.size());
                break;
            }
        }
        // With the plain name and "-3" present, highest is 3 and the search starts at "-4",
        // although "-2" is free.
        if (const auto parsed = parseBackupName(name); parsed && parsed->timestamp == timestamp)
            highest = std::max(highest, parsed->sequence);
    }
    for (int sequence = highest + 1; sequence < 1000; ++sequence) {
        const std::string path = paths::join(parent, timestampedFolderName(timestamp, sequence));
        if (!nameTaken(fileops::fromUtf8(path)) && !nameTaken(fileops::fromUtf8(path + std::string(missingSuffix)))
            && !nameTaken(fileops::fromUtf8(path + std::string(manifest::manifestSuffix))))
            return path;
    }
    throw BackupFailure(BackupFailure::Reason::Other,
        "There are already 999 copies named " + timestampedFolderName(timestamp) + " in " + parent);
}

bool isFinishedBackupName(std::string_view name)
{
    return parseBackupName(name).has_value();
}

bool isTemporaryBackupName(std::string_view name)
{
    // Looks at the ending only, so "current-save.old" matches without being a timestamped name.
    return endsWith(name, incompleteSuffix) || endsWith(name, retiredSuffix);
}

} // namespace kestrane::backup
