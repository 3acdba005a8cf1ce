#include "base/tree_copy.h"

#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/path_rules.h"
#include "base/store_internal.h"
#include "base/tree_copy_internal.h"
#include "base/tree_walk.h"

#include <cctype>
#include <map>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrane::backup {

bool TreeCopy::enterFolder(const std::string &entryPath, const std::string &newTarget)
{
    const fs::path folder = fileops::fromUtf8(newTarget);
    // Two folders that differ only in case would become one on a drive that ignores case,
    // and files of the one could replace those of the other: the second is left out whole.
    const bool taken = mayBeTaken(newTarget);
    if (const auto other = taken ? m_files.otherSpelling(folder) : std::nullopt) {
        m_failedFolders.push_back(relativeOf(entryPath));
        nameClash(entryPath, newTarget, *other);
        return false;
    }
    std::error_code error;
    try {
        m_files.createFolder(folder);
    } catch (const std::system_error &failure) {
        error = failure.code();
    }
    if (error) {
        m_failedFolders.push_back(relativeOf(entryPath));
        entryFailed(entryPath, newTarget, error);
        return false;
    }
    if (!taken)
        m_madeFolders[newTarget];
    m_seen[relativeOf(entryPath)] = { { fileops::EntryKind::Folder, 0, 0 }, Copied::No };
    return true;
}

void TreeCopy::fileEntry(const std::string &entryPath, const std::string &targetPath, const fileops::EntryInfo &info)
{
    const fs::path from = fileops::fromUtf8(entryPath);
    const fs::path to = fileops::fromUtf8(targetPath);
    // The state read before the copy: a write during the copy shows as a change.
    Seen &seen = m_seen[relativeOf(entryPath)];
    seen = { { fileops::EntryKind::File, info.size, info.modified }, Copied::No };
    // A copy writes into a folder of its own: a name there already is another file's, on
    // a drive that ignores case (two save files that differ only in case).
    if (const auto other = mayBeTaken(targetPath) ? m_files.otherSpelling(to) : std::nullopt) {
        nameClash(entryPath, targetPath, *other);
        return;
    }
    if (tryLink(info, from, to)) {
        seen.copied = Copied::Linked;
        return;
    }
    std::exception_ptr failure;
    try {
        if (m_checksums) {
            manifest::Hasher hasher;
            m_files.copyFileHashing(from, to, hasher);
            (*m_checksums)[checksumKeyOf(targetPath)] = hasher.digest();
        } else {
            m_files.copyFile(from, to);
        }
        if (m_flushEachFile)
            m_files.flushFile(to);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        entryFailed(entryPath, targetPath, codeOf(failure));
        return;
    }
    ++m_report.files;
    m_report.bytes += info.size;
    seen.copied = Copied::Written; // a map's entries stay where they are while others join
    if (m_written)
        m_written->push_back(checksumKeyOf(targetPath));
    reportProgress();
}

bool TreeCopy::tryLink(const fileops::EntryInfo &source, const fs::path &from, const fs::path &to)
{
    if (m_previousRoot.empty() || m_linksFailed || hasCaseTwin(from))
        return false;
    const std::string target = fileops::toUtf8(to);
    const fs::path previous = fileops::fromUtf8(m_previousRoot + target.substr(m_targetRoot.size()));
    if (!isUnchangedCopy(source, previous))
        return false;
    // Size and time can stay while the content changed (a tool that keeps the time, a clock
    // set back): the source's bytes decide, which costs reads but no writes.
    if (m_checkContent && !sameContent(from, checksumKeyOf(target)))
        return false;
    try {
        m_files.hardLink(previous, to);
    } catch (const std::exception &e) {
        // FAT32, exFAT, a network share, a link limit: copy this refresh from here on.
        logLine(std::string("Could not link an unchanged file, copying instead: ") + e.what());
        m_linksFailed = true;
        m_report.linksFailed = true;
        return false;
    }
    if (m_checksums) {
        const std::string relative = checksumKeyOf(target);
        const auto known
            = m_previousChecksums ? m_previousChecksums->find(relative) : manifest::Entries::const_iterator();
        if (m_previousChecksums && known != m_previousChecksums->end()) {
            (*m_checksums)[relative] = known->second;
        } else {
            // A mirror from before checksums: its file is read once, to know it from now on.
            try {
                (*m_checksums)[relative] = manifest::hashFile(to);
            } catch (const std::exception &e) {
                logLine(std::string("Could not take the checksum of a linked file: ") + e.what());
            }
        }
    }
    ++m_report.linkedFiles;
    m_report.linkedBytes += source.size;
    reportProgress();
    return true;
}

bool TreeCopy::sameContent(const fs::path &from, const std::string &relative) const
{
    const auto known = m_previousChecksums->find(relative);
    if (known == m_previousChecksums->end())
        return false;
    try {
        return manifest::hashFile(from) == known->second;
    } catch (const std::exception &) {
        return false; // the copy that follows meets the same error and reports it
    }
}

