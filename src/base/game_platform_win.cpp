#include "base/game_platform.h"

#include <windows.h>

#include <tlhelp32.h>

#include <stdexcept>
#include <string>

namespace kestrane {
namespace {

// How long the interpreter may take to hand the path over; `start` never waits for the game.
constexpr DWORD startTimeoutMs = 60'000;

std::wstring toWide(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (length <= 0)
        throw std::runtime_error("The game path is not valid UTF-8 text");
    std::wstring wide(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), wide.data(), length);
    return wide;
}

std::string toUtf8(const wchar_t *wide)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1)
        return {};
    std::string utf8(std::size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), length, nullptr, nullptr);
    utf8.resize(std::size_t(length) - 1); // the terminating NUL
    return utf8;
}

// The system's own wording of an error code; the C++ library's message for Windows
// codes is not reliable on every toolchain.
std::runtime_error windowsError(const std::string &what, DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD length
        = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::string message = length > 0 ? toUtf8(buffer) : std::string();
    LocalFree(buffer);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    if (message.empty())
        message = "error " + std::to_string(code);
    return std::runtime_error(what + ": " + message);
}

std::runtime_error lastError(const std::string &what)
{
    return windowsError(what, GetLastError());
}

// The path travels inside double quotes, where &, |, ^, <, > and parentheses lose their
// meaning to cmd.exe. What quotes cannot protect is refused instead of being run.
std::wstring checkedPath(const std::string &path)
{
    if (path.empty())
        throw std::runtime_error("The game path is empty");
    for (char c : path) {
        if (c == '"')
            throw std::runtime_error("The game path contains a double quote, which no Windows path can hold: " + path);
        if (static_cast<unsigned char>(c) < 0x20)
            throw std::runtime_error("The game path contains a control character: " + path);
    }
    // cmd.exe expands %NAME% even inside quotes, which would open another file.
    if (path.find('%') != path.rfind('%'))
        throw std::runtime_error(
            "The game path contains more than one '%', which the Windows command interpreter would read as a "
            "variable: "
            + path);
    std::wstring wide = toWide(path);
    // A quoted argument that begins with '/' would be taken for an option of `start`.
    for (wchar_t &c : wide) {
        if (c == L'/')
            c = L'\\';
    }
    return wide;
}

// cmd.exe from the system folder: a bare "cmd.exe" would be searched for in the
// program's own folder first.
std::wstring interpreterPath()
{
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        throw lastError("Could not locate the Windows command interpreter");
    return std::wstring(folder, length) + L"\\cmd.exe";
}

class WindowsGamePlatform final : public GamePlatform {
public:
    void startDetached(const std::string &path) override
    {
        const std::wstring target = checkedPath(path);
        const std::wstring interpreter = interpreterPath();
        // cmd.exe reads `start`, the empty title and the quoted path as three items. The
        // line does not begin with a quote, so /c strips no quotes from it.
        std::wstring commandLine = L"cmd.exe /c start \"\" \"" + target + L"\"";

        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process {};
        // No console window flashes up; the game opens its own windows. No handles are
        // inherited, so the game holds none of ours.
        if (!CreateProcessW(interpreter.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                nullptr, &startup, &process))
            throw lastError("Could not run the Windows command interpreter");
        CloseHandle(process.hThread);
        const DWORD waited = WaitForSingleObject(process.hProcess, startTimeoutMs);
        DWORD exitCode = 0;
        const bool gotExitCode = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &exitCode);
        CloseHandle(process.hProcess);
        if (waited != WAIT_OBJECT_0)
            throw std::runtime_error("The Windows command interpreter did not return while opening " + path);
        // `start` fails when it cannot open the path (missing file, no association, a
        // refused elevation); the game would otherwise count as running without existing.
        if (gotExitCode && exitCode != 0)
            throw std::runtime_error(
                "Windows could not open " + path + " (exit status " + std::to_string(exitCode) + ")");
    }

    std::string processList() override
    {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE)
            throw lastError("Could not take the list of processes");
        std::string list;
        PROCESSENTRY32W entry {};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            list += toUtf8(entry.szExeFile);
            list += '\n';
        }
        const DWORD error = GetLastError();
        CloseHandle(snapshot);
        if (error != ERROR_NO_MORE_FILES)
            throw windowsError("Could not read the list of processes", error);
        return list;
    }
};

} // namespace

std::shared_ptr<GamePlatform> nativeGamePlatform()
{
    return std::make_shared<WindowsGamePlatform>();
}

} // namespace kestrane
