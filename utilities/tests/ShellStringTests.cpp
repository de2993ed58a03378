#include "Misc/Account.hpp"
#include "Misc/ShellString.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

using Transform = std::string (*)(std::string_view);

struct Case
{
    const char* name;
    Transform transform;
    std::string input;
    std::string expected;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// One table per function: each row is a text and what the function makes of it.
class ShellText : public ::testing::TestWithParam<Case>
{
};
TEST_P(ShellText, Table) { EXPECT_EQ(GetParam().transform(GetParam().input), GetParam().expected); }

std::string abbreviatingForBob(std::string_view text)
{
    return misc::abbreviatingWithTilde(text, "/Users/bob");
}
std::string expandingForBob(std::string_view text) { return misc::expandingTilde(text, "/Users/bob"); }

// --- The shell-special set ---

TEST(ShellSpecial, ExactlyTheTwentyFourCharacters)
{
    const std::u32string special = U"\r\n\\ ()\"&'!$<>;|*?[]#`\t{}";
    ASSERT_EQ(special.size(), 24u);
    int count = 0;
    for (char32_t c = 0; c < 0x3000; ++c)
    {
        bool expected = special.find(c) != std::u32string::npos;
        EXPECT_EQ(misc::isShellSpecial(c), expected) << "U+" << std::hex << static_cast<unsigned>(c);
        count += misc::isShellSpecial(c) ? 1 : 0;
    }
    EXPECT_EQ(count, 24);
    for (char32_t c : U"~=%^,")
        EXPECT_FALSE(misc::isShellSpecial(c));
}

TEST(ShellSpecial, AsciiLetterSets)
{
    int lower = 0, upper = 0, letters = 0;
    for (char32_t c = 0; c < 0x250; ++c)
    {
        lower += misc::isAsciiLowercaseLetter(c);
        upper += misc::isAsciiUppercaseLetter(c);
        letters += misc::isAsciiLetter(c);
    }
    EXPECT_EQ(lower, 26);
    EXPECT_EQ(upper, 26);
    EXPECT_EQ(letters, 52);
    EXPECT_FALSE(misc::isAsciiLetter(U'é'));
}

// --- Escaping ---

INSTANTIATE_TEST_SUITE_P(
    Escaped, ShellText,
    ::testing::Values(Case{"space", misc::shellEscaped, "a b", "a\\ b"},
                      Case{"parentheses", misc::shellEscaped, "a b(c)", "a\\ b\\(c\\)"},
                      Case{"apostrophe", misc::shellEscaped, "it's", "it\\'s"},
                      Case{"tildeIsOrdinary", misc::shellEscaped, "~/x", "~/x"},
                      Case{"empty", misc::shellEscaped, "", ""},
                      Case{"crlfIsOneCharacter", misc::shellEscaped, "line\r\n", "line\\\r\n"},
                      Case{"loneLineFeed", misc::shellEscaped, "a\nb", "a\\\nb"},
                      Case{"allSpecials", misc::shellEscaped, "\\\"$`", "\\\\\\\"\\$\\`"},
                      Case{"combiningMarkStaysWithItsBase", misc::shellEscaped, "(\xCC\x81x", "\\(\xCC\x81x"},
                      Case{"nonAsciiUntouched", misc::shellEscaped, "gr\xC3\xBC\xC3\x9F",
                           "gr\xC3\xBC\xC3\x9F"},
                      Case{"invalidBytesPassThrough", misc::shellEscaped, "\xFF \xC3", "\xFF\\ \xC3"},
                      Case{"equalsPercentCaretComma", misc::shellEscaped, "a=b%c^d,e", "a=b%c^d,e"}),
    caseName);

// --- Unescaping ---

INSTANTIATE_TEST_SUITE_P(
    Unescaped, ShellText,
    ::testing::Values(Case{"space", misc::shellUnescaped, "a\\ b", "a b"},
                      Case{"beforeOrdinaryStays", misc::shellUnescaped, "a\\b", "a\\b"},
                      Case{"trailingBackslashStays", misc::shellUnescaped, "abc\\", "abc\\"},
                      Case{"twoBackslashes", misc::shellUnescaped, "\\\\", "\\"},
                      Case{"runBeforeSpecialAllGo", misc::shellUnescaped, "\\\\(", "("},
                      Case{"empty", misc::shellUnescaped, "", ""},
                      Case{"beforeCrlf", misc::shellUnescaped, "x\\\r\n", "x\r\n"},
                      Case{"beforeCombinedSpecial", misc::shellUnescaped, "\\(\xCC\x81", "(\xCC\x81"},
                      Case{"roundTrip", misc::shellUnescaped, "a\\ b\\(c\\)", "a b(c)"}),
    caseName);

TEST(ShellStrings, EscapingThenUnescapingGivesTheInputBack)
{
    for (std::string s : {"plain", "a b", "it's", "$(rm -rf ~)", "tab\there", "x\r\ny", "\\"})
        EXPECT_EQ(misc::shellUnescaped(misc::shellEscaped(s)), s) << s;
}

// --- Quoting ---

INSTANTIATE_TEST_SUITE_P(
    Quoted, ShellText,
    ::testing::Values(Case{"plain", misc::shellQuotedIfNeeded, "abc", "abc"},
                      Case{"space", misc::shellQuotedIfNeeded, "a b", "'a b'"},
                      Case{"doubleQuotes", misc::shellQuotedIfNeeded, "say \"hi\"", "'say \"hi\"'"},
                      Case{"singleQuote", misc::shellQuotedIfNeeded, "it's", "'it'\\''s'"},
                      Case{"dollar", misc::shellQuotedIfNeeded, "$(id)@example.com", "'$(id)@example.com'"},
                      Case{"backquote", misc::shellQuotedIfNeeded, "`id`", "'`id`'"},
                      Case{"backslash", misc::shellQuotedIfNeeded, "a\\b", "'a\\b'"},
                      Case{"newline", misc::shellQuotedIfNeeded, "a\nid", "'a\nid'"},
                      Case{"tildeOnly", misc::shellQuotedIfNeeded, "~/x", "~/x"},
                      Case{"empty", misc::shellQuotedIfNeeded, "", ""}),
    caseName);

// What matters about the quoted form is what a shell makes of it when a user pastes it: exactly one word,
// the text itself, and nothing run on the way.
TEST(ShellStrings, QuotedTextPastedIntoAShellIsOneLiteralWordAndRunsNothing)
{
    char folder[] = "/tmp/velk-quote-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string marker = std::string(folder) + "/ran";
    const std::string touch = "touch " + marker;
    for (const std::string& text : std::vector<std::string>{
             "$(" + touch + ")@example.com", "`" + touch + "`", "a\"b$(" + touch + ")\"c", "it's; " + touch,
             "back\\slash\\", "two\nlines; " + touch + "\n", "'" + touch + "'", "${HOME}", "*"})
    {
        const std::string script = "printf '%s|%s' \"$#\" \"$1\"";
        const std::string command =
            "sh -c " + misc::shellQuotedIfNeeded(script) + " sh " + misc::shellQuotedIfNeeded(text);
        std::FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0) << text;
        EXPECT_EQ(output, "1|" + text);
        EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "pasting ran a command: " << text;
    }
    std::remove(marker.c_str());
    ::rmdir(folder);
}

