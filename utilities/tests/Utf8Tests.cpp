#include <Misc/Utf8.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace misc;

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

struct Case
{
    const char* name;
    std::string input;
    std::string sanitized; // one U+FFFD per maximal ill-formed subpart
};

class IllFormedUtf8 : public testing::TestWithParam<Case>
{
};

TEST_P(IllFormedUtf8, SanitisesEachMaximalSubpartOnce)
{
    const Case& c = GetParam();
    EXPECT_FALSE(utf8::isValid(c.input));
    EXPECT_EQ(utf8::sanitized(c.input), c.sanitized);
    EXPECT_TRUE(utf8::isValid(utf8::sanitized(c.input)));

    std::string out = "stale";
    EXPECT_FALSE(utf8::sanitize(c.input, out));
    EXPECT_EQ(out, c.sanitized);

    // The other decoders agree with the sanitiser.
    EXPECT_EQ(utf8::fromUtf32(utf8::toUtf32(c.input)), c.sanitized);
    EXPECT_EQ(utf8::fromUtf16(utf8::toUtf16(c.input)), c.sanitized);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IllFormedUtf8,
    testing::Values(Case{"overlongSlash",
                         "a\xC0\xAF"
                         "b",
                         "a" + R + R + "b"},
                    Case{"overlongThreeBytes", "\xE0\x80\xAF", R + R + R},
                    Case{"overlongFourBytes", "\xF0\x80\x80\xAF", R + R + R + R},
                    Case{"surrogateHigh", "x\xED\xA0\x80y", "x" + R + R + R + "y"},
                    Case{"surrogateLow", "\xED\xBF\xBF", R + R + R}, Case{"truncatedTwo", "\xC3", R},
                    Case{"truncatedThreeAtEnd", "ab\xE2\x82", "ab" + R},
                    Case{"truncatedFourBeforeAscii", "\xF0\x9F\x98z", R + "z"},
                    Case{"truncatedBeforeAnotherLead", "\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
                    Case{"aboveMaximum", "\xF4\x90\x80\x80", R + R + R + R},
                    Case{"leadBeyondF4", "\xF5\x80", R + R},
                    Case{"fiveByteForm", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
                    Case{"loneContinuation",
                         "a\x80"
                         "b",
                         "a" + R + "b"},
                    Case{"continuationRun", "\xBF\xBF", R + R}, Case{"invalidBytes", "\xFE\xFF", R + R}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(Utf8, WellFormedTextIsUsedAsItIs)
{
    // Every length of sequence, with the boundary values of each.
    const std::string text = "A\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                             "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
    EXPECT_TRUE(utf8::isValid(text));
    EXPECT_TRUE(utf8::isValid(""));
    std::string out = "untouched";
    EXPECT_TRUE(utf8::sanitize(text, out));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(utf8::toUtf32(text),
              (std::u32string{0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF}));
    EXPECT_EQ(utf8::fromUtf32(utf8::toUtf32(text)), text);
    EXPECT_EQ(utf8::fromUtf16(utf8::toUtf16(text)), text);
    EXPECT_EQ(utf8::wellFormedPrefix("ok\xC3\xA9\xFFmore"), 4u);
    // Read as text known to be well-formed, it gives the same scalars and lengths.
    for (std::size_t at = 0; at < text.size();)
    {
        const utf8::Decoded checked = utf8::decode(text, at);
        const utf8::Decoded known =
            utf8::decodeKnownWellFormed(reinterpret_cast<const unsigned char*>(text.data()) + at);
        EXPECT_EQ(known.scalar, checked.scalar) << "at " << at;
        ASSERT_EQ(known.length, checked.length) << "at " << at;
        at += known.length;
    }
}

TEST(Utf8, Utf16SurrogatesPairAndLoneOnesAreReplaced)
{
    std::u16string pair;
    utf8::appendUtf16(pair, U'\U0001F600');
    EXPECT_EQ(pair, (std::u16string{0xD83D, 0xDE00}));
    EXPECT_EQ(utf8::fromUtf16(pair), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8::fromUtf16(std::u16string{u'a', 0xD83D, u'b', 0xDE00}), "a" + R + "b" + R);
    // Values that are no scalar are never encoded as they are.
    EXPECT_EQ(utf8::encode(0xD800), R);
    EXPECT_EQ(utf8::encode(0x110000), R);
}

TEST(Utf8, UserPerceivedCharacters)
{
    // e + combining acute, a flag of two regional indicators, then an ill-formed byte on its own.
    const std::string text = "e\xCC\x81\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xFFx";
    const auto chars = utf8::characters(text);
    ASSERT_EQ(chars.size(), 4u);
    EXPECT_EQ(chars[0].begin, 0u);
    EXPECT_EQ(chars[0].end, 3u);
    EXPECT_EQ(chars[1].end, 11u);
    EXPECT_EQ(chars[1].first, U'\U0001F1E9');
    EXPECT_EQ(chars[2].first, utf8::ReplacementCharacter);
    EXPECT_EQ(chars[3].first, U'x');

    const std::u16string utf16 = utf8::toUtf16(text);
    const auto clusters = utf8::graphemeClusters(utf16);
    ASSERT_EQ(clusters.size(), 4u);
    EXPECT_EQ(clusters[1], (std::pair<std::size_t, std::size_t>{2, 4}));
    EXPECT_EQ(utf8::leadingCombiningLength(u"\u0301\u0302x"), 2u);
    EXPECT_EQ(utf8::leadingCombiningLength(u"x\u0301"), 0u);
}

// Plain characters (ASCII, box drawing, CJK ideographs) next to ones that join, extend or come before
// them: the lengths of the clusters, in UTF-16 units.
TEST(GraphemeClusters, PlainCharactersBreakOnlyFromPlainOnes)
{
    struct Text
    {
        std::string text;
        std::vector<std::size_t> lengths;
    };
    const std::vector<Text> cases = {
        {"ab\u4E2D\u2500", {1, 1, 1, 1}},
        {"a\u0301b", {2, 1}},                 // a combining mark joins the letter before it
        {"\u2500\u0301\u4E2D\u0302", {2, 2}}, // and a line or an ideograph
        {"a\u200Db", {2, 1}},                 // a joiner joins the one before, not the one after
        {"\u0600"
         "1a",
         {2, 1}},                                     // a prepended mark takes the digit after it
        {"\U0001F1E9\U0001F1EAa", {4, 1}},            // a flag, then a letter
        {"\U0001F468\u200D\U0001F469\u4E2D", {5, 1}}, // joined emoji, then an ideograph
        {"\u1100\u1161a", {2, 1}},                    // Hangul jamo make one syllable
    };
    for (const Text& c : cases)
    {
        std::vector<std::size_t> lengths;
        for (const auto& [start, length] : utf8::graphemeClusters(utf8::toUtf16(c.text)))
            lengths.push_back(length);
        EXPECT_EQ(lengths, c.lengths) << c.text;
    }
}

} // namespace
