#pragma once

// Real folder trees for the backup store tests, and the few things that need the OS:
// holding a file locked, and starting and killing a child process.

#include "base/backup_delete.h"
#include "base/backup_store.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/restore.h"
#include "support/failing_file_system.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
extern char **environ;
#endif

namespace kestrane::test {

namespace fs = std::filesystem;

inline fs::path u8(const std::string &text)
{
    return fileops::fromUtf8(text);
}

inline std::string text(const fs::path &path)
{
    return fileops::toUtf8(path);
}

inline void writeFile(const fs::path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + text(path));
}

inline std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Saves for fault tests: three folders of five small files, each of its own size and letter.
inline void writeSlotSaves(const fs::path &save)
{
    for (int folder = 0; folder < 3; ++folder)
        for (int file = 0; file < 5; ++file)
            writeFile(save / ("slot" + std::to_string(folder)) / ("f" + std::to_string(file) + ".dat"),
                std::string(100 + folder * 10 + file, char('a' + folder)));
}

// A tree as relative path (with "/") -> content; folders map to "<dir>".
using Tree = std::map<std::string, std::string>;

// The lists a finished backup keeps beside itself: its checksums ("<folder>.xxh128" next to
// "<folder>"), whose saves a mirror or snapshot holds ("<folder>.owner") and, for a mirror
// snapshot, what only it holds ("<folder>.own"), when it was kept ("<folder>.kept") and its
// mark of damaged saves after it ("<folder>.damaged"); for a copy, its last reading back
// ("<folder>.verified") and the copy it shares files with ("<folder>.linked"). Trees and
// listings leave these out, so that tests of the backup layout read as the layout; a list
// without its backup (one a kill left behind) is still shown.
inline bool isChecksumListOfABackup(const fs::path &path)
{
    const std::string name = text(path.filename());
    for (const std::string suffix : { ".xxh128", ".own", ".kept", ".damaged", ".owner", ".verified", ".linked" }) {
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0
            && fs::is_directory(path.parent_path() / u8(name.substr(0, name.size() - suffix.size()))))
            return true;
    }
    return false;
}

// The lock file a backup folder keeps once its lock was taken (see lockBackupFolder): like the
// lists, trees and listings leave it out.
inline bool isLockFile(const fs::path &path)
{
    return path.filename() == fs::path(backup::lockFileName);
}

inline Tree readTree(const fs::path &root)
{
    Tree tree;
    if (!fs::is_directory(root))
        return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (isChecksumListOfABackup(it->path()) || isLockFile(it->path()))
            continue;
        const std::string relative = text(it->path().lexically_relative(root).generic_u8string());
        tree[relative] = it->is_directory() ? std::string("<dir>") : readFile(it->path());
    }
    return tree;
}