void TreeCopy::entryFailed(const std::string &source, const std::string &target, const std::error_code &error)
{
    const fileops::ErrorKind kind = fileops::classifyError(error);
    if (stopsEverything(kind))
        failWhole(kind, source, error);
    std::error_code statusError;
    if (kind == fileops::ErrorKind::Gone && !fs::exists(fs::symlink_status(fileops::fromUtf8(source), statusError))) {
        // Games delete temporary files while they save; that is no fault of the copy.
        logLine("Left out, deleted during the copy: " + source);
        ++m_report.gone;
        return;
    }
    if (m_strict)
        throw BackupFailure(BackupFailure::Reason::Entry, "Could not copy " + source + ": " + reasonOf(error));
    if (kind == fileops::ErrorKind::InUse) {
        logLine("Skipped locked file: " + source);
        m_report.skipped.push_back({ source, target });
        return;
    }
    logLine("Could not copy " + source + ": " + reasonOf(error));
    m_report.failed.push_back({ source, target, reasonOf(error) });
}

namespace {

// The save folder must be the same folder when the walk ends as when it began: a folder
// renamed or deleted part-way leaves a copy of an arbitrary part of it.
class SourceWatch {
public:
    explicit SourceWatch(const std::string &source)
        : m_source(source)
        , m_id(fileops::folderId(fileops::fromUtf8(source)))
    {
    }
    void check() const
    {
        if (!m_id || fileops::folderId(fileops::fromUtf8(m_source)) != m_id)
            throw BackupFailure(BackupFailure::Reason::SourceChanged,
                "The save folder was moved or deleted during the copy: " + m_source);
    }

private:
    std::string m_source;
    std::optional<fileops::FolderId> m_id;
};

} // namespace

bool folderExists(const std::string &path)
{
    return isFolder(fileops::fromUtf8(path));
}

void createFolderWithParents(const std::string &path, const FileSystem &files)
{
    if (path.empty())
        throw fs::filesystem_error(
            "Cannot create folder", fs::path(), std::make_error_code(std::errc::invalid_argument));
    const fs::path folder = fs::absolute(fileops::fromUtf8(path)).lexically_normal();
    std::vector<fs::path> missing;
    for (fs::path at = folder.has_filename() ? folder : folder.parent_path(); !isFolder(at); at = at.parent_path()) {
        missing.push_back(at);
        if (!at.has_parent_path() || at.parent_path() == at)
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        files.createFolder(*it);
    if (!isFolder(folder))
        throw fs::filesystem_error("Cannot create folder", folder, std::make_error_code(std::errc::not_a_directory));
}

TreeSize measureTree(const std::string &source, const std::vector<std::string> &keepOut, const std::string &linkFrom)
{
    FolderListings unused;
    return measureAndList(source, keepOut, linkFrom, unused);
}

TreeSize measureAndList(const std::string &source, const std::vector<std::string> &keepOut, const std::string &linkFrom,
    FolderListings &listings)
{
    if (!folderExists(source))
        return {};
    TreeMeasure measure(keepOut, &listings);
    try {
        measure.walk(source, linkFrom);
    } catch (const fs::filesystem_error &) {
        // What cannot be listed cannot be copied either; the copy reports it.
    }
    return measure.size;
}

CopyReport copyTree(const std::string &source, const std::string &target, const CopyOptions &options,
    const std::string &previousRoot, const manifest::Entries *previousChecksums, std::vector<std::string> *written,
    bool checkContent, FolderListings *listed)
{
    if (!folderExists(source))
        return {};
    if (!folderExists(target))
        createFolderWithParents(target, filesOf(options));
    const SourceWatch watch(source);
    TreeCopy copy(options, target);
    copy.noteWritten(written);
    copy.listedBefore(listed);
    if (!previousRoot.empty())
        copy.linkUnchangedFrom(previousRoot, target, previousChecksums, checkContent);
    if (options.progress)
        copy.setTotals(options.measured ? *options.measured : measureTree(source, options.keepOut));
    copy.beginAt(source, target);
    try {
        copy.walk(source, target);
        if (options.settlePasses > 0 && !copy.settle(options.settlePasses)) {
            copy.listEmptyFolders();
            CopyReport report = copy.takeReport();
            report.unsettled = copy.changing();
            logLine("The saves kept changing while they were copied: " + source);
            watch.check();
            return report;
        }
    } catch (const BackupFailure &failure) {
        // Whatever failed inside a save folder that has moved, the move is the reason.
        if (failure.reason() != BackupFailure::Reason::Stopped)
            watch.check();
        throw;
    } catch (const fs::filesystem_error &error) {
        watch.check(); // a root that went away is a moved save folder, not a listing fault
        const fileops::ErrorKind kind = fileops::classifyError(error.code());
        if (stopsEverything(kind))
            failWhole(kind, source, error.code());
        throw;
    }
    watch.check();
    copy.listEmptyFolders();
    return copy.takeReport();
}

CopyReport copyDirectory(const std::string &source, const std::string &target, const CopyOptions &options)
{
    return copyTree(source, target, options, {});
}

void flushCopy(const std::string &folder, const CopyOptions &options)
{
    if (options.flush != FlushMode::Platform || !fileops::canFlushVolume())
        return; // nothing to do, or done file by file
    try {
        filesOf(options).flushVolume(fileops::fromUtf8(folder));
    } catch (const std::system_error &error) {
        // A drive that fills while its buffers are written out is full, not failing.
        const fileops::ErrorKind kind = fileops::classifyError(error.code());
        failWhole(kind == fileops::ErrorKind::OutOfSpace ? kind : fileops::ErrorKind::Device, folder, error.code());
    }
}

} // namespace kestrane::backup
