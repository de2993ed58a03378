// Attributed string, text storage, theme palette and cell classification.

#include <VavuDudEngine/ColorMath.hpp>

#include <Misc/Utf8.hpp>
#include <VavuDudEngine/GridElement.hpp>
#include <VavuDudEngine/ReadableCopy.hpp>
#include <VavuDudEngine/Storage.hpp>
#include <VavuDudEngine/Theme.hpp>

#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

using namespace vavudud;

namespace
{
// Builds a one-entry dictionary. The tests tag runs with key "k" so that runs merge or split
// purely on whether their values match.
Attributes attrs(std::string_view key, AttributeValue value)
{
    Attributes a;
    a.emplace(key, std::move(value));
    return a;
}

// Default 12-point font for makeStorage. NewStorage expects it on the text run, and
// FixedAdvanceFonts expects it to give a 7-point cell advance.
const Font MonoFont("Mono", 12);

// Builds a storage from the default theme's text, bold and background colours and its palette, so
// every test starts from the same colours.
Storage makeStorage(const Font& font = MonoFont)
{
    const Theme& theme = Theme::defaultTheme();
    return Storage(font, theme.textColor, theme.boldColor(), theme.backgroundColor, theme.palette, false);
}

// Compares each RGBA component within 1e-9. Colours computed by contrast, blending or shading can
// differ from the expected value by rounding alone.
bool near(const Color& a, const Color& b)
{
    const auto x = a.rgba();
    const auto y = b.rgba();
    return std::abs(x.red - y.red) < 1e-9 && std::abs(x.green - y.green) < 1e-9 &&
           std::abs(x.blue - y.blue) < 1e-9 && std::abs(x.alpha - y.alpha) < 1e-9;
}
} // namespace

TEST(AttributedString, EditsKeepRunsAndMergeEqualNeighbours)
{
    // One run of five characters with k=1; the appended " world" has k=2, so the two runs cannot
    // merge.
    AttributedString s(u"hello", attrs("k", std::int64_t{1}));
    s.replaceCharacters({5, 0}, AttributedString(u" world", attrs("k", std::int64_t{2})));
    EXPECT_EQ(s.string(), u"hello world");
    EXPECT_EQ(s.runCount(), 2u);
    // Plain text takes the attributes of the character before an empty range.
    s.replaceCharacters({5, 0}, std::u16string_view(u","));
    // The comma inserted at 5 takes k=1 from the 'o' at 4, not k=2 from the space after it.
    EXPECT_EQ(attribute<std::int64_t>(s.attributesAt(5), "k"), 1);
    // The string is now "hello, world". Setting k=2 over "hello," makes it equal to " world", so
    // the three runs collapse into one.
    s.addAttribute("k", std::int64_t{2}, {0, 6});
    EXPECT_EQ(s.runCount(), 1u);
    // Clears "llo" (positions 2 to 4), which splits the single run into k=2, empty, k=2.
    s.removeAttribute("k", {2, 3});
    TextRange run;
    // With a pointer given, attributesAt also reports the full run around the position: position 3
    // lies in the emptied run {2, 3}.
    EXPECT_TRUE(s.attributesAt(3, &run).empty());
    EXPECT_EQ(run, (TextRange{2, 3}));
    EXPECT_EQ(s.attributedSubstring({1, 3}).string(), u"ell");
    // Deleting every character leaves no runs at all, not one empty run.
    s.deleteCharacters({0, s.length()});
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.runCount(), 0u);
}

TEST(AttributedString, EqualDictionariesShareOneIdAndMerge)
{
    // The whole string shares one dictionary; the test checks how the second, separately built
    // copy of it is treated.
    AttributedString s(u"ab", attrs("k", std::int64_t{1}));
    // A separately built but equal dictionary is the same entry: the runs merge.
    s.replaceCharacters({2, 0}, AttributedString(u"cd", attrs("k", std::int64_t{1})));
    EXPECT_EQ(s.runCount(), 1u);
    // Replacing positions 1 and 2 gives k1, k2, k1, so three runs, the outer two with the same id.
    s.setAttributes(attrs("k", std::int64_t{2}), {1, 2});
    ASSERT_EQ(s.runCount(), 3u);
    EXPECT_EQ(s.run(0).id, s.run(2).id);
    EXPECT_NE(s.run(0).id, s.run(1).id);
    EXPECT_EQ(attribute<std::int64_t>(s.attributes(s.run(1).id), "k"), 2);
    // A substring shares the table, so its ids mean the same dictionaries.
    const AttributedString cut = s.attributedSubstring({1, 2});
    EXPECT_EQ(cut.run(0).id, s.run(1).id);
    // Setting the middle back to k=1 makes all three runs equal, and they merge into one.
    s.setAttributes(attrs("k", std::int64_t{1}), {1, 2});
    EXPECT_EQ(s.runCount(), 1u);
}

// Dropping the front again and again (scrollback leaving) keeps text and runs exact across the
// points where the dead front is compacted away.
TEST(AttributedString, DroppingTheFrontKeepsTextAndRuns)
{
    AttributedString s;
    std::u16string expected;
    std::vector<std::int64_t> expectedKeys;
    for (int line = 0; line < 3000; ++line)
    {
        const std::u16string text = u"line " + misc::utf8::toUtf16(std::to_string(line)) + u"\n";
        s.append(AttributedString(text, attrs("k", std::int64_t{line % 3})));
        expected += text;
        // One key per UTF-16 unit. Neighbouring lines have different keys (line % 3), so each line
        // stays its own run.
        expectedKeys.insert(expectedKeys.end(), text.size(), line % 3);
        if (line >= 100)
        {
            const auto first = static_cast<std::int64_t>(expected.find(u'\n')) + 1;
            s.deleteCharacters({0, first});
            expected.erase(0, static_cast<std::size_t>(first));
            expectedKeys.erase(expectedKeys.begin(), expectedKeys.begin() + first);
        }
    }
    ASSERT_EQ(s.string(), expected);
    // Checks every position's key against the model, including positions near where the front was
    // cut.
    for (std::int64_t i = 0; i < s.length(); ++i)
        ASSERT_EQ(attribute<std::int64_t>(s.attributesAt(i), "k"), expectedKeys[static_cast<std::size_t>(i)])
            << i;
    // Run lengths must add up to the string length, so no run is lost or counted twice.
    std::int64_t total = 0;
    for (std::size_t r = 0; r < s.runCount(); ++r)
        total += s.run(r).length;
    EXPECT_EQ(total, s.length());
}

