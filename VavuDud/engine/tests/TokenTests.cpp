// Token values: case order, equality and payload access.

#include "ScannerFixture.hpp"

#include <VelkTestSupport/GridSize.hpp>

#include <gtest/gtest.h>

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

TEST(Token, IsACompactValue)
{
    // Created millions of times a second and handed between cores: a quarter of a cache line.
    EXPECT_LE(sizeof(Token), 16u);
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<Token>);
}

TEST(Token, PayloadsSurviveCopiesWhereverTheyAreKept)
{
    // One of each way a payload is kept: inline numbers, a second number too wide for the inline half,
    // borrowed and owned text, a compact and a whole colour, a theme and a font. Each copy, move and
    // assignment must read back the same after its source is gone, and equal its reference.
    Theme theme;
    theme.palette.assign(PaletteSize, Color::white());
    const std::string borrowed = "borrowed text";
    const std::int64_t wide = std::int64_t(1) << 40;
    const auto build = [&] {
        return std::vector<Token>{
            Token::cursorTo(-3, 2147483647),
            Token::moveWindowTo(wide, -wide),
            Token::topBottomMargin(7, std::int64_t(-2147483647) - 2),
            Token(K::ascii, Bytes::borrowed(borrowed)),
            Token::text(K::title, std::string(100, 't')),
            Token::changeColorPalette(wide, Color::fromRGBA(1, 0, 0, 1)),
            Token::setBackgroundColor(Color::fromRGBA(0.3, 0.1, 0.2, 1)),
            Token::changeTheme(theme),
            Token::changeFont(Font{"Mono", 12}),
            Token(K::bell),
        };
    };
    const auto reference = build();
    EXPECT_EQ(reference[0].coord(), (Coord{-3, 2147483647}));
    EXPECT_EQ(reference[1].first(), wide);
    EXPECT_EQ(reference[1].second(), -wide);
    EXPECT_EQ(reference[2].second(), std::int64_t(-2147483647) - 2);
    EXPECT_EQ(reference[3].text().data(), borrowed.data());
    EXPECT_EQ(reference[4].text(), std::string(100, 't'));
    EXPECT_EQ(reference[5].first(), wide);
    EXPECT_EQ(reference[5].color().rgba(), (Color::RGBA{1, 0, 0, 1}));
    EXPECT_EQ(reference[6].color().rgba(), (Color::RGBA{0.3, 0.1, 0.2, 1}));
    EXPECT_EQ(reference[7].theme().palette.size(), std::size_t(PaletteSize));
    EXPECT_EQ(reference[8].font().family, "Mono");

    std::vector<Token> copies;
    std::vector<Token> moved;
    std::vector<Token> assigned(reference.size(), Token::ascii("overwritten"));
    {
        auto source = build();
        copies = source;
        for (std::size_t i = 0; i < source.size(); ++i)
            assigned[i] = source[i];
        const Token& same = assigned[0];
        assigned[0] = same; // assigning a Token to itself keeps its value
        moved = std::move(source);
        for (Token& token : moved)
            token = Token(std::move(token));
    }
    for (std::size_t i = 0; i < reference.size(); ++i)
    {
        EXPECT_EQ(copies[i], reference[i]) << describe(reference[i]);
        EXPECT_EQ(moved[i], reference[i]) << describe(reference[i]);
        EXPECT_EQ(assigned[i], reference[i]) << describe(reference[i]);
    }
    // The same text compares equal whether borrowed or owned.
    EXPECT_EQ(Token(K::ascii, Bytes::borrowed(borrowed)), Token::ascii(borrowed));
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
            return std::vector<Token>{Token::setForegroundColor(with), Token::setBackgroundColor(with),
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

TEST(Coord, OrdersRowFirst)
{
    EXPECT_LT((Coord{9, 0}), (Coord{0, 1}));
    EXPECT_LT((Coord{1, 2}), (Coord{2, 2}));
}

} // namespace
