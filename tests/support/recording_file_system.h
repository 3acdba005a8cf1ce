/*
 * Each override notes its operation and paths, then forwards to the wrapped file system. Because
 * the note comes first, a call that throws is in the log too: an entry proves that a step was
 * begun, not that it succeeded. The overrides are const, hence the mutable log and mutex.
 */
#pragma once

// A file system that logs every call it passes on, in order, to the one it wraps: the proof of
// an order of steps (a file flushed before the rename that publishes it). Qt-free, for the base
// tests natively and under Wine.

#include "base/file_system.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrane::test {

class RecordingFileSystem : public backup::FileSystem {
public:
    struct Call {
        Operation operation;
        std::filesystem::path path; // the target: what is written, flushed, removed, renamed to
        std::filesystem::path from; // a rename's or copy's source; empty otherwise
    };

    // Only a reference to `inner` is kept, so a file system passed in must outlive this object.
    explicit RecordingFileSystem(const FileSystem &inner = backup::nativeFileSystem())
        : m_inner(inner)
    {
    }

    std::vector<Call> calls() const
    {
        // Returns a copy made under the lock, which stays as it is while other threads add calls.
        const std::lock_guard lock(m_mutex);
        return m_calls;
    }

    void copyFile(const std::filesystem::path &from, const std::filesystem::path &to) const override
    {
        // Target before source, the reverse of the call's own order: copying a to b is logged with
        // path b and from a.
        note(Operation::Copy, to, from);
        m_inner.copyFile(from, to);
    }
    void copyFileHashing(
        const std::filesystem::path &from, const std::filesystem::path &to, manifest::Hasher &hasher) const override
    {
        // Logged as a plain Copy, so the log does not tell the two ways of copying apart.
        note(Operation::Copy, to, from);
        m_inner.copyFileHashing(from, to, hasher);
    }
    void hardLink(const std::filesystem::path &existing, const std::filesystem::path &link) const override
    {
        // The new name is the target; the existing file goes into `from`.
        note(Operation::Link, link, existing);
        m_inner.hardLink(existing, link);
    }
    void rename(const std::filesystem::path &from, const std::filesystem::path &to) const override
    {
        note(Operation::Rename, to, from);
        m_inner.rename(from, to);
    }
    void removeTree(const std::filesystem::path &path) const override
    {
        note(Operation::RemoveTree, path);
        m_inner.removeTree(path);
    }
    void createFolder(const std::filesystem::path &path) const override
    {
        note(Operation::CreateFolder, path);
        m_inner.createFolder(path);
    }
    void flushFile(const std::filesystem::path &path) const override
    {
        note(Operation::FlushFile, path);
        m_inner.flushFile(path);
    }
    void flushVolume(const std::filesystem::path &path) const override
    {
        note(Operation::FlushVolume, path);
        m_inner.flushVolume(path);
    }
    std::filesystem::space_info freeSpace(const std::filesystem::path &path, std::error_code &error) const override
    {
        // A query is logged as well, so a test that compares the whole log must expect it.
        note(Operation::FreeSpace, path);
        return m_inner.freeSpace(path, error);
    }
    void writeFile(const std::filesystem::path &path, std::string_view content) const override
    {
        note(Operation::WriteFile, path);
        m_inner.writeFile(path, content);
    }
    void removeFile(const std::filesystem::path &path) const override
    {
        note(Operation::RemoveFile, path);
        m_inner.removeFile(path);
    }
    void flushFolder(const std::filesystem::path &path) const override
    {
        note(Operation::FlushFolder, path);
        m_inner.flushFolder(path);
    }

private:
    void note(Operation operation, const std::filesystem::path &path, const std::filesystem::path &from = {}) const
    {
        // Covers the log alone, not the forwarded call: with several threads, the inner calls may
        // overlap or finish in another order than the log shows.
        const std::lock_guard lock(m_mutex);
        m_calls.push_back({ operation, path, from });
    }

    const FileSystem &m_inner;
    mutable std::mutex m_mutex;
    mutable std::vector<Call> m_calls;
};

} // namespace kestrane::test
