/*
 * Pins the exact text built from a list of extensions: a label that joins them with commas and a
 * pattern that joins them with semicolons.
 */
#include "base/file_types.h"

#include <gtest/gtest.h>

using namespace kestrane::files;

TEST(FileTypes, EntryJoinsTheExtensionsInOrder)
{
    const FileTypeFilter windows = fileTypeFilter({ "exe", "lnk", "bat" });
    EXPECT_EQ(windows.label, "Files (*.exe,*.lnk,*.bat)");
    EXPECT_EQ(windows.pattern, "*.exe;*.lnk;*.bat");

    // A single extension gets no separator in either text.
    const FileTypeFilter one = fileTypeFilter({ "exe" });
    EXPECT_EQ(one.label, "Files (*.exe)");
    EXPECT_EQ(one.pattern, "*.exe");
}

TEST(FileTypes, GameFilesOfThisPlatform)
{
    const FileTypeFilter game = fileTypeFilter(gameFileExtensions());
#ifdef _WIN32
    EXPECT_EQ(game.label, "Files (*.exe,*.lnk,*.bat)");
    EXPECT_EQ(game.pattern, "*.exe;*.lnk;*.bat");
#else
    // The Windows extensions stay in the list here, ahead of the two added ones.
    EXPECT_EQ(game.label, "Files (*.exe,*.lnk,*.bat,*.sh,*.desktop)");
    EXPECT_EQ(game.pattern, "*.exe;*.lnk;*.bat;*.sh;*.desktop");
#endif
}
