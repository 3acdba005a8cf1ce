/*
 * Keeps the result of a copy's last verification as a two-line text file: a fixed header, then the
 * time, the verdict, the write time of the copy's checksum list and, for damage, an optional
 * count. Recording reads that write time from the drive, and lookup compares it with the list's
 * current one, so a record has to be made after its list is in place.
 */
#include "base/verify_record.h"

#include "base/backup_manifest.h"
#include "base/debug_log.h"
#include "base/file_ops.h"

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

constexpr std::string_view header = "kestrane-verified 1";

fs::path recordPathOf(const fs::path &copy)
{
    fs::path folder = copy;
    // A trailing separator leaves the filename empty: "saves/a/" is first cut to "saves/a" and
    // gives "saves/a.verified". Without this step the record would be "saves/a/.verified", inside
    // the copy.
    if (!folder.has_filename())
        folder = folder.parent_path();
    return folder.parent_path() / fileops::fromUtf8(fileops::toUtf8(folder.filename()) + verifyRecordSuffix);
}

// The list as the record saw it: a list published anew gets a new write time.
std::optional<std::int64_t> listStamp(const fs::path &copy)
{
    std::error_code error;
    const fileops::EntryInfo info = fileops::statEntry(manifest::manifestPathOf(copy), error);
    if (error || info.kind != fileops::EntryKind::File)
        return std::nullopt;
    return info.modified;
}

} // namespace

void recordVerify(const LockedBackupFolder &folder, const fs::path &copy, VerifyRecord record)
{
    const auto stamp = listStamp(copy);
    if (!stamp)
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
            "No checksum list beside " + fileops::toUtf8(copy));
    std::ostringstream text;
    text << header << '\n'
         << static_cast<long long>(record.when) << ' ' << (record.intact ? "intact" : "damaged") << ' ' << *stamp;
    // After the fields every reader knows, so that an earlier Kestrane still reads the record.
    if (!record.intact && record.damagedFiles >= 0)
        text << ' ' << record.damagedFiles;
    text << '\n';
    publishFile(folder.files(), recordPathOf(copy), text.str());
}

std::optional<VerifyRecord> lastVerify(const fs::path &copy)
{
    const fs::path path = recordPathOf(copy);
    std::error_code error;
    // On failure file_size returns the largest value, so an absent record ends here as well; the
    // limit also keeps getline from loading a big foreign file.
    if (fs::file_size(path, error) > 256 || error)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != header || !std::getline(in, line))
        return std::nullopt;
    std::istringstream fields(line);
    long long when = 0;
    std::string state;
    long long stamp = 0;
    if (!(fields >> when >> state >> stamp) || (state != "intact" && state != "damaged") || when < 0)
        return std::nullopt;
    // A list that is gone gives an empty optional, which never equals a stamp, so the record is
    // dropped then too.
    if (listStamp(copy) != std::optional<std::int64_t>(stamp))
        return std::nullopt;
    VerifyRecord record { static_cast<std::time_t>(when), state == "intact" };
    long long damagedFiles = -1;
    // A damaged record without a count fails this extraction and keeps the default of -1.
    if (!record.intact && fields >> damagedFiles && damagedFiles >= 0)
        record.damagedFiles = damagedFiles;
    return record;
}

void removeVerifyRecord(const FileSystem &files, const fs::path &copy)
{
    try {
        files.removeFile(recordPathOf(copy));
    } catch (const std::exception &error) {
        logLine("Could not remove the verification record of " + fileops::toUtf8(copy) + ": " + error.what());
    }
}

} // namespace kestrane::backup