// Random edits against a plain model that keeps one key per character: text, the attributes at every
// position and the run invariants (no empty runs, neighbours differ) must agree after every edit.
TEST(AttributedString, RandomEditsMatchAPerCharacterModel)
{
    // Fixed seed, so a failing step number can be reproduced.
    std::mt19937 random(424242);
    // Inclusive bounds on both ends, as uniform_int_distribution takes them.
    const auto pick = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    AttributedString s;
    std::u16string text;
    std::vector<std::int64_t> keys;
    for (int step = 0; step < 20000; ++step)
    {
        const auto length = static_cast<std::int64_t>(text.size());
        const std::int64_t location = pick(0, length);
        // At most six removed units, and never past the end of the text.
        const std::int64_t removed = pick(0, std::min<std::int64_t>(length - location, 6));
        const std::int64_t key = pick(0, 3);
        // The inserted characters encode their key ('a' + key), so the text comparison also
        // catches misplaced runs.
        const std::u16string inserted(static_cast<std::size_t>(pick(0, 5)),
                                      static_cast<char16_t>(u'a' + key));
        // Values 0, 1, 2 and 4 have their own cases; 3 falls to default and drops the front.
        switch (pick(0, 4))
        {
            case 4: // new text in several runs, some of them empty
            {
                std::vector<AttributeRun> runs;
                std::u16string pieces;
                std::vector<std::int64_t> pieceKeys;
                // One to four runs of length 0 to 3 each. Empty runs are passed on purpose and
                // must not show up in the result.
                for (std::int64_t n = pick(1, 4); n > 0; --n)
                {
                    const std::int64_t k = pick(0, 3), size = pick(0, 3);
                    // An AttributeRun is a length and an interned id; intern gives the id that s
                    // uses for this dictionary.
                    runs.push_back({size, s.intern(attrs("k", k))});
                    pieces.append(static_cast<std::size_t>(size), static_cast<char16_t>(u'a' + k));
                    pieceKeys.insert(pieceKeys.end(), static_cast<std::size_t>(size), k);
                }
                s.replaceCharacters({location, removed}, pieces, runs);
                text.replace(static_cast<std::size_t>(location), static_cast<std::size_t>(removed), pieces);
                keys.erase(keys.begin() + location, keys.begin() + location + removed);
                keys.insert(keys.begin() + location, pieceKeys.begin(), pieceKeys.end());
                break;
            }
            case 0: // new text with its own attributes
                s.replaceCharacters({location, removed}, inserted, s.intern(attrs("k", key)));
                text.replace(static_cast<std::size_t>(location), static_cast<std::size_t>(removed), inserted);
                keys.erase(keys.begin() + location, keys.begin() + location + removed);
                keys.insert(keys.begin() + location, inserted.size(), key);
                break;
            case 1: // new text inheriting its neighbour's attributes
            {
                // The model of inheritance: the first removed character's key if any are removed,
                // else the character before, else the first one after. On an empty string it stays
                // -1, which matches value_or(-1) for "no key".
                std::int64_t inherited = -1;
                if (removed > 0)
                    inherited = keys[static_cast<std::size_t>(location)];
                else if (location > 0)
                    inherited = keys[static_cast<std::size_t>(location - 1)];
                else if (!keys.empty())
                    inherited = keys[0];
                s.replaceCharacters({location, removed}, std::u16string_view(inserted));
                text.replace(static_cast<std::size_t>(location), static_cast<std::size_t>(removed), inserted);
                keys.erase(keys.begin() + location, keys.begin() + location + removed);
                keys.insert(keys.begin() + location, inserted.size(), inherited);
                break;
            }
            case 2: // attributes only
                // An empty range (removed = 0) must change nothing.
                s.setAttributes(attrs("k", key), {location, removed});
                std::fill(keys.begin() + location, keys.begin() + location + removed, key);
                break;
            default: // the front goes, as scrollback does
            {
                // Never more than the current length, so deleting from an empty string removes
                // nothing.
                const std::int64_t front = std::min<std::int64_t>(length, pick(0, 3));
                s.deleteCharacters({0, front});
                keys.erase(keys.begin(), keys.begin() + front);
                text.erase(0, static_cast<std::size_t>(front));
                // Skips the checks for this step; the next edit's checks cover the state it left.
                continue;
            }
        }
        ASSERT_EQ(s.string(), text) << step;
        ASSERT_EQ(static_cast<std::size_t>(s.length()), keys.size()) << step;
        std::int64_t total = 0;
        for (std::size_t r = 0; r < s.runCount(); ++r)
        {
            // Run invariants: no empty run, and no two neighbours with the same id (equal
            // neighbours must have merged).
            ASSERT_GT(s.run(r).length, 0) << step;
            if (r > 0)
            {
                ASSERT_NE(s.run(r).id, s.run(r - 1).id) << step;
            }
            total += s.run(r).length;
        }
        ASSERT_EQ(total, s.length()) << step;
        for (std::int64_t i = 0; i < s.length(); ++i)
        {
            const auto value = attribute<std::int64_t>(s.attributesAt(i), "k");
            // A missing key reads as -1, the model's value for text inserted into an empty string.
            ASSERT_EQ(value.value_or(-1), keys[static_cast<std::size_t>(i)])
                << "step " << step << " at " << i;
        }
    }
}

