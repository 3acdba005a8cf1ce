/*
 * Maps one backup root to the paths beneath it. A single switch gives each kind of copy its folder
 * name, and the path getters join that name, or the mirror's, to the root. The object keeps only a
 * pointer to its file system, so the file system must outlive it.
 */
#include "base/backup_folder.h"

#include "base/backup_layout.h"
#include "base/file_ops.h"
#include "base/path_rules.h"

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

std::string_view folderOf(CopyKind kind)
{
    switch (kind) {
    case CopyKind::Launch:
        return firstBootFolder;
    case CopyKind::Manual:
        return manualSaveFolder;
    case CopyKind::BeforeRestore:
        return beforeRestoreFolder;
    case CopyKind::History:
        return mirrorHistoryFolder;
    }
    // Reached only by a value outside the enum, which then lands in the history.
    return mirrorHistoryFolder;
}

} // namespace

BackupFolder::BackupFolder(std::string root, const FileSystem &files)
    : m_root(std::move(root))
    , m_files(&files)
{
}

std::string BackupFolder::copies(CopyKind kind) const
{
    return paths::join(m_root, folderOf(kind));
}

std::string BackupFolder::mirror() const
{
    return paths::join(m_root, currentSaveFolder);
}

std::string BackupFolder::history() const
{
    return copies(CopyKind::History);
}

std::vector<std::string> BackupFolder::keepOut() const
{
    return { m_root, copies(CopyKind::Launch), copies(CopyKind::Manual), mirror(), copies(CopyKind::BeforeRestore),
        history() };
}

std::string BackupFolder::relativeName(CopyKind kind, std::string_view name)
{
    return paths::join(folderOf(kind), name);
}

// Works on the path's text alone. A trailing slash leaves an empty filename, hence the step to the
// parent: "B/current-save/" gives B, and "B/manual-save/x" also gives B, one level further up.
std::string BackupFolder::holding(const std::string &copy)
{
    const fs::path path = fileops::fromUtf8(copy).lexically_normal();
    const fs::path folder = path.has_filename() ? path : path.parent_path();
    return fileops::toUtf8(folder.filename() == fileops::fromUtf8(currentSaveFolder)
            ? folder.parent_path()
            : folder.parent_path().parent_path());
}

} // namespace kestrane::backup
