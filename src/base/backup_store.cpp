#include "base/backup_store.h"

#include "base/backup_records.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/path_rules.h"
#include "base/timestamp.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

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

std::string reasonOf(const std::error_code &error)
{
    return error.message();
}

[[noreturn]] void failWhole(fileops::ErrorKind kind, const std::string &path, const std::error_code &error)
{
    if (kind == fileops::ErrorKind::OutOfSpace)
        throw BackupFailure(BackupFailure::Reason::OutOfSpace, "The backup drive is full (" + path + ")");
    throw BackupFailure(BackupFailure::Reason::Device, "A drive failed while copying " + path + ": " + reasonOf(error));
}

bool stopsEverything(fileops::ErrorKind kind)
{
    return kind == fileops::ErrorKind::OutOfSpace || kind == fileops::ErrorKind::Device;
}

// The history's own rules, with pruneHistory below.
std::optional<fs::path> freeSnapshotPath(const fs::path &history, const std::string &name);
void keepRecordedOrder(const fs::path &history, const fs::path &snapshot);

// The OS error of a failed file operation; anything else is no fault of one entry and
// rises unchanged, ending the copy.
std::error_code codeOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BackupFailure &) {
        throw;
    } catch (const std::system_error &e) {
        return e.code();
    }
}

// The walk shared by copies and by measuring them. Keeps the identities of the folders on
// the current path, so that a link back to one of them is not followed into an endless
// descent, and of the folders it must never enter.
class TreeWalk {
public:
    TreeWalk(const std::vector<std::string> &keepOut, const std::string &target)
    {
        for (const std::string &folder : keepOut) {
            if (auto id = fileops::folderId(fileops::fromUtf8(folder)))
                m_keepOut.push_back(*id);
        }
        if (!target.empty()) {
            if (auto id = fileops::folderId(fileops::fromUtf8(target)))
                m_keepOut.push_back(*id);
        }
    }
    virtual ~TreeWalk() = default;

    void walk(const std::string &source, const std::string &target)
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
        const bool isRoot = m_depth == 0;
        ++m_depth;
        struct LeaveOnExit {
            int &depth;
            ~LeaveOnExit() { --depth; }
        } leaveOnExit { m_depth };

        std::error_code error;
        fs::directory_iterator it(sourcePath, error);
        if (error) {
            if (isRoot)
                throw fs::filesystem_error("Cannot list folder", sourcePath, error);
            entryFailed(source, target, error);
            return;
        }
        for (; it != fs::directory_iterator(); it.increment(error)) {
            stopIfAsked();
            const std::string name = fileops::toUtf8(it->path().filename());
            const std::string entryPath = paths::join(source, name);
            std::error_code statError;
            const fileops::EntryInfo info = fileops::statEntry(it->path(), statError);
            if (statError)
                entryFailed(entryPath, target.empty() ? target : paths::join(target, name), statError);
            else if (info.kind == fileops::EntryKind::Folder)
                folderEntry(entryPath, target.empty() ? target : paths::join(target, name));
            else if (info.kind == fileops::EntryKind::File)
                fileEntry(entryPath, target.empty() ? target : paths::join(target, name), info);
        }
        if (error) {
            if (isRoot)
                throw fs::filesystem_error("Cannot list folder", sourcePath, error);
            entryFailed(source, target, error);
        }
    }

protected:
    void stopIfAsked() const
    {
        if (m_stop && m_stop->load(std::memory_order_relaxed))
            throw BackupFailure(BackupFailure::Reason::Stopped, "The copy was stopped");
    }
    virtual void fileEntry(const std::string &source, const std::string &target, const fileops::EntryInfo &info) = 0;
    // Where a folder is entered: false passes over it.
    virtual bool enterFolder(const std::string &source, const std::string &target) = 0;
    virtual void entryFailed(const std::string &source, const std::string &target, const std::error_code &error) = 0;

    const std::atomic<bool> *m_stop = nullptr;
    bool m_quiet = false; // measuring: the copy that follows logs what it passes over

private:
    static bool contains(const std::vector<fileops::FolderId> &ids, const fileops::FolderId &id)
    {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    void folderEntry(const std::string &entryPath, const std::string &newTarget)
    {
        const fs::path path = fileops::fromUtf8(entryPath);
        if (const auto id = fileops::folderId(path)) {
            if (contains(m_keepOut, *id)) {
                if (!m_quiet)
                    logLine("Skipped backup folder inside the save folder: " + entryPath);
                return;
            }
            if (contains(m_onPath, *id)) {
                if (!m_quiet)
                    logLine("Skipped folder link that leads back into its own path: " + entryPath);
                return;
            }
        }
        if (enterFolder(entryPath, newTarget))
            walk(entryPath, newTarget);
    }

    std::vector<fileops::FolderId> m_keepOut;
    std::vector<fileops::FolderId> m_onPath;
    int m_depth = 0;
};

// Whether a refresh would link the file at `previous` (in the current mirror) instead of
// copying the source it was copied from.
bool isUnchangedCopy(const fileops::EntryInfo &source, const fs::path &previous)
{
    std::error_code error;
    const fileops::EntryInfo old = fileops::statEntry(previous, error);
    return !error && old.kind == fileops::EntryKind::File && old.size == source.size && old.modified == source.modified;
}

