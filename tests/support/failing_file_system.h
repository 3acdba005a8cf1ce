#pragma once

// A file system that does what the OS does, except at chosen calls: "at call N of operation O,
// do A", where A fails the call with an error code, disturbs the world first (a callback:
// delete the source, rename the save folder, wait for the test), or ends the process right
// after the call took effect (a kill at an exact step, on every OS). A fault at any step of
// any operation on the backup folder, without a hook for each. Qt-free, so the base tests use
// it natively and under Wine.

#include "base/file_system.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kestrane::test {

class FailingFileSystem : public backup::FileSystem {
public:
    // Runs before the call, with its paths (a one-path call gives its path twice); it may
    // change the world, or throw to fail the call.
    using Disturb = std::function<void(const std::filesystem::path &from, const std::filesystem::path &to)>;
    // Ends the process with this status right after the call took effect.
    struct Exit {
        int status = 9;
    };
    static constexpr int everyCall = 0;

    FailingFileSystem() = default;
    FailingFileSystem(Operation operation, int failingCall, std::error_code error)
    {
        at(operation, failingCall, error);
    }

    // At call `call` (from 1; everyCall for each) of `operation`: fails it with `error`, ...
    FailingFileSystem &at(Operation operation, int call, std::error_code error)
    {
        m_rules.push_back({ operation, call, error, {}, std::nullopt });
        return *this;
    }
    // ... runs `disturb` first, ...
    FailingFileSystem &at(Operation operation, int call, Disturb disturb)
    {
        m_rules.push_back({ operation, call, std::nullopt, std::move(disturb), std::nullopt });
        return *this;
    }
    // ... or ends the process once it took effect.
    FailingFileSystem &at(Operation operation, int call, Exit exit)
    {
        m_rules.push_back({ operation, call, std::nullopt, {}, exit.status });
        return *this;
    }
    // Every pair of paths counts as on two volumes: a restore then copies, as across drives.
    FailingFileSystem &withSeparateVolumes()
    {
        m_separateVolumes = true;
        return *this;
    }

    // How often the first rule's operation was called; a fault at a call never reached never hit.
    int calls() const { return m_rules.empty() ? 0 : calls(m_rules.front().operation); }
    int calls(Operation operation) const
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_counts.find(operation);
        return found == m_counts.end() ? 0 : found->second;
    }
    bool struck() const { return !m_rules.empty() && calls() >= m_rules.front().call; }

    void copyFile(const std::filesystem::path &from, const std::filesystem::path &to) const override
    {
        step(Operation::Copy, from, to, [&] { FileSystem::copyFile(from, to); });
    }
    void copyFileHashing(
        const std::filesystem::path &from, const std::filesystem::path &to, manifest::Hasher &hasher) const override
    {
        step(Operation::Copy, from, to, [&] { FileSystem::copyFileHashing(from, to, hasher); });
    }
    void hardLink(const std::filesystem::path &existing, const std::filesystem::path &link) const override
    {
        step(Operation::Link, existing, link, [&] { FileSystem::hardLink(existing, link); });
    }
    void rename(const std::filesystem::path &from, const std::filesystem::path &to) const override
    {
        step(Operation::Rename, from, to, [&] { FileSystem::rename(from, to); });
    }
    void removeTree(const std::filesystem::path &path) const override
    {
        step(Operation::RemoveTree, path, path, [&] { FileSystem::removeTree(path); });
    }
    void createFolder(const std::filesystem::path &path) const override
    {
        step(Operation::CreateFolder, path, path, [&] { FileSystem::createFolder(path); });
    }
    void flushFile(const std::filesystem::path &path) const override
    {
        step(Operation::FlushFile, path, path, [&] { FileSystem::flushFile(path); });
    }
    void flushVolume(const std::filesystem::path &path) const override
    {
        step(Operation::FlushVolume, path, path, [&] { FileSystem::flushVolume(path); });
    }
    std::filesystem::space_info freeSpace(const std::filesystem::path &path, std::error_code &error) const override
    {
        std::filesystem::space_info space { 0, 0, 0 };
        try {
            step(Operation::FreeSpace, path, path, [&] { space = FileSystem::freeSpace(path, error); });
        } catch (const std::system_error &failure) {
            error = failure.code();
        }
        return space;
    }
    void writeFile(const std::filesystem::path &path, std::string_view content) const override
    {
        step(Operation::WriteFile, path, path, [&] { FileSystem::writeFile(path, content); });
    }
    void removeFile(const std::filesystem::path &path) const override
    {
        step(Operation::RemoveFile, path, path, [&] { FileSystem::removeFile(path); });
    }
    void flushFolder(const std::filesystem::path &path) const override
    {
        step(Operation::FlushFolder, path, path, [&] { FileSystem::flushFolder(path); });
    }
    void setWriteTime(const std::filesystem::path &path, std::filesystem::file_time_type time) const override
    {
        step(Operation::SetWriteTime, path, path, [&] { FileSystem::setWriteTime(path, time); });
    }
    bool sameVolume(const std::filesystem::path &a, const std::filesystem::path &b) const override
    {
        return !m_separateVolumes && FileSystem::sameVolume(a, b);
    }

private:
    struct Rule {
        Operation operation;
        int call;
        std::optional<std::error_code> error;
        Disturb disturb;
        std::optional<int> exitStatus;
    };

    template <typename Real>
    void step(
        Operation operation, const std::filesystem::path &from, const std::filesystem::path &to, const Real &real) const
    {
        int number;
        {
            const std::lock_guard lock(m_mutex);
            number = ++m_counts[operation];
        }
        std::vector<const Rule *> hits;
        for (const Rule &rule : m_rules)
            if (rule.operation == operation && (rule.call == everyCall || rule.call == number))
                hits.push_back(&rule);
        for (const Rule *rule : hits) {
            if (rule->error)
                throw std::filesystem::filesystem_error("injected fault", to, *rule->error);
            if (rule->disturb)
                rule->disturb(from, to);
        }
        real();
        for (const Rule *rule : hits)
            if (rule->exitStatus)
                std::_Exit(*rule->exitStatus);
    }

    std::vector<Rule> m_rules;
    bool m_separateVolumes = false;
    mutable std::mutex m_mutex;
    mutable std::map<Operation, int> m_counts;
};

} // namespace kestrane::test
