// Token values: case order, equality and payload access.

#include "ScannerFixture.hpp"

#include <VelkTestSupport/GridSize.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

using namespace vavudud;
using namespace vavudud::testing;

namespace
{

TEST(Token, CaseOrderIsFixed)
{
    EXPECT_EQ(static_cast<int>(K::copyToClipboard), 0);
    EXPECT_EQ(static_cast<int>(K::invalid), 71);
    EXPECT_EQ(static_cast<int>(K::repeatCharacter), 72);
    EXPECT_EQ(static_cast<int>(K::bell), 73);
    EXPECT_EQ(static_cast<int>(K::clearToStart), 103);
    EXPECT_EQ(kindName(K::clearToStart), "clearToStart");
    EXPECT_EQ(kindName(K::saveCursorOrLeftRightMargin), "saveCursorOrLeftRightMargin");
    EXPECT_TRUE(Token::ascii("a").hasPayload());
    EXPECT_FALSE(tok(K::bell).hasPayload());
}

// Printing takes an ascii Token's bytes as ASCII and an mbcs Token's as well-formed UTF-8 without
// checking them again, so the factories keep that true of whatever they are given.
TEST(Token, TextFactoriesGivePrintableText)
{
    struct Case
    {
        Token::Owned token;
        K kind;
        std::string_view text;
    } cases[] = {
        {Token::ascii("plain"), K::ascii, "plain"},
        {Token::ascii("caf\xc3\xa9"), K::mbcs, "caf\xc3\xa9"},
        {Token::ascii("a\xff"), K::mbcs, "a\xef\xbf\xbd"},
        {Token::mbcs("\xe4\xb8\xad"), K::mbcs, "\xe4\xb8\xad"},
        {Token::mbcs("\xe4\xb8"), K::mbcs, "\xef\xbf\xbd"},
        {Token::mbcs("\xed\xa0\x80x"), K::mbcs, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.token.kind(), c.kind);
        EXPECT_EQ(c.token.text(), c.text);
    }
}

TEST(Token, EqualOnlyWithSameCaseAndPayload)
{
    EXPECT_NE(num(K::cursorUp, 1), num(K::cursorUp, 2));
    EXPECT_NE(num(K::cursorUp, 1), num(K::cursorDown, 1));
    EXPECT_EQ(Token::cursorTo(3, 4), Token::cursorTo(3, 4));
    EXPECT_NE(Token::cursorTo(3, 4), Token::cursorTo(4, 3));
    EXPECT_NE(bytes(K::skip, "\x01"), bytes(K::invalid, "\x01"));
    EXPECT_NE(Token::cursorShape(std::nullopt, false), Token::cursorShape(CursorShape::block, false));
    Theme a;
    a.palette.assign(PaletteSize, Color::black());
    Theme b = a;
    EXPECT_EQ(Token::changeTheme(a), Token::changeTheme(b));
    b.palette[3] = Color::white();
    EXPECT_NE(Token::changeTheme(a), Token::changeTheme(b));
    EXPECT_EQ(Token::changeFont(Font{"Mono", 12}), Token::changeFont(Font{"Mono", 12}));
}

TEST(Token, PayloadsReadBack)
{
    const winsize size = velk::test::gridSize(132, 43, 1000);
    const auto resize = Token::resizeGridTo(size);
    EXPECT_EQ(resize.gridSize().ws_row, 43);
    EXPECT_EQ(resize.gridSize().ws_col, 132);
    EXPECT_EQ(resize.gridSize().ws_xpixel, 1000);
    EXPECT_EQ(misc::description(size), "GridSize(132, 43)");
    EXPECT_EQ(describe(resize), "resizeGridTo(GridSize(132, 43))");

    const auto shape = Token::cursorShape(CursorShape::underline, true);
    EXPECT_EQ(shape.shape(), CursorShape::underline);
    EXPECT_TRUE(shape.blinking());
    EXPECT_EQ(Token::repositionCursor(Coord{5, 7}).coord(), (Coord{5, 7}));
    EXPECT_EQ(Token::addTextStyles(TextStyles::bold | TextStyles::italic).styles(),
              TextStyles::bold | TextStyles::italic);
    EXPECT_EQ(Token::changeColorPalette(9, Color::fromRGBA(1, 0, 0, 1)).first(), 9);
    EXPECT_EQ(describe(bytes(K::invalid, "\x1b[5\x18")), "invalid(1b 5b 35 18)");
}

TEST(Token, IsACompactValueThatOwnsNothing)
{
    // Created millions of times a second and handed between cores: a quarter of a cache line, dropped
    // with its list without a destructor. Copied on its own its payload would stay behind, so only an
    // Owned Token copies.
    EXPECT_LE(sizeof(Token), 16u);
    EXPECT_TRUE(std::is_trivially_destructible_v<Token>);
    EXPECT_FALSE(std::is_copy_constructible_v<Token>);
    EXPECT_FALSE(std::is_copy_assignable_v<Token>);
    EXPECT_TRUE(std::is_copy_constructible_v<Token::Owned>);
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<Token::Owned>);
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<TokenList>);
}

