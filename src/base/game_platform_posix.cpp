#include "base/game_platform.h"

#include "base/path_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kestrane {
namespace {

std::system_error errnoError(int error, const std::string &what)
{
    return std::system_error(error, std::generic_category(), what);
}

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

std::string findInPath(const char *program)
{
    const char *path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= folders.size()) {
        std::size_t end = folders.find(':', begin);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(begin, end - begin);
        const std::string candidate = paths::join(folder.empty() ? "." : folder, program, paths::Style::Posix);
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return {};
}

// Runs argv[0] in a new session as a grandchild, so that it is nobody's child here: the
// game must vanish from the process list when it ends instead of lingering as our zombie.
// Returns once the program has been executed; an exec failure is thrown.
void spawnDetached(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    const char *program = arguments.front().c_str();

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw errnoError(errno, "Could not start " + arguments.front());
    Fd readEnd(pipeEnds[0]);
    Fd writeEnd(pipeEnds[1]);
    Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));

    // Between fork and exec only async-signal-safe calls: other threads may hold locks.
    const pid_t child = ::fork();
    if (child < 0)
        throw errnoError(errno, "Could not start " + arguments.front());
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (devNull.get() >= 0)
            ::dup2(devNull.get(), STDIN_FILENO);
        // Descriptors this program opened without close-on-exec stay here, not in the game.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(program, argv.data());
        const int error = errno;
        [[maybe_unused]] ssize_t written = ::write(writeEnd.get(), &error, sizeof error);
        ::_exit(127);
    }
    writeEnd.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    // The pipe closes on a successful exec; otherwise it carries the exec's errno.
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(readEnd.get(), &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    if (got == sizeof execError)
        throw errnoError(execError, "Could not start " + arguments.front());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("Could not start " + arguments.front() + ": no process could be created");
}

std::string readSmallFile(const std::string &path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return {};
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        content.append(buffer, std::size_t(got));
        // The first argument is all that is needed of a command line.
        if (content.find('\0') != std::string::npos)
            break;
    }
    return content;
}

// The last component by either separator: a program under Wine or Proton shows its
// Windows path ("C:\Games\forzahorizon6.exe") as its first argument.
std::string lastComponent(const std::string &path)
{
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isProcessFolder(const char *name)
{
    if (*name == '\0')
        return false;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9')
            return false;
    }
    return true;
}

// Adds the names of one process: its kernel name (cut to 15 bytes) and the last component
// of its first argument. A process without a command line adds nothing: a zombie whose
// program has ended (it stays listed until its parent reaps it), or a kernel thread.
// "comm" rather than "stat": the list is taken every 5 seconds for as long as Kestrane
// runs, and "stat" costs the kernel far more to produce.
void appendProcess(std::string &list, const std::string &folder)
{
    std::string command = readSmallFile(folder + "/cmdline");
    if (command.empty())
        return;
    command.resize(std::strlen(command.c_str())); // the first argument
    std::string name = readSmallFile(folder + "/comm");
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
        name.pop_back();
    if (!name.empty()) {
        list += name;
        list += '\n';
    }
    const std::string program = lastComponent(command);
    if (!program.empty() && program != name) {
        list += program;
        list += '\n';
    }
}

class PosixGamePlatform final : public GamePlatform {
public:
    void startDetached(const std::string &path) override
    {
        if (path.empty())
            throw std::runtime_error("The game path is empty");
        struct stat info { };
        if (::stat(path.c_str(), &info) != 0)
            throw errnoError(errno, "Could not open " + path);
        if (S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0) {
            spawnDetached({ path });
            return;
        }
        // Scripts without the executable bit, documents, .desktop files: the desktop decides.
        const std::string opener = findInPath("xdg-open");
        if (opener.empty())
            throw std::runtime_error("Could not open " + path + ": it is not executable and xdg-open was not found");
        spawnDetached({ opener, path });
    }

    std::string processList() override
    {
        DIR *proc = ::opendir("/proc");
        if (!proc)
            throw errnoError(errno, "Could not read the list of processes");
        std::string list;
        errno = 0;
        while (const dirent *entry = ::readdir(proc)) {
            if (isProcessFolder(entry->d_name))
                appendProcess(list, std::string("/proc/") + entry->d_name);
            errno = 0;
        }
        const int error = errno;
        ::closedir(proc);
        if (error != 0)
            throw errnoError(error, "Could not read the list of processes");
        return list;
    }
};

} // namespace

std::shared_ptr<GamePlatform> nativeGamePlatform()
{
    return std::make_shared<PosixGamePlatform>();
}

} // namespace kestrane
