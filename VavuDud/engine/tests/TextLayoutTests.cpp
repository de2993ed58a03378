// Printed text is read in one pass, with the commonest segmenter answers from a table. Both must come
// out exactly as the general path: utf8proc for every break, UTF-16 conversion, segmentation and cells
// character by character.

#include <VavuDudEngine/GridElement.hpp>

#include <Misc/Utf8.hpp>

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vavudud
{
namespace
{

// Copies the segmenter state into utf8proc's own integer type and back, so the caller's state
// advances exactly as the library moves it; the result is true where the library permits a break
// between `previous` and `next`.
bool libraryBreak(char32_t previous, char32_t next, std::int32_t& state)
{
    utf8proc_int32_t s = state;
    const bool permitted = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                            static_cast<utf8proc_int32_t>(next), &s);
    state = s;
    return permitted;
}

// Every character the table answers for, after every state the segmenter may hold (with no state yet,
// after characters of each kind), must get the library's answer and leave the library's state.
TEST(GraphemeBreak, AgreesWithTheLibraryForEveryCharacterOfTheTable)
{
    // Characters of differing break kinds, each tried as the one before every character, starting
    // from the segmenter's start state.
    const std::vector<char32_t> previous = {U'a',    U' ',    0x4E00, 0x1F600, 0x0301, 0x200D, 0xFE0F,
                                            0x1F1E9, 0x1F3FD, 0x1100, 0x1161,  0x11A8, 0xAC00, 0x0600,
                                            0x0903,  U'\r',   U'\n',  0x00A9,  0x2194, 0xFFFD, 0x1F000};
    int mismatches = 0;
    // Runs the table and the library from the same state and counts any difference in the answer
    // or in the state left behind; only the first ten are reported, but every one is counted.
    const auto check = [&](char32_t before, char32_t c, std::int32_t state) {
        std::int32_t ours = state;
        std::int32_t theirs = state;
        const bool a = graphemeBreak(before, c, ours);
        const bool b = libraryBreak(before, c, theirs);
        if ((a != b || ours != theirs) && ++mismatches <= 10)
            ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(before) << " U+"
                          << static_cast<std::uint32_t>(c) << " state " << std::dec << state;
    };
    // Walks the two ranges checked in full, then one character beyond them and one tag, which the
    // library alone answers.
    const auto every = [&](const auto& f) {
        for (char32_t c = 0; c < 0x10000; ++c)
            f(c);
        for (char32_t c = 0x1F000; c < 0x20000; ++c)
            f(c);
        f(0x20000); // past the table: the library alone
        f(0xE0020); // a tag
    };
    every([&](char32_t c) {
        for (char32_t before : previous)
            check(before, c, UTF8PROC_BOUNDCLASS_START);
        // Relies on utf8proc's bound classes being consecutive integers from OTHER to E_ZWG, so
        // every state the segmenter can hold is tried once after 'a'.
        for (std::int32_t state = UTF8PROC_BOUNDCLASS_OTHER; state <= UTF8PROC_BOUNDCLASS_E_ZWG; ++state)
            check(U'a', c, state);
    });
    EXPECT_EQ(mismatches, 0);
}

// The general path, as printing went before it was read in one pass.
struct Reference
{
    // The piece converted to UTF-16; every offset in `layout` counts these units.
    std::u16string units;
    TextLayout layout;
    std::vector<GridElement> cells;
    // The segmenter's place after the last character joined to the previous piece; left unchanged
    // when nothing joins.
    char32_t last = 0;
    std::int32_t state = 0;
};

// With `continued`, units are taken while the library sees no break after `last`; they extend the
// previous piece's character, and their count becomes `leading` (the whole piece if no break
// comes). Otherwise `leading` is the run of combining units at the start. With `cutLeading` those
// units are left out of the cells, and `lastStart` is then relative to what remains.
Reference reference(const std::string& text, bool continued, char32_t last, std::int32_t state,
                    bool cutLeading)
{
    Reference r;
    r.units = misc::utf8::toUtf16(text);
    r.last = last;
    r.state = state;
    if (continued)
    {
        std::size_t i = 0;
        for (; i < r.units.size();)
        {
            const std::size_t at = i;
            const char32_t c = misc::utf8::nextUtf16(r.units, i);
            std::int32_t next = r.state;
            if (libraryBreak(r.last, c, next))
            {
                // Steps back so the unit that starts the new character is not counted as leading.
                i = at;
                break;
            }
            r.last = c;
            r.state = next;
        }
        r.layout.leading = i;
    }
    else
        r.layout.leading = misc::utf8::leadingCombiningLength(r.units);
    std::u16string_view rest(r.units);
    if (r.layout.leading > 0 && cutLeading)
        rest.remove_prefix(r.layout.leading);
    // Cells are laid one cluster at a time, so `lastStart` and `lastLength` end up describing the
    // final cluster; with no clusters they stay at their defaults.
    for (const auto& [start, length] : misc::utf8::graphemeClusters(rest))
    {
        GridElement::elements(rest.substr(start, length), static_cast<std::int32_t>(length), r.cells);
        r.layout.lastStart = start;
        r.layout.lastLength = length;
    }
    return r;
}

// The segmenter's place after the last character printed, as the engine keeps it between pieces.
std::pair<char32_t, std::int32_t> endOf(std::u16string_view character)
{
    // The first character is never fed as `next`: it only seeds `last`, and the state starts at
    // zero, as after a break.
    std::size_t i = 0;
    char32_t last = misc::utf8::nextUtf16(character, i);
    std::int32_t state = 0;
    while (i < character.size())
    {
        const char32_t c = misc::utf8::nextUtf16(character, i);
        (void)libraryBreak(last, c, state);
        last = c;
    }
    return {last, state};
}

struct Case
{
    const char* name;
    std::string text;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class TextLayoutCase : public ::testing::TestWithParam<Case>
{
};

// Lays out `pieces` one after the other, each continuing the character the one before ended with, and
// compares every step with the general path.
void expectSameAsGeneralPath(const std::vector<std::string>& pieces, bool cutLeading)
{
    // The segmenter's place is carried from piece to piece, as the engine keeps it between chunks.
    bool continued = false;
    char32_t last = 0;
    std::int32_t state = 0;
    std::u16string units;
    std::vector<GridElement> cells;
    for (const std::string& piece : pieces)
    {
        const Reference r = reference(piece, continued, last, state, cutLeading);
        const auto check = [&](const TextLayout& layout, char32_t gotLast, std::int32_t gotState) {
            // After each call the units and cells must equal this piece's alone, as the reference
            // builds them.
            ASSERT_EQ(units, r.units);
            ASSERT_EQ(layout.leading, r.layout.leading);
            ASSERT_EQ(cells, r.cells);
            ASSERT_EQ(layout.lastLength, r.layout.lastLength);
            // With no cells the reference never sets `lastStart`, so it is compared only when a
            // cluster was laid.
            if (!cells.empty())
            {
                ASSERT_EQ(layout.lastStart, r.layout.lastStart);
            }
            // The place handed back matters only when the piece continued a character; otherwise
            // the reference keeps its inputs.
            if (continued)
            {
                ASSERT_EQ(gotLast, r.last);
                ASSERT_EQ(gotState, r.state);
            }
        };
        // Only well-formed pieces can take the unchecked read; it gets its own copies of `last`
        // and `state` so the checked call below starts from the same place.
        if (misc::utf8::isValid(piece))
        {
            // Known to be well-formed, the bytes are read without checks: the same layout.
            char32_t knownLast = last;
            std::int32_t knownState = state;
            const TextLayout known =
                layOutText(piece, continued, knownLast, knownState, cutLeading, units, cells, true);
            check(known, knownLast, knownState);
            // ASSERT inside the lambda only returns from the lambda, so a fatal failure is looked
            // up here to stop the walk.
            if (::testing::Test::HasFatalFailure())
                return;
        }
        const TextLayout layout = layOutText(piece, continued, last, state, cutLeading, units, cells);
        check(layout, last, state);
        if (::testing::Test::HasFatalFailure())
            return;
        // Only a piece that laid cells moves the place to the end of its last cluster, re-derived
        // from the units rather than taken from the call, so the next piece continues from what
        // was actually printed.
        if (!cells.empty())
        {
            std::u16string_view rest(units);
            if (layout.leading > 0 && cutLeading)
                rest.remove_prefix(layout.leading);
            std::tie(last, state) = endOf(rest.substr(layout.lastStart, layout.lastLength));
            continued = true;
        }
    }
}

// Cutting the text byte by byte and at every offset puts breaks inside multi-byte sequences and
// inside clusters, so a character completed by a later piece must come out as when it arrived
// whole.
TEST_P(TextLayoutCase, SameAsTheGeneralPathWholeByteByByteAndSplitAnywhere)
{
    const std::string& text = GetParam().text;
    for (const bool cutLeading : {true, false})
    {
        SCOPED_TRACE(cutLeading ? "after the first column" : "in the first column");
        expectSameAsGeneralPath({text}, cutLeading);
        std::vector<std::string> bytes;
        for (const char b : text)
            bytes.emplace_back(1, b);
        expectSameAsGeneralPath(bytes, cutLeading);
        for (std::size_t at = 1; at < text.size(); ++at)
        {
            SCOPED_TRACE("split at " + std::to_string(at));
            expectSameAsGeneralPath({text.substr(0, at), text.substr(at)}, cutLeading);
        }
    }
}

// The ill-formed and cut-off cases fail the validity check, so for them only the checked read is
// compared.
INSTANTIATE_TEST_SUITE_P(
    Characters, TextLayoutCase,
    ::testing::Values(
        Case{"WideAfterWide", "\u6F22\u5B57\u4E00\u9FA5"},
        Case{"EmojiThenSpaceAndLetters", "\U0001F600 a\U0001F64Fb\U0001F680"},
        Case{"BoxDrawingEmojiAndIdeographs", "\u2500\u257F\U0001F600\U0001F64F\u4E00\u4E7F"},
        Case{"JoinedFamily", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466x"},
        Case{"FlagPairsAndAnOddIndicator", "\U0001F1E9\U0001F1EA\U0001F1EF\U0001F1F5\U0001F1FA"},
        Case{"VariationSelectorAfterNarrow", "\u263A\uFE0Fa\uFE0F\u00A9\uFE0F\u2194\uFE0E"},
        Case{"SkinToneModifier", "\U0001F44D\U0001F3FD\U0001F44B\U0001F3FFx\U0001F3FB"},
        Case{"CombiningMarkAfterIdeograph", "\u6F22\u0301\u0302\u5B57"},
        Case{"LeadingMarksAndJoiner", "\u0301\u0302\u200Dx\u200D"},
        Case{"JoinerBeforeAndAfterEmoji", "\u200D\U0001F600\u200D\U0001F600\u200D"},
        Case{"RainbowFlag", "\U0001F3F3\uFE0F\u200D\U0001F308"},
        Case{"HangulJamoAndSyllables", "\u1100\u1161\u11A8\u1100\uAC00\u11A8"},
        Case{"PrependedSign", "\u0600\u0661\u0601"},
        Case{"SpacingMarkAndConjunct", "\u0915\u094D\u0937\u093F"},
        Case{"CarriageReturnAndLineFeed", "a\r\n\u6F22"},
        Case{"BeyondTheTable", "\U00020000\U0001F000\U000E0020\U0002FFFD"},
        Case{"IllFormed", "\xF0\x9F\x98 \xED\xA0\x80\xFF\xC0\xAF\xE2\x82\U0001F600\xF4\x90\x80\x80"},
        Case{"CutOffAtTheEnd", "\u6F22\xE6\xBC"}),
    [](const ::testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

} // namespace
} // namespace vavudud