// Freed ids are handed out again for new colours while the storage's memos of substituted fonts and wide
// characters are in use: every character left must still carry its own colour, span and advance.
TEST(Storage, DictionariesNoLongerUsedAreCollected)
{
    Storage storage = makeStorage();
    // Each step uses a new red, so every character needs a dictionary that no earlier character
    // used.
    const auto colour = [](int i) { return Color::fromRGBA(i / 5000.0, 0, 0, 1); };
    // Every third character is double width, which changes its span and font advance.
    const auto wide = [](int i) { return i % 3 == 0; };
    for (int i = 0; i < 5000; ++i)
    {
        // Each step's edits sit inside one beginEditing/endEditing pair, as screen writes would.
        storage.beginEditing();
        storage.setForeground({std::nullopt, colour(i)});
        storage.append(storage.textAttributedString(u"x"));
        if (wide(i))
            storage.markWide({storage.length() - 1, 1});
        // Only the last hundred characters stay, as with a bounded scrollback.
        if (storage.length() > 101)
            storage.deleteCharacters({1, storage.length() - 101});
        storage.endEditing();
    }
    // 5000 distinct dictionaries were made, but those of deleted characters must be freed and
    // their ids reused, keeping the table under 4000.
    EXPECT_LT(storage.attributeTable().size(), 4000u);
    for (int i = 4900; i < 5000; ++i)
    {
        // Characters 4900 to 4999 sit at positions 1 to 100; for example, i = 4900 maps to
        // position 1.
        const Attributes& a = storage.attributesAt(i - 4899);
        EXPECT_EQ(attribute<Color>(a, NSForegroundColorAttributeName), colour(i)) << i;
        EXPECT_EQ(attribute<std::int64_t>(a, VavuDudSpanAttribute), wide(i) ? 2 : 1) << i;
        // The font's fixed advance is the span times the cell advance: 2 cells for wide
        // characters, 1 otherwise.
        EXPECT_EQ(attribute<Font>(a, NSFontAttributeName)->fixedAdvance,
                  (wide(i) ? 2 : 1) * storage.advance())
            << i;
    }
}

// One rendition to test: its name becomes the test's suffix. A Rendition is written either as
// {index, nullopt} for a palette entry or as {nullopt, colour} for a direct colour.
struct RenditionCase
{
    const char* name;
    TextStyles styles;
    Rendition foreground, background;
};

// Plain must stay at index 0 and Bookmark at index 5, because MatchesStepByStepUpdates picks them
// by position.
const RenditionCase RenditionCases[] = {
    {"Plain", TextStyles::none, {}, {}},
    {"BoldPalette", TextStyles::bold, {1, std::nullopt}, {}},
    {"InverseOnDefault", TextStyles::inverse, {}, {}},
    {"InverseBothDirect",
     TextStyles::inverse | TextStyles::underline,
     {std::nullopt, Color::fromRGBA(0.1, 0.2, 0.3, 1)},
     {std::nullopt, Color::fromRGBA(0.9, 0.8, 0.7, 1)}},
    {"FaintHiddenBackground", TextStyles::faint | TextStyles::hidden, {}, {200, std::nullopt}},
    {"Bookmark", TextStyles::bookmark, {}, {4, std::nullopt}},
};

class RenditionMemo : public ::testing::TestWithParam<RenditionCase>
{
};

// The whole-rendition path makes exactly what the styles, foreground and background updates make one
// after the other: the first time on a new storage, again after another rendition, the first time after
// every other rendition of the table, so that nothing an earlier one derived stays behind, and after it
// was asked for its text run alone, which leaves the rendition in force as it was.
TEST_P(RenditionMemo, MatchesStepByStepUpdates)
{
    const RenditionCase& c = GetParam();
    // Reference storage built through three separate updates, against which the single
    // setRendition call is compared.
    Storage stepwise = makeStorage();
    stepwise.setRendition(c.styles, {}, {});
    stepwise.setForeground(c.foreground);
    stepwise.setBackground(c.background);
    // Compares every derived attribute set (text, tabular, padding, void, newline) and the inverse
    // flag. A memo that is only partly refreshed would show up in one of them.
    const auto expectSame = [&](const Storage& storage, const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(storage.textAttributes(), stepwise.textAttributes());
        EXPECT_EQ(storage.textRunAttributes(), stepwise.textRunAttributes());
        EXPECT_EQ(storage.tabularRunAttributes(), stepwise.tabularRunAttributes());
        EXPECT_EQ(storage.paddingRunAttributes(), stepwise.paddingRunAttributes());
        EXPECT_EQ(storage.voidRunAttributes(), stepwise.voidRunAttributes());
        EXPECT_EQ(storage.newlineRunAttributes(), stepwise.newlineRunAttributes());
        EXPECT_EQ(storage.isCurrentInverse(), stepwise.isCurrentInverse());
    };

    Storage memo = makeStorage();
    memo.setRendition(c.styles, c.foreground, c.background);
    expectSame(memo, "first");
    // An unrelated rendition in between makes the second call start from other derived state.
    memo.setRendition(TextStyles::italic, {5, std::nullopt}, {});
    memo.setRendition(c.styles, c.foreground, c.background);
    expectSame(memo, "again");

    Storage later = makeStorage();
    // Applies every other case first, so anything one of them derived that lingers would differ
    // from the stepwise reference.
    for (const RenditionCase& other : RenditionCases)
        if (std::string_view(other.name) != c.name)
            later.setRendition(other.styles, other.foreground, other.background);
    later.setRendition(c.styles, c.foreground, c.background);
    expectSame(later, "first after the others");

    Storage textFirst = makeStorage();
    // Plain when the case is Bookmark, otherwise Bookmark, so the rendition in force always
    // differs from c.
    const RenditionCase& other = RenditionCases[std::string_view(c.name) == "Bookmark" ? 0 : 5];
    textFirst.setRendition(other.styles, other.foreground, other.background);
    const Attributes inForce = textFirst.textAttributes();
    const Attributes tabularInForce = textFirst.tabularRunAttributes();
    // Asks for c's text run without making c current. The next two checks show the rendition in
    // force is left unchanged.
    const AttributeId text = textFirst.textRunId(c.styles, c.foreground, c.background);
    EXPECT_EQ(textFirst.attributes(text), stepwise.textRunAttributes());
    EXPECT_EQ(textFirst.textAttributes(), inForce);
    EXPECT_EQ(textFirst.tabularRunAttributes(), tabularInForce);
    // c is set for real only after its text run was computed, so that computation must not leave
    // stale memo state behind.
    textFirst.setRendition(c.styles, c.foreground, c.background);
    expectSame(textFirst, "after its text run alone");
    textFirst.setRendition(other.styles, other.foreground, other.background);
    textFirst.setRendition(c.styles, c.foreground, c.background);
    expectSame(textFirst, "in force again");
}

