#include "base/tree_copy.h"

#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/path_rules.h"
#include "base/store_internal.h"
#include "base/tree_walk.h"

#include <cctype>
#include <map>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

class TreeCopy : public TreeWalk {
public:
    TreeCopy(const CopyOptions &options, const std::string &target)
        : TreeWalk(options.keepOut, target)
        , m_files(filesOf(options))
        , m_flushEachFile(options.flush == FlushMode::PerFile
              || (options.flush == FlushMode::Platform && !fileops::canFlushVolume()))
        , m_strict(options.strict)
        , m_progressSink(options.progress)
        , m_keepOut(options.keepOut)
        , m_root(target)
        , m_checksums(options.checksums)
    {
        m_stop = options.stop;
    }

    // The walk from `source` into `target` is about to begin: what it sees is recorded.
    void beginAt(const std::string &source, const std::string &target)
    {
        m_sourceRoot = source;
        m_copyRoot = target;
    }

    // A copy is one moment of the saves: what changed in them while they were copied (entries
    // added or gone, a size or a write time that moved) is copied again, until a pass finds
    // nothing new or `passes` have been made. False when the saves never settled.
    bool settle(int passes)
    {
        for (int pass = 0; pass < passes; ++pass) {
            TreeStateWalk now(m_keepOut, m_copyRoot, m_sourceRoot.size(), m_stop);
            now.walk(m_sourceRoot, {});
            m_changing.clear();
            // Gone, or a file that became a folder (or back): its copy goes.
            for (auto it = m_seen.begin(); it != m_seen.end();) {
                const auto found = now.state.find(it->first);
                if ((found != now.state.end() && found->second.kind == it->second.state.kind)
                    || m_nameClashes.count(it->first)) {
                    ++it;
                    continue;
                }
                m_changing.push_back(it->first);
                forgetCopy(it->first, it->second);
                removeLeftover(fileops::fromUtf8(paths::join(m_copyRoot, it->first)), m_files);
                it = m_seen.erase(it);
            }
            for (const auto &[relative, state] : now.state) {
                const auto seen = m_seen.find(relative);
                if (seen != m_seen.end() && seen->second.state.sameAs(state))
                    continue;
                // Its name holds another file's copy, which removing "its" copy would remove.
                if (underFailedFolder(relative) || m_nameClashes.count(relative))
                    continue;
                m_changing.push_back(relative);
                const std::string source = paths::join(m_sourceRoot, relative);
                const std::string target = paths::join(m_copyRoot, relative);
                if (state.kind == fileops::EntryKind::Folder) {
                    if (enterFolder(source, target))
                        m_seen[relative] = { state, Copied::No };
                    continue;
                }
                if (seen != m_seen.end())
                    forgetCopy(relative, seen->second);
                // Never written in place: the old copy may be a link shared with the last mirror.
                try {
                    m_files.removeFile(fileops::fromUtf8(target));
                } catch (const std::system_error &) {
                    // The copy over it reports what is wrong there.
                }
                fileEntry(source, target, { state.kind, state.size, state.modified });
            }
            if (m_changing.empty())
                return true;
        }
        return m_changing.empty();
    }

    // Entries that still changed in the last pass of settle.
    const std::vector<std::string> &changing() const { return m_changing; }

    void setTotals(const TreeSize &totals)
    {
        m_progress.totalFiles = totals.files;
        m_progress.totalBytes = totals.bytes;
    }

    CopyReport takeReport() { return std::move(m_report); }

    void noteWritten(std::vector<std::string> *written) { m_written = written; }

    // The checksum list names the folders the copy made that hold nothing (see Entries).
    void listEmptyFolders()
    {
        if (!m_checksums)
            return;
        std::set<fs::path> parents;
        for (const auto &[relative, seen] : m_seen)
            parents.insert(fileops::fromUtf8(relative).parent_path());
        for (const auto &[relative, seen] : m_seen) {
            if (seen.state.kind == fileops::EntryKind::Folder && !parents.count(fileops::fromUtf8(relative)))
                (*m_checksums)[checksumKeyOf(paths::join(m_copyRoot, relative)) + '/'] = {};
        }
    }