// Walked with the current mirror as its target (when measuring for a linked refresh), each
// file's target is its copy there.
class TreeMeasure : public TreeWalk {
public:
    explicit TreeMeasure(const std::vector<std::string> &keepOut)
        : TreeWalk(keepOut, {})
    {
        m_quiet = true;
    }
    TreeSize size;

protected:
    void fileEntry(const std::string &, const std::string &target, const fileops::EntryInfo &info) override
    {
        ++size.files;
        size.bytes += info.size;
        if (!target.empty() && isUnchangedCopy(info, fileops::fromUtf8(target)))
            size.sharedBytes += info.size;
    }
    bool enterFolder(const std::string &, const std::string &) override { return true; }
    void entryFailed(const std::string &, const std::string &, const std::error_code &) override { }
};

// The part of a walked path below the walk's root (whose text is `rootLength` long).
std::string relativeAfter(const std::string &path, std::size_t rootLength)
{
    std::size_t start = rootLength;
    while (start < path.size() && (path[start] == '/' || path[start] == '\\'))
        ++start;
    return path.substr(start);
}

bool removeLeftover(const fs::path &path);

// What the walk saw of one entry: enough to tell that it changed since.
struct EntryState {
    fileops::EntryKind kind = fileops::EntryKind::Other;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool sameAs(const EntryState &other) const
    {
        return kind == other.kind
            && (kind == fileops::EntryKind::Folder || (size == other.size && modified == other.modified));
    }
};
// By path relative to the walk's root, in the root's own spelling: parents sort first.
using TreeState = std::map<std::string, EntryState>;

// Reads the state of every entry the copy would take, with the copy's own guards.
class TreeStateWalk : public TreeWalk {
public:
    TreeStateWalk(const std::vector<std::string> &keepOut, const std::string &target, std::size_t rootLength,
        const std::atomic<bool> *stop)
        : TreeWalk(keepOut, target)
        , m_rootLength(rootLength)
    {
        m_quiet = true;
        m_stop = stop;
    }
    TreeState state;

protected:
    void fileEntry(const std::string &source, const std::string &, const fileops::EntryInfo &info) override
    {
        state[relativeAfter(source, m_rootLength)] = { fileops::EntryKind::File, info.size, info.modified };
    }
    bool enterFolder(const std::string &source, const std::string &) override
    {
        state[relativeAfter(source, m_rootLength)] = { fileops::EntryKind::Folder, 0, 0 };
        return true;
    }
    void entryFailed(const std::string &, const std::string &, const std::error_code &) override { }

private:
    std::size_t m_rootLength;
};

