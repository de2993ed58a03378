// Token values: case order, equality and payload access.

#include "ScannerFixture.hpp"

#include <VelkTestSupport/GridSize.hpp>

#include <gtest/gtest.h>

#include <type_traits>

using namespace vavudud;
using namespace vavudud::testing;

namespace
{

TEST(Token, CaseOrderIsFixed)
{
    EXPECT_EQ(static_cast<int>(K::copyToClipboard), 0);
    EXPECT_EQ(static_cast<int>(K::invalid), 71);
    EXPECT_EQ(static_cast<int>(K::bell), 72);
    EXPECT_EQ(static_cast<int>(K::clearToStart), 102);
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
    // Created millions of times a second: no heap allocation of its own, a few words in size.
    EXPECT_LE(sizeof(Token), 64u);
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<Token>);
}

TEST(Coord, OrdersRowFirst)
{
    EXPECT_LT((Coord{9, 0}), (Coord{0, 1}));
    EXPECT_LT((Coord{1, 2}), (Coord{2, 2}));
}

} // namespace