TEST(Token, PayloadsSurviveCopiesWhereverTheyAreKept)
{
    // One of each way a payload is kept: inline numbers, a second number too wide for the inline half,
    // text in bytes the list keeps and text of its own, a compact and a whole colour, a theme and a font.
    // Every copy (a list's, a list appended to, an Owned Token taken out) must read back the same after
    // its source list is refilled and gone, and equal its reference.
    Theme theme;
    theme.palette.assign(PaletteSize, Color::white());
    const std::int64_t wide = std::int64_t(1) << 40;
    const auto build = [&] {
        auto kept = std::make_shared<const std::string>("kept text");
        TokenList list{
            Token::cursorTo(-3, 2147483647),
            Token::moveWindowTo(wide, -wide),
            Token::topBottomMargin(7, std::int64_t(-2147483647) - 2),
            Token::text(K::title, std::string(100, 't')),
            Token::changeColorPalette(wide, Color::fromRGBA(1, 0, 0, 1)),
            Token::setBackgroundColor(Color::fromRGBA(0.3, 0.1, 0.2, 1)),
            Token::changeTheme(theme),
            Token::changeFont(Font{"Mono", 12}),
            Token(K::bell),
        };
        list.emplace_back(K::saveCursorOrLeftRightMargin, 1, -wide);
        list.keep(kept);
        list.emplace_back(K::ascii, Token::Borrowed{*kept});
        list.pushText(K::mbcs, "ü");
        return list;
    };
    const auto reference = build();
    ASSERT_EQ(reference.size(), 12u);
    EXPECT_EQ(reference[0].coord(), (Coord{-3, 2147483647}));
    EXPECT_EQ(reference[1].first(), wide);
    EXPECT_EQ(reference[1].second(), -wide);
    EXPECT_EQ(reference[2].second(), std::int64_t(-2147483647) - 2);
    EXPECT_EQ(reference[3].text(), std::string(100, 't'));
    EXPECT_EQ(reference[4].first(), wide);
    EXPECT_EQ(reference[4].color().rgba(), (Color::RGBA{1, 0, 0, 1}));
    EXPECT_EQ(reference[5].color().rgba(), (Color::RGBA{0.3, 0.1, 0.2, 1}));
    EXPECT_EQ(reference[6].theme().palette.size(), std::size_t(PaletteSize));
    EXPECT_EQ(reference[7].font().family, "Mono");
    EXPECT_EQ(reference[9].second(), -wide);
    EXPECT_EQ(reference[10].text(), "kept text");
    EXPECT_EQ(reference[11].text(), "ü");

    TokenList copied;
    TokenList moved;
    TokenList assigned{Token::ascii("overwritten")};
    TokenList appended{Token(K::lineFeed)};
    std::vector<Token::Owned> taken;
    {
        auto source = build();
        copied = TokenList(source);
        assigned = source;
        appended.append(source);
        for (const Token& token : source)
            taken.emplace_back(token);
        taken.front() = taken.back(); // an Owned assigned over another keeps its own copy
        taken.front() = Token::Owned(source[0]);
        auto spent = std::move(source);
        moved = std::move(spent);
        // Refilled with other payloads, the old room is reused.
        spent = build();
        spent.clear();
        spent.push_back(Token::text(K::title, std::string(100, 'x')));
        spent.push_back(Token::changeFont(Font{"Other", 9}));
    }
    ASSERT_EQ(copied.size(), reference.size());
    ASSERT_EQ(appended.size(), reference.size() + 1);
    EXPECT_EQ(copied, reference);
    EXPECT_EQ(moved, reference);
    EXPECT_EQ(assigned, reference);
    for (std::size_t i = 0; i < reference.size(); ++i)
    {
        EXPECT_EQ(appended[i + 1], reference[i]) << describe(reference[i]);
        EXPECT_EQ(taken[i], reference[i]) << describe(reference[i]);
    }
    // The same text compares equal wherever it is kept.
    EXPECT_EQ(reference[10], Token::ascii("kept text"));
}