class TreeCopy : public TreeWalk {
public:
    TreeCopy(const CopyOptions &options, const std::string &target)
        : TreeWalk(options.keepOut, target)
        , m_copyFile(options.copyFile ? options.copyFile : FileCopier(fileops::copyFile))
        , m_flushEachFile(options.flush == FlushMode::PerFile
              || (options.flush == FlushMode::Platform && !fileops::canFlushVolume()))
        , m_strict(options.strict)
        , m_progressSink(options.progress)
        , m_keepOut(options.keepOut)
        , m_root(target)
        , m_customCopy(static_cast<bool>(options.copyFile))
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
                if (found != now.state.end() && found->second.kind == it->second.state.kind) {
                    ++it;
                    continue;
                }
                m_changing.push_back(it->first);
                forgetCopy(it->first, it->second);
                removeLeftover(fileops::fromUtf8(paths::join(m_copyRoot, it->first)));
                it = m_seen.erase(it);
            }
            for (const auto &[relative, state] : now.state) {
                const auto seen = m_seen.find(relative);
                if (seen != m_seen.end() && seen->second.state.sameAs(state))
                    continue;
                if (underFailedFolder(relative))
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
                std::error_code ignored;
                fs::remove(fileops::fromUtf8(target), ignored);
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

    // Unchanged files are linked from `previousRoot` (the current mirror) into the copy under
    // `targetRoot` instead of copied.
    void linkUnchangedFrom(const std::string &previousRoot, const std::string &targetRoot, FileCopier linkFile,
        const manifest::Entries *previousChecksums = nullptr)
    {
        m_previousChecksums = previousChecksums;
        m_previousRoot = previousRoot;
        m_targetRoot = targetRoot;
        m_linkFile = linkFile ? std::move(linkFile) : FileCopier(fileops::hardLink);
    }

protected:
    bool enterFolder(const std::string &entryPath, const std::string &newTarget) override
    {
        const fs::path folder = fileops::fromUtf8(newTarget);
        std::error_code error;
        fs::create_directory(folder, error);
        if (error && !isFolder(folder)) {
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
        if (tryLink(info, to)) {
            seen.copied = Copied::Linked;
            return;
        }
        std::exception_ptr failure;
        try {
            if (m_checksums && !m_customCopy) {
                manifest::Hasher hasher;
                fileops::copyFileHashing(from, to, hasher);
                (*m_checksums)[checksumKeyOf(targetPath)] = hasher.digest();
            } else {
                m_copyFile(from, to);
                if (m_checksums)
                    (*m_checksums)[checksumKeyOf(targetPath)] = manifest::hashFile(to);
            }
            if (m_flushEachFile)
                fileops::flushFile(to);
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

    bool tryLink(const fileops::EntryInfo &source, const fs::path &to)
    {
        if (m_previousRoot.empty() || m_linksFailed)
            return false;
        const std::string target = fileops::toUtf8(to);
        const fs::path previous = fileops::fromUtf8(m_previousRoot + target.substr(m_targetRoot.size()));
        if (!isUnchangedCopy(source, previous))
            return false;
        try {
            m_linkFile(previous, to);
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

    FileCopier m_copyFile;
    bool m_flushEachFile;
    bool m_strict;
    ProgressSink m_progressSink;
    std::vector<std::string> m_keepOut;
    std::string m_root;
    bool m_customCopy;
    manifest::Entries *m_checksums;
    const manifest::Entries *m_previousChecksums = nullptr;
    std::string m_sourceRoot;
    std::string m_copyRoot;
    std::map<std::string, Seen> m_seen;
    std::vector<std::string> m_failedFolders;
    std::vector<std::string> m_changing;
    CopyProgress m_progress;
    std::string m_previousRoot;
    std::string m_targetRoot;
    FileCopier m_linkFile;
    bool m_linksFailed = false;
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

// Clean-up after a failure must not hide the failure itself.
void removeQuietly(const fs::path &path)
{
    try {
        removeLeftover(path);
    } catch (...) {
    }
}

// Anything at all under this name, a broken link included, makes it taken.
bool nameTaken(const fs::path &path)
{
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found)
        return false;
    return fs::exists(status) || error; // what cannot be read is not taken either
}

void removeIncompleteCopies(const fs::path &parent)
{
    std::error_code error;
    for (fs::directory_iterator it(parent, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = fileops::toUtf8(it->path().filename());
        if (endsWith(name, incompleteSuffix)
            && isFinishedBackupName(name.substr(0, name.size() - incompleteSuffix.size())))
            removeLeftover(it->path());
        // A list of missing entries whose copy never got its final name (or was deleted).
        if (endsWith(name, missingSuffix)) {
            const std::string copy = name.substr(0, name.size() - missingSuffix.size());
            if (isFinishedBackupName(copy) && !nameTaken(parent / fileops::fromUtf8(copy)))
                removeLeftover(it->path());
        }
    }
}

// The path of an entry under `root`, relative and with "/", as lists of entries keep it.
std::string relativeKey(const std::string &root, const std::string &entry)
{
    return fileops::toUtf8(fileops::fromUtf8(entry).lexically_relative(fileops::fromUtf8(root)).generic_u8string());
}

void withParentKeptOut(CopyOptions &options, const std::string &folder)
{
    options.keepOut.push_back(fileops::toUtf8(fileops::fromUtf8(folder).parent_path()));
}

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

// Makes `mirror` hold exactly the complete build: what the saves no longer have goes, then
// each file of the build replaces its old copy in one rename. A file that cannot be
// replaced keeps its old copy and is reported as in use.
void updateInPlace(const fs::path &building, const fs::path &mirror, CopyReport &report)
{
    std::vector<fs::path> stale;
    for (auto it = fs::recursive_directory_iterator(mirror); it != fs::recursive_directory_iterator(); ++it) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(building / it->path().lexically_relative(mirror), error))) {
            stale.push_back(it->path());
            it.disable_recursion_pending();
        }
    }
    for (const fs::path &path : stale)
        removeLeftover(path);
    std::vector<fs::path> built;
    for (auto it = fs::recursive_directory_iterator(building); it != fs::recursive_directory_iterator(); ++it)
        built.push_back(it->path());
    for (const fs::path &from : built) {
        const fs::path to = mirror / from.lexically_relative(building);
        try {
            if (isFolder(from)) {
                if (!isFolder(to)) {
                    removeLeftover(to);
                    fs::create_directory(to);
                }
                continue;
            }
            if (isFolder(to))
                fileops::removeTree(to);
            fileops::rename(from, to);
        } catch (const std::exception &) {
            logLine("Skipped locked file: " + fileops::toUtf8(to));
            report.skipped.push_back({ fileops::toUtf8(to), fileops::toUtf8(to) });
        }
    }
    removeLeftover(building);
}

fs::path nearestExisting(fs::path path)
{
    path = fs::absolute(path);
    while (!isFolder(path) && path.has_parent_path() && path.parent_path() != path)
        path = path.parent_path();
    return path;
}

} // namespace

std::string timestampedFolderName(std::string_view timestamp, int sequence)
{
    std::string name = std::string(timestamp) + std::string(savefileSuffix);
    if (sequence > 1)
        name += "-" + std::to_string(sequence);
    return name;
}

std::optional<BackupName> parseBackupName(std::string_view name)
{
    // <date digits>_<hhmmss>_savefile[-n]; the year is not padded, so the date part is 5+ digits.
    int sequence = 1;
    const std::size_t dash = name.rfind('-');
    if (dash != std::string_view::npos && endsWith(name.substr(0, dash), savefileSuffix)) {
        const std::string_view number = name.substr(dash + 1);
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
    for (int sequence = 1; sequence < 1000; ++sequence) {
        const std::string path = paths::join(parent, timestampedFolderName(timestamp, sequence));
        if (!nameTaken(fileops::fromUtf8(path)) && !nameTaken(fileops::fromUtf8(path + std::string(missingSuffix))))
            return path;
    }
    throw BackupFailure(BackupFailure::Reason::Other,
        "There are already 999 copies named " + timestampedFolderName(timestamp) + " in " + parent);
}

bool isFinishedBackupName(std::string_view name)
{
    return parseBackupName(name).has_value();
}

BackupFailure failureFrom(const std::system_error &error, const std::string &doing)
{
    using Reason = BackupFailure::Reason;
    const std::error_code code = error.code();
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
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
        return BackupFailure(Reason::NotAllowed,
            doing + ": the system does not allow it (no permission, or a file in it is open in another program)");
    return BackupFailure(Reason::Other, doing + ": " + code.message());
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

std::string formatByteSize(std::uint64_t bytes)
{
    static const char *units[] = { "B", "KB", "MB", "GB", "TB" };
    double value = double(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    // By hand rather than with %f, whose decimal mark follows the C locale of the process.
    char text[32];
    if (unit == 0 || value >= 10.0) {
        std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(value + 0.5), units[unit]);
    } else {
        const auto tenths = static_cast<unsigned long long>(value * 10.0 + 0.5);
        std::snprintf(text, sizeof text, "%llu.%llu %s", tenths / 10, tenths % 10, units[unit]);
    }
    return text;
}

namespace {

// Why `size` does not fit on the drive of targetFolder; none when it does.
std::optional<std::string> shortOfSpace(
    const std::string &source, const std::string &targetFolder, const TreeSize &size)
{
    const fs::path volume = nearestExisting(fileops::fromUtf8(targetFolder));
    std::error_code error;
    const fs::space_info space = fs::space(volume, error);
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
    return "The backup drive is full: " + formatByteSize(needed) + " needed, " + formatByteSize(space.available)
        + " free";
}

// What may go to make room goes first (oldest first); only then is a copy refused.
void ensureRoom(
    const std::string &source, const std::string &targetFolder, const TreeSize &size, const CopyOptions &options)
{
    while (options.makeRoom && shortOfSpace(source, targetFolder, size) && options.makeRoom()) { }
    checkSpace(source, targetFolder, size);
}

} // namespace

void checkSpace(const std::string &source, const std::string &targetFolder, const TreeSize &size)
{
    if (const auto reason = shortOfSpace(source, targetFolder, size))
        throw BackupFailure(BackupFailure::Reason::OutOfSpace, *reason);
}

namespace {

// Checksum lists are an aid to the player, never a reason to fail a backup: a list that
// cannot be written leaves the backup without one, which verification says plainly.
void writeChecksums(const fs::path &backup, const manifest::Entries &entries)
{
    try {
        manifest::write(manifest::manifestPathOf(backup), entries);
    } catch (const std::exception &e) {
        logLine(std::string("Could not write the checksum list of a backup: ") + e.what());
    }
}

void removeChecksums(const fs::path &backup)
{
    std::error_code ignored;
    fs::remove(manifest::manifestPathOf(backup), ignored);
}

void moveChecksums(const fs::path &from, const fs::path &to)
{
    std::error_code error;
    if (fs::exists(manifest::manifestPathOf(from), error))
        fs::rename(manifest::manifestPathOf(from), manifest::manifestPathOf(to), error);
    if (error)
        logLine("Could not move a checksum list: " + error.message());
}

CopyReport copyTree(const std::string &source, const std::string &target, const CopyOptions &options,
    const std::string &previousRoot, const manifest::Entries *previousChecksums = nullptr)
{
    if (!folderExists(source))
        return {};
    if (!folderExists(target))
        createFolderWithParents(target);
    const SourceWatch watch(source);
    TreeCopy copy(options, target);
    if (!previousRoot.empty())
        copy.linkUnchangedFrom(previousRoot, target, options.linkFile, previousChecksums);
    if (options.progress)
        copy.setTotals(options.measured ? *options.measured : measureTree(source, options.keepOut));
    copy.beginAt(source, target);
    try {
        copy.walk(source, target);
        if (options.settlePasses > 0 && !copy.settle(options.settlePasses)) {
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
    return copy.takeReport();
}

} // namespace

CopyReport copyDirectory(const std::string &source, const std::string &target, const CopyOptions &options)
{
    return copyTree(source, target, options, {});
}

void flushCopy(const std::string &folder, const CopyOptions &options)
{
    if (options.flush != FlushMode::Platform || !fileops::canFlushVolume())
        return; // nothing to do, or done file by file
    try {
        fileops::flushVolume(fileops::fromUtf8(folder));
    } catch (const std::system_error &error) {
        failWhole(fileops::ErrorKind::Device, folder, error.code());
    }
}

CopyReport takeTimestampedCopy(
    const std::string &source, const std::string &parentFolder, std::string_view timestamp, const CopyOptions &options)
{
    if (!folderExists(source))
        throw BackupFailure(BackupFailure::Reason::SourceMissing, "The save folder cannot be found: " + source);
    // Absolute, so that every target path of the copy starts with the work folder's path.
    const std::string parent = absoluteText(parentFolder);
    // Copies interrupted by a crash or kill are never finished: the save has moved on since.
    removeIncompleteCopies(fileops::fromUtf8(parent));
    // A finished copy is never written again: a second copy with the same timestamp (two in
    // one second, a clock set back) takes the next free name.
    const std::string finalPath = freeBackupFolder(parent, timestamp);
    const std::string workPath = finalPath + std::string(incompleteSuffix);
    // Our own work folder must start empty, or stale files would join the copy.
    if (folderExists(workPath))
        fileops::removeTree(fileops::fromUtf8(workPath));

    CopyOptions copyOptions = options;
    withParentKeptOut(copyOptions, finalPath);
    if (options.checkSpace) {
        copyOptions.measured = measureTree(source, copyOptions.keepOut);
        ensureRoom(source, parent, *copyOptions.measured, options);
    }

    const fs::path work = fileops::fromUtf8(workPath);
    const fs::path final = fileops::fromUtf8(finalPath);
    manifest::Entries ownChecksums;
    manifest::Entries &checksums = options.checksums ? *options.checksums : ownChecksums;
    if (options.recordChecksums)
        copyOptions.checksums = &checksums;
    CopyReport report;
    try {
        createFolderWithParents(workPath);
        report = copyDirectory(source, workPath, copyOptions);
        flushCopy(workPath, options);
        // Said before the copy gets its final name, so that it never looks complete.
        std::vector<MissingEntry> missing;
        for (const SkippedFile &skipped : report.skipped)
            missing.push_back({ relativeKey(workPath, skipped.target), "in use by another program" });
        for (const FailedEntry &failed : report.failed)
            missing.push_back({ relativeKey(workPath, failed.target), failed.reason });
        for (const std::string &changing : report.unsettled)
            missing.push_back({ fileops::toUtf8(fileops::fromUtf8(changing).generic_u8string()),
                "changed in every pass of the copy" });
        if (!missing.empty())
            writeMissingList(finalPath, missing);
        removeChecksums(final); // one left by a removed backup of the same name
        fileops::rename(work, final);
    } catch (...) {
        removeQuietly(work);
        throw;
    }
    if (options.recordChecksums)
        writeChecksums(final, checksums);
    if (options.flush != FlushMode::None) {
        try {
            fileops::flushFolder(fileops::fromUtf8(parent));
        } catch (const std::exception &error) {
            logLine(std::string("Could not flush the backup folder: ") + error.what());
        }
    }
    for (SkippedFile &skipped : report.skipped)
        skipped.target = finalPath + skipped.target.substr(workPath.size());
    for (FailedEntry &failed : report.failed)
        failed.target = finalPath + failed.target.substr(workPath.size());
    report.folder = finalPath;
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
    if (!isFolder(mirror) && isFolder(retired)) {
        fileops::rename(retired, mirror);
        moveChecksums(retired, mirror);
    }
    removeLeftover(retired);
    removeChecksums(retired);
    if (!removeLeftover(building))
        throw fs::filesystem_error("Cannot clear the folder for the new mirror", building,
            std::make_error_code(std::errc::directory_not_empty));

    if (!folderExists(source)) {
        // A save folder that is gone for a moment must not wipe the last good mirror.
        logLine("Save folder not found, mirror left as it was: " + source);
        if (!isFolder(mirror))
            createFolderWithParents(target);
        CopyReport report;
        report.sourceMissing = true;
        return report;
    }

    CopyOptions copyOptions = options;
    withParentKeptOut(copyOptions, target);
    copyOptions.keepOut.push_back(target);
    const std::string linkFrom = options.linkUnchanged && isFolder(mirror) ? target : "";
    if (options.checkSpace) {
        copyOptions.measured = measureTree(source, copyOptions.keepOut, linkFrom);
        ensureRoom(source, fileops::toUtf8(mirror.parent_path()), *copyOptions.measured, options);
    }

    const std::string buildingPath = fileops::toUtf8(building);
    manifest::Entries ownChecksums;
    manifest::Entries &checksums = options.checksums ? *options.checksums : ownChecksums;
    if (options.recordChecksums)
        copyOptions.checksums = &checksums;
    const std::optional<manifest::Entries> previousChecksums
        = options.recordChecksums && isFolder(mirror) ? manifest::readFor(mirror) : std::nullopt;
    CopyReport report;
    std::vector<MissingEntry> missing; // entries the new mirror has no copy of at all
    try {
        createFolderWithParents(buildingPath);
        report
            = copyTree(source, buildingPath, copyOptions, linkFrom, previousChecksums ? &*previousChecksums : nullptr);

        // A file that could not be copied keeps the copy it had in the previous mirror.
        const FileCopier copyFile = options.copyFile ? options.copyFile : FileCopier(fileops::copyFile);
        auto keepPrevious = [&](std::string &entryTarget, const std::string &reason) {
            const std::string relative = entryTarget.substr(buildingPath.size());
            const fs::path previous = fileops::fromUtf8(target + relative);
            std::error_code error;
            bool kept = false;
            if (fs::is_regular_file(previous, error)) {
                try {
                    copyFile(previous, fileops::fromUtf8(entryTarget));
                    if (options.recordChecksums) {
                        const std::u8string generic
                            = fileops::fromUtf8(entryTarget).lexically_relative(building).generic_u8string();
                        const std::string key(generic.begin(), generic.end());
                        const auto known
                            = previousChecksums ? previousChecksums->find(key) : manifest::Entries::const_iterator();
                        checksums[key] = previousChecksums && known != previousChecksums->end()
                            ? known->second
                            : manifest::hashFile(fileops::fromUtf8(entryTarget));
                    }
                    if (options.flush == FlushMode::PerFile
                        || (options.flush == FlushMode::Platform && !fileops::canFlushVolume()))
                        fileops::flushFile(fileops::fromUtf8(entryTarget));
                    kept = true;
                } catch (const std::system_error &e) {
                    const fileops::ErrorKind kind = fileops::classifyError(e.code());
                    if (stopsEverything(kind))
                        failWhole(kind, fileops::toUtf8(previous), e.code());
                    // Otherwise the file stays missing, as it would have without a previous copy.
                }
            }
            if (!kept)
                missing.push_back({ relativeKey(buildingPath, entryTarget), reason });
            entryTarget = target + relative;
        };
        for (SkippedFile &skipped : report.skipped)
            keepPrevious(skipped.target, "in use by another program");
        for (FailedEntry &failed : report.failed)
            keepPrevious(failed.target, failed.reason);
        flushCopy(buildingPath, options);
        // Said before the swap: a kill in between marks a complete mirror, never the reverse.
        if (!missing.empty())
            writeMissingList(target, missing);
    } catch (...) {
        removeQuietly(building);
        throw;
    }

    // The mirror's list goes with it, first: a kill during the swap leaves a mirror without
    // a list, never a list that describes another mirror.
    moveChecksums(mirror, retired);
    if (isFolder(mirror)) {
        try {
            (options.renameFolder ? options.renameFolder : FileCopier(fileops::rename))(mirror, retired);
        } catch (const std::system_error &error) {
            if (stopsEverything(fileops::classifyError(error.code()))) {
                removeQuietly(building);
                moveChecksums(retired, mirror);
                throw;
            }
            // Windows refuses to rename a folder while any file in it is open elsewhere (a
            // preview pane, a scanner, a sync client): the complete build moves in file by
            // file instead, rather than leaving the mirror stale for the whole run.
            removeChecksums(retired);
            updateInPlace(building, mirror, report);
            report.refreshedInPlace = true;
            if (options.recordChecksums)
                writeChecksums(mirror, checksums);
            if (missing.empty())
                removeMissingList(target);
            return report;
        }
    }
    try {
        fileops::rename(building, mirror);
    } catch (...) {
        std::error_code ignored;
        fs::rename(retired, mirror, ignored);
        if (!ignored)
            moveChecksums(retired, mirror);
        removeQuietly(building);
        throw;
    }
    if (options.recordChecksums)
        writeChecksums(mirror, checksums);
    if (missing.empty())
        removeMissingList(target);
    // A refresh whose links failed shares nothing: its snapshot would cost a whole copy.
    // The name comes from the catalog, which is input: only a plain copy name is used.
    if (!options.historyName.empty() && isFinishedBackupName(options.historyName) && !report.linksFailed
        && isFolder(retired)) {
        const fs::path history = mirror.parent_path() / fileops::fromUtf8(mirrorHistoryFolder);
        try {
            createFolderWithParents(fileops::toUtf8(history));
            if (const auto snapshot = freeSnapshotPath(history, options.historyName)) {
                removeChecksums(*snapshot);
                fileops::rename(retired, *snapshot);
                moveChecksums(retired, *snapshot);
                keepRecordedOrder(history, *snapshot);
                report.snapshot = fileops::toUtf8(*snapshot);
            }
        } catch (const std::exception &error) {
            logLine(std::string("Could not keep the previous mirror in the history: ") + error.what());
        }
    }
    removeLeftover(retired);
    removeChecksums(retired);
    return report;
}

namespace {

std::optional<fileops::ExclusiveLock> tryLock(const fs::path &lockFile, const std::string &backupFolder)
{
    try {
        return fileops::ExclusiveLock::tryAcquire(lockFile);
    } catch (const std::system_error &error) {
        throw BackupFailure(BackupFailure::Reason::Device,
            "The backup folder cannot be written: " + backupFolder + " (" + reasonOf(error.code()) + ")");
    }
}

} // namespace

fileops::ExclusiveLock lockBackupFolder(const std::string &backupFolder, std::chrono::milliseconds wait)
{
    try {
        createFolderWithParents(backupFolder);
    } catch (const fs::filesystem_error &error) {
        throw BackupFailure(BackupFailure::Reason::Device,
            "The backup folder cannot be reached: " + backupFolder + " (" + reasonOf(error.code()) + ")");
    }
    const fs::path lockFile = fileops::fromUtf8(paths::join(backupFolder, lockFileName));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::optional<fileops::ExclusiveLock> lock = tryLock(lockFile, backupFolder);
        if (lock)
            return std::move(*lock);
        if (std::chrono::steady_clock::now() >= deadline)
            throw BackupFailure(BackupFailure::Reason::FolderBusy, "Another Kestrane is backing up into this folder");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void repairBackupFolder(const std::string &backupFolder)
{
    const fs::path root = fileops::fromUtf8(backupFolder);
    const fs::path mirror = root / fileops::fromUtf8(currentSaveFolder);
    const fs::path retired = fileops::fromUtf8(fileops::toUtf8(mirror) + std::string(retiredSuffix));
    const fs::path building = fileops::fromUtf8(fileops::toUtf8(mirror) + std::string(incompleteSuffix));
    if (!isFolder(mirror) && isFolder(retired)) {
        fileops::rename(retired, mirror);
        moveChecksums(retired, mirror);
        logLine("Put back the mirror of an interrupted refresh: " + fileops::toUtf8(mirror));
    }
    removeLeftover(retired);
    removeChecksums(retired);
    removeLeftover(building);
    for (std::string_view folder : { firstBootFolder, manualSaveFolder, beforeRestoreFolder, mirrorHistoryFolder })
        removeIncompleteCopies(root / fileops::fromUtf8(folder));
    for (const char *suffix : { "", ".link" })
        removeLeftover(root / fileops::fromUtf8(std::string(linkProbeName) + suffix));
}

std::optional<bool> canLinkFiles(const std::string &folder, const FileCopier &linkFile)
{
    const fs::path probe = fileops::fromUtf8(folder) / fileops::fromUtf8(linkProbeName);
    const fs::path link = fileops::fromUtf8(fileops::toUtf8(probe) + ".link");
    struct RemoveOnExit {
        const fs::path &probe, &link;
        ~RemoveOnExit()
        {
            std::error_code ignored;
            fs::remove(link, ignored);
            fs::remove(probe, ignored);
        }
    } removeOnExit { probe, link };
    {
        std::error_code ignored;
        fs::remove(link, ignored);
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        out << "Kestrane checks whether this drive can link files; remove me if I stay.\n";
        out.close();
        if (!out)
            return std::nullopt;
    }
    try {
        (linkFile ? linkFile : FileCopier(fileops::hardLink))(probe, link);
    } catch (const std::system_error &error) {
        // A drive that is full or failing says nothing about links.
        if (stopsEverything(fileops::classifyError(error.code())))
            return std::nullopt;
        return false;
    }
    return true;
}

} // namespace kestrane::backup

namespace kestrane::backup {
namespace {

std::optional<std::time_t> timeOfStamp(const std::string &stamp)
{
    std::tm local {};
    if (std::sscanf(stamp.c_str(), "%4d%2d%2d_%2d%2d%2d", &local.tm_year, &local.tm_mon, &local.tm_mday, &local.tm_hour,
            &local.tm_min, &local.tm_sec)
        != 6)
        return std::nullopt;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    if (t == std::time_t(-1))
        return std::nullopt;
    return t;
}

struct Snapshot {
    std::time_t named; // the time in its name: when that mirror was made
    fs::file_time_type recorded; // when the history kept it (its folder's write time)
    fs::path path;
};

std::time_t toTimeT(fs::file_time_type time)
{
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()
        + std::chrono::duration_cast<std::chrono::system_clock::duration>(time - fs::file_time_type::clock::now()));
}

// The finished snapshots, oldest first by the time the history recorded for them: the name
// cannot say, since the clock that named them may have been set back since.
std::vector<Snapshot> listSnapshots(const fs::path &history)
{
    std::vector<Snapshot> snapshots;
    std::error_code error;
    for (fs::directory_iterator it(history, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = fileops::toUtf8(it->path().filename());
        if (!isFinishedBackupName(name) || !isFolder(it->path()))
            continue;
        const auto named = timeOfStamp(name);
        std::error_code timeError;
        const fs::file_time_type recorded = fs::last_write_time(it->path(), timeError);
        if (named)
            snapshots.push_back({ *named, timeError ? fs::file_time_type::min() : recorded, it->path() });
    }
    std::sort(snapshots.begin(), snapshots.end(), [](const Snapshot &a, const Snapshot &b) {
        return std::tie(a.recorded, a.named, a.path) < std::tie(b.recorded, b.named, b.path);
    });
    return snapshots;
}

// Two mirrors named in one second (a clock set back, two runs in a row): the later one
// takes the next free second rather than being dropped.
std::optional<fs::path> freeSnapshotPath(const fs::path &history, const std::string &name)
{
    fs::path path = history / fileops::fromUtf8(name);
    const std::string stamp = name.substr(0, name.size() - std::min(name.size(), savefileSuffix.size()));
    const auto named = timeOfStamp(stamp);
    for (int next = 1; named && next <= 60 && fs::exists(fs::symlink_status(path)); ++next)
        path = history / fileops::fromUtf8(timestampedFolderName(localTimestamp(*named + next)));
    std::error_code error;
    if (fs::exists(fs::symlink_status(path, error)))
        return std::nullopt;
    return path;
}

// Records when the history kept a snapshot: now, and after every other snapshot whatever the
// clock says, so that the cap's order holds after the clock was set back. A mirror made days
// ago and kept now counts from now: it is the state the saves had when this run began.
void keepRecordedOrder(const fs::path &history, const fs::path &snapshot)
{
    fs::file_time_type recorded = fs::file_time_type::clock::now();
    // Two seconds: some systems read folder times to the whole second only.
    for (const Snapshot &other : listSnapshots(history))
        if (other.path != snapshot && other.recorded >= recorded)
            recorded = other.recorded + std::chrono::seconds(2);
    try {
        fileops::setWriteTime(snapshot, recorded);
    } catch (const std::system_error &error) {
        logLine(std::string("Could not record when the mirror was kept in the history: ") + error.what());
    }
}

// Renamed to a work name first, so that a kill never leaves a partial snapshot under a
// final name.
bool removeSnapshot(const fs::path &snapshot)
{
    const fs::path work = fileops::fromUtf8(fileops::toUtf8(snapshot) + std::string(incompleteSuffix));
    try {
        fileops::rename(snapshot, work);
        removeChecksums(snapshot);
        fileops::removeTree(work);
        return true;
    } catch (const std::exception &e) {
        logLine(std::string("Could not remove an old mirror snapshot: ") + e.what());
        return false;
    }
}

// Files reachable under `folder`, by identity, with their sizes.
void collectFiles(const fs::path &folder, std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> &files)
{
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        std::error_code statError;
        const fileops::EntryInfo info = fileops::statEntry(it->path(), statError);
        if (statError || info.kind != fileops::EntryKind::File)
            continue;
        if (const auto id = fileops::folderId(it->path()))
            files[{ id->device, id->index }] = info.size;
    }
}

} // namespace

std::vector<std::string> pruneHistory(const std::string &historyFolder, const std::string &mirror,
    const std::string &now, std::uint64_t capBytes, std::uint64_t keepFree)
{
    const auto nowTime = timeOfStamp(now);
    if (!nowTime)
        return {};
    const std::vector<Snapshot> snapshots = listSnapshots(fileops::fromUtf8(historyFolder));

    std::vector<std::string> removed;
    auto remove = [&](const fs::path &snapshot) {
        removeSnapshot(snapshot);
        removed.push_back(fileops::toUtf8(snapshot));
    };

    // The 2-hour / 24-hour rule: within a clock hour older than 2 hours, the newest stays.
    // A snapshot counts from when it was kept (or made, if later); a time in the future counts
    // as now: it was taken before the clock went back. The newest always stays.
    std::vector<std::time_t> counted;
    for (const Snapshot &snapshot : snapshots)
        counted.push_back(std::min(snapshot.recorded == fs::file_time_type::min()
                ? snapshot.named
                : std::max(snapshot.named, toTimeT(snapshot.recorded)),
            *nowTime));
    std::vector<Snapshot> kept;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const std::time_t t = counted[i];
        const double age = std::difftime(*nowTime, t);
        const bool newestOfItsHour = std::none_of(
            counted.begin(), counted.end(), [t](std::time_t other) { return other > t && other / 3600 == t / 3600; });
        if (i + 1 == snapshots.size() || age <= 2 * 3600 || (age <= 24 * 3600 && newestOfItsHour))
            kept.push_back(snapshots[i]);
        else
            remove(snapshots[i].path);
    }

    // The cap, oldest first: bytes only the history holds, and the room the next copy needs.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> inMirror;
    collectFiles(fileops::fromUtf8(mirror), inMirror);
    auto historyOnlyBytes = [&] {
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> inHistory;
        for (const Snapshot &snapshot : kept)
            collectFiles(snapshot.path, inHistory);
        std::uint64_t bytes = 0;
        for (const auto &[id, size] : inHistory)
            bytes += inMirror.count(id) ? 0 : size;
        return bytes;
    };
    auto freeBytes = [&] {
        std::error_code spaceError;
        const fs::space_info space = fs::space(fileops::fromUtf8(historyFolder), spaceError);
        return spaceError ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(space.available);
    };
    // The newest snapshot is what undoes a damage the last refresh caught: it stays.
    while (kept.size() > 1 && (historyOnlyBytes() > capBytes || freeBytes() < keepFree)) {
        remove(kept.front().path);
        kept.erase(kept.begin());
    }
    return removed;
}

bool removeOldestSnapshot(const std::string &historyFolder)
{
    const std::vector<Snapshot> snapshots = listSnapshots(fileops::fromUtf8(historyFolder));
    if (snapshots.size() < 2 || !removeSnapshot(snapshots.front().path))
        return false;
    logLine("Removed an old mirror snapshot to make room: " + fileops::toUtf8(snapshots.front().path));
    return true;
}

} // namespace kestrane::backup
