// A seeded random run of screen operations: after every one the storage must still say exactly
// what the model's lines say. Small grids and a short scrollback keep wrapping, scrolling, margins,
// reflow and trimming busy.

#include "EngineFixture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace vavudud;
using namespace vavudud::testing;

namespace
{
// Fragments that text() joins: ASCII runs, strings that other tests treat as wide or combining, a
// 16-character run that alone fills a row of the 16-column grid, and blanks.
const std::vector<std::string> Texts = {
    "a",
    "hello",
    "0123456789abcdef",
    "\u4E2D\u6587",
    "e\u0301",
    "\u0301",
    "x\U00020000y",
    "\U0001F600",
    "\uAC00\u11A8",
    "\u200B",
    "lqqk",
    "\u30A2\u30A4\u30A6 wide",
    "  ",
    "\u0915\u094D\u0937",
    "\u2592",
};

// A fixed seed makes every run replay the same operation sequence, so the operation index in a
// failure message leads back to the same state.
class RandomRun
{
  public:
    explicit RandomRun(unsigned seed) : random_(seed) {}

    // Uniform over 0 to below - 1; below must be at least 1.
    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
    // Inclusive of both ends.
    int range(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::string text()
    {
        std::string out;
        // One to four fragments, so fragments also meet at their joins within one putText.
        const int parts = range(1, 4);
        for (int i = 0; i < parts; ++i)
            out += Texts[static_cast<std::size_t>(pick(static_cast<int>(Texts.size())))];
        return out;
    }

    // One operation; answers its name for the failure message.
    std::string step(Engine& e)
    {
        const auto cols = static_cast<int>(e.columns());
        const auto rows = static_cast<int>(e.rows());
        // Forty slots weight the choice: five go to putASCII, three to putText and two to resize,
        // each nested switch shares a single slot, and the one number not listed, 39, falls to
        // trimTrailingVoids.
        switch (pick(40))
        {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4: {
                std::string ascii;
                // The run is up to twice the width, so one call can wrap once or more; every
                // character is printable ASCII from 0x20 to 0x7E.
                const int n = range(1, 2 * cols);
                for (int i = 0; i < n; ++i)
                    ascii += static_cast<char>(range(0x20, 0x7E));
                e.putASCII(ascii);
                return "putASCII";
            }
            case 5:
            case 6:
            case 7: e.putText(text()); return "putText";
            // Both coordinates may fall outside the grid, from -1 to a few past the last column or
            // row.
            case 8: e.cursorTo(range(-1, cols + 3), range(-1, rows + 2)); return "cursorTo";
            case 9: e.cursorUp(range(0, rows)); return "cursorUp";
            case 10: e.cursorDown(range(0, rows)); return "cursorDown";
            case 11: e.cursorForward(range(0, cols)); return "cursorForward";
            // Up to twice the width, enough to walk back across a wrapped row.
            case 12: e.cursorBackward(range(0, cols * 2)); return "cursorBackward";
            case 13:
                e.carriageReturn();
                e.lineFeed();
                return "newline";
            case 14: e.lineFeed(); return "lineFeed";
            case 15: e.reverseLineFeed(); return "reverseLineFeed";
            case 16: e.backspace(); return "backspace";
            case 17: e.cursorToNextTabStop(range(1, 3)); return "tab";
            case 18: e.cursorToPrevTabStop(range(1, 3)); return "backTab";
            case 19: e.insertLinesAtCursor(range(1, rows)); return "insertLines";
            case 20: e.deleteLinesAtCursor(range(1, rows)); return "deleteLines";
            case 21: e.insertCells(range(1, cols)); return "insertCells";
            case 22: e.deleteCells(range(1, cols)); return "deleteCells";
            case 23: e.eraseCells(range(1, cols)); return "eraseCells";
            case 24:
                switch (pick(5))
                {
                    case 0: e.eraseBelow(); return "eraseBelow";
                    case 1: e.eraseAbove(); return "eraseAbove";
                    case 2: e.eraseToRight(pick(2) == 0); return "eraseToRight";
                    case 3: e.eraseToLeft(); return "eraseToLeft";
                    default: e.eraseLine(); return "eraseLine";
                }
            case 25: e.scrollUp(range(1, rows + 2)); return "scrollUp";
            case 26: e.scrollDown(range(1, rows + 2)); return "scrollDown";
            // Margins may be -1, equal, inverted or past the bottom; the MarginsTooClose case
            // shows an equal pair leaving the whole screen as the scroll region.
            case 27: e.setTopBottomMargin(range(-1, rows), range(-1, rows + 1)); return "setTopBottomMargin";
            case 28:
                // Horizontal margins are allowed two times in three before they are set.
                e.setAllowsHorizontalMargin(pick(3) != 0);
                e.setLeftRightMargin(range(-1, cols), range(-1, cols + 1));
                return "setLeftRightMargin";
            case 29: {
                static constexpr TerminalFlags Modes[] = {
                    TerminalFlags::insertMode, TerminalFlags::autoWrapMode, TerminalFlags::originMode,
                    TerminalFlags::reverseAutoWrapMode, TerminalFlags::moreFix};
                const TerminalFlags mode = Modes[pick(5)];
                // Flips the chosen mode: it is cleared if set and set otherwise.
                e.flags = contains(e.flags, mode) ? (e.flags & ~mode) : (e.flags | mode);
                return "toggleMode";
            }
            // Any nonzero pick saves; zero restores.
            case 30: pick(2) ? e.saveContext() : e.restoreContext(); return "saveOrRestore";
            case 31:
                switch (pick(6))
                {
                    case 0: e.reset(pick(2) == 0, pick(2) == 0); return "reset";
                    case 1: e.clearScreen(); return "clearScreen";
                    case 2: e.clearScrollback(); return "clearScrollback";
                    case 3: e.clearToStart(); return "clearToStart";
                    case 4: e.screenAlignmentTest(); return "screenAlignmentTest";
                    default: e.insertBookmark(text()); return "insertBookmark";
                }
            case 32:
            // Widths of 1 to 24 and heights of 0 to 10; ResizeIgnoresSameAndTooSmall shows that a
            // width of 1 or a height of 0 leaves the grid as it was, so those draws take the
            // ignored path.
            case 33: e.resize(velk::test::gridSize(range(1, 24), range(0, 10))); return "resize";
            // Any value below 0x200 is cast to TextStyles, so arbitrary combinations of style bits
            // occur.
            case 34: e.setStyles(static_cast<TextStyles>(pick(0x200))); return "setStyles";
            case 35:
                e.setForeground(pick(2) ? Rendition{pick(256), std::nullopt} : Rendition{});
                e.setBackground(pick(2) ? Rendition{std::nullopt, Color::fromRGBA(0.1, 0.2, 0.3, 1)}
                                        : Rendition{});
                return "colours";
            case 36: e.setReverseVideo(pick(2) == 0); return "reverseVideo";
            case 37: e.charset.lineDrawingMap[0] = !e.charset.lineDrawingMap[0]; return "charset";
            // Indices run from -1 to 262; the appearance test shows calls with -1 and 261 adding
            // no edit.
            case 38: e.changeColorPalette(range(-1, 262), Color::white()); return "palette";
            default: e.trimTrailingVoids(); return "trimTrailingVoids";
        }
    }

  private:
    std::mt19937 random_;
};
} // namespace

TEST(EngineRandom, InvariantHoldsAfterEveryOperation)
{
    EngineHarness h(16, 6, 40);
    RandomRun run(20261212);
    // Names of the last eight operations, oldest first, used only in the failure message.
    std::vector<std::string> recent;
    for (int i = 0; i < 100000; ++i)
    {
        const std::string name = run.step(h.engine);
        recent.push_back(name);
        if (recent.size() > 8)
            recent.erase(recent.begin());
        // Committing after every step keeps the storage at most one operation behind the model, so
        // a mismatch points at the operation just named.
        h.collector.commit(*h.engine.storage());
        const auto result = modelMatchesStorage(h.engine);
        if (!result)
        {
            std::string trail;
            for (const auto& r : recent)
                trail += r + " ";
            // FAIL returns from the test, so only the first broken operation is reported.
            FAIL() << "operation " << i << " (" << trail << "): " << result.message();
        }
    }
}

// Edits gathered over many operations and applied as one batch leave the storage as applying them one
// by one does; at the end of each such chunk every line is one row of the view.
TEST(EngineRandom, CoalescedBatchesKeepTheInvariant)
{
    EngineHarness h(16, 6, 40);
    // With coalescing, the engine keeps adding edits to its open entry until the next commit, so
    // many operations land in one batch.
    h.collector.coalesce = true;
    RandomRun run(1215);
    for (int i = 0; i < 40000; ++i)
    {
        run.step(h.engine);
        // Chunks end at i = 0, 37, 74 and so on, so the edits of 36 operations stay pending
        // between commits.
        if (i % 37 == 0)
        {
            // finishChunk comes before the commit, so anything it records joins the same batch
            // that committedMatchesStorage then checks.
            h.engine.finishChunk();
            h.collector.commit(*h.engine.storage());
            ASSERT_TRUE(committedMatchesStorage(h.engine)) << "after " << i;
        }
    }
}

TEST(EngineRandom, TrimmingPastTheLargeLimitKeepsTheInvariant)
{
    // Twelve columns, four rows and 1200 lines of scrollback; each iteration also prints "line"
    // and calls nextLine, which keeps the line count pushing against the limit.
    EngineHarness h(12, 4, 1200);
    RandomRun run(7);
    for (int i = 0; i < 20000; ++i)
    {
        run.step(h.engine);
        h.engine.putASCII("line");
        h.engine.nextLine();
        if (i % 50 == 0)
        {
            h.collector.commit(*h.engine.storage());
            ASSERT_TRUE(modelMatchesStorage(h.engine)) << "after " << i;
        }
        // Checked every iteration, not only after commits, so the model itself never holds more
        // than the scrollback, the screen rows and one extra line.
        ASSERT_LE(h.engine.lineCount(), 1200u + h.engine.rows() + 1u);
    }
}
