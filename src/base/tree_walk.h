#pragma once

// The walk shared by copies, measuring and the settle check. Internal to the backup rooms.

#include "base/copy_options.h"
#include "base/file_ops.h"
#include "base/store_internal.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrane::backup {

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
        const std::vector<fileops::FolderEntry> entries = listingOf(source, sourcePath, error);
        if (error && entries.empty()) {
            if (isRoot)
                throw fs::filesystem_error("Cannot list folder", sourcePath, error);
            entryFailed(source, target, error);
            return;
        }
        for (const fileops::FolderEntry &entry : entries) {
            stopIfAsked();
            const std::string entryPath = paths::join(source, entry.name);
            const std::string entryTarget = target.empty() ? target : paths::join(target, entry.name);
            if (entry.error)
                entryFailed(entryPath, entryTarget, entry.error);
            else if (entry.info.kind == fileops::EntryKind::Folder)
                folderEntry(entryPath, entryTarget);
            else if (entry.info.kind == fileops::EntryKind::File)
                fileEntry(entryPath, entryTarget, entry.info);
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
    FolderListings *m_record = nullptr; // receives every listing read whole
    FolderListings *m_replay = nullptr; // listings read by a walk just before, taken out as used

private:
    std::vector<fileops::FolderEntry> listingOf(const std::string &source, const fs::path &path, std::error_code &error)
    {
        error.clear();
        if (m_replay) {
            if (auto found = m_replay->find(source); found != m_replay->end()) {
                std::vector<fileops::FolderEntry> entries = std::move(found->second);
                m_replay->erase(found);
                return entries;
            }
        }
        std::vector<fileops::FolderEntry> entries = fileops::listFolder(path, error);
        if (m_record && !error)
            (*m_record)[source] = entries;
        return entries;
    }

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
inline bool isUnchangedCopy(const fileops::EntryInfo &source, const fs::path &previous)
{
    std::error_code error;
    const fileops::EntryInfo old = fileops::statEntry(previous, error);
    return !error && old.kind == fileops::EntryKind::File && old.size == source.size && old.modified == source.modified;
}

// Walked with the current mirror as its target (when measuring for a linked refresh), each
// file's target is its copy there.
class TreeMeasure : public TreeWalk {
public:
    explicit TreeMeasure(const std::vector<std::string> &keepOut, FolderListings *record = nullptr)
        : TreeWalk(keepOut, {})
    {
        m_quiet = true;
        m_record = record;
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

} // namespace kestrane::backup
