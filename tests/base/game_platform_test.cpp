// The native game platform against the real operating system (under Wine for Windows).
#include "base/game_platform.h"
#include "base/path_rules.h"
#include "base/text_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace kestrane;
namespace fs = std::filesystem;

namespace {

constexpr bool onWindows = paths::nativeStyle == paths::Style::Windows;

bool eventually(const std::function<bool()> &done, std::chrono::seconds timeout = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string utf8(const fs::path &path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path fromUtf8(const std::string &text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}

fs::path fakeGameProgram()
{
    const fs::path folder = fromUtf8(KESTRANE_TEST_HELPER_DIR);
    return fs::exists(folder / "fake_game.exe") ? folder / "fake_game.exe" : folder / "fake_game";
}

bool listed(GamePlatform &platform, const std::string &name)
{
    return text::toLowerAscii(platform.processList()).find(text::toLowerAscii(name)) != std::string::npos;
}

class GamePlatformTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path()
            / ("kestrane-platform-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(root);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A copy of the fake game under a name that no other process carries.
    fs::path placeFakeGame(const std::string &folderName, const std::string &fileName)
    {
        const fs::path folder = root / fromUtf8(folderName);
        fs::create_directories(folder);
        const fs::path game = folder / fromUtf8(fileName);
        fs::copy_file(fakeGameProgram(), game);
        return game;
    }

    static void quit(const fs::path &game) { std::ofstream(game.parent_path() / "quit") << "quit"; }

    fs::path root;
    std::shared_ptr<GamePlatform> platform = nativeGamePlatform();
};

} // namespace

TEST_F(GamePlatformTest, StartsAGameBehindShellCharactersAndFollowsItInTheProcessList)
{
    // Were the path not quoted, cmd.exe would run "mkdir injected" in the working folder.
    // The name is longer than the 15 bytes of a Linux kernel process name.
    const std::string name = root.filename().string() + ".exe";
    const fs::path game = placeFakeGame("Racing Games & mkdir injected & (x86) ^50% off", name);
    ASSERT_FALSE(listed(*platform, name));

    const auto before = std::chrono::steady_clock::now();
    platform->startDetached(utf8(game));
    // The start returns without waiting for the game.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));

    EXPECT_TRUE(eventually([&] { return listed(*platform, name); })) << platform->processList();
    EXPECT_FALSE(fs::exists("injected"));

    quit(game);
    EXPECT_TRUE(eventually([&] { return !listed(*platform, name); }));
}

TEST_F(GamePlatformTest, APathThatCannotBeOpenedIsReported)
{
    const fs::path missing = root / "no such folder" / "forzahorizon6.exe";
    EXPECT_THROW(platform->startDetached(utf8(missing)), std::runtime_error);
    EXPECT_THROW(platform->startDetached(""), std::runtime_error);
}

TEST_F(GamePlatformTest, RefusesWindowsPathsThatQuotesCannotProtect)
{
    if (!onWindows)
        GTEST_SKIP() << "cmd.exe quoting applies to Windows only";
    const fs::path game = placeFakeGame("Games", "fake.exe");
    const std::string folder = utf8(game.parent_path());
    for (const std::string &path : {
             folder + "\\fake.exe\" & mkdir injected & \"",
             folder + "\\%OS%\\..\\fake.exe",
             folder + "\\fake.exe\n",
         }) {
        try {
            platform->startDetached(path);
            ADD_FAILURE() << "accepted " << path;
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(path.substr(0, folder.size())), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(fs::exists("injected"));
}

// The game as a store's launcher or a shortcut starts it: not through this program.
TEST_F(GamePlatformTest, ListsAGameStartedOutsideThisProgram)
{
    const std::string name = root.filename().string() + "-outside.exe";
    const fs::path game = placeFakeGame("Store Library", name);
    ASSERT_FALSE(listed(*platform, name));
#ifdef _WIN32
    std::wstring commandLine = L"\"" + game.wstring() + L"\"";
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    ASSERT_TRUE(CreateProcessW(game.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
        nullptr, &startup, &process));
    CloseHandle(process.hThread);
    EXPECT_TRUE(eventually([&] { return listed(*platform, name); })) << platform->processList();
    quit(game);
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hProcess);
#else
    const std::string program = game.string();
    char *argv[] = { const_cast<char *>(program.c_str()), nullptr };
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(eventually([&] { return listed(*platform, name); })) << platform->processList();
    quit(game);
    waitpid(pid, nullptr, 0);
#endif
    EXPECT_FALSE(listed(*platform, name));
}

TEST_F(GamePlatformTest, ListsTheRunningTestProgram)
{
    const std::string list = platform->processList();
    EXPECT_NE(list.find("base_tests"), std::string::npos) << list;
    EXPECT_EQ(list.back(), '\n');
}

#ifndef _WIN32

TEST_F(GamePlatformTest, LeavesFilesThatAreNotExecutableToTheDesktop)
{
    // A stand-in for xdg-open that records what it was asked to open.
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    const fs::path opened = root / "opened";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp'\n"
                                    << "mv '" << opened.string() << ".tmp' '" << opened.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const fs::path shortcut = root / "Forza Horizon 6.desktop";
    std::ofstream(shortcut) << "[Desktop Entry]\n";

    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
    platform->startDetached(shortcut.string());
    setenv("PATH", savedPath.c_str(), 1);

    ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
    std::ifstream in(opened);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), shortcut.string());
}

TEST_F(GamePlatformTest, AGameUnderWineIsListedByTheNameOfItsWindowsProgram)
{
    // Wine and Proton run the game inside their loader; the game's Windows path is its first
    // argument, and the kernel's name is the loader's or cut to 15 bytes.
    const std::string name = root.filename().string() + "-proton.exe";
    const fs::path loader = placeFakeGame("wine", "wine64-preloader");
    const std::string program = loader.string();
    const std::string windowsPath = "C:\\Program Files (x86)\\Steam\\steamapps\\common\\" + name;
    char *argv[] = { const_cast<char *>(windowsPath.c_str()), nullptr };
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(eventually([&] { return listed(*platform, name); })) << platform->processList();
    EXPECT_EQ(platform->processList().find("Program Files"), std::string::npos) << "only the last component";
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    EXPECT_FALSE(listed(*platform, name));
}

TEST_F(GamePlatformTest, AGameThatEndedButWasNotReapedIsNotListed)
{
    // Short enough for the kernel name (15 bytes) to hold it whole: a zombie keeps only that
    // name. Our own pid makes it unique, so no other process on the machine can answer for it.
    const std::string name = "kz" + std::to_string(getpid()) + ".exe";
    const fs::path game = placeFakeGame("zombie", name);
    const std::string program = game.string();
    char *argv[] = { const_cast<char *>(program.c_str()), nullptr };
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(eventually([&] { return listed(*platform, name); }));

    quit(game);
    // Our own child stays a zombie until waited for; its kernel entry keeps the name.
    const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
    EXPECT_TRUE(eventually([&] {
        std::ifstream in(stat);
        const std::string line(std::istreambuf_iterator<char>(in), {});
        return line.find(") Z ") != std::string::npos;
    }));
    EXPECT_FALSE(listed(*platform, name));
    waitpid(pid, nullptr, 0);
}

#endif