    // Unchanged files are linked from `previousRoot` (the current mirror) into the copy under
    // `targetRoot` instead of copied.
    void linkUnchangedFrom(const std::string &previousRoot, const std::string &targetRoot,
        const manifest::Entries *previousChecksums = nullptr)
    {
        m_previousChecksums = previousChecksums;
        m_previousRoot = previousRoot;
        m_targetRoot = targetRoot;
    }

protected:
    bool enterFolder(const std::string &entryPath, const std::string &newTarget) override
    {
        const fs::path folder = fileops::fromUtf8(newTarget);
        // Two folders that differ only in case would become one on a drive that ignores case,
        // and files of the one could replace those of the other: the second is left out whole.
        if (const auto other = m_files.otherSpelling(folder)) {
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
        m_seen[relativeOf(entryPath)] = { { fileops::EntryKind::Folder, 0, 0 }, Copied::No };
        return true;
    }

    void fileEntry(const std::string &entryPath, const std::string &targetPath, const fileops::EntryInfo &info) override
    {
        const fs::path from = fileops::fromUtf8(entryPath);
        const fs::path to = fileops::fromUtf8(targetPath);
        // The state read before the copy: a write during the copy shows as a change.
        Seen &seen = m_seen[relativeOf(entryPath)];
        seen = { { fileops::EntryKind::File, info.size, info.modified }, Copied::No };
        // A copy writes into a folder of its own: a name there already is another file's, on
        // a drive that ignores case (two save files that differ only in case).
        if (const auto other = m_files.otherSpelling(to)) {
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
        m_seen[relativeOf(entryPath)].copied = Copied::Written;
        if (m_written)
            m_written->push_back(checksumKeyOf(targetPath));
        reportProgress();
    }

    void reportProgress()
    {
        if (m_progressSink) {
            m_progress.files = m_report.files + m_report.linkedFiles;
            m_progress.bytes = m_report.bytes + m_report.linkedBytes;
            m_progressSink(m_progress);
        }
    }

    void nameClash(const std::string &source, const std::string &target, const std::string &other)
    {
        const std::string reason = "its name differs from " + (other.empty() ? std::string("another file's") : other)
            + " only in upper and lower case, which the backup drive does not tell apart";
        if (m_strict)
            throw BackupFailure(BackupFailure::Reason::Entry, "Could not copy " + source + ": " + reason);
        logLine("Could not copy " + source + ": " + reason);
        m_nameClashes.insert(relativeOf(source));
        m_report.failed.push_back({ source, target, reason, true });
    }

    // Whether another entry of the same save folder has this name apart from (ASCII) case: its
    // previous copy may then be found under this name on a drive that ignores case.
    bool hasCaseTwin(const fs::path &source)
    {
        const fs::path folder = source.parent_path();
        auto known = m_foldedNames.find(folder);
        if (known == m_foldedNames.end()) {
            std::map<std::string, int> counts;
            std::error_code error;
            for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator();
                 it.increment(error))
                ++counts[folded(fileops::toUtf8(it->path().filename()))];
            known = m_foldedNames.emplace(folder, std::move(counts)).first;
        }
        const auto count = known->second.find(folded(fileops::toUtf8(source.filename())));
        return count != known->second.end() && count->second > 1;
    }

    static std::string folded(std::string name)
    {
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
    }

    bool tryLink(const fileops::EntryInfo &source, const fs::path &from, const fs::path &to)
    {
        if (m_previousRoot.empty() || m_linksFailed || hasCaseTwin(from))
            return false;
        const std::string target = fileops::toUtf8(to);
        const fs::path previous = fileops::fromUtf8(m_previousRoot + target.substr(m_targetRoot.size()));
        if (!isUnchangedCopy(source, previous))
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

    void entryFailed(const std::string &source, const std::string &target, const std::error_code &error) override
    {
        const fileops::ErrorKind kind = fileops::classifyError(error);
        if (stopsEverything(kind))
            failWhole(kind, source, error);
        std::error_code statusError;
        if (kind == fileops::ErrorKind::Gone
            && !fs::exists(fs::symlink_status(fileops::fromUtf8(source), statusError))) {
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

private:
    // The name a copied file has in the checksum list: relative to the copy, '/' between folders.
    std::string checksumKeyOf(const std::string &targetPath) const
    {
        const std::u8string generic
            = fileops::fromUtf8(targetPath).lexically_relative(fileops::fromUtf8(m_root)).generic_u8string();
        return std::string(generic.begin(), generic.end());
    }

    enum class Copied { No, Written, Linked };
    struct Seen {
        EntryState state;
        Copied copied = Copied::No;
    };

    std::string relativeOf(const std::string &source) const { return relativeAfter(source, m_sourceRoot.size()); }

    // A folder the copy could not make, or an entry below it: reported once, not retried.
    bool underFailedFolder(const std::string &relative) const
    {
        for (const std::string &folder : m_failedFolders) {
            if (relative.compare(0, folder.size(), folder) == 0
                && (relative.size() == folder.size() || relative[folder.size()] == '/'
                    || relative[folder.size()] == '\\'))
                return true;
        }
        return false;
    }

    // The copy of `relative` is about to be replaced or removed: it no longer counts, and
    // what was reported about it no longer holds.
    void forgetCopy(const std::string &relative, const Seen &seen)
    {
        if (seen.copied == Copied::Written) {
            --m_report.files;
            m_report.bytes -= seen.state.size;
        } else if (seen.copied == Copied::Linked) {
            --m_report.linkedFiles;
            m_report.linkedBytes -= seen.state.size;
        }
        const std::string target = paths::join(m_copyRoot, relative);
        std::erase_if(m_report.skipped, [&](const SkippedFile &entry) { return entry.target == target; });
        std::erase_if(m_report.failed, [&](const FailedEntry &entry) { return entry.target == target; });
        if (m_checksums)
            m_checksums->erase(checksumKeyOf(target));
    }

    const FileSystem &m_files;
    bool m_flushEachFile;
    bool m_strict;
    ProgressSink m_progressSink;
    std::vector<std::string> m_keepOut;
    std::string m_root;
    manifest::Entries *m_checksums;
    std::vector<std::string> *m_written = nullptr;
    const manifest::Entries *m_previousChecksums = nullptr;
    std::string m_sourceRoot;
    std::string m_copyRoot;
    std::map<std::string, Seen> m_seen;
    std::vector<std::string> m_failedFolders;
    std::set<std::string> m_nameClashes; // entries refused because another file holds their name
    std::map<fs::path, std::map<std::string, int>> m_foldedNames; // by source folder
    std::vector<std::string> m_changing;
    CopyProgress m_progress;
    std::string m_previousRoot;
    std::string m_targetRoot;
    bool m_linksFailed = false;
    CopyReport m_report;
};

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
    if (!folderExists(source))
        return {};
    TreeMeasure measure(keepOut);
    try {
        measure.walk(source, linkFrom);
    } catch (const fs::filesystem_error &) {
        // What cannot be listed cannot be copied either; the copy reports it.
    }
    return measure.size;
}

CopyReport copyTree(const std::string &source, const std::string &target, const CopyOptions &options,
    const std::string &previousRoot, const manifest::Entries *previousChecksums, std::vector<std::string> *written)
{
    if (!folderExists(source))
        return {};
    if (!folderExists(target))
        createFolderWithParents(target, filesOf(options));
    const SourceWatch watch(source);
    TreeCopy copy(options, target);
    copy.noteWritten(written);
    if (!previousRoot.empty())
        copy.linkUnchangedFrom(previousRoot, target, previousChecksums);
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
