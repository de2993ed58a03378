// Screen engine: printing, wrapping, cursor, scrolling, erasing, reflow and scrollback. Every
// operation is committed to the storage and followed by the storage/model invariant.

#include "EngineFixture.hpp"

#include <Misc/Utf8.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace vavudud;
using namespace vavudud::testing;

// Runs body as the statements of a lambda with e bound to the harness's engine, then commits,
// checks the invariant, and ends the test on failure. Statements go separated by semicolons; a
// comma outside parentheses would split the macro argument.
#define APPLY(h, body) ASSERT_TRUE((h).apply([&](Engine& e) { body; }))

namespace
{
std::string repeat(std::string_view text, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

// Cycles through a to z, so letters(85) holds the alphabet three times and then a to g; its last
// letter, at index 84, is g.
std::string letters(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += static_cast<char>('a' + i % 26);
    return out;
}
} // namespace

TEST(Engine, NewEngine)
{
    EngineHarness h;
    ASSERT_TRUE(modelMatchesStorage(h.engine));
    // Even an empty engine has one line, whose text is only its newline.
    EXPECT_EQ(h.engine.storage()->string(), u"\n");
    EXPECT_EQ(h.engine.lineCount(), 1u);
    EXPECT_EQ(h.engine.cursorCoord(), (Coord{0, 0}));
    EXPECT_EQ(h.engine.flags, TerminalFlags::autoWrapMode | TerminalFlags::autoRepeatMode);
    int stops = 0;
    // Counts stops over the whole tab-stop range: 128 of them, with 1016 among them; the Tabs test
    // shows the spacing of eight (3 to 8, and 79 back to 72 and 64).
    for (int c = 0; c < Engine::TabStopLimit; ++c)
        stops += h.engine.isTabStop(c);
    EXPECT_EQ(stops, 128);
    EXPECT_TRUE(h.engine.isTabStop(1016));
}

TEST(Engine, WideCharacterAndSplit)
{
    EngineHarness h;
    // A wide character takes a left and a right cell. The left cell holds its single UTF-16 unit
    // and the right cell none, while the span attribute on the text records two columns.
    APPLY(h, e.putText("\u4E2D"));
    const Line& line = h.engine.currentLine();
    EXPECT_EQ(cellTypes(line), "LR");
    EXPECT_EQ(line.cell(0).length, 1);
    EXPECT_EQ(line.cell(1).length, 0);
    EXPECT_EQ(h.engine.storage()->string(), u"\u4E2D\n");
    EXPECT_EQ(attribute<std::int64_t>(h.engine.storage()->attributesAt(0), VavuDudSpanAttribute), 2);

    // Printing over the right half leaves the left half an orphan, which the text shows as the
    // placeholder character before the new a, so the line spans two characters.
    APPLY(h, e.cursorTo(1, 0); e.putASCII("a"));
    EXPECT_EQ(h.engine.storage()->string(), u"\u2592a\n");
    EXPECT_EQ(cellTypes(h.engine.currentLine()), "On");
    EXPECT_EQ(h.engine.currentLine().characterRange.length, 2);
}

TEST(Engine, AstralWideCharacterSplitByInsertion)
{
    EngineHarness h;
    APPLY(h, e.putText("x\U00020000y"));
    EXPECT_EQ(cellTypes(h.engine.currentLine()), "nLRn");
    // Inserting blanks between the halves keeps the blanks where the cursor is.
    APPLY(h, e.cursorTo(2, 0); e.insertCells(2));
    // Before the insertion, x, the left half, the right half and y sit at columns 0 to 3. The
    // blanks go in at column 2, so both halves become orphans: one stays at column 1 and the other
    // moves to column 4.
    EXPECT_EQ(rowText(h.engine, 0), "x\u2592  \u2592y");
}

// One printing case: auto-wrap on or off and the start column, then what row 0 ends with, row 1's
// text, the cursor afterwards, and whether row 0 links to row 1 as a wrap.
struct WrapCase
{
    const char* name;
    bool autoWrap;
    std::string text;
    int startColumn;
    const char* row0Tail; // last characters of row 0
    const char* row1;
    Coord cursor;
    bool wraps;
};

class PrintWrap : public ::testing::TestWithParam<WrapCase>
{
};

TEST_P(PrintWrap, Table)
{
    const WrapCase& c = GetParam();
    EngineHarness h(80, 5);
    APPLY(h, if (!c.autoWrap) e.flags &= ~TerminalFlags::autoWrapMode; e.cursorTo(c.startColumn, 0);
          if (c.startColumn > 0) e.trimTrailingVoids(); e.putText(c.text));
    const std::string row0 = rowText(h.engine, 0);
    const std::string tail = c.row0Tail;
    // Checked first, so that the substr below cannot start before the row and throw.
    ASSERT_GE(row0.size(), tail.size());
    EXPECT_EQ(row0.substr(row0.size() - tail.size()), tail);
    EXPECT_EQ(rowText(h.engine, 1), c.row1);
    EXPECT_EQ(h.engine.cursorCoord(), c.cursor);
    // wraps is true only when the printing linked row 0 to the next line.
    EXPECT_EQ(h.engine.lines()[0].nextWrapLine() != nullptr, c.wraps);
}

// At 80 columns, 80 x's leave the cursor at column 80, a pending wrap that has not wrapped yet; an
// 81st letter opens row 1 and puts the cursor at (1, 1). With auto-wrap off, letters(85) keeps y,
// z and a in columns 76 to 78, and the last column takes g. A wide character started at column 79
// moves to row 1 with auto-wrap and leaves a blank behind; without auto-wrap it is drawn ending in
// the last column. From column 78 it fits exactly.
INSTANTIATE_TEST_SUITE_P(
    Engine, PrintWrap,
    ::testing::Values(WrapCase{"EightyLettersPendWrap", true, repeat("x", 80), 0, "xx", "", {80, 0}, false},
                      WrapCase{
                          "EightyFirstLetterWraps", true, repeat("x", 80) + "y", 0, "xx", "y", {1, 1}, true},
                      WrapCase{"NoWrapKeepsLastLetter", false, letters(85), 0, "yzag", "", {80, 0}, false},
                      WrapCase{"WideAtLastColumnWraps", true, "\u4E2D", 79, " ", "\u4E2D", {2, 1}, true},
                      WrapCase{"WideAtLastColumnNoWrap", false, "\u4E2D", 79, "\u4E2D", "", {80, 0}, false},
                      WrapCase{"WideFitsExactly", true, "\u4E2D", 78, "\u4E2D", "", {80, 0}, false}),
    [](const auto& param) { return std::string(param.param.name); });

// Each letter past the 80th overwrites column 79, so only the last one survives there.
TEST(Engine, NoWrapLongTextOverwritesLastColumn)
{
    EngineHarness h(80, 5);
    APPLY(h, e.flags &= ~TerminalFlags::autoWrapMode; e.putASCII(letters(85)));
    const std::string row = rowText(h.engine, 0);
    EXPECT_EQ(row.size(), 80u);
    EXPECT_EQ(row.substr(0, 79), letters(79));
    EXPECT_EQ(row[79], letters(85)[84]);
}

TEST(Engine, WrappedParagraphIsOneRunOfText)
{
    EngineHarness h(10, 4);
    // Eleven letters in ten columns make two lines, but they form one run of text with no newline
    // between them.
    APPLY(h, e.putASCII(repeat("a", 10) + "b"));
    EXPECT_EQ(h.engine.storage()->string(), u"aaaaaaaaaab\n");
    APPLY(h, e.lines()[0].setNextWrapLine(nullptr));
    EXPECT_EQ(h.engine.storage()->string(), u"aaaaaaaaaa\nb\n");
    EXPECT_EQ(h.engine.lines()[1].characterRange.location, 11);
}

TEST(Engine, InsertModeDropsCellsPastTheLimit)
{
    EngineHarness h(10, 3);
    // In insert mode, "ab" at column 2 pushes the rest right, and the two cells pushed past column
    // 9, the 8 and the 9, are dropped.
    APPLY(h, e.putASCII("0123456789"); e.cursorTo(2, 0); e.flags |= TerminalFlags::insertMode;
          e.putASCII("ab"));
    EXPECT_EQ(rowText(h.engine, 0), "01ab234567");
}

TEST(Engine, LineDrawingOnlyForAscii)
{
    EngineHarness h;
    // putASCII maps the letters through the line-drawing set, while putText prints the same
    // letters unchanged.
    APPLY(h, e.charset.lineDrawingMap[0] = true; e.putASCII("lqqk"); e.putText("lqqk"));
    EXPECT_EQ(rowText(h.engine, 0), "\u250C\u2500\u2500\u2510lqqk");
}

TEST(Engine, LineDrawingBlankIsAPlainSpace)
{
    // A no-break space would survive a copy and break the command it is pasted into.
    EngineHarness h;
    APPLY(h, e.charset.lineDrawingMap[0] = true; e.putASCII("x_x"));
    EXPECT_EQ(rowText(h.engine, 0), "\u2502 \u2502");
}

TEST(Engine, CombiningMarks)
{
    EngineHarness h;
    // A combining mark joins the previous cell, which then holds two UTF-16 units, and the cursor
    // does not advance.
    APPLY(h, e.putASCII("e"); e.putText("\u0301"));
    EXPECT_EQ(h.engine.currentLine().cell(0).length, 2);
    EXPECT_EQ(h.engine.cursorCoord().x, 1);
    EXPECT_EQ(rowText(h.engine, 0), "e\u0301");

    EngineHarness g;
    // With no cell before it, the mark takes a normal cell of its own, followed by the cell for x.
    APPLY(g, e.putText("\u0301x"));
    EXPECT_EQ(cellTypes(g.engine.currentLine()), "nn");
}

TEST(Engine, Tabs)
{
    EngineHarness h;
    // Tabbing from column 3 leaves voids at columns 0 to 2 from the move and tab cells over 3 to
    // 7, stopping at 8.
    APPLY(h, e.cursorTo(3, 0); e.cursorToNextTabStop(1));
    EXPECT_EQ(cellTypes(h.engine.currentLine()), "vvvttttt");
    EXPECT_EQ(h.engine.cursorCoord().x, 8);
    // No stop lies ahead of column 79 within the row, so the cursor stays in the last column.
    APPLY(h, e.cursorTo(79, 0); e.cursorToNextTabStop(1));
    EXPECT_EQ(h.engine.cursorCoord().x, 79);
    // Two stops back from 79 are 72 and then 64.
    APPLY(h, e.cursorToPrevTabStop(2));
    EXPECT_EQ(h.engine.cursorCoord().x, 64);
}

TEST(Engine, CursorMovesAndPendingWrap)
{
    EngineHarness h;
    // A column past the grid clamps to the last one, 79.
    APPLY(h, e.cursorTo(200, 0));
    EXPECT_EQ(h.engine.cursorCoord().x, 79);
    APPLY(h, e.backspace());
    EXPECT_EQ(h.engine.cursorCoord().x, 78);
    // A column of -1 left x at 78 here; moving to row 5 creates the lines down to it, six in all.
    APPLY(h, e.cursorTo(-1, 5));
    EXPECT_EQ(h.engine.cursorCoord(), (Coord{78, 5}));
    EXPECT_EQ(h.engine.lineCount(), 6u);
    // Column 80 clamps to 79, and inserting there still leaves the line exactly 80 cells long.
    APPLY(h, e.cursorTo(80, 5); e.insertCells(3));
    EXPECT_EQ(cellTypes(h.engine.currentLine()).size(), 80u);
}

TEST(Engine, CursorBackwardFollowsWrappedLinesOnly)
{
    EngineHarness h(10, 4);
    // Twelve letters wrap row 0 into row 1, so one step back from row 1's column 0 reaches row 0's
    // last column. Row 2 does not continue row 1, so from there the cursor stays put.
    APPLY(h, e.putASCII(repeat("a", 12)); e.cursorTo(0, 1); e.cursorBackward(1));
    EXPECT_EQ(h.engine.cursorCoord(), (Coord{9, 0}));
    APPLY(h, e.cursorTo(0, 2); e.cursorBackward(1));
    EXPECT_EQ(h.engine.cursorCoord(), (Coord{0, 2}));
}

TEST(Engine, LineFeedAtBottomScrollsIntoScrollback)
{
    EngineHarness h(10, 3);
    // Three nextLines on three rows push one line into scrollback: four lines in all, with the
    // screen showing two, three and an empty last row.
    APPLY(h, e.putASCII("one"); e.nextLine(); e.putASCII("two"); e.nextLine(); e.putASCII("three");
          e.nextLine());
    EXPECT_EQ(h.engine.lineCount(), 4u);
    EXPECT_EQ(screenText(h.engine), "two|three|");
}

// One operation applied to rows A to E, with the expected screen and total line count; a count
// above 5 means lines went into scrollback.
struct ScrollCase
{
    const char* name;
    std::function<void(Engine&)> operation;
    const char* screen;
    std::size_t lineCount;
};

class ScrollRegion : public ::testing::TestWithParam<ScrollCase>
{
};

TEST_P(ScrollRegion, Table)
{
    EngineHarness h(10, 5);
    // Each row r holds one letter, A to E, so rows that moved are easy to read in the expected
    // screen.
    APPLY(
        h, for (int r = 0; r < 5; ++r) {
            e.cursorTo(0, r);
            e.putASCII(std::string(1, static_cast<char>('A' + r)));
        });
    APPLY(h, GetParam().operation(e));
    EXPECT_EQ(screenText(h.engine), GetParam().screen);
    EXPECT_EQ(h.engine.lineCount(), GetParam().lineCount);
}

INSTANTIATE_TEST_SUITE_P(Engine, ScrollRegion,
                         ::testing::Values(ScrollCase{"LineFeedAtRegionBottom",
                                                      [](Engine& e) {
                                                          // Margins 1 and 3 are inclusive. A line feed at row
                                                          // 3 scrolls only rows 1 to 3: B leaves without
                                                          // entering scrollback (still five lines), and E,
                                                          // below the region, stays.
                                                          e.setTopBottomMargin(1, 3);
                                                          e.cursorTo(0, 3);
                                                          e.lineFeed();
                                                      },
                                                      "A|C|D||E", 5},
                                           ScrollCase{"ReverseLineFeedAtRegionTop",
                                                      [](Engine& e) {
                                                          e.setTopBottomMargin(1, 3);
                                                          e.cursorTo(0, 1);
                                                          e.reverseLineFeed();
                                                      },
                                                      "A||B|C|E", 5},
                                           ScrollCase{"ScrollUpByMoreThanTheRegion",
                                                      [](Engine& e) {
                                                          // A count larger than the region only blanks its
                                                          // three rows.
                                                          e.setTopBottomMargin(1, 3);
                                                          e.scrollUp(10);
                                                      },
                                                      "A||||E", 5},
                                           ScrollCase{"ScrollDownTwo",
                                                      [](Engine& e) {
                                                          e.setTopBottomMargin(1, 3);
                                                          e.scrollDown(2);
                                                      },
                                                      "A|||B|E", 5},
                                           ScrollCase{"InsertLinesAtCursor",
                                                      [](Engine& e) {
                                                          e.cursorTo(0, 2);
                                                          e.insertLinesAtCursor(1);
                                                      },
                                                      "A|B||C|D", 5},
                                           ScrollCase{"DeleteLinesAtCursor",
                                                      [](Engine& e) {
                                                          // Deleting two lines at row 1 removes B and C; D and
                                                          // E move up, and blanks fill the bottom.
                                                          e.cursorTo(0, 1);
                                                          e.deleteLinesAtCursor(2);
                                                      },
                                                      "A|D|E||", 5},
                                           ScrollCase{"FullScreenScrollUp", [](Engine& e) { e.scrollUp(2); },
                                                      "C|D|E||", 7},
                                           ScrollCase{"MarginsTooClose",
                                                      [](Engine& e) {
                                                          // A top and bottom margin of 2 is not taken as a
                                                          // region. The line feed at the last row then scrolls
                                                          // the whole screen, and A goes into scrollback, six
                                                          // lines in all.
                                                          e.setTopBottomMargin(2, 2);
                                                          e.cursorTo(0, 4);
                                                          e.lineFeed();
                                                      },
                                                      "B|C|D|E|", 6},
                                           ScrollCase{"LeftRightMarginScrollUp",
                                                      [](Engine& e) {
                                                          // Columns 0 to 4 and rows 1 to 3: only that box
                                                          // moves up, so C and D rise with their rows padded
                                                          // to five columns, and row 3 becomes five blanks.
                                                          e.setAllowsHorizontalMargin(true);
                                                          e.setLeftRightMargin(0, 4);
                                                          e.setTopBottomMargin(1, 3);
                                                          e.scrollUp(1);
                                                      },
                                                      "A|C    |D    |     |E", 5}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Engine, HorizontalMarginCopyKeepsWideHalvesWhole)
{
    EngineHarness h(10, 4);
    // Row 1 holds ab, the wide character at columns 2 and 3, then cd. The region's left edge at
    // column 3 cuts the character, so the copy in row 2 starts with an orphan, and columns 0 to 2
    // stay blank.
    APPLY(h, e.cursorTo(0, 1); e.putText("ab\u4E2Dcd"); e.setAllowsHorizontalMargin(true);
          e.setLeftRightMargin(3, 6); e.scrollDown(1));
    // Row 1 moved into row 2 from column 3; column 3 held the right half of the wide character.
    EXPECT_EQ(rowText(h.engine, 2), "   \u2592cd ");
}

// Scroll regions as full-screen programs use them: the screen stays right and memory does not grow.
TEST(Engine, RegionScrollDoesNotLeakCells)
{
    // Rows 0, 1, 22 and 23 lie outside the region of rows 2 to 21 and must come through 100000
    // scrolls unchanged.
    EngineHarness h(80, 24);
    APPLY(
        h, for (int r = 0; r < 24; ++r) {
            e.cursorTo(0, r);
            e.putASCII("row " + std::to_string(r) + " " + repeat("-", 60));
        } e.setTopBottomMargin(2, 21));
    // Cell count before the scrolling; the test requires it never to rise, however many lines pass
    // through the region.
    const std::int64_t elementsBefore = h.engine.elementStorage().cellCount;
    for (int i = 0; i < 100000; ++i)
    {
        h.engine.cursorTo(0, 21);
        h.engine.lineFeed();
        h.engine.putASCII("line " + std::to_string(i));
        // Commits at every thousandth scroll (999, 1999 and so on), so the collected closures do
        // not pile up and the invariant is checked along the way.
        if (i % 1000 == 999)
        {
            h.collector.commit(*h.engine.storage());
            ASSERT_TRUE(modelMatchesStorage(h.engine)) << "after " << i + 1 << " scrolls";
        }
    }
    h.collector.commit(*h.engine.storage());
    ASSERT_TRUE(modelMatchesStorage(h.engine));
    EXPECT_EQ(rowText(h.engine, 0), "row 0 " + repeat("-", 60));
    EXPECT_EQ(rowText(h.engine, 1), "row 1 " + repeat("-", 60));
    EXPECT_EQ(rowText(h.engine, 21), "line 99999");
    EXPECT_EQ(rowText(h.engine, 20), "line 99998");
    EXPECT_EQ(rowText(h.engine, 22), "row 22 " + repeat("-", 60));
    // No line reached scrollback: still exactly 24.
    EXPECT_EQ(h.engine.lineCount(), 24u);
    EXPECT_LE(h.engine.elementStorage().cellCount, elementsBefore);
}

TEST(Engine, EraseWithStyles)
{
    EngineHarness h(10, 4);
    const Color red = Color::fromRGBA(1, 0, 0, 1);
    APPLY(h, e.putASCII("abcdefghij"); e.cursorTo(0, 1); e.putASCII("klmnop");
          e.setBackground({std::nullopt, red}); e.cursorTo(3, 1); e.eraseToRight(false));
    EXPECT_EQ(rowText(h.engine, 1), "klm");
    const Line& line = h.engine.lines()[1];
    const auto newline = line.characterRange.end();
    EXPECT_EQ(attribute<Color>(h.engine.storage()->attributesAt(newline), NSBackgroundColorAttributeName),
              red);

    // Erasing two cells mid-row leaves voids at columns 4 and 5, with the cells after them kept in
    // place.
    APPLY(h, e.cursorTo(4, 0); e.eraseCells(2));
    EXPECT_EQ(rowText(h.engine, 0), "abcd  ghij");
    EXPECT_EQ(cellTypes(h.engine.lines()[0]), "nnnnvvnnnn");
    // Five cells from column 8 reach past the end, so the row is cut to eight characters.
    APPLY(h, e.cursorTo(8, 0); e.eraseCells(5));
    EXPECT_EQ(rowText(h.engine, 0), "abcd  gh");
    // eraseToLeft includes the cursor's column, so columns 0 and 1 are blanked.
    APPLY(h, e.cursorTo(1, 0); e.eraseToLeft());
    EXPECT_EQ(rowText(h.engine, 0), "  cd  gh");

    // Erase in display: above keeps the cursor row's right part, below clears the rest.
    APPLY(h, e.cursorTo(0, 2); e.putASCII("qrs"); e.cursorTo(0, 3); e.putASCII("tuv"); e.cursorTo(1, 2);
          e.eraseBelow());
    // From (1, 2), eraseBelow keeps q before the cursor on row 2 and clears row 3.
    EXPECT_EQ(screenText(h.engine), "  cd  gh|klm|q|");
    APPLY(h, e.cursorTo(1, 1); e.eraseAbove());
    // From (1, 1), eraseAbove clears row 0 and blanks columns 0 and 1 of row 1, keeping m.
    EXPECT_EQ(screenText(h.engine), "|  m|q|");

    // After a batch only the cursor row keeps its blanks, and only up to the cursor.
    APPLY(h, e.cursorTo(5, 3); e.cursorTo(4, 2); e.trimTrailingVoids());
    // Row 3's voids from the visit to (5, 3) are gone, while row 2 keeps q and voids up to column
    // 4.
    EXPECT_EQ(screenText(h.engine), "|  m|q   |");
}

TEST(Engine, ClearScreenAndScrollback)
{
    EngineHarness h(10, 3);
    APPLY(
        h, for (int i = 0; i < 10; ++i) {
            e.putASCII(std::to_string(i));
            e.nextLine();
        });
    // Ten lines with text, each ended by nextLine, plus the empty one the cursor is on.
    EXPECT_EQ(h.engine.lineCount(), 11u);
    APPLY(h, e.clearScrollback());
    // Only the three screen rows remain.
    EXPECT_EQ(h.engine.lineCount(), 3u);
    APPLY(h, e.clearScreen());
    // Here clearScreen leaves a single empty line and no cells at all.
    EXPECT_EQ(h.engine.lineCount(), 1u);
    EXPECT_EQ(h.engine.storage()->string(), u"\n");
    EXPECT_EQ(h.engine.elementStorage().cellCount, 0);
}

TEST(Engine, SaveRestoreAndReset)
{
    EngineHarness h(20, 5);
    // The saved context covers the cursor and the styles, and, as the next step shows, the charset
    // index.
    APPLY(h, e.cursorTo(4, 2); e.setStyles(TextStyles::bold); e.saveContext(); e.setStyles(TextStyles::none);
          e.cursorTo(0, 0); e.restoreContext());
    EXPECT_EQ(h.engine.cursorCoord(), (Coord{4, 2}));
    EXPECT_EQ(h.engine.styles(), TextStyles::bold);
    // Every restore returns to the saved state until the next save.
    APPLY(h, e.charset.index = 2; e.setStyles(TextStyles::none); e.cursorTo(1, 1); e.restoreContext());
    EXPECT_EQ(h.engine.charset.index, 0);
    EXPECT_EQ(h.engine.cursorCoord(), (Coord{4, 2}));
    EXPECT_EQ(h.engine.styles(), TextStyles::bold);

    // This reset kept the cursor at (5, 3), and afterwards restore no longer brings back (4, 2).
    APPLY(h, e.cursorTo(5, 3); e.reset(false, true));
    EXPECT_EQ(h.engine.cursorCoord(), (Coord{5, 3}));
    APPLY(h, e.cursorTo(0, 0); e.restoreContext());
    EXPECT_EQ(h.engine.cursorCoord(), (Coord{0, 0}));
}

TEST(Engine, ScreenAlignment)
{
    EngineHarness h(6, 3);
    // Every cell of every row becomes E.
    APPLY(h, e.screenAlignmentTest());
    EXPECT_EQ(screenText(h.engine), "EEEEEE|EEEEEE|EEEEEE");
}

TEST(Engine, Bookmark)
{
    EngineHarness h(20, 4);
    // The bookmark text takes a line of its own below the current one.
    APPLY(h, e.putASCII("$ ls"); e.insertBookmark("mark"));
    EXPECT_EQ(screenText(h.engine), "$ ls|mark||");
    // Location 5 is the bookmark's first character, just after "$ ls" and its newline.
    EXPECT_TRUE(attributeIsTrue(h.engine.storage()->attributesAt(5), VavuDudBookmarkAttribute));
    // The cursor ends at the start of the row after the bookmark, with styles back to none.
    EXPECT_EQ(h.engine.cursorCoord(), (Coord{0, 2}));
    EXPECT_EQ(h.engine.styles(), TextStyles::none);
}

TEST(Engine, ReflowWrappedParagraph)
{
    EngineHarness h(80, 10);
    // 100 letters at 80 columns: one full line wrapping into a line of 20.
    APPLY(h, e.putASCII(letters(100)));
    ASSERT_EQ(h.engine.lineCount(), 2u);
    // At 30 columns the same paragraph needs 30, 30, 30 and 10 cells, and the cursor lands after
    // the tenth cell of the last line.
    APPLY(h, e.resize(velk::test::gridSize(30, 10)));
    ASSERT_EQ(h.engine.lineCount(), 4u);
    EXPECT_EQ(h.engine.lines()[0].cellCount(), 30);
    EXPECT_EQ(h.engine.lines()[1].cellCount(), 30);
    EXPECT_EQ(h.engine.lines()[2].cellCount(), 30);
    EXPECT_EQ(h.engine.lines()[3].cellCount(), 10);
    EXPECT_EQ(h.engine.cursorCoord(), (Coord{10, 3}));
    // Reflow changes only the lines: the storage still holds the 100 letters as one run.
    EXPECT_EQ(h.engine.storage()->string(), misc::utf8::toUtf16(letters(100)) + u"\n");

    // Back at 80 columns the paragraph needs two rows again: the lines it no longer fills are gone, as
    // the view shows no row for them.
    APPLY(h, e.resize(velk::test::gridSize(80, 10)));
    ASSERT_EQ(h.engine.lineCount(), 2u);
    EXPECT_EQ(h.engine.lines()[0].cellCount(), 80);
    EXPECT_EQ(h.engine.lines()[1].cellCount(), 20);
    EXPECT_EQ(h.engine.lines()[1].nextWrapLine(), nullptr);
    // Location 100 is just past the last letter, which at 80 columns is column 20 of row 1.
    EXPECT_EQ(h.engine.cursorLocation(), 100);
    EXPECT_EQ(h.engine.cursorCoord(), (Coord{20, 1}));
}

TEST(Engine, ReflowKeepsWideCharactersWhole)
{
    EngineHarness h(10, 4);
    APPLY(h, e.putText("abcd\u4E2Defg"));
    APPLY(h, e.resize(velk::test::gridSize(5, 4)));
    EXPECT_EQ(cellTypes(h.engine.lines()[0]), "nnnn");
    EXPECT_EQ(cellTypes(h.engine.lines()[1]), "LRnnn");
}

TEST(Engine, ResizeIgnoresSameAndTooSmall)
{
    EngineHarness h(10, 4);
    // Only the pixel size differs from the current grid. Together with the 1-column and 0-row
    // sizes, none of these calls changes the columns or rows.
    winsize same = velk::test::gridSize(10, 4);
    same.ws_xpixel = 999;
    APPLY(h, e.resize(same); e.resize(velk::test::gridSize(1, 4)); e.resize(velk::test::gridSize(10, 0)));
    EXPECT_EQ(h.engine.columns(), 10);
    EXPECT_EQ(h.engine.rows(), 4);
}

TEST(Engine, ShrinkingRemovesEmptyLinesBelowTheCursorFirst)
{
    EngineHarness h(10, 6);
    // Visiting row 5 creates rows 3 to 5, and then the cursor returns to (3, 2).
    APPLY(h, e.putASCII("top"); e.cursorTo(0, 2); e.putASCII("cur"); e.cursorTo(0, 5); e.cursorTo(3, 2));
    ASSERT_EQ(h.engine.lineCount(), 6u);
    // Halving the height drops the three empty lines below the cursor, so nothing enters
    // scrollback and the cursor keeps its row.
    APPLY(h, e.resize(velk::test::gridSize(10, 3)));
    EXPECT_EQ(h.engine.lineCount(), 3u);
    EXPECT_EQ(screenText(h.engine), "top||cur");
    EXPECT_EQ(h.engine.cursorCoord(), (Coord{3, 2}));
}

TEST(Engine, AlternateScreenKeepsThePrimaryScrollback)
{
    CommitCollector collector;
    // Two engines share one collector, and the alternate keeps no scrollback.
    Engine primary(Font("Mono", 12), Theme::defaultTheme(), velk::test::gridSize(10, 3), false, 10000);
    Engine alternate(Font("Mono", 12), Theme::defaultTheme(), velk::test::gridSize(10, 3), false, 0);
    primary.setDelegate(&collector);
    alternate.setDelegate(&collector);
    for (int i = 0; i < 20; ++i)
    {
        primary.putASCII("p" + std::to_string(i));
        primary.nextLine();
    }
    for (int i = 0; i < 50; ++i)
    {
        alternate.putASCII("a" + std::to_string(i));
        alternate.nextLine();
    }
    // Both storages are opened before the single commit, which itself brackets only the primary
    // storage, because the replayed closures from both engines run in that commit.
    auto run = [&] {
        primary.storage()->beginEditing();
        alternate.storage()->beginEditing();
        collector.commit(*primary.storage());
        primary.storage()->endEditing();
        alternate.storage()->endEditing();
    };
    run();
    ASSERT_TRUE(modelMatchesStorage(primary));
    ASSERT_TRUE(modelMatchesStorage(alternate));
    // Twenty printed lines plus the cursor's line; the alternate keeps only its three rows, the
    // last one empty.
    EXPECT_EQ(primary.lineCount(), 21u);
    EXPECT_EQ(alternate.lineCount(), 3u);
    EXPECT_EQ(screenText(alternate), "a48|a49|");
    // Row 0 of the primary screen is p18, with p0 to p17 in scrollback.
    EXPECT_EQ(rowText(primary, 0), "p18");
    // Resizing the alternate and printing on the primary must leave the primary's scrollback, from
    // p0 onward, untouched.
    alternate.resize(velk::test::gridSize(20, 5));
    primary.putASCII("back");
    run();
    ASSERT_TRUE(modelMatchesStorage(primary));
    EXPECT_EQ(primary.lineCount(), 21u);
    EXPECT_EQ(primary.storage()->string().substr(0, 6), u"p0\np1\n");
}

TEST(Engine, ScrollbackDropsHalfWhenFull)
{
    EngineHarness h(20, 5, 10000);
    // 10004 nextLines fill the 10000-line scrollback exactly, plus the five screen rows.
    for (int i = 0; i < 10004; ++i)
    {
        h.engine.putASCII(std::to_string(i));
        h.engine.nextLine();
    }
    h.collector.commit(*h.engine.storage());
    ASSERT_TRUE(modelMatchesStorage(h.engine));
    EXPECT_EQ(h.engine.lineCount(), 10005u); // 10000 scrollback lines and the screen
    // One more line goes past the limit, and the oldest 5000 lines go at once: 10006 - 5000 =
    // 5006, and the storage now begins with 5000.
    h.engine.putASCII("more");
    h.engine.nextLine();
    h.collector.commit(*h.engine.storage());
    ASSERT_TRUE(modelMatchesStorage(h.engine));
    EXPECT_EQ(h.engine.lineCount(), 5006u);
    EXPECT_EQ(screenText(h.engine), "10001|10002|10003|more|");
    EXPECT_EQ(h.engine.storage()->string().substr(0, 5), u"5000\n");
}

// However much output passes, the primary screen holds at most 10000 scrollback lines, and its cells
// and text shrink with them.
TEST(Engine, MemoryBoundedByScrollback)
{
    EngineHarness h(80, 24, 10000);
    const std::string line = repeat("0123456789", 8);
    std::int64_t maxElements = 0;
    std::size_t maxText = 0, maxLines = 0;
    // 60000 lines of 80 characters each; sizes are sampled after the commit at every 500th line.
    for (int i = 0; i < 60000; ++i)
    {
        h.engine.putASCII(line);
        h.engine.nextLine();
        if (i % 500 == 0)
        {
            h.collector.commit(*h.engine.storage());
            maxElements = std::max(maxElements, h.engine.elementStorage().cellCount);
            maxText = std::max(maxText, h.engine.storage()->string().size());
            maxLines = std::max(maxLines, h.engine.lineCount());
        }
    }
    h.collector.commit(*h.engine.storage());
    ASSERT_TRUE(modelMatchesStorage(h.engine));
    // The bounds are 10024 lines, 80 cells each, and 81 characters each counting the newline.
    EXPECT_LE(maxLines, 10000u + 24u);
    EXPECT_LE(maxElements, (10000 + 24) * 80);
    EXPECT_LE(maxText, (10000u + 24u) * 81u);
    EXPECT_LE(h.engine.storage()->runCount(),
              2u * (10000u + 24u) + 2u); // a text run and a newline run a line
}

TEST(Engine, CoordinateOfCharacterLocation)
{
    EngineHarness h(10, 3);
    // ab, the wide character, c and the newline take locations 0 to 4, so x starts row 1 at
    // location 5.
    APPLY(h, e.putText("ab\u4E2Dc"); e.nextLine(); e.putASCII("xyz"));
    EXPECT_EQ(h.engine.coordinate(0), (Coord{0, 0}));
    EXPECT_EQ(h.engine.coordinate(2), (Coord{2, 0}));
    // Just past a wide character is the column after its right half.
    EXPECT_EQ(h.engine.coordinate(3), (Coord{4, 0}));
    EXPECT_EQ(h.engine.coordinate(5), (Coord{0, 1}));
    // A location past the end gives the end of the last line, column 3 after xyz.
    EXPECT_EQ(h.engine.coordinate(100), (Coord{3, 1}));
}

// The view draws the cursor on the character it stands on: on a wide character's right half, that
// character, whatever its length in the text; the cursor's location keeps counting the columns before it.
TEST(Engine, CursorCharacterLocationOnAWideCharacter)
{
    EngineHarness h(10, 3);
    // Columns: a at 0, the wide character at 1 and 2, the astral character at 3 and 4, b at 5. The
    // astral character takes two UTF-16 units, so b sits at location 4 and the column after it at
    // 5. Both halves of a two-column character give its start.
    APPLY(h, e.putText("a\u4E2D\U0001F600b"));
    const std::pair<std::int64_t, std::int64_t> expected[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2},
                                                              {4, 2}, {5, 4}, {6, 5}};
    for (const auto& [x, location] : expected)
    {
        // A copy: the lambda APPLY makes cannot capture a structured binding in clang before 16.
        const std::int64_t column = x;
        APPLY(h, e.cursorTo(column, 0));
        EXPECT_EQ(h.engine.cursorCharacterLocation(), location) << "column " << column;
    }
    APPLY(h, e.cursorTo(4, 0));
    EXPECT_EQ(h.engine.cursorLocation(), 4);
    EXPECT_EQ(h.engine.cursorCoord(), (Coord{4, 0}));
}

TEST(Engine, RepositionCursor)
{
    EngineHarness h(80, 24);
    APPLY(h, e.cursorTo(10, 5));
    // When no movement is needed the answer is nullopt.
    EXPECT_EQ(h.engine.repositionCursor({10, 5}, true), std::nullopt);
    // From (10, 5) to (3, 2): ten lefts to column 0, three ups, then three rights.
    EXPECT_EQ(h.engine.repositionCursor({3, 2}, true),
              repeat("\x1b[D", 10) + repeat("\x1b[A", 3) + repeat("\x1b[C", 3));
    // Application cursor keys switch the sequences from ESC [ to ESC O.
    h.engine.flags |= TerminalFlags::applicationCursorKeys;
    EXPECT_EQ(h.engine.repositionCursor({8, 5}, false), repeat("\x1bOD", 2));
    h.engine.flags &= ~TerminalFlags::applicationCursorKeys;

    EngineHarness p(80, 24);
    APPLY(p, e.putASCII("hello"); e.cursorTo(0, 1); e.cursorTo(5, 0));
    EXPECT_EQ(p.engine.repositionCursor({0, 1}, false), repeat("\x1b[C", 76));
}

TEST(EngineAppearance, ChangesScheduleOnlyWhatChanged)
{
    EngineHarness h(20, 4);
    Engine& e = h.engine;
    e.setForeground({3, std::nullopt});
    e.setForeground({3, std::nullopt});
    EXPECT_EQ(h.collector.pending(), 0u); // a rendition is recorded with the next edit, not on its own
    e.changeColorPalette(261, Color::white());
    // Neither of these palette calls adds an edit.
    e.changeColorPalette(-1, Color::white());
    EXPECT_EQ(h.collector.pending(), 0u);
    e.setReverseVideo(true);
    // Only the first setReverseVideo adds an edit; setting the same value again adds none.
    e.setReverseVideo(true);
    EXPECT_EQ(h.collector.pending(), 1u);
    e.finishChunk(); // records the rendition in force
    EXPECT_EQ(h.collector.pending(), 2u);
    h.collector.commit(*e.storage());

    // With reverse video, bold text takes the theme's background colour.
    EXPECT_EQ(e.storage()->textBoldColor, e.theme().backgroundColor);
    EXPECT_EQ(e.storage()->sceneColor, e.theme().textColor);

    // A host palette change is dropped by the next theme.
    e.changeColorPalette(5, Color::white());
    // The host's change shows in the engine's palette at once.
    EXPECT_EQ(e.colorPalette()[5], Color::white());
    e.changeTheme(Theme::defaultTheme());
    EXPECT_EQ(e.colorPalette()[5], Theme::defaultTheme().palette[5]);
    h.collector.commit(*e.storage());
    // The storage receives the theme's palette only with the commit.
    EXPECT_EQ(e.storage()->colorPalette[5], Theme::defaultTheme().palette[5]);
}

TEST(EngineAppearance, StylesReachNewText)
{
    EngineHarness h(20, 4);
    // B is printed with bold and underline and n with none, so the attributes change at location
    // 1.
    APPLY(h, e.setStyles(TextStyles::bold | TextStyles::underline); e.putASCII("B");
          e.setStyles(TextStyles::none); e.putASCII("n"));
    const Storage& storage = *h.engine.storage();
    EXPECT_TRUE(attributeIsTrue(storage.attributesAt(0), VavuDudBoldAttribute));
    EXPECT_EQ(attribute<std::int64_t>(storage.attributesAt(0), NSUnderlineStyleAttributeName), 1);
    // Bold also selects a bold font for the text.
    EXPECT_TRUE(attribute<Font>(storage.attributesAt(0), NSFontAttributeName)->bold);
    EXPECT_FALSE(storage.attributesAt(1).contains(VavuDudBoldAttribute));
    EXPECT_FALSE(storage.attributesAt(1).contains(NSUnderlineStyleAttributeName));
}

// Host counts are unbounded: a huge scroll must neither hang nor allocate a line per count.
TEST(Engine, HugeScrollCountsStayBounded)
{
    EngineHarness h(10, 4, 100);
    // The huge count only blanks the screen; the line count stays within 100 scrollback lines plus
    // 4 rows.
    APPLY(h, e.putASCII("top"); e.scrollUp(1'000'000'000'000));
    EXPECT_EQ(screenText(h.engine), "|||");
    EXPECT_LE(h.engine.lineCount(), 104u);
    // Huge counts are also tried in both directions inside a region, and then with left and right
    // margins.
    APPLY(h, e.putASCII("x"); e.setTopBottomMargin(1, 2); e.scrollDown(1'000'000'000'000);
          e.scrollUp(1'000'000'000'000));
    APPLY(h, e.setAllowsHorizontalMargin(true); e.setLeftRightMargin(2, 5); e.scrollUp(1'000'000'000'000));
    EXPECT_EQ(rowText(h.engine, 0), "   x"); // row 0 lies outside both regions
}

namespace
{
// literalCount is the number of extra copies printed one by one. Each side prints one copy first,
// so both sides print one more copy than their count.
struct RepeatCase
{
    const char* name;
    std::function<void(Engine&)> setup;
    std::string character;
    std::int64_t count;
    std::int64_t literalCount; // copies printed one by one that leave the same screen
};

class Repeat : public ::testing::TestWithParam<RepeatCase>
{
};
} // namespace

// REP leaves the screen, the scrollback and the cursor exactly as printing every copy would, also for
// counts far past what the screen and the scrollback keep (7 x 3, 4 lines of scrollback).
TEST_P(Repeat, SameAsPrintingEveryCopy)
{
    const RepeatCase& c = GetParam();
    EngineHarness repeated(7, 3, 4);
    // count + 1 copies in all: one from putText and count from repeatCharacter.
    APPLY(repeated, c.setup(e); e.putText(c.character); e.repeatCharacter(c.count));
    EngineHarness printed(7, 3, 4);
    APPLY(printed, c.setup(e); e.putText(repeat(c.character, static_cast<int>(c.literalCount) + 1)));
    // The dump and the storage text together cover the screen, the scrollback and the cursor.
    EXPECT_EQ(dump(repeated.engine), dump(printed.engine));
    EXPECT_EQ(repeated.engine.storage()->string(), printed.engine.storage()->string());
}

// LargestCount prints HostNumberLimit + 1 copies against 700 + HostNumberLimit % 7 + 1. The two
// totals are equal modulo the 7 columns, and both are far past the 49 cells that the screen and
// the scrollback keep.
INSTANTIATE_TEST_SUITE_P(
    Engine, Repeat,
    ::testing::Values(RepeatCase{"Few", [](Engine&) {}, "x", 5, 5},
                      RepeatCase{"PastTheScrollback", [](Engine& e) { e.putASCII("abc\r\n"); }, "x", 1000,
                                 1000},
                      RepeatCase{"WideCharacter", [](Engine&) {}, "\u4E2D", 500, 500},
                      RepeatCase{"WithoutAutoWrap",
                                 [](Engine& e) { e.flags &= ~TerminalFlags::autoWrapMode; }, "x", 1000, 1000},
                      RepeatCase{"BetweenLeftRightMargins",
                                 [](Engine& e) {
                                     e.setAllowsHorizontalMargin(true);
                                     e.setLeftRightMargin(1, 5);
                                 },
                                 "x", 1000, 1000},
                      RepeatCase{"InsideAScrollRegion",
                                 [](Engine& e) {
                                     e.putASCII("top\r\n\r\nbottom");
                                     e.setTopBottomMargin(0, 1);
                                     e.cursorTo(2, 0);
                                 },
                                 "x", 1000, 1000},
                      // The host's largest count: after many rows only the count modulo a row's copies shows.
                      RepeatCase{"LargestCount", [](Engine&) {}, "x", Engine::HostNumberLimit,
                                 700 + Engine::HostNumberLimit % 7}),
    [](const auto& param) { return std::string(param.param.name); });

namespace
{
using Print = std::function<void(Engine&, std::string_view)>;

// A feeding scenario, run once with putASCII and once with putText, on a 10 x 4 screen with the
// given scrollback.
struct FedOnCase
{
    const char* name;
    int scrollback;
    std::function<void(Engine&, const Print&)> operation;
};

class PrintFedOn : public ::testing::TestWithParam<FedOnCase>
{
};

// Lines fed on below a scroll, printed past their end ("y\n" with the cursor's column kept): ASCII
// printed there takes the voids up to the cursor and its text in one step. It leaves what the general
// printing of the same text leaves: the screen, the scrollback's text, every line's cells and kept
// blanks, and the saved cursor, also once a narrower screen reflows the lines; recorded for one commit
// each or coalesced into blocks of lines.
TEST_P(PrintFedOn, SameAsGeneralPrinting)
{
    const FedOnCase& c = GetParam();
    const Print ascii = [](Engine& e, std::string_view text) { e.putASCII(text); };
    const Print general = [](Engine& e, std::string_view text) { e.putText(text); };
    // Everything compared: the dump, the storage text, and each line's cell types with its
    // kept-blank count.
    const auto state = [](const Engine& engine) {
        std::string lines;
        for (std::size_t i = 0; i < engine.lines().size(); ++i)
            lines += cellTypes(engine.lines()[i]) + ":" + std::to_string(engine.lines()[i].keptBlanks) + " ";
        return dump(engine) + misc::utf8::fromUtf16(engine.storage()->string()) + "\n" + lines;
    };
    // Both commit styles must give the same result.
    for (const bool coalesce : {false, true})
    {
        SCOPED_TRACE(coalesce ? "coalesced" : "one commit each");
        EngineHarness fast(10, 4, c.scrollback);
        EngineHarness reference(10, 4, c.scrollback);
        fast.collector.coalesce = coalesce;
        reference.collector.coalesce = coalesce;
        APPLY(fast, c.operation(e, ascii));
        APPLY(reference, c.operation(e, general));
        EXPECT_EQ(state(fast.engine), state(reference.engine));
        // Reflows to 6 columns, then restores the saved context so that the saved cursor's
        // position shows in the dump.
        const auto narrower = [](Engine& e) {
            e.resize(velk::test::gridSize(6, 4));
            e.restoreContext();
        };
        APPLY(fast, narrower(e));
        APPLY(reference, narrower(e));
        EXPECT_EQ(state(fast.engine), state(reference.engine));
    }
}

// Prints `text` after a line feed `count` times, the cursor keeping its column.
void feedOn(Engine& e, const Print& print, std::string_view text, int count)
{
    for (int i = 0; i < count; ++i)
    {
        // lineFeed keeps the column, so each text starts where the last one ended, past the end of
        // the new line.
        e.lineFeed();
        print(e, text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, PrintFedOn,
    ::testing::Values(
        FedOnCase{"OneCharacter", 100, [](Engine& e, const Print& p) { feedOn(e, p, "y", 30); }},
        FedOnCase{"SeveralCharacters", 100, [](Engine& e, const Print& p) { feedOn(e, p, "abc", 12); }},
        // Trimmed by half at once: the trimmed lines serve again with the rows they had.
        FedOnCase{"PastTheScrollback", 1001, [](Engine& e, const Print& p) { feedOn(e, p, "y", 1500); }},
        FedOnCase{"PastASmallScrollback", 3, [](Engine& e, const Print& p) { feedOn(e, p, "y", 20); }},
        FedOnCase{"InAScrollRegion", 100,
                  [](Engine& e, const Print& p) {
                      p(e, "top");
                      e.setTopBottomMargin(0, 2);
                      e.cursorTo(0, 1);
                      feedOn(e, p, "y", 12);
                  }},
        // The voids take the background of the line end they come before.
        FedOnCase{"ColouredLineEnds", 100,
                  [](Engine& e, const Print& p) {
                      e.setBackground(Rendition{4, std::nullopt});
                      feedOn(e, p, "y", 8);
                      e.setBackground(Rendition{});
                      feedOn(e, p, "z", 8);
                  }},
        FedOnCase{"SavedCursorAbove", 100,
                  [](Engine& e, const Print& p) {
                      p(e, "saved");
                      e.saveContext();
                      feedOn(e, p, "y", 12);
                  }},
        FedOnCase{"SavedCursorOnTheLine", 100,
                  [](Engine& e, const Print& p) {
                      // The save happens right after a line feed, on the line that is about to
                      // receive y.
                      feedOn(e, p, "y", 5);
                      e.lineFeed();
                      e.saveContext();
                      p(e, "y");
                      feedOn(e, p, "y", 5);
                  }},
        FedOnCase{"SavedCursorInBlanks", 100,
                  [](Engine& e, const Print& p) {
                      // The cursor is saved at column 6 of an empty row 0, so the saved position
                      // lies in blanks with no text before it.
                      e.cursorTo(6, 0);
                      e.saveContext();
                      e.cursorTo(2, 3);
                      feedOn(e, p, "y", 6);
                  }},
        // Blanks an erase kept in its colour stay before the voids and the text.
        FedOnCase{"AfterKeptBlanks", 100,
                  [](Engine& e, const Print& p) {
                      e.setBackground(Rendition{2, std::nullopt});
                      e.cursorTo(5, 3);
                      e.eraseToRight(false);
                      e.setBackground(Rendition{});
                      e.cursorTo(8, 3);
                      p(e, "a");
                      feedOn(e, p, "y", 3);
                  }},
        // A wide character makes the line's cells other than one unit each: the general step serves.
        FedOnCase{"WideCharacterOnTheLine", 100,
                  [](Engine& e, const Print& p) {
                      feedOn(e, p, "y", 4);
                      e.putText("\u4E2D");
                      e.cursorTo(8, 3);
                      p(e, "x");
                  }}),
    [](const auto& param) { return std::string(param.param.name); });
} // namespace
