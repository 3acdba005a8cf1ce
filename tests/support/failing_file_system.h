#pragma once

// A file system that fails the N-th call of one chosen operation with a chosen error, and
// otherwise does what the OS does: a fault at any step of a backup, without a hook for each.
// Qt-free, so the base tests use it natively and under Wine.

#include "base/file_system.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace kestrane::test {

class FailingFileSystem : public backup::FileSystem {
public:
    FailingFileSystem(Operation operation, int failingCall, std::error_code error)
        : m_operation(operation)
        , m_failingCall(failingCall)
        , m_error(error)
    {
    }

    // How often the chosen operation was called; a fault at a call never reached never hit.
    int calls() const { return m_calls; }
    bool struck() const { return m_calls >= m_failingCall; }

    void copyFile(const std::filesystem::path &from, const std::filesystem::path &to) const override
    {
        strike(Operation::Copy, to);
        FileSystem::copyFile(from, to);
    }
    void copyFileHashing(
        const std::filesystem::path &from, const std::filesystem::path &to, manifest::Hasher &hasher) const override
    {
        strike(Operation::Copy, to);
        FileSystem::copyFileHashing(from, to, hasher);
    }
    void hardLink(const std::filesystem::path &existing, const std::filesystem::path &link) const override
    {
        strike(Operation::Link, link);
        FileSystem::hardLink(existing, link);
    }
    void rename(const std::filesystem::path &from, const std::filesystem::path &to) const override
    {
        strike(Operation::Rename, from);
        FileSystem::rename(from, to);
    }
    void removeTree(const std::filesystem::path &path) const override
    {
        strike(Operation::RemoveTree, path);
        FileSystem::removeTree(path);
    }
    void createFolder(const std::filesystem::path &path) const override
    {
        strike(Operation::CreateFolder, path);
        FileSystem::createFolder(path);
    }
    void flushFile(const std::filesystem::path &path) const override
    {
        strike(Operation::FlushFile, path);
        FileSystem::flushFile(path);
    }
    void flushVolume(const std::filesystem::path &path) const override
    {
        strike(Operation::FlushVolume, path);
        FileSystem::flushVolume(path);
    }
    void writeFile(const std::filesystem::path &path, std::string_view content) const override
    {
        strike(Operation::WriteFile, path);
        FileSystem::writeFile(path, content);
    }
    void removeFile(const std::filesystem::path &path) const override
    {
        strike(Operation::RemoveFile, path);
        FileSystem::removeFile(path);
    }
    void flushFolder(const std::filesystem::path &path) const override
    {
        strike(Operation::FlushFolder, path);
        FileSystem::flushFolder(path);
    }
    std::filesystem::space_info freeSpace(const std::filesystem::path &path, std::error_code &error) const override
    {
        try {
            strike(Operation::FreeSpace, path);
        } catch (const std::system_error &failure) {
            error = failure.code();
            return { 0, 0, 0 };
        }
        return FileSystem::freeSpace(path, error);
    }

private:
    void strike(Operation operation, const std::filesystem::path &path) const
    {
        if (operation == m_operation && ++m_calls == m_failingCall)
            throw std::filesystem::filesystem_error("injected fault", path, m_error);
    }

    Operation m_operation;
    int m_failingCall;
    std::error_code m_error;
    mutable int m_calls = 0;
};

} // namespace kestrane::test
