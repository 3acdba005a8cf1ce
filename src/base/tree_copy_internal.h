#pragma once

// The copy of a tree as one walk, shared by the walk itself and its checks (settle passes, case
// clashes); not for callers outside src/base.

#include "base/copy_options.h"
#include "base/debug_log.h"
#include "base/file_system.h"
#include "base/path_rules.h"
#include "base/store_internal.h"
#include "base/tree_walk.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kestrane::backup {

namespace fs = std::filesystem;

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
        std::error_code error;
        if (fs::is_empty(fileops::fromUtf8(target), error) && !error)
            m_madeFolders[target];
    }

    // A copy is one moment of the saves: what changed in them while they were copied (entries
    // added or gone, a size or a write time that moved) is copied again, until a pass finds
    // nothing new or `passes` have been made. False when the saves never settled.
    bool settle(int passes);

    // Entries that still changed in the last pass of settle.
    const std::vector<std::string> &changing() const { return m_changing; }

    void setTotals(const TreeSize &totals)
    {
        m_progress.totalFiles = totals.files;
        m_progress.totalBytes = totals.bytes;
    }

    CopyReport takeReport() { return std::move(m_report); }

    void noteWritten(std::vector<std::string> *written) { m_written = written; }

    // The walk takes the folders' listings from `listed` where they are there (see copyTree).
    void listedBefore(FolderListings *listed) { m_replay = listed; }

    // The checksum list names the folders the copy made that hold nothing (see Entries).
    void listEmptyFolders()
    {
        if (!m_checksums)
            return;
        // As text: every relative name here is built by one join per level, so text and path agree.
        std::set<std::string> parents;
        for (const auto &[relative, seen] : m_seen)
            parents.insert(paths::dirName(relative));
        for (const auto &[relative, seen] : m_seen) {
            if (seen.state.kind == fileops::EntryKind::Folder && !parents.count(relative))
                (*m_checksums)[checksumKeyOf(paths::join(m_copyRoot, relative)) + '/'] = {};
        }
    }

    // Unchanged files are linked from `previousRoot` (the current mirror, or an earlier copy)
    // into the copy under `targetRoot` instead of copied. With `checkContent`, only files that
    // `previousChecksums` lists, whose source reads to that very checksum.
    void linkUnchangedFrom(const std::string &previousRoot, const std::string &targetRoot,
        const manifest::Entries *previousChecksums = nullptr, bool checkContent = false)
    {
        m_previousChecksums = previousChecksums;
        m_previousRoot = previousRoot;
        m_targetRoot = targetRoot;
        m_checkContent = checkContent && previousChecksums;
    }

protected:
    bool enterFolder(const std::string &entryPath, const std::string &newTarget) override;

    void fileEntry(
        const std::string &entryPath, const std::string &targetPath, const fileops::EntryInfo &info) override;

    void reportProgress()
    {
        if (m_progressSink) {
            m_progress.files = m_report.files + m_report.linkedFiles;
            m_progress.bytes = m_report.bytes + m_report.linkedBytes;
            m_progressSink(m_progress);
        }
    }

    void nameClash(const std::string &source, const std::string &target, const std::string &other);

    // Whether another entry of the same save folder has this name apart from (ASCII) case: its
    // previous copy may then be found under this name on a drive that ignores case.
    bool hasCaseTwin(const fs::path &source);

    static std::string folded(std::string name);

    // Where the copy may meet an entry already at `target`'s name (the drive's own spelling of
    // it, see FileSystem::otherSpelling): anywhere but in a folder it made itself, where the
    // only names are those it wrote.
    bool mayBeTaken(const std::string &target);

    bool tryLink(const fileops::EntryInfo &source, const fs::path &from, const fs::path &to);
    // Whether the source reads to the checksum its earlier copy is listed with.
    bool sameContent(const fs::path &from, const std::string &relative) const;

    void entryFailed(const std::string &source, const std::string &target, const std::error_code &error) override;

private:
    // The name a copied file has in the checksum list: relative to the copy, '/' between folders.
    std::string checksumKeyOf(const std::string &targetPath) const
    {
        // The walk names each target by joining onto the root: the rest is the relative name,
        // found without taking both paths apart (once per file).
        if (targetPath.size() > m_root.size() && targetPath.compare(0, m_root.size(), m_root) == 0
            && (paths::isSeparator(targetPath[m_root.size()])
                || (!m_root.empty() && paths::isSeparator(m_root.back())))) {
            std::size_t start = m_root.size();
            while (start < targetPath.size() && paths::isSeparator(targetPath[start]))
                ++start;
            const std::u8string generic
                = fileops::fromUtf8(std::string_view(targetPath).substr(start)).generic_u8string();
            return std::string(generic.begin(), generic.end());
        }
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
    // Folders of the copy that were empty or new when it came, with the names it gave there (folded).
    std::map<std::string, std::set<std::string>> m_madeFolders;
    std::vector<std::string> m_changing;
    CopyProgress m_progress;
    std::string m_previousRoot;
    std::string m_targetRoot;
    bool m_linksFailed = false;
    bool m_checkContent = false;
    CopyReport m_report;
};

} // namespace kestrane::backup
