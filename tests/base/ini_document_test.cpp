/*
 * Pins down the INI dialect that IniDocument reads and writes. The reading tests hand literal text
 * to parseText, which splits it into the lines that parse takes, and then look up values by
 * section and key or catch the IniParseError. The last test builds a document in memory instead,
 * so it checks the written text without relying on the parser.
 */
#include "base/ini_document.h"
#include "base/text_rules.h"

#include <gtest/gtest.h>

using namespace kestrane;

namespace {
IniDocument parseText(const std::string &content)
{
    return IniDocument::parse(text::splitLines(content));
}
} // namespace

TEST(IniDocument, ReadsEntriesSectionsAndContinuations)
{
    const IniDocument doc = parseText("; comment\n"
                                      "  # indented comment\n"
                                      "orphan = before header\n"
                                      "\n"
                                      "[Paths]\n"
                                      "GameExecutablePath = D:\\Games\n"
                                      "\t\\Racing\\game.exe\n"
                                      "SaveDirectory\t=\t C:\\Saves  \n"
                                      "Equation = a=b=c\n"
                                      "Empty =\n"
                                      "SaveDirectory = replaced\n"
                                      "[ Other ]\n"
                                      "k = v\n");
    // The indented line continues the value above it: both parts are trimmed and joined with
    // nothing between them, so "D:\Games" and "\Racing\game.exe" form one path.
    EXPECT_EQ(doc.value("Paths", "GameExecutablePath"), "D:\\Games\\Racing\\game.exe");
    EXPECT_EQ(doc.value("Paths", "SaveDirectory"), "replaced");
    EXPECT_EQ(doc.value("Paths", "Equation"), "a=b=c");
    EXPECT_EQ(doc.value("Paths", "Empty"), "");
    EXPECT_EQ(doc.value("DEFAULT", "orphan"), "before header");
    EXPECT_EQ(doc.value("Other", "k"), "v");
    EXPECT_EQ(doc.value("paths", "SaveDirectory"), std::nullopt); // section names are case-sensitive
    EXPECT_EQ(doc.value("Paths", "savedirectory"), std::nullopt); // and so are keys
    EXPECT_EQ(doc.value("Missing", "k"), std::nullopt);
}

TEST(IniDocument, IndentedFirstLineAndIndentedHeader)
{
    // Indentation marks a continuation only when there is an entry to continue: the first line is
    // still read as a header, while "[Next]" is appended to the "1" of A.
    const IniDocument doc = parseText("   [Paths]\nA = 1\n  [Next]\n");
    EXPECT_EQ(doc.value("Paths", "A"), "1[Next]");
    EXPECT_FALSE(doc.hasSection("Next"));
}

TEST(IniDocument, RefusesBrokenFilesWithTheirErrorText)
{
    struct Case {
        const char *content;
        const char *error;
    };
    const Case cases[] = {
        { "[Paths]\nA = 1\n[Paths]\n", "DuplicateSectionError" },
        { "[Default]\n", "ValueError" },
        { "[dEfAuLt]\n", "ValueError" },
        { "[Paths]\nno equals sign\n", "Unrecognized line: \"no equals sign\"" },
        { "= value\n", "Unrecognized line: \"= value\"" },
        { "[ ]\n", "Unrecognized line: \"[ ]\"" },
    };
    for (const Case &c : cases) {
        try {
            parseText(c.content);
            // Reached only when parseText did not throw; an exception of another type leaves the
            // loop and fails the test as well.
            ADD_FAILURE() << "parsed: " << c.content;
        } catch (const IniParseError &e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(IniDocument, HeaderNameSpansFirstToLastBracket)
{
    const IniDocument doc = parseText("[a]b]\nk = v\n");
    EXPECT_EQ(doc.value("a]b", "k"), "v");
}

TEST(IniDocument, SerializesSectionsInOrderWithLeadingEmptyLine)
{
    IniDocument doc;
    doc.addSection("Paths");
    doc.setValue("Paths", "A", "1");
    doc.setValue("Paths", "B", "two words");
    // Setting A again replaces its value in place, so A is written once and stays ahead of B.
    doc.setValue("Paths", "A", "3");
    EXPECT_EQ(doc.serialize(), "\n[Paths]\nA = 3\nB = two words\n");
    EXPECT_THROW(doc.setValue("Nope", "k", "v"), std::invalid_argument);
}