TEST(TokenList, ClearedListsKeepNothingOfTheirPayloads)
{
    // A list is cleared and refilled for every chunk: whatever it kept (chunk bytes, boxed themes and
    // fonts, text too long for one arena block) is released at once, and the new payloads read back.
    auto chunk = std::make_shared<const std::string>("chunk");
    const std::weak_ptr<const std::string> watched = chunk;
    TokenList list;
    for (int round = 0; round < 3; ++round)
    {
        list.keep(chunk);
        list.emplace_back(K::ascii, Token::Borrowed{*chunk});
        const std::string big(10000 + round, static_cast<char>('a' + round));
        list.pushText(K::copyToClipboard, big);
        list.push_back(Token::changeFont(Font{"Mono", 10.0 + round}));
        list.push_back(Token::setForegroundColor(Color::fromRGBA(0.3, 0.2, 0.1, 1)));
        ASSERT_EQ(list.size(), 4u);
        EXPECT_EQ(list[0].text(), "chunk");
        EXPECT_EQ(list[1].text(), big);
        EXPECT_EQ(list[2].font().pointSize, 10.0 + round);
        EXPECT_EQ(list[3].color().rgba(), (Color::RGBA{0.3, 0.2, 0.1, 1}));
        list.clear();
        EXPECT_TRUE(list.empty());
        EXPECT_GE(list.capacity(), 4u);
    }
    chunk.reset();
    EXPECT_TRUE(watched.expired()) << "a cleared list still keeps its chunk's bytes";

    // A list's own Tokens appended to it while it grows.
    TokenList self{Token::ascii("self"), Token::cursorTo(1, std::int64_t(1) << 33)};
    for (int i = 0; i < 40; ++i)
        self.push_back(self[static_cast<std::size_t>(i % 2)]);
    self.append(self);
    ASSERT_EQ(self.size(), 84u);
    for (std::size_t i = 0; i < self.size(); i += 2)
    {
        EXPECT_EQ(self[i].text(), "self");
        EXPECT_EQ(self[i + 1].second(), std::int64_t(1) << 33);
    }
}