// Each instance is named after its case, e.g.
// Storage/RenditionMemo.MatchesStepByStepUpdates/Bookmark.
INSTANTIATE_TEST_SUITE_P(Storage, RenditionMemo, ::testing::ValuesIn(RenditionCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Storage, PaletteChangeAppliesToLaterRenditions)
{
    Storage storage = makeStorage();
    // Index 3 becomes current before the palette changes.
    storage.setRendition(TextStyles::none, {3, std::nullopt}, {});
    std::vector<Color> palette = storage.colorPalette;
    palette[3] = Color::fromRGBA(0, 0, 1, 1);
    storage.setColorPalette(palette);
    // Switching away and back makes the storage derive the index-3 rendition again. It must then
    // use the new blue, not the colour remembered from before.
    storage.setRendition(TextStyles::none, {}, {});
    storage.setRendition(TextStyles::none, {3, std::nullopt}, {});
    EXPECT_EQ(storage.engineTextColor, palette[3]);
}

// Four hundred renditions, past several growths of the table that remembers them: each keeps its own
// answer, and a rendition never given has none.
TEST(Storage, EveryPackedRenditionIsRemembered)
{
    Storage storage = makeStorage();
    // Foreground in the bits from 16 up, background in the low 16; for example, (3, 2) packs to
    // 0x30002.
    const auto packed = [](int foreground, int background) {
        return std::uint64_t(foreground) << 16 | std::uint64_t(background);
    };
    for (int foreground = 0; foreground < 40; ++foreground)
        for (int background = 0; background < 10; ++background)
            (void)storage.textRunId(packed(foreground, background), TextStyles::none,
                                    {foreground, std::nullopt}, {background, std::nullopt});
    for (int foreground = 0; foreground < 40; ++foreground)
        for (int background = 0; background < 10; ++background)
            EXPECT_EQ(
                storage.knownTextRunId(packed(foreground, background)),
                storage.textRunId(TextStyles::none, {foreground, std::nullopt}, {background, std::nullopt}))
                << foreground << " on " << background;
    // Foreground 40 was never packed, so the lookup must come back empty.
    EXPECT_FALSE(storage.knownTextRunId(packed(40, 0)));
}

// A text run id remembered by packed rendition is the one textRunId gives, and it is forgotten whenever
// the renditions are worked out afresh: afterwards the same rendition takes the new palette, theme, font
// or strokes, as a storage that never remembered it does.
struct RenditionReset
{
    // Case suffix for the test name.
    const char* name;
    // Changes the storage so that its renditions must be worked out again.
    void (*reset)(Storage&);
};

class PackedTextRunId : public ::testing::TestWithParam<RenditionReset>
{
};

TEST_P(PackedTextRunId, ForgottenWhenRenditionsAreWorkedOutAfresh)
{
    // Used only as a lookup key; any value would do.
    constexpr std::uint64_t Packed = 42;
    const Rendition foreground{3, std::nullopt};
    Storage storage = makeStorage();
    // Never sees the packed overload, so it shows what a storage with no memo produces.
    Storage reference = makeStorage();
    EXPECT_FALSE(storage.knownTextRunId(Packed));
    const AttributeId first = storage.textRunId(Packed, TextStyles::bold, foreground, {});
    EXPECT_EQ(storage.knownTextRunId(Packed), first);
    EXPECT_EQ(storage.attributes(first),
              reference.attributes(reference.textRunId(TextStyles::bold, foreground, {})));

    // The same change goes to both storages, so their answers stay comparable.
    GetParam().reset(storage);
    GetParam().reset(reference);
    // The change must have cleared the remembered id.
    EXPECT_FALSE(storage.knownTextRunId(Packed));
    const AttributeId again = storage.textRunId(Packed, TextStyles::bold, foreground, {});
    EXPECT_EQ(storage.attributes(again),
              reference.attributes(reference.textRunId(TextStyles::bold, foreground, {})));
    // Each reset changes palette entry 3, the theme, the font or the strokes, so a bold index-3
    // run must come out different from before.
    EXPECT_NE(storage.attributes(again), storage.attributes(first));
    // Only what the renditions hold is remembered: right after new theme colours the current rendition
    // may be this one without being worked out again, and then the answer is the current attributes'.
    if (const auto known = storage.knownTextRunId(Packed))
    {
        // When the current rendition was left as it stands, the remembered id must still match
        // what textRunId computes.
        EXPECT_EQ(*known, storage.textRunId(TextStyles::bold, foreground, {}));
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, PackedTextRunId,
                         ::testing::Values(RenditionReset{"Palette",
                                                          [](Storage& s) {
                                                              // Changes entry 3, the one the test's foreground
                                                              // uses.
                                                              std::vector<Color> palette = s.colorPalette;
                                                              palette[3] = Color::fromRGBA(0, 0, 1, 1);
                                                              s.setColorPalette(palette);
                                                          }},
                                           RenditionReset{"ThemeColors",
                                                          [](Storage& s) {
                                                              // Gives entry 3 a different colour from the Palette
                                                              // case, alongside new text, bold and background
                                                              // colours.
                                                              std::vector<Color> palette = s.colorPalette;
                                                              palette[3] = Color::fromRGBA(0, 1, 0, 1);
                                                              s.changeThemeColors(Color::white(),
                                                                                  Color::white(),
                                                                                  Color::black(), palette);
                                                          }},
                                           RenditionReset{"Font",
                                                          [](Storage& s) {
                                                              // The new font is assigned first and changeFont is
                                                              // given the old one, the same order ChangeFont uses.
                                                              const Font previous = s.textFont;
                                                              s.textFont = Font("Mono", 20);
                                                              s.changeFont(previous);
                                                          }},
                                           RenditionReset{"Strokes",
                                                          [](Storage& s) {
                                                              // Toggles the stroke setting, then asks for all
                                                              // attributes to be applied again.
                                                              s.useThinStrokes = !s.useThinStrokes;
                                                              s.reapplyAttributes();
                                                          }}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Storage, NewStorage)
{
    Storage storage = makeStorage();
    // A new storage is not empty: it holds a single newline.
    EXPECT_EQ(storage.string(), u"\n");
    const Attributes& text = storage.textRunAttributes();
    EXPECT_EQ(attribute<std::int64_t>(text, VavuDudSpanAttribute), 1);
    EXPECT_EQ(attribute<ParagraphStyle>(text, NSParagraphStyleAttributeName)->lineBreakMode,
              LineBreakMode::charWrapping);
    EXPECT_EQ(attribute<Font>(text, NSFontAttributeName), MonoFont);
    EXPECT_EQ(attribute<Color>(text, NSForegroundColorAttributeName), Theme::defaultTheme().textColor);
    EXPECT_EQ(attribute<Color>(text, NSStrokeColorAttributeName), Theme::defaultTheme().textColor);
    EXPECT_FALSE(text.contains(NSBackgroundColorAttributeName));
    // Position 0 is the newline. Its run has no span attribute, unlike the text run checked above.
    EXPECT_FALSE(storage.attributesAt(0).contains(VavuDudSpanAttribute)); // a newline run
}

TEST(Storage, RenditionsAndRecolor)
{
    Storage storage = makeStorage();
    storage.setForeground({3, std::nullopt});
    // A palette foreground records its index alongside the colour, so a later recolor can look it
    // up in a new palette.
    EXPECT_EQ(attribute<std::int64_t>(storage.textAttributes(), VavuDudForegroundColorIndexAttribute), 3);
    // Appended after the initial newline, so "A" is at position 1 and "B" at position 2.
    storage.append(storage.textAttributedString(u"A"));
    const Color direct = Color::fromRGBA(0.2, 0.4, 0.6, 1);
    storage.setForeground({std::nullopt, direct});
    // A direct colour records index -1, which recolor must leave unchanged apart from contrast
    // correction.
    EXPECT_EQ(attribute<std::int64_t>(storage.textAttributes(), VavuDudForegroundColorIndexAttribute), -1);
    storage.append(storage.textAttributedString(u"B"));

    std::vector<Color> palette = storage.colorPalette;
    palette[3] = Color::fromRGBA(0, 1, 0, 1);
    const Color scene = Color::white();
    // The third argument is the scene colour used for contrast correction; the new palette comes
    // last.
    storage.recolor(Color::black(), Color::black(), scene, palette);
    // Palette colours follow the new palette (after contrast correction against the scene); direct ones stay.
    EXPECT_TRUE(near(*attribute<Color>(storage.attributesAt(1), NSForegroundColorAttributeName),
                     colors::adjustedForContrast(palette[3], scene)));
    EXPECT_TRUE(near(*attribute<Color>(storage.attributesAt(2), NSForegroundColorAttributeName),
                     colors::adjustedForContrast(direct, scene)));
}

// A line end erased in a palette colour follows a new palette like a line end made in that colour; erased
// in the default colours again, it takes no colour from the palette.
TEST(Storage, ErasedLineEndFollowsThePalette)
{
    Storage storage = makeStorage();
    // The newline of a new storage is its last character.
    const TextRange newline{storage.length() - 1, 1};
    std::vector<Color> palette = storage.colorPalette;
    palette[4] = Color::fromRGBA(0, 1, 0, 1);

    storage.setBackground({4, std::nullopt});
    // Erases the line end with the current background, palette index 4.
    storage.resetNewlineBackground(newline, false);
    storage.recolor(Color::black(), Color::black(), Color::white(), palette);
    // The background is compared exactly: no contrast correction applies to it.
    EXPECT_EQ(attribute<Color>(storage.attributesAt(newline.location), NSBackgroundColorAttributeName),
              palette[4]);

    // Both fields empty means the default background.
    storage.setBackground({std::nullopt, std::nullopt});
    storage.resetNewlineBackground(newline, false);
    storage.recolor(Color::black(), Color::black(), Color::white(), palette);
    // With the default background, the recolored newline has no background attribute at all.
    EXPECT_FALSE(storage.attributesAt(newline.location).contains(NSBackgroundColorAttributeName));
}

TEST(Storage, InverseWithoutBackgroundShowsSceneOnText)
{
    Storage storage = makeStorage();
    // Both the inverse attribute and the current-inverse flag are set before colours are worked
    // out again.
    storage.setTextAttribute(VavuDudInverseAttribute, true);
    storage.setIsCurrentInverse(true);
    storage.updateColorAttributes();
    // With no background set, inverse swaps text and scene: the scene colour becomes the
    // foreground and the text colour the background.
    EXPECT_EQ(attribute<Color>(storage.textAttributes(), NSForegroundColorAttributeName), storage.sceneColor);
    EXPECT_EQ(attribute<Color>(storage.textAttributes(), NSBackgroundColorAttributeName), storage.textColor);
}

TEST(Storage, FaintReplacesAlphaAndBookmarkShades)
{
    Storage storage = makeStorage();
    storage.setForeground({std::nullopt, Color::fromRGBA(1, 0, 0, 0.8)});
    storage.setBackground({std::nullopt, Color::fromRGBA(1, 0, 0, 1)});
    storage.setTextAttribute(VavuDudFaintAttribute, true);
    storage.updateColorAttributes();
    // Faint replaces the alpha rather than scaling it: 0.8 becomes 0.5, not 0.4.
    EXPECT_DOUBLE_EQ(attribute<Color>(storage.textAttributes(), NSForegroundColorAttributeName)->alpha(),
                     0.5);

    // Faint is removed before bookmark is set, so the shading below is not mixed with faint.
    storage.removeTextAttribute(VavuDudFaintAttribute);
    storage.setTextAttribute(VavuDudBookmarkAttribute, true);
    storage.updateColorAttributes();
    const Color background = Color::fromRGBA(1, 0, 0, 1);
    const auto shadow = attribute<Shadow>(storage.textAttributes(), NSShadowAttributeName);
    ASSERT_TRUE(shadow);
    // The shadow contrasts with the original foreground, alpha 0.8 included, not with the shaded
    // one.
    EXPECT_EQ(shadow->color, Color::fromRGBA(1, 0, 0, 0.8).contrastingBlackOrWhite());
    EXPECT_TRUE(near(*attribute<Color>(storage.textAttributes(), NSForegroundColorAttributeName),
                     colors::bookmarkTextShade(background)));
    EXPECT_TRUE(near(*attribute<Color>(storage.textAttributes(), NSBackgroundColorAttributeName),
                     colors::bookmarkBackgroundShade(background)));
}

struct StrokeCase
{
    const char* name;
    // Whether the bold attribute is set on the current text.
    bool bold;
    // Picks "Mono" when true, otherwise "NoBold", the one name in the test metrics' set.
    bool fontHasBold;
    bool thin;
    // Expected stroke width; nullopt means the attribute must be absent.
    std::optional<double> width;
};

class StrokeWidth : public ::testing::TestWithParam<StrokeCase>
{
};

TEST_P(StrokeWidth, Table)
{
    const StrokeCase& c = GetParam();
    // Metrics whose set names "NoBold", the font picked when fontHasBold is false.
    auto metrics = std::make_shared<FixedFontMetrics>(std::set<std::string>{"NoBold"});
    const auto previous = fontMetrics();
    setFontMetrics(metrics);
    Storage storage = makeStorage(Font(c.fontHasBold ? "Mono" : "NoBold", 12));
    // Restored right after construction, so the global change does not leak into other tests.
    setFontMetrics(previous);
    storage.useThinStrokes = c.thin;
    if (c.bold)
        storage.setTextAttribute(VavuDudBoldAttribute, true);
    // Works out the font attributes again with the bold and stroke settings just applied.
    storage.updateFontAttributes();
    EXPECT_EQ(attribute<double>(storage.textAttributes(), NSStrokeWidthAttributeName), c.width);
}

INSTANTIATE_TEST_SUITE_P(Storage, StrokeWidth,
                         ::testing::Values(StrokeCase{"SimulatedBold", true, false, false, -2.5},
                                           StrokeCase{"SimulatedBoldThin", true, false, true, -2.0},
                                           StrokeCase{"RealBoldThin", true, true, true, -0.8},
                                           StrokeCase{"RealBold", true, true, false, std::nullopt},
                                           StrokeCase{"RegularThin", false, true, true, -0.8},
                                           StrokeCase{"Regular", false, false, false, std::nullopt}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Storage, FixedAdvanceFonts)
{
    Storage storage = makeStorage();
    const double advance = storage.advance();
    // For example, 0.6 × 12 = 7.2, which rounds to 7.
    EXPECT_EQ(advance, 7); // 0.6 em of 12 points, rounded
    Attributes wide = storage.textRunAttributes();
    // A copy of the text run with span 2, so the CJK character is stored as a double-width cell.
    wide.insert_or_assign(std::string(VavuDudSpanAttribute), std::int64_t{2});
    storage.append(AttributedString(u"\u4E2D", wide));
    storage.append(storage.textAttributedString(u"a"));
    // The wide character at position 1 gets twice the cell advance: 14.
    EXPECT_EQ(attribute<Font>(storage.attributesAt(1), NSFontAttributeName)->fixedAdvance, 2 * advance);
    EXPECT_EQ(attribute<Font>(storage.attributesAt(2), NSFontAttributeName)->fixedAdvance, advance);
    // The newline at position 0 gets no fixed advance.
    EXPECT_EQ(attribute<Font>(storage.attributesAt(0), NSFontAttributeName)->fixedAdvance, std::nullopt);

    // Text being composed by an input method keeps its natural widths.
    storage.setMarkedRangeProvider([] { return TextRange{2, 1}; });
    // Adding an attribute makes the storage work out that range's font again, and this time it
    // sees the mark.
    storage.addAttribute(VavuDudItalicAttribute, true, {2, 1});
    EXPECT_EQ(attribute<Font>(storage.attributesAt(2), NSFontAttributeName)->fixedAdvance, std::nullopt);
}

// Text of a kind written over as much text: the storage's quick way (one run, no marked text) and the
// general replacement must leave the same text and attributes and tell the same edits.
struct KindEdit
{
    const char* name;
    // Range replaced in "abcdef  \n", where positions 0 to 5 are text, 6 and 7 tabular and 8 the
    // newline.
    TextRange range;
    std::u16string_view text;
    RunKind kind;
    // Whether the replaced range is also reported as text being composed.
    bool marked;
};
class KindOverwrite : public ::testing::TestWithParam<KindEdit>
{
};
TEST_P(KindOverwrite, MatchesTheGeneralReplacement)
{
    const KindEdit& edit = GetParam();
    using Notice = std::tuple<unsigned, TextRange, std::int64_t>;
    // Two storages built the same way. One takes the RunKind overload and the other the id
    // overload, which is the general replacement.
    Storage quick = makeStorage();
    Storage general = makeStorage();
    std::vector<Notice> quickNotices, generalNotices;
    for (auto [storage, notices] : {std::pair{&quick, &quickNotices}, std::pair{&general, &generalNotices}})
    {
        // The tabular run goes in first, and "abcdef" is then put in front of it. For example,
        // OverTwoRuns' {5, 2} covers "f" and the first tabular space.
        storage->replaceCharacters({0, 0}, u"  ", RunKind::tabular);
        storage->replaceCharacters({0, 0}, u"abcdef", RunKind::text);
        // Written over once more, as a screen is: the text kind's substitution is known from here on.
        storage->replaceCharacters({0, 1}, u"a", RunKind::text);
        if (edit.marked)
            storage->setMarkedRangeProvider([range = edit.range] { return range; });
        // A structured binding cannot be captured by every compiler we build with: copied to a plain name.
        std::vector<Notice>* const heard = notices;
        // Records every edit notice, so the two paths must report the same masks, ranges and
        // length changes in the same order.
        storage->setEditObserver([heard](unsigned mask, TextRange range, std::int64_t change) {
            heard->emplace_back(mask, range, change);
        });
    }
    quick.replaceCharacters(edit.range, edit.text, edit.kind);
    general.replaceCharacters(edit.range, edit.text, general.runId(edit.kind));
    EXPECT_EQ(quick.string(), general.string());
    // Compares whole storages, attributes included, not only text.
    EXPECT_TRUE(quick == general);
    EXPECT_EQ(quick.runCount(), general.runCount());
    EXPECT_EQ(quickNotices, generalNotices);
    // Text being composed keeps its natural widths; other text gets the cell's advance.
    const auto advance =
        attribute<Font>(quick.attributesAt(edit.range.location), NSFontAttributeName)->fixedAdvance;
    // Only text of the text kind that is being composed lacks a fixed advance.
    EXPECT_EQ(advance.has_value(), !edit.marked || edit.kind != RunKind::text);
}
INSTANTIATE_TEST_SUITE_P(Storage, KindOverwrite,
                         ::testing::Values(KindEdit{"InOneRun", {1, 2}, u"xy", RunKind::text, false},
                                           KindEdit{"OneUnit", {5, 1}, u"z", RunKind::text, false},
                                           KindEdit{"OverTwoRuns", {5, 2}, u"xy", RunKind::text, false},
                                           KindEdit{"OtherKind", {1, 1}, u" ", RunKind::tabular, false},
                                           KindEdit{"LengthChanges", {1, 2}, u"x", RunKind::text, false},
                                           KindEdit{"MarkedText", {1, 2}, u"xy", RunKind::text, true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Storage, ChangeFont)
{
    Storage storage = makeStorage();
    storage.append(storage.textAttributedString(u"abc"));
    unsigned edits = 0;
    storage.setEditObserver([&](unsigned, TextRange, std::int64_t) { ++edits; });
    // Passing the current font must report no edits.
    storage.changeFont(storage.textFont);
    EXPECT_EQ(edits, 0u);
    const Font previous = storage.textFont;
    storage.textFont = Font("Mono", 20);
    storage.changeFont(previous);
    // For example, 0.6 × 20 = 12 exactly.
    EXPECT_EQ(storage.advance(), 12);
    EXPECT_EQ(attribute<Font>(storage.attributesAt(2), NSFontAttributeName)->pointSize, 20);
    EXPECT_EQ(attribute<Font>(storage.attributesAt(2), NSFontAttributeName)->fixedAdvance, 12);
    // Existing text was reattributed to the new font and reported through the observer.
    EXPECT_GT(edits, 0u);

    // A clone keeps the text, the font and the advance derived from it.
    auto copy = storage.clone();
    EXPECT_EQ(copy->string(), storage.string());
    EXPECT_EQ(copy->textFont, storage.textFont);
    EXPECT_EQ(copy->advance(), 12);
}

TEST(Theme, Palette)
{
    const Theme& theme = Theme::defaultTheme();
    ASSERT_EQ(theme.palette.size(), PaletteSize);
    // The entries follow the usual 256-colour layout. The cube is 16 + 36r + 6g + b with level 5
    // at 255, so 21 is pure blue and 196 pure red. The grey ramp is 8 + 10 × (i − 232), so 232
    // gives 8 and 255 gives 238.
    EXPECT_EQ(theme.palette[16], colors::rgb255(0, 0, 0));
    EXPECT_EQ(theme.palette[21], colors::rgb255(0, 0, 255));
    EXPECT_EQ(theme.palette[196], colors::rgb255(255, 0, 0));
    EXPECT_EQ(theme.palette[231], colors::rgb255(255, 255, 255));
    EXPECT_EQ(theme.palette[232], colors::rgb255(8, 8, 8));
    EXPECT_EQ(theme.palette[255], colors::rgb255(238, 238, 238));
    EXPECT_EQ(theme.palette[1], colors::rgb255(153, 0, 0));
    // Entries past the 256 standard ones all hold the text colour.
    for (std::size_t i = 256; i < PaletteSize; ++i)
        EXPECT_EQ(theme.palette[i], theme.textColor);
    EXPECT_NEAR(theme.backgroundColor.hue(), 192.0 / 360.0, 1e-9);
}

TEST(Theme, SelectionAlphaCapAndBoldColour)
{
    const Color text = colors::hex(0x2A2C33);
    // A fully opaque selection colour is capped at alpha 0.65. With no bold colour given,
    // boldColor is the text colour.
    const Theme capped(text, Color::white(), colors::hex(0xA4CDFF), Color::black());
    EXPECT_DOUBLE_EQ(capped.selectionColor->alpha(), 0.65);
    EXPECT_EQ(capped.boldColor(), text);
    // An alpha already below the cap (0.5) is kept. The sixth argument sets the bold colour.
    const Theme kept(text, Color::white(), colors::hex(0xA4CDFF, 0.5), Color::black(), {}, Color::black());
    EXPECT_DOUBLE_EQ(kept.selectionColor->alpha(), 0.5);
    EXPECT_EQ(kept.boldColor(), Color::black());
    // No selection colour given means none, not a default one.
    EXPECT_FALSE(Theme(text, Color::white(), std::nullopt, Color::black()).selectionColor);
    EXPECT_NE(capped, kept);
}

TEST(ColorMath, ContrastCorrection)
{
    // White on white is pushed toward black by 0.3; a clear difference is left alone.
    EXPECT_TRUE(near(colors::adjustedForContrast(Color::fromRGBA(1, 1, 1, 1), Color::fromRGBA(1, 1, 1, 1)),
                     colors::blended(Color::fromRGBA(1, 1, 1, 1), 0.3, Color::black())));
    const Color dark = Color::fromRGBA(0.1, 0.1, 0.1, 1);
    // Dark on white already differs clearly, so the colour comes back unchanged.
    EXPECT_EQ(colors::adjustedForContrast(dark, Color::fromRGBA(1, 1, 1, 1)), dark);
}

TEST(GridElement, DoubleWidthTableEdges)
{
    // Pairs on both sides of range edges: the last scalar inside a double-width range and the
    // first one outside, or the reverse.
    for (auto [scalar, wide] : std::vector<std::pair<char32_t, bool>>{
             {0x10FF, false}, {0x1100, true},  {0x115F, true},  {0x1160, false},  {0x11A2, false},
             {0x11A3, true},  {0x2E9A, false}, {0x303F, false}, {0x3040, false},  {0x3041, true},
             {0x4DC0, false}, {0x4E00, true},  {0xA48C, true},  {0xAC00, true},   {0xD7A4, false},
             {0xFE53, false}, {0xFF61, false}, {0x1F200, true}, {0x1F203, false}, {0x1F600, true},
             {0x1F642, true}, {0x2615, true},  {0x263A, false}, {0x2FFFD, true},  {0x2FFFE, false},
             {0x3FFFD, true}, {0x40000, false}})
        EXPECT_EQ(isDoubleWidth(scalar), wide) << std::hex << static_cast<unsigned>(scalar);

    std::vector<GridElement> cells;
    // A supplementary scalar is two UTF-16 units. Its wide-left cell holds both units, and the
    // wide-right cell holds none.
    GridElement::elements(u"\U00020000", 2, cells);
    // A letter followed by a combining mark makes one normal cell holding both units.
    GridElement::elements(u"e\u0301", 2, cells);
    // Empty text adds no cells, so three cells in all.
    GridElement::elements(u"", 0, cells);
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(cells[0], (GridElement{ElementType::wideLeft, 2}));
    EXPECT_EQ(cells[1], (GridElement{ElementType::wideRight, 0}));
    EXPECT_EQ(cells[2].description(), "GridElement: normal, length 2");
}

TEST(ReadableCopyTest, FillerRunsBecomeMarksOfTheSameLength)
{
    // Padding wins over tabular, tabular over void; ordinary text and false flags are unchanged.
    AttributedString text(u"ab   cd  ef gh", Attributes{});
    text.addAttribute(VavuDudTabularAttribute, true, {2, 3});
    text.addAttribute(VavuDudPaddingAttribute, true, {7, 2});
    text.addAttribute(VavuDudTabularAttribute, true, {7, 2});
    text.addAttribute(VavuDudVoidAttribute, true, {11, 1});
    text.addAttribute(VavuDudPaddingAttribute, false, {0, 2});
    AttributedString copy = readableCopy(text);
    // Tabular spaces become U+2015 marks, padding U+00B7 (even where tabular is also set), and
    // void U+2023. Ordinary text and the false padding flag on "ab" are untouched.
    EXPECT_EQ(copy.string(), u"ab\u2015\u2015\u2015cd\u00B7\u00B7ef\u2023gh");
    EXPECT_EQ(copy.length(), text.length());
    // Only the characters change; position 8 keeps its padding attribute.
    EXPECT_TRUE(attributeIsTrue(copy.attributesAt(8), VavuDudPaddingAttribute)) << "attributes stay";
    EXPECT_EQ(text.string(), u"ab   cd  ef gh") << "the original is untouched";
}