inline std::vector<std::string> folderNames(const fs::path &folder)
{
    std::vector<std::string> names;
    if (fs::is_directory(folder))
        for (const auto &entry : fs::directory_iterator(folder))
            if (!isChecksumListOfABackup(entry.path()) && !isLockFile(entry.path()))
                names.push_back(text(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// A unique folder under the system's temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder()
    {
        static std::atomic<int> counter { 0 };
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        m_path
            = fs::temp_directory_path() / ("kestrane-test-" + std::to_string(stamp) + "-" + std::to_string(++counter));
        fs::create_directories(m_path);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path &path() const { return m_path; }
    std::string operator/(const std::string &relative) const { return text(m_path / u8(relative)); }

private:
    fs::path m_path;
};

// Collects the debug log while it lives.
class LogLines {
public:
    LogLines()
    {
        setLogSink([this](const std::string &line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    ~LogLines() { setLogSink({}); }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

#ifdef _WIN32

// Holds a file open with share mode 0, as the game does with its save while writing it.
class FileLock {
public:
    explicit FileLock(const fs::path &path)
        : m_handle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr))
    {
        if (m_handle == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot lock " + text(path));
    }
    ~FileLock() { CloseHandle(m_handle); }
    // The real copy runs into the sharing violation.
    backup::CopyOptions options() const { return {}; }

private:
    HANDLE m_handle;
};

// mingw's std::filesystem cannot make links; the system call can. It needs the right to make
// links (an administrator, or Developer Mode for the unprivileged flag); without it the error
// says so and the tests skip. The target is stored as written: it gets Windows' separators.
inline void createLink(const fs::path &target, const fs::path &link, bool folder, std::error_code &error)
{
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2 /* unprivileged create */;
    const fs::path stored = fs::path(target).make_preferred();
    error.clear();
    if (!CreateSymbolicLinkW(link.c_str(), stored.c_str(), flags))
        error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    else if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
        error = std::make_error_code(std::errc::function_not_supported); // Wine 8 reports success, makes nothing
}

class ChildProcess {
public:
    ChildProcess(const std::string &program, const std::vector<std::string> &arguments)
    {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        const fs::path executable = fs::path(self).parent_path() / u8(program + ".exe");
        std::wstring commandLine = L"\"" + executable.wstring() + L"\"";
        for (const std::string &argument : arguments)
            commandLine += L" \"" + u8(argument).wstring() + L"\"";
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        if (!CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                &startup, &m_info))
            throw std::runtime_error("cannot start " + text(executable));
        CloseHandle(m_info.hThread);
    }
    ~ChildProcess()
    {
        kill();
        CloseHandle(m_info.hProcess);
    }
    void kill()
    {
        TerminateProcess(m_info.hProcess, 9);
        WaitForSingleObject(m_info.hProcess, INFINITE);
    }
    int wait()
    {
        WaitForSingleObject(m_info.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(m_info.hProcess, &code);
        return static_cast<int>(code);
    }

private:
    PROCESS_INFORMATION m_info {};
};

#else

// POSIX has no mandatory locks; a file system whose copy fails for the file plays the game's lock.
class FileLock {
public:
    explicit FileLock(const fs::path &path)
    {
        m_files.at(backup::FileSystem::Operation::Copy, FailingFileSystem::everyCall,
            [locked = fs::absolute(path)](const fs::path &from, const fs::path &) {
                if (fs::absolute(from) == locked)
                    throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy), "locked");
            });
    }
    backup::CopyOptions options() const
    {
        backup::CopyOptions options;
        options.files = &m_files;
        return options;
    }

private:
    FailingFileSystem m_files;
};

inline void createLink(const fs::path &target, const fs::path &link, bool folder, std::error_code &error)
{
    if (folder)
        fs::create_directory_symlink(target, link, error);
    else
        fs::create_symlink(target, link, error);
}

class ChildProcess {
public:
    ChildProcess(const std::string &program, const std::vector<std::string> &arguments)
    {
        const std::string executable = std::string(KESTRANE_TEST_HELPER_DIR) + "/" + program;
        std::vector<std::string> all { executable };
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv;
        for (std::string &argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + executable);
    }
    ~ChildProcess() { kill(); }
    // The exit status once the child ends by itself.
    int wait()
    {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

#endif

// Sets an environment variable that child processes inherit, until the end of the scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char *name, const std::string &value)
        : m_name(name)
    {
#if defined(_WIN32)
        SetEnvironmentVariableA(name, value.c_str());
        _putenv_s(name, value.c_str());
#else
        setenv(name, value.c_str(), 1);
#endif
    }
    ~ScopedEnvironment()
    {
#if defined(_WIN32)
        SetEnvironmentVariableA(m_name, nullptr);
        _putenv_s(m_name, "");
#else
        unsetenv(m_name);
#endif
    }
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    const char *m_name;
};

// The backup folder `root` under its lock, as a job of the backup queue holds it, for the
// operations that write there.
inline backup::LockedBackupFolder lockedFolder(
    const std::string &root, const backup::FileSystem &files = backup::nativeFileSystem())
{
    return backup::lockBackupFolder(backup::BackupFolder(root, files));
}

// A restore as the backup queue runs it: under the lock of `backupRoot`.
struct LockedRestore {
    std::string backupFolder;
    std::string saveFolder;
    std::string backupRoot;
    std::string timestamp;
    const std::atomic<bool> *stop = nullptr;
    std::function<void(const backup::CopyProgress &)> progress;
    const backup::FileSystem *files = nullptr;
};
inline RestoreResult restoreBackup(const LockedRestore &job)
{
    RestoreRequest request { job.backupFolder, job.saveFolder, job.timestamp };
    request.stop = job.stop;
    request.progress = job.progress;
    return restoreBackup(lockedFolder(job.backupRoot, job.files ? *job.files : backup::nativeFileSystem()), request);
}

// A delete as the backup queue runs it: under the lock of the backup folder that holds it.
inline void deleteUnderLock(const std::string &path, const backup::FileSystem &files = backup::nativeFileSystem())
{
    backup::deleteBackup(lockedFolder(backup::BackupFolder::holding(path), files), path);
}

#ifndef _WIN32
// The output of a shell command, or none when it failed.
inline std::optional<std::string> commandOutput(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, got);
    return pclose(pipe) == 0 ? std::optional(output) : std::nullopt;
}
#endif

} // namespace kestrane::test
