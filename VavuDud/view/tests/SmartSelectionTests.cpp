// Double-click widening: bracket and quote groups, addresses and shell paths, per paragraph.

#include <VavuDud/SmartSelection.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace vavudud;
using namespace vavudud::view;

namespace
{

// One table row: the text, a UTF-16 offset into it, and what enclosedRange and smartSelectionRange
// should return there, with nullopt for no range.
struct Case
{
    const char* name;
    std::u16string text;
    std::int64_t index;
    // Ranges are location then length: in "f(a, b)" at index 1, {1, 6} covers "(a, b)".
    std::optional<TextRange> enclosed;
    std::optional<TextRange> smart;
};

TEST(SmartSelectionTest, LookUps)
{
    // The address starts at 4 and runs 25 units through "(b)", so its balanced closing parenthesis
    // is kept and the trailing period is not.
    const std::u16string url = u"see https://example.com/a_(b) now.";
    const Case cases[] = {
        {"open parenthesis of a call", u"f(a, b)", 1, TextRange{1, 6}, TextRange{0, 1}},
        {"close parenthesis of a call", u"f(a, b)", 6, TextRange{1, 6}, TextRange{5, 1}},
        {"a letter is no delimiter", u"x f(a, b)", 4, std::nullopt, TextRange{4, 1}},
        {"outer group of a nest", u"x (a (b) c)", 2, std::nullopt, std::nullopt},
        {"outer close of a nest", u"x (a (b) c)", 10, std::nullopt, TextRange{9, 1}},
        {"inner group of a nest", u"x (a (b) c)", 5, TextRange{5, 3}, std::nullopt},
        {"escaped bracket stays inside", u"[a\\]b]", 0, TextRange{0, 6}, std::nullopt},
        {"quotes pair with themselves", u"say \"hi there\" ok", 4, TextRange{4, 10}, std::nullopt},
        {"curly quotes", u"a \u201Cb c\u201D", 6, TextRange{2, 5}, TextRange{5, 2}},
        {"web address in a sentence", url, 10, std::nullopt, TextRange{4, 25}},
        {"just after the address", url, 29, std::nullopt, TextRange{4, 25}},
        {"mail address", u"to me.you@example.org.", 5, std::nullopt, TextRange{3, 18}},
        {"escaped shell path", u"ls /tmp/a\\ b/c x", 6, std::nullopt, TextRange{3, 11}},
        {"surrogate: no pair, patterns still run", u"a\U0001F600b", 1, std::nullopt, TextRange{0, 4}},
        {"at the end", u"(a)", 3, std::nullopt, std::nullopt},
        {"another line never takes part", u"(a\nb)", 0, std::nullopt, std::nullopt},
        {"index 0 is plain containment", u"(x) ~/far", 0, TextRange{0, 3}, std::nullopt},
    };
    // Both functions are checked on every row; the name labels any failure.
    for (const Case& c : cases)
    {
        EXPECT_EQ(enclosedRange(c.text, c.index), c.enclosed) << c.name;
        EXPECT_EQ(smartSelectionRange(c.text, c.index), c.smart) << c.name;
    }
}

TEST(SmartSelectionTest, PatternsAndParagraphs)
{
    // The unix-path pattern is 71 UTF-16 units with a NUL at offset 3, kept as a raw character
    // rather than an escape.
    EXPECT_EQ(smartSelectionPattern("unix-path").size(), 71U);
    EXPECT_EQ(smartSelectionPattern("unix-path").find(u'\0'), 3U) << "NUL is a raw character";
    EXPECT_TRUE(matchesWhole(smartSelectionPattern("url"), u"https://example.com/x"));
    EXPECT_FALSE(matchesWhole(smartSelectionPattern("url"), u"xhttps://example.com/x,"));
    EXPECT_TRUE(matchesWhole(smartSelectionPattern("mailto"), u"a.b@example.com"));
    // "(" does not compile as a pattern, so neither matchesWhole nor rangeOfMatch finds anything.
    EXPECT_FALSE(matchesWhole(u"(", u"(")) << "a pattern that does not compile matches nothing";
    EXPECT_EQ(rangeOfMatch(u"(", u"(", {0, 1}, 0), std::nullopt);

    // Units 0–3 are "ab" plus CR LF, 4–6 are "cd" plus U+2028, 7–9 are "ef" plus CR, and 10 is
    // "g". Each paragraph's range includes its terminator, and CR LF counts as one two-unit
    // terminator.
    const std::u16string text = u"ab\r\ncd\u2028ef\rg";
    EXPECT_EQ(paragraphRange(text, 0), (TextRange{0, 4}));
    EXPECT_EQ(paragraphRange(text, 3), (TextRange{0, 4})) << "LF of a CR LF ends the first paragraph";
    EXPECT_EQ(paragraphRange(text, 4), (TextRange{4, 3}));
    EXPECT_EQ(paragraphRange(text, 7), (TextRange{7, 3}));
    // The last paragraph has no terminator, so its range is just "g".
    EXPECT_EQ(paragraphRange(text, 10), (TextRange{10, 1}));
}

} // namespace
