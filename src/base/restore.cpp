#include "base/restore.h"

#include "base/debug_log.h"
#include "base/utf8_path.h"

#include <stdexcept>
#include <system_error>

namespace kestrane {
namespace fs = std::filesystem;

namespace {

fs::path siblingOf(const fs::path &folder, const char *tag)
{
    return folder.parent_path() / ("." + toUtf8(folder.filename()) + tag);
}

fs::path stagingOf(const fs::path &saveFolder)
{
    return siblingOf(saveFolder, ".kestrane-restore");
}

fs::path replacedOf(const fs::path &saveFolder)
{
    return siblingOf(saveFolder, ".kestrane-replaced");
}

void copyTree(const fs::path &source, const fs::path &target)
{
    fs::create_directory(target);
    for (const fs::directory_entry &entry : fs::directory_iterator(source)) {
        const fs::path to = target / entry.path().filename();
        if (entry.is_directory())
            copyTree(entry.path(), to);
        else if (entry.is_regular_file())
            fs::copy_file(entry.path(), to); // the target folder is new: nothing to overwrite
    }
}

fs::path withoutTrailingSeparator(fs::path p)
{
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p.parent_path() != p.root_path())
        p = p.parent_path();
    return p;
}

bool isInside(const fs::path &inner, const fs::path &outer)
{
    const fs::path rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
}

} // namespace

void copyTreeStrict(const std::string &source, const std::string &target)
{
    copyTree(toPath(source), toPath(target));
}

void recoverInterruptedRestore(const std::string &saveFolderText)
{
    const fs::path saveFolder = withoutTrailingSeparator(toPath(saveFolderText));
    const fs::path replaced = replacedOf(saveFolder), staging = stagingOf(saveFolder);
    if (fs::exists(replaced)) {
        if (!fs::exists(saveFolder))
            fs::rename(replaced, saveFolder); // killed between the renames: back to the old content
        else
            fs::remove_all(replaced);         // killed after the swap: the old content is no longer needed
    }
    if (fs::exists(staging))
        fs::remove_all(staging);
}

RestoreResult restoreBackup(const RestoreRequest &request)
{
    const fs::path backup = withoutTrailingSeparator(toPath(request.backupFolder));
    const fs::path saveFolder = withoutTrailingSeparator(toPath(request.saveFolder));
    const fs::path root = withoutTrailingSeparator(toPath(request.backupRoot));
    if (!fs::is_directory(backup))
        throw std::runtime_error("The backup " + toUtf8(backup) + " no longer exists");
    if (saveFolder.empty() || saveFolder == saveFolder.root_path())
        throw std::runtime_error("The save folder is not set");
    const fs::path absBackup = fs::absolute(backup), absSave = fs::absolute(saveFolder);
    if (absBackup == absSave || isInside(absBackup, absSave) || isInside(absSave, absBackup))
        throw std::runtime_error("The backup and the save folder overlap");

    recoverInterruptedRestore(request.saveFolder);

    RestoreResult result;
    if (fs::exists(saveFolder)) {
        if (!fs::is_directory(saveFolder))
            throw std::runtime_error("The save folder " + toUtf8(saveFolder) + " is not a folder");
        // The safety copy gets its final name only once complete, like every other copy.
        const fs::path parent = root / "before-restore";
        const fs::path finalName = parent / (request.timestamp + "_savefile");
        const fs::path partial = parent / ("." + request.timestamp + "_savefile.partial");
        if (fs::exists(finalName))
            throw std::runtime_error("A safety copy with this time already exists; try again in a second");
        fs::create_directories(parent);
        fs::remove_all(partial);
        try {
            copyTree(saveFolder, partial);
        } catch (...) {
            std::error_code ignored;
            fs::remove_all(partial, ignored);
            throw;
        }
        fs::rename(partial, finalName);
        result.safetyCopy = toUtf8(finalName.lexically_normal().make_preferred());
    }

    const fs::path staging = stagingOf(saveFolder), replaced = replacedOf(saveFolder);
    try {
        copyTree(backup, staging);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
    const bool hadSaveFolder = fs::exists(saveFolder);
    if (hadSaveFolder) {
        try {
            fs::rename(saveFolder, replaced);
        } catch (...) {
            // A file of the save folder is in use: it stays exactly as it was.
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            throw;
        }
    }
    try {
        fs::rename(staging, saveFolder);
    } catch (...) {
        std::error_code ignored;
        if (hadSaveFolder)
            fs::rename(replaced, saveFolder, ignored);
        fs::remove_all(staging, ignored);
        throw;
    }
    std::error_code removeError;
    fs::remove_all(replaced, removeError);
    if (removeError)
        logLine("Could not remove the replaced save folder: " + removeError.message());
    return result;
}

} // namespace kestrane
