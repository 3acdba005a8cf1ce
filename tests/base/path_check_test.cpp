/*
 * Checks the sentence `pathProblem` gives for a path and the kind of entry expected there, using a
 * real file and a real folder; an empty sentence means nothing is wrong.
 */
#include "base/file_ops.h"
#include "base/path_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace kestrane;
namespace fs = std::filesystem;

TEST(PathCheck, NamesWhatIsWrongWithAPath)
{
    std::random_device rd;
    const fs::path root = fs::temp_directory_path() / ("kestrane-pathcheck-" + std::to_string(rd()));
    // The accented name makes the path pass through the UTF-8 conversion, so plain ASCII handling
    // would not be enough.
    fs::create_directories(root / u8"Spi\u00e9le");
    std::ofstream(root / "game.exe") << "MZ";
    const std::string folder = fileops::toUtf8(root / u8"Spi\u00e9le"), file = fileops::toUtf8(root / "game.exe");
    const std::string missing = fileops::toUtf8(root / "gone");

    struct Case {
        std::string path;
        ExpectedEntry expected;
        std::string problem;
    };
    // An empty path is no problem, as nothing has been entered, while a path of blanks counts as
    // one that does not exist.
    const Case cases[] = {
        { file, ExpectedEntry::File, "" },
        { folder, ExpectedEntry::Folder, "" },
        { folder, ExpectedEntry::File, "This is a folder, not the game's file." },
        { file, ExpectedEntry::Folder, "This is a file, not a folder." },
        { missing, ExpectedEntry::File, "This path does not exist." },
        { missing, ExpectedEntry::Folder, "This path does not exist." },
        { "   ", ExpectedEntry::Folder, "This path does not exist." },
        { "", ExpectedEntry::File, "" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(pathProblem(c.path, c.expected), c.problem) << c.path;
    fs::remove_all(root);
}
