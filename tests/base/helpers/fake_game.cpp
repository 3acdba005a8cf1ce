// Stands in for the game in tests: runs until a file named "quit" appears beside it, and
// never longer than two minutes, so that a failed test leaves nothing running for long.
#include <chrono>
#include <filesystem>
#include <thread>

int main(int argc, char **argv)
{
    namespace fs = std::filesystem;
    const fs::path self = argc > 0 ? fs::path(argv[0]) : fs::path();
    const fs::path quit = self.parent_path() / "quit";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::error_code error;
    while (!fs::exists(quit, error) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}
