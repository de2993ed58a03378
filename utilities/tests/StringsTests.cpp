#include "Misc/Strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace
{

struct Case
{
    const char* name;
    std::string (*rule)(std::string_view);
    std::string input;
    std::string expected;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

std::string asciiWhitespace(std::string_view text) { return std::string(misc::trimmed(text)); }
std::string blanksOnly(std::string_view text) { return std::string(misc::trimmed(text, " \t")); }
std::string crlf(std::string_view text) { return std::string(misc::trimmed(text, "\r\n")); }
std::string unicodeWhitespace(std::string_view text)
{
    return std::string(misc::trimmedUnicodeWhitespace(text));
}
std::string lineBreaks(std::string_view text) { return std::string(misc::trimmedLineBreaks(text)); }

// Each row: a rule, a text and what the rule makes of it.
class Strings : public ::testing::TestWithParam<Case>
{
};
TEST_P(Strings, Table) { EXPECT_EQ(GetParam().rule(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Trims, Strings,
    ::testing::Values(Case{"asciiBothEnds", asciiWhitespace, " \t\n\r\v\fa b\f\v\r\n\t ", "a b"},
                      Case{"asciiOnlyBlanks", asciiWhitespace, " \n\t", ""},
                      Case{"asciiEmpty", asciiWhitespace, "", ""},
                      Case{"asciiKeepsNoBreakSpace", asciiWhitespace, "\u00a0a\u00a0", "\u00a0a\u00a0"},
                      Case{"blanksKeepLineBreaks", blanksOnly, " \ta\n ", "a\n"},
                      Case{"crlfKeepsBlanks", crlf, "\r\n a \n\r", " a "},
                      Case{"crlfKeepsFormFeed", crlf, "\fa\v\n", "\fa\v"},
                      Case{"unicodeSpaces", unicodeWhitespace,
                           "\u3000\u2003\u00a0 name\u202f\u205f\u2028\u2029\u1680", "name"},
                      Case{"unicodeNel", unicodeWhitespace, "\u0085a\u0085", "a"},
                      Case{"unicodeInnerSpacesStay", unicodeWhitespace, " a\u2003b ", "a\u2003b"},
                      Case{"unicodeOnlySpaces", unicodeWhitespace, "\u2000\u200a", ""},
                      Case{"unicodeZeroWidthIsContent", unicodeWhitespace, "\u200ba\u200b", "\u200ba\u200b"},
                      Case{"unicodeLoneNelByteIsContent", unicodeWhitespace, " \x85 ", "\x85"},
                      Case{"unicodeInvalidBytesAreContent", unicodeWhitespace, " \xff\xfe ", "\xff\xfe"},
                      Case{"lineBreaksKeepBlanks", lineBreaks, "\n\r\v\f a \f\v\r\n", " a "},
                      Case{"lineBreaksNel", lineBreaks, "\u0085\na\n\u0085", "a"},
                      // "Å" is C3 85: its last byte is no NEL, so the letter stays whole.
                      Case{"lineBreaksLoneNelByteStays", lineBreaks, "\n\xc3\x85\n", "\xc3\x85"},
                      Case{"lineBreaksOnly", lineBreaks, "\r\n\u0085", ""}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    DownloadItemName, Strings,
    ::testing::Values(Case{"file", misc::downloadItemName, "/home/me/notes.txt", "notes.txt"},
                      Case{"relative", misc::downloadItemName, "notes.txt", "notes.txt"},
                      Case{"folderWithSlashes", misc::downloadItemName, "/srv/data//", "data"},
                      Case{"root", misc::downloadItemName, "/", "root"},
                      Case{"slashesOnly", misc::downloadItemName, "///", "root"},
                      Case{"empty", misc::downloadItemName, "", "root"},
                      Case{"dot", misc::downloadItemName, "a/.", "root"},
                      Case{"dotDot", misc::downloadItemName, "a/..", "root"},
                      Case{"dotsInAName", misc::downloadItemName, "a/...", "..."},
                      Case{"blanksStay", misc::downloadItemName, "/srv/ my file ", " my file "}),
    caseName);

} // namespace