// --- UTF-16 length and search ---

TEST(ShellStrings, FullNSRangeCountsUtf16Units)
{
    EXPECT_EQ(misc::fullNSRange("\xF0\x9F\x98\x80"), (misc::TextRange{0, 2})); // one emoji outside the BMP
    EXPECT_EQ(misc::fullNSRange("a\xC3\xA9\xE2\x82\xAC"), (misc::TextRange{0, 3}));
    EXPECT_EQ(misc::fullNSRange(""), (misc::TextRange{0, 0}));
    EXPECT_EQ(misc::fullNSRange(u"\U0001F600x"), (misc::TextRange{0, 3}));
}

TEST(ShellStrings, ContainsWithAndWithoutCase)
{
    EXPECT_TRUE(misc::contains("Hello World", "world"));
    EXPECT_FALSE(misc::contains("Hello World", "world", true));
    EXPECT_TRUE(misc::contains("Hello World", "World", true));
    EXPECT_TRUE(misc::contains("FILE", "file"));
    EXPECT_TRUE(misc::contains("Stra\xC3\x9F"
                               "e",
                               "STRASSE"));
    // Canonically equivalent forms match.
    EXPECT_TRUE(misc::contains("caf\x65\xCC\x81", "caf\xC3\xA9", true));
    EXPECT_FALSE(misc::contains("abc", "abd"));
}

