/*
 * Checks the text and path helpers against literal inputs and exact results. The tests share no
 * state, so they can run in any order. Path style is passed as an argument, so Windows and POSIX
 * rules are both checked whatever the host platform.
 */
#include "base/path_rules.h"
#include "base/text_rules.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kestrane;

TEST(IntegerText, ParsesByTheSharedRule)
{
    struct Case {
        const char *text;
        std::optional<std::int64_t> expected;
    };
    // The limits are asymmetric: 9223372036854775808 overflows to nullopt, yet the same digits
    // after a minus sign are exactly min(). 0x10000000000000000 is 2^64, which would come out as 0
    // if the parser wrapped.
    const Case cases[] = {
        { "5", 5 }, { " +7 ", 7 }, { "\t7\t", 7 }, { "0x0A", 10 }, { "0XfF", 255 }, { "-3", -3 }, { "0", 0 },
        { "-0x10", -16 }, { "9223372036854775807", std::numeric_limits<std::int64_t>::max() },
        { "-9223372036854775808", std::numeric_limits<std::int64_t>::min() }, { "9223372036854775808", std::nullopt },
        { "0x10000000000000000", std::nullopt }, { "", std::nullopt }, { "   ", std::nullopt },
        { "5 min", std::nullopt }, { "1 0", std::nullopt }, { "1.5", std::nullopt }, { "0x", std::nullopt },
        { "+", std::nullopt }, { "--1", std::nullopt }, { "abc", std::nullopt },
        { "\xC2\xA0"
          "12\xE3\x80\x80",
            12 }, // no-break space and ideographic space around
    };
    for (const Case &c : cases)
        EXPECT_EQ(text::parseIntegerText(c.text), c.expected) << '"' << c.text << '"';
}

TEST(TextRules, SplitsOnEveryLineEnd)
{
    using V = std::vector<std::string>;
    // A final line end closes the last line and opens no empty third one.
    EXPECT_EQ(text::splitLines("a\nb\n"), (V { "a", "b" }));
    // The pair counts as one end; taken separately, it would put an empty line after "a".
    EXPECT_EQ(text::splitLines("a\r\nb\r\n"), (V { "a", "b" }));
    EXPECT_EQ(text::splitLines("a\rb"), (V { "a", "b" }));
    EXPECT_EQ(text::splitLines("\n\na"), (V { "", "", "a" }));
    EXPECT_EQ(text::splitLines(""), V {});
}

TEST(TextRules, ValidatesUtf8)
{
    EXPECT_TRUE(text::isValidUtf8("plain"));
    EXPECT_TRUE(text::isValidUtf8("J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x8E\xAE"));
    EXPECT_FALSE(text::isValidUtf8("\xFF"));
    EXPECT_FALSE(text::isValidUtf8("\xC3")); // truncated
    // These bytes would decode to 0x2F, a slash, which must be written as one byte.
    EXPECT_FALSE(text::isValidUtf8("\xC0\xAF")); // overlong
    EXPECT_FALSE(text::isValidUtf8("\xED\xA0\x80")); // surrogate
}

TEST(PathRules, JoinsAndSplitsByEachPlatformsRules)
{
    using S = paths::Style;
    EXPECT_EQ(paths::join("D:\\SaveBackups", "first-boot", S::Windows), "D:\\SaveBackups\\first-boot");
    EXPECT_EQ(paths::join("D:\\SaveBackups\\", "first-boot", S::Windows), "D:\\SaveBackups\\first-boot");
    // The separator already there is kept, not turned into a backslash.
    EXPECT_EQ(paths::join("D:/SaveBackups/", "first-boot", S::Windows), "D:/SaveBackups/first-boot");
    EXPECT_EQ(paths::join("/home/p/saves", "x", S::Posix), "/home/p/saves/x");
    EXPECT_EQ(paths::join("/home/p/saves/", "x", S::Posix), "/home/p/saves/x");

    EXPECT_EQ(paths::baseName("D:\\Games\\ForzaHorizon6.EXE", S::Windows), "ForzaHorizon6.EXE");
    // The drive colon also ends the directory part.
    EXPECT_EQ(paths::baseName("C:game.exe", S::Windows), "game.exe");
    EXPECT_EQ(paths::baseName("/opt/game/run.sh", S::Posix), "run.sh");
    // Under POSIX a backslash is an ordinary name character.
    EXPECT_EQ(paths::baseName("a\\b", S::Posix), "a\\b");

    EXPECT_EQ(paths::dirName("C:\\Games\\kestrane.exe", S::Windows), "C:\\Games");
    // A root keeps its separator, since "C:" alone means the drive's current directory.
    EXPECT_EQ(paths::dirName("C:\\kestrane.exe", S::Windows), "C:\\");
    EXPECT_EQ(paths::dirName("/opt/kestrane/kestrane", S::Posix), "/opt/kestrane");
    EXPECT_EQ(paths::dirName("/kestrane", S::Posix), "/");
}
