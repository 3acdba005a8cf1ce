#include "base/backup_store.h"

#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/path_rules.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

bool isDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isFolder(const fs::path &path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

std::string absoluteText(const std::string &path)
{
    return fileops::toUtf8(fs::absolute(fileops::fromUtf8(path)));
}

// One copy of a tree. Keeps the identities of the folders on the current path, so that a
// link back to one of them is not followed into an endless descent.
class TreeCopy {
public:
    TreeCopy(const CopyOptions &options, const std::string &target)
        : m_copyFile(options.copyFile ? options.copyFile : FileCopier(fileops::copyFile))
    {
        for (const std::string &folder : options.keepOut) {
            if (auto id = fileops::folderId(fileops::fromUtf8(folder)))
                m_keepOut.push_back(*id);
        }
        if (auto id = fileops::folderId(fileops::fromUtf8(target)))
            m_keepOut.push_back(*id);
    }

    void copy(const std::string &source, const std::string &target)
    {
        const fs::path sourcePath = fileops::fromUtf8(source);
        const auto sourceId = fileops::folderId(sourcePath);
        if (sourceId)
            m_onPath.push_back(*sourceId);
        struct PopOnExit {
            std::vector<fileops::FolderId> &path;
            bool pushed;
            ~PopOnExit()
            {
                if (pushed)
                    path.pop_back();
            }
        } popOnExit { m_onPath, sourceId.has_value() };

        const std::string absoluteTarget = absoluteText(target);
        std::error_code error;
        fs::directory_iterator it(sourcePath, error);
        if (error)
            throw fs::filesystem_error("Cannot list folder", sourcePath, error);
        for (; it != fs::directory_iterator(); it.increment(error)) {
            const std::string name = fileops::toUtf8(it->path().filename());
            const std::string entryPath = paths::join(source, name);
            const fileops::EntryKind kind = fileops::kindOf(it->path());
            if (kind == fileops::EntryKind::Folder)
                copyFolderEntry(entryPath, paths::join(absoluteTarget, name));
            else if (kind == fileops::EntryKind::File)
                copyFileEntry(entryPath, paths::join(target, name));
        }
        if (error)
            throw fs::filesystem_error("Cannot list folder", sourcePath, error);
    }

    CopyReport takeReport() { return std::move(m_report); }

private:
    bool contains(const std::vector<fileops::FolderId> &ids, const fileops::FolderId &id) const
    {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    void copyFolderEntry(const std::string &entryPath, const std::string &newTarget)
    {
        const fs::path path = fileops::fromUtf8(entryPath);
        if (const auto id = fileops::folderId(path)) {
            if (contains(m_keepOut, *id)) {
                logLine("Skipped backup folder inside the save folder: " + entryPath);
                return;
            }
            if (contains(m_onPath, *id)) {
                logLine("Skipped folder link that leads back into its own path: " + entryPath);
                return;
            }
        }
        std::error_code error;
        fs::create_directory(fileops::fromUtf8(newTarget), error);
        if (error && !isFolder(fileops::fromUtf8(newTarget)))
            throw fs::filesystem_error("Cannot create folder", fileops::fromUtf8(newTarget), error);
        copy(fileops::toUtf8(fs::absolute(path)), newTarget);
    }

    void copyFileEntry(const std::string &entryPath, const std::string &targetPath)
    {
        try {
            m_copyFile(fileops::fromUtf8(entryPath), fileops::fromUtf8(targetPath));
        } catch (...) {
            logLine("Skipped locked file: " + entryPath);
            m_report.skipped.push_back({ entryPath, targetPath });
        }
    }

    FileCopier m_copyFile;
    std::vector<fileops::FolderId> m_keepOut;
    std::vector<fileops::FolderId> m_onPath;
    CopyReport m_report;
};

// Removes a leftover of an interrupted copy; what cannot be removed is logged and left.
bool removeLeftover(const fs::path &path)
{
    if (!fs::exists(fs::symlink_status(path)))
        return true;
    try {
        fileops::removeTree(path);
        return true;
    } catch (const std::exception &error) {
        logLine(std::string("Could not completely clear target directory: ") + error.what());
        return false;
    }
}

// Moves every entry of `from` into the existing folder `into`, each file replaced in one step.
void mergeInto(const fs::path &from, const fs::path &into)
{
    for (const fs::directory_entry &entry : fs::directory_iterator(from)) {
        const fs::path destination = into / entry.path().filename();
        const bool isDir = entry.is_directory();
        if (isDir && isFolder(destination)) {
            mergeInto(entry.path(), destination);
            continue;
        }
        std::error_code error;
        if (isDir != isFolder(destination) && fs::exists(fs::symlink_status(destination, error)))
            fileops::removeTree(destination); // the save replaced a file by a folder or back
        fileops::rename(entry.path(), destination);
    }
}

void withParentKeptOut(CopyOptions &options, const std::string &folder)
{
    options.keepOut.push_back(fileops::toUtf8(fileops::fromUtf8(folder).parent_path()));
}

} // namespace

std::string timestampedFolderName(std::string_view timestamp)
{
    return std::string(timestamp) + std::string(savefileSuffix);
}

bool isFinishedBackupName(std::string_view name)
{
    // <date digits>_<hhmmss>_savefile; the year is not padded, so the date part is 5+ digits.
    if (!endsWith(name, savefileSuffix))
        return false;
    const std::string_view stamp = name.substr(0, name.size() - savefileSuffix.size());
    const std::size_t underscore = stamp.find('_');
    if (underscore == std::string_view::npos)
        return false;
    const std::string_view date = stamp.substr(0, underscore);
    const std::string_view time = stamp.substr(underscore + 1);
    return date.size() >= 5 && isDigits(date) && time.size() == 6 && isDigits(time);
}

bool isTemporaryBackupName(std::string_view name)
{
    return endsWith(name, incompleteSuffix) || endsWith(name, retiredSuffix);
}

bool folderExists(const std::string &path)
{
    return isFolder(fileops::fromUtf8(path));
}

void createFolderWithParents(const std::string &path)
{
    const fs::path folder = fileops::fromUtf8(path);
    std::error_code error;
    fs::create_directories(folder, error);
    if (!isFolder(folder))
        throw fs::filesystem_error(
            "Cannot create folder", folder, error ? error : std::make_error_code(std::errc::not_a_directory));
}

CopyReport copyDirectory(const std::string &source, const std::string &target, const CopyOptions &options)
{
    if (!folderExists(source))
        return {};
    if (!folderExists(target))
        createFolderWithParents(target);
    TreeCopy copy(options, target);
    copy.copy(source, target);
    return copy.takeReport();
}

CopyReport takeTimestampedCopy(
    const std::string &source, const std::string &parentFolder, std::string_view timestamp, const CopyOptions &options)
{
    if (!folderExists(source))
        return {};
    // Absolute, so that every target path of the copy starts with the work folder's path.
    const std::string parent = absoluteText(parentFolder);
    const std::string finalName = timestampedFolderName(timestamp);
    const std::string finalPath = paths::join(parent, finalName);
    const std::string workPath = finalPath + std::string(incompleteSuffix);

    // Copies interrupted by a crash or kill are never finished: the save has moved on since.
    std::error_code error;
    for (fs::directory_iterator it(fileops::fromUtf8(parent), error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = fileops::toUtf8(it->path().filename());
        if (endsWith(name, incompleteSuffix)
            && isFinishedBackupName(name.substr(0, name.size() - incompleteSuffix.size())))
            removeLeftover(it->path());
    }
    // Our own work folder must start empty, or stale files would join the copy.
    if (folderExists(workPath))
        fileops::removeTree(fileops::fromUtf8(workPath));

    CopyOptions copyOptions = options;
    withParentKeptOut(copyOptions, finalPath);
    createFolderWithParents(workPath);
    CopyReport report = copyDirectory(source, workPath, copyOptions);

    const fs::path work = fileops::fromUtf8(workPath);
    const fs::path final = fileops::fromUtf8(finalPath);
    if (isFolder(final)) {
        mergeInto(work, final);
        fileops::removeTree(work);
    } else {
        fileops::rename(work, final);
    }
    for (SkippedFile &skipped : report.skipped)
        skipped.target = finalPath + skipped.target.substr(workPath.size());
    return report;
}

CopyReport syncCurrentSave(const std::string &source, const std::string &mirrorFolder, const CopyOptions &options)
{
    // Absolute, so that every target path of the copy starts with the new mirror's path.
    const std::string target = absoluteText(mirrorFolder);
    const fs::path mirror = fileops::fromUtf8(target);
    const fs::path building = fileops::fromUtf8(target + std::string(incompleteSuffix));
    const fs::path retired = fileops::fromUtf8(target + std::string(retiredSuffix));

    // A kill between the two renames of a swap leaves only the retired mirror: put it back.
    if (!isFolder(mirror) && isFolder(retired))
        fileops::rename(retired, mirror);
    removeLeftover(retired);
    if (!removeLeftover(building))
        throw fs::filesystem_error("Cannot clear the folder for the new mirror", building,
            std::make_error_code(std::errc::directory_not_empty));

    if (!folderExists(source)) {
        // A save folder that is gone for a moment must not wipe the last good mirror.
        logLine("Save folder not found, mirror left as it was: " + source);
        if (!isFolder(mirror))
            createFolderWithParents(target);
        return {};
    }

    CopyOptions copyOptions = options;
    withParentKeptOut(copyOptions, target);
    copyOptions.keepOut.push_back(target);
    const std::string buildingPath = fileops::toUtf8(building);
    createFolderWithParents(buildingPath);
    CopyReport report = copyDirectory(source, buildingPath, copyOptions);

    // A file the game holds locked keeps the copy it had in the previous mirror.
    const FileCopier copyFile = options.copyFile ? options.copyFile : FileCopier(fileops::copyFile);
    for (SkippedFile &skipped : report.skipped) {
        const std::string relative = skipped.target.substr(buildingPath.size());
        const fs::path previous = fileops::fromUtf8(target + relative);
        std::error_code error;
        if (fs::is_regular_file(previous, error)) {
            try {
                copyFile(previous, fileops::fromUtf8(skipped.target));
            } catch (...) {
                // The file stays missing, as it would have without a previous copy.
            }
        }
        skipped.target = target + relative;
    }

    if (isFolder(mirror))
        fileops::rename(mirror, retired);
    try {
        fileops::rename(building, mirror);
    } catch (...) {
        std::error_code ignored;
        fs::rename(retired, mirror, ignored);
        throw;
    }
    removeLeftover(retired);
    return report;
}

} // namespace kestrane::backup