// --- Tilde ---

INSTANTIATE_TEST_SUITE_P(
    Abbreviating, ShellText,
    ::testing::Values(Case{"inside", abbreviatingForBob, "/Users/bob/x", "~/x"},
                      Case{"homeItself", abbreviatingForBob, "/Users/bob", "~"},
                      Case{"homeWithSlash", abbreviatingForBob, "/Users/bob/", "~/"},
                      Case{"parent", abbreviatingForBob, "/Users", "/Users"},
                      Case{"notAtStart", abbreviatingForBob, "/tmp/Users/bob", "/tmp/Users/bob"},
                      Case{"longerName", abbreviatingForBob, "/Users/bobby", "/Users/bobby"},
                      Case{"longerNameWithPath", abbreviatingForBob, "/Users/bobby/x", "/Users/bobby/x"},
                      Case{"empty", abbreviatingForBob, "", ""}),
    caseName);

TEST(Tilde, HomeWithTrailingSlashOrAtRoot)
{
    EXPECT_EQ(misc::abbreviatingWithTilde("/Users/bob/x", "/Users/bob/"), "~/x");
    EXPECT_EQ(misc::abbreviatingWithTilde("/Users/bobby", "/Users/bob/"), "/Users/bobby");
    EXPECT_EQ(misc::abbreviatingWithTilde("/etc/passwd", "/"), "/etc/passwd");
}

INSTANTIATE_TEST_SUITE_P(Expanding, ShellText,
                         ::testing::Values(Case{"alone", expandingForBob, "~", "/Users/bob"},
                                           Case{"path", expandingForBob, "~/x", "/Users/bob/x"},
                                           Case{"slashOnly", expandingForBob, "~/", "/Users/bob/"},
                                           Case{"otherUser", expandingForBob, "~bob/x", "~bob/x"},
                                           Case{"empty", expandingForBob, "", ""},
                                           Case{"double", expandingForBob, "~~", "~~"},
                                           Case{"absolute", expandingForBob, "/tmp/~", "/tmp/~"}),
                         caseName);

TEST(Tilde, HomeEndingInSlashIsNotDoubled)
{
    EXPECT_EQ(misc::expandingTilde("~/x", "/Users/bob/"), "/Users/bob/x");
    EXPECT_EQ(misc::expandingTilde("~/x", "/"), "/x");
}

TEST(Tilde, UsesTheProcessHomeFolder)
{
    const auto& home = misc::homeDirectoryURL().native();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(misc::expandingTilde("~/a"), home == "/" ? "/a" : home + "/a");
    if (home != "/")
    {
        EXPECT_EQ(misc::abbreviatingWithTilde(home + "/a"), "~/a");
    }
}

// --- C-string arrays ---

TEST(CStrings, ArrayEndsInNullAndStringsShareOneBuffer)
{
    int calls = 0;
    auto result = misc::withArrayOfCStrings({"ls", "-l"}, [&](char* const* argv) {
        ++calls;
        EXPECT_STREQ(argv[0], "ls");
        EXPECT_STREQ(argv[1], "-l");
        EXPECT_EQ(argv[2], nullptr);
        EXPECT_EQ(argv[1], argv[0] + 3);
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(calls, 1);

    misc::withArrayOfCStrings({}, [](char* const* argv) { EXPECT_EQ(argv[0], nullptr); });
    misc::withArrayOfCStrings({std::string("a\0b", 3), "c"}, [](char* const* argv) {
        EXPECT_STREQ(argv[0], "a");
        EXPECT_STREQ(argv[1], "c");
        EXPECT_EQ(argv[2], nullptr);
    });
}

} // namespace