TEST(TokenList, WriterAppendsAtItsFinish)
{
    // A writer makes its room when it starts, in an empty list, one with room and a full one alike: the
    // Tokens before it stay, and its own show from its finish on.
    for (const std::int64_t before : {0, 5, 16})
    {
        TokenList list;
        for (std::int64_t i = 0; i < before; ++i)
            list.emplace_back(K::cursorUp, i, 0);
        const auto size = static_cast<std::size_t>(before);
        TokenList::Writer out(list, 3);
        out.emplace(K::setForegroundColorIndex, 5, 0);
        out.emplace(K::resetTextAttributes);
        out.push(Token::opaqueColor(K::setBackgroundColor, 1, 2, 3));
        EXPECT_EQ(list.size(), size);
        out.finish();
        ASSERT_EQ(list.size(), size + 3);
        for (std::size_t i = 0; i < size; ++i)
            EXPECT_EQ(list[i], num(K::cursorUp, static_cast<std::int64_t>(i)));
        EXPECT_EQ(list[size], num(K::setForegroundColorIndex, 5));
        EXPECT_EQ(list[size + 1], tok(K::resetTextAttributes));
        EXPECT_EQ(list[size + 2],
                  Token::setBackgroundColor(Color::fromRGBA(1 / 255.0, 2 / 255.0, 3 / 255.0, 1)));
    }
}

TEST(Token, ColoursReadBackExactly)
{
    // Whole 255ths, 65535ths, 15ths and 4095ths are kept compact; anything else whole. Either way the
    // very same components come back, and equal colours make equal Tokens.
    const std::vector<Color::RGBA> cases{
        {125 / 255.0, 136 / 255.0, 147 / 255.0, 1},
        {0, 1, 0.5, 1},
        {0x1234 / 65535.0, 0xabcd / 65535.0, 7 / 15.0, 0xfff / 4095.0},
        {0.3, 1 / 3.0, 0.1, 0.5},
        {1.5, -0.25, 0, 1}, // components are not clamped
        {125 / 255.0, 0.3, 0, 1},
    };
    for (const auto& c : cases)
    {
        const Color colour = Color::fromRGBA(c.red, c.green, c.blue, c.alpha);
        const auto rebuilt = [&](const Color& with) {
            return TokenList{Token::setForegroundColor(with), Token::setBackgroundColor(with),
                             Token::changeColorPalette(200, with)};
        };
        const auto tokens = rebuilt(colour);
        const auto again = rebuilt(Color::fromRGBA(c.red, c.green, c.blue, c.alpha));
        for (std::size_t i = 0; i < tokens.size(); ++i)
        {
            EXPECT_EQ(tokens[i].color().rgba(), c) << describe(tokens[i]);
            EXPECT_EQ(tokens[i], again[i]) << describe(tokens[i]);
        }
        EXPECT_EQ(Token::changeColorPalette(200, colour).first(), 200);
        EXPECT_NE(Token::setForegroundColor(colour),
                  Token::setForegroundColor(Color::fromRGBA(c.red, c.green, c.blue, 0.25)));
    }
}

TEST(Token, OpaqueColoursAreThoseOfTheirFractions)
{
    // SGR's true colours are made from their 8-bit components without the fractions in between: the
    // Token must be the one the fractions give, for every component value in every place.
    for (int v = 0; v <= 255; ++v)
    {
        const auto r = static_cast<std::uint8_t>(v), g = static_cast<std::uint8_t>(255 - v),
                   b = static_cast<std::uint8_t>((v * 7) % 256);
        const Color colour = Color::fromRGBA(r / 255.0, g / 255.0, b / 255.0, 1.0);
        const Token foreground = Token::opaqueColor(K::setForegroundColor, r, g, b);
        const Token background = Token::opaqueColor(K::setBackgroundColor, r, g, b);
        EXPECT_EQ(foreground, Token::setForegroundColor(colour)) << v;
        EXPECT_EQ(background, Token::setBackgroundColor(colour)) << v;
        EXPECT_EQ(foreground.color().rgba(), colour.rgba()) << v;
        EXPECT_EQ(background.first(), 0) << v;
    }
}

TEST(Coord, OrdersRowFirst)
{
    EXPECT_LT((Coord{9, 0}), (Coord{0, 1}));
    EXPECT_LT((Coord{1, 2}), (Coord{2, 2}));
}

} // namespace
