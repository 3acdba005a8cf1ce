#include "base/disk_space.h"

#include "base/backup_failure.h"
#include "base/backup_layout.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/store_internal.h"

#include <algorithm>
#include <cstdio>

namespace fs = std::filesystem;

namespace kestrane::backup {
std::string formatByteSize(std::uint64_t bytes, int decimals)
{
    static const char *units[] = { "B", "KB", "MB", "GB", "TB" };
    double value = double(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    if (decimals < 0)
        decimals = unit == 0 || value >= 10.0 ? 0 : 1;
    if (unit == 0)
        decimals = 0;
    // By hand rather than with %f, whose decimal mark follows the C locale of the process.
    unsigned long long scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    const auto scaled = static_cast<unsigned long long>(value * double(scale) + 0.5);
    char text[48];
    if (decimals == 0)
        std::snprintf(text, sizeof text, "%llu %s", scaled, units[unit]);
    else
        std::snprintf(text, sizeof text, "%llu.%0*llu %s", scaled / scale, decimals, scaled % scale, units[unit]);
    return text;
}

std::pair<std::string, std::string> formatByteSizesApart(std::uint64_t first, std::uint64_t second)
{
    std::pair<std::string, std::string> texts { formatByteSize(first), formatByteSize(second) };
    for (int decimals = 2; first != second && texts.first == texts.second && decimals <= 3; ++decimals)
        texts = { formatByteSize(first, decimals), formatByteSize(second, decimals) };
    return texts;
}

namespace {

struct Shortfall {
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
    std::string reason() const
    {
        // "1.7 MB needed, 1.7 MB free" would read as if it fitted.
        const auto [neededText, freeText] = formatByteSizesApart(needed, available);
        return "The backup drive is full: " + neededText + " needed, " + freeText + " free";
    }
};

// How far `size` is from fitting on the drive of targetFolder; none when it fits.
std::optional<Shortfall> shortOfSpace(const std::string &source, const std::string &targetFolder, const TreeSize &size,
    const FileSystem &files = nativeFileSystem())
{
    const fs::path volume = nearestExisting(fileops::fromUtf8(targetFolder));
    std::error_code error;
    const fs::space_info space = files.freeSpace(volume, error);
    if (error)
        return std::nullopt; // a drive that cannot say leaves it to the copy's own checks
    // Linked files take no room: only what the copy writes counts.
    std::uint64_t needed = size.bytes - std::min(size.sharedBytes, size.bytes);
    const auto sourceId = fileops::folderId(fileops::fromUtf8(source));
    const auto targetId = fileops::folderId(volume);
    if (sourceId && targetId && sourceId->device == targetId->device) {
        // The game must still be able to write its saves once more on its own drive.
        needed += std::max<std::uint64_t>(size.bytes, 64ull << 20);
    }
    if (space.available >= needed)
        return std::nullopt;
    return Shortfall { needed, std::uint64_t(space.available) };
}

} // namespace

// What may go to make room goes first, and only when it makes all the room: a copy that is
// refused anyway costs nothing.
std::vector<std::string> ensureRoom(
    const std::string &source, const std::string &targetFolder, const TreeSize &size, const CopyOptions &options)
{
    const FileSystem &files = filesOf(options);
    std::vector<std::string> removed;
    if (const auto lacking = shortOfSpace(source, targetFolder, size, files); lacking && options.roomMaker)
        removed = options.roomMaker->makeRoom(lacking->needed - lacking->available);
    if (const auto lacking = shortOfSpace(source, targetFolder, size, files))
        throw BackupFailure(BackupFailure::Reason::OutOfSpace, lacking->reason(),
            SpaceShortfall { lacking->needed, lacking->available });
    return removed;
}

bool hasRoomToSpare(
    const std::string &source, const std::string &targetFolder, std::uint64_t savesBytes, const FileSystem &files)
{
    const std::uint64_t margin = 64ull << 20;
    return !shortOfSpace(source, targetFolder, { 0, 2 * savesBytes + margin, 0 }, files);
}

void checkSpace(
    const std::string &source, const std::string &targetFolder, const TreeSize &size, const FileSystem &files)
{
    if (const auto lacking = shortOfSpace(source, targetFolder, size, files))
        throw BackupFailure(BackupFailure::Reason::OutOfSpace, lacking->reason(),
            SpaceShortfall { lacking->needed, lacking->available });
}

namespace {

void removeProbe(const FileSystem &files, const fs::path &path)
{
    try {
        files.removeFile(path);
    } catch (const std::exception &) {
        // What stays is removed by the repair at the next start.
    }
}

} // namespace

std::optional<bool> canLinkFiles(const LockedBackupFolder &folder)
{
    return canLinkFiles(folder.root(), folder.files());
}

std::optional<bool> canLinkFiles(const std::string &folder, const FileSystem &files)
{
    const fs::path probe = fileops::fromUtf8(folder) / fileops::fromUtf8(linkProbeName);
    const fs::path link = fileops::fromUtf8(fileops::toUtf8(probe) + ".link");
    struct RemoveOnExit {
        const FileSystem &files;
        const fs::path &probe, &link;
        ~RemoveOnExit()
        {
            removeProbe(files, link);
            removeProbe(files, probe);
        }
    } removeOnExit { files, probe, link };
    removeProbe(files, link);
    try {
        files.writeFile(probe, "Kestrane checks whether this drive can link files; remove me if I stay.\n");
    } catch (const std::exception &) {
        return std::nullopt;
    }
    try {
        files.hardLink(probe, link);
    } catch (const std::system_error &error) {
        // A drive that is full or failing says nothing about links.
        if (stopsEverything(fileops::classifyError(error.code())))
            return std::nullopt;
        return false;
    }
    return true;
}

} // namespace kestrane::backup
