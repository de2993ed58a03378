// Host byte streams through a real, view-less Terminal, one table: each stream is fed whole, byte by
// byte and split in two at every point; after every committed chunk both engines' storages say exactly
// what their lines say, and the final dump (the shown screen and what was sent back to the host) never
// depends on where the stream was split.

#include "EngineFixture.hpp"

#include <VavuDudEngine/Terminal.hpp>
#include <VavuDudEngine/TokenScanner.hpp>

#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

using namespace vavudud;
using namespace vavudud::testing;
using namespace std::chrono_literals;

namespace
{

class Recorder : public TerminalDelegate
{
  public:
    std::atomic<int> updates{0};
    std::string sent;  // main thread
    std::string title; // main thread
    void terminalDidUpdate(Terminal&) override { ++updates; }
    void terminalSend(Terminal&, std::string_view bytes) override { sent += bytes; }
    void terminalDidChangeTitle(Terminal&, const std::string& text) override { title = text; }
};

// ESC shown as "^[", so that reports read in a dump.
std::string printable(std::string_view bytes)
{
    std::string out;
    for (char c : bytes)
        out += c == '\x1b' ? std::string("^[") : std::string(1, c);
    return out;
}

class StreamRun
{
  public:
    StreamRun()
        : recorder_(std::make_shared<Recorder>()),
          terminal_(Terminal::create(Theme{}, CursorShape::block, Font{"Mono", 12}, misc::gridSize(80, 6),
                                     false, recorder_))
    {
    }

    // Feeds one chunk, waits for its commit and checks both engines.
    ::testing::AssertionResult feed(std::string bytes)
    {
        terminal_->receive(std::move(bytes));
        ++chunks_;
        if (!dispatch::runMainUntil([&] { return recorder_->updates >= chunks_; }, 60s))
            return ::testing::AssertionFailure() << "chunk " << chunks_ << " was not committed";
        if (auto result = committedMatchesStorage(terminal_->primaryEngine()); !result)
            return result << " (primary, chunk " << chunks_ << ")";
        if (auto result = committedMatchesStorage(terminal_->alternateEngine()); !result)
            return result << " (alternate, chunk " << chunks_ << ")";
        return ::testing::AssertionSuccess();
    }

    // The shown screen, then the window title and the bytes sent to the host, if any.
    std::string dump()
    {
        const Engine& shown = terminal_->usingAlternateScreenBuffer() ? terminal_->alternateEngine()
                                                                      : terminal_->primaryEngine();
        std::string out = vavudud::testing::dump(shown);
        if (!recorder_->title.empty())
            out += "title: " + recorder_->title + "\n";
        if (!recorder_->sent.empty())
            out += "sent: " + printable(recorder_->sent) + "\n";
        return out;
    }

  private:
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<Terminal> terminal_;
    int chunks_ = 0;
};

struct Case
{
    const char* name;
    std::string bytes;
    std::string dump;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

const std::string E = "\x1b";
// 41 wide characters: 82 columns.
const std::string Wide41 = [] {
    std::string out;
    for (int i = 0; i < 41; ++i)
        out += "\u4E2D";
    return out;
}();
const std::string Huge = "9223372036854775807";

// Characters longer than 64 bytes: eleven men joined by zero-width joiners (one wide character), and
// 25 leading Hangul consonants with a vowel and a final consonant (one syllable block).
const std::string Family = [] {
    std::string out;
    for (int i = 0; i < 10; ++i)
        out += "\U0001F468\u200D";
    return out + "\U0001F468";
}();
const std::string Syllable = [] {
    std::string out;
    for (int i = 0; i < 25; ++i)
        out += "\u1100";
    return out + "\u1161\u11A8";
}();

// Lines numbered 0 to 10099: more than the scrollback holds.
const std::string Numbered = [] {
    std::string out;
    for (int i = 0; i < 10100; ++i)
        out += std::to_string(i) + "\r\n";
    return out;
}();

// 29 x 12 without auto-wrap, a wide character on the last column; 2 columns wide, the wide character is
// dealt onto a row of its own after a row of one blank, where `away` overwrites it (a narrow character
// when empty) before a wide character is written there again; then 17 columns and one more character.
std::string WideBackAfter(const std::string& away)
{
    return E + "[8;12;29t" + E + "[?7l" + E + "[1;79H\u4B78" + E + "[8;19;2t" + (away.empty() ? "?" : away) +
           "\u4E2D" + E + "[8;16;17tx";
}

// At 7 columns a wide character does not fit after "hijklm" and starts the next row, which is then filled;
// the cursor goes up past the short row's end, where `erase` comes in blue.
std::string ShortRowErased(const std::string& erase)
{
    return "abcdefghijklm\u4E2Dxyzw" + E + "[8;;7tv" + E + "[A" + E + "[44m" + erase;
}

// Six empty rows (80 x 6, or `count` after a resize) but for the given ones, then the cursor and
// attribute lines.
std::string screen(std::vector<std::string> rows, const std::string& rest, std::size_t count = 6)
{
    rows.resize(count);
    std::string out;
    for (const auto& row : rows)
        out += row + "\n";
    return out + rest;
}

// A shell session that opens a full-screen program: colours, wide and combining characters, line
// drawing, tabs, insert mode, a scroll region on the alternate screen, erasing, and the way back.
const std::string Session =
    "$ ls -l\r\n" + E + "[1;34mdir\x1b[0m\tfile\t\u4E2D\u6587.txt\r\n" + std::string(100, 'w') + "\r\n" +
    "e\u0301t\u00E9 " + E + "(0lqqk" + E + "(B\r\n" + E + "[4hXY" + E + "[4l\r\n" + E + "[?1049h" + E +
    "[2J" + E + "[H" + E + "[2;10r" + E + "[5;1Habcdefgh" + E + "[5;3H" + E + "[3@" + E + "[2P" + E +
    "[6;1Hgone" + E + "[5;9H" + E + "[J" + E + "[10;1H" + "scroll 1\r\nscroll 2\r\nscroll 3\r\n" + E +
    "[2;1H" + E + "M" + E + "[41mbg" + E + "[K" + E + "[0m" + E + "[1;1H\u4E2D" + E + "[1;80H\u6587" + E +
    "[r" + E + "[?1049l" + "back\r\n" + E + "[?7l" + std::string(90, 'n') + E + "[?7h\r\n";

const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        {"Session", Session,
         screen({std::string(20, 'w'), "e\u0301t\u00E9 \u250C\u2500\u2500\u2510", "XY", "back",
                 std::string(80, 'n')},
                "cursor: 5,0\nattributes:\n")},
        {"SessionOnTheAlternateScreen", Session.substr(0, Session.find(E + "[?1049l")),
         screen({"\u4E2D", "\u6587", "ab cdefg", "scroll 1", "scroll 2", "scroll 3"},
                "cursor: 0,0\nattributes:\n1: end bg1=#990000\n")},
        // "CSI r" gives the whole screen back: a line feed on the last row scrolls everything again.
        {"ScrollRegionReset",
         E + "[2;4r" + E + "[4;1Hx\r\ny\r\n" + E + "[r" + E + "[6;1Hdone\r\n$ ",
         screen({"x", "y", "", "", "done", "$"}, "cursor: 5,2\nattributes:\n")},

        // A region scrolled up lends the lines scrolled out as the lines scrolled in. Below scrollback and
        // above text and a saved cursor, its first row a paragraph that runs on into the second, in a
        // background colour:
        {"RegionScrollsBetweenScrollbackAndTextBelow",
         "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8" + E + "[2;4r" + E + "[6;1Hbelow" + E + "[6;3H" + E + "7" + E +
             "[2;1H" + std::string(85, 'w') + E + "[4;1H" + E + "[44m\nA" + E + "[0m\nB" + E + "8X",
         screen({"3", "6", "A", " B", "7", "beXow"}, "cursor: 5,3\nattributes:\n2: 0-0 bg4=#0000b2; end bg4=#0000b2\n")},
        // a line deleted at the region's top that the row above runs on into;
        {"DeletedLineThatTheRowAboveRunsOnInto",
         E + "[3;5r" + E + "[2;1H" + std::string(100, 'p') + E + "[5;1H\n\nq" + E + "[3;1H" + E + "[M" + E + "[r",
         screen({"", std::string(80, 'p'), "", "q"}, "cursor: 0,0\nattributes:\n")},
        // and at the top of the alternate screen, the whole region at once, past it, a saved cursor in it,
        // and lines deleted in a colour.
        {"WholeRegionScrolledAtTheTopOfTheAlternateScreen",
         E + "[?1049h" + E + "[1;3r" + E + "[9S" + E + "[1;1Ha\r\nb" + E + "7\r\nc" + E + "[3S" + E + "8X" + E +
             "[1;1Hd\r\ne\r\nf" + E + "[5;1Hlow" + E + "[1;1H" + E + "[41m" + E + "[2M" + E + "[0mg" + E + "[r",
         screen({"g", "", "", "", "low"}, "cursor: 0,0\nattributes:\n1: end bg1=#990000\n2: end bg1=#990000\n")},

        // Past the scrollback's limit half of it goes at once; the lines that went serve again as the
        // lines scrolled in after, up to a paragraph that runs on.
        {"ScrollbackTrimmedAndScrolledOn", Numbered + "wrapped " + std::string(80, 'x') + "\r\n",
         screen({"10097", "10098", "10099", "wrapped " + std::string(72, 'x'), std::string(8, 'x')},
                "cursor: 5,0\nattributes:\n")},

        // Counts and coordinates far past the screen are bounded before any arithmetic.
        {"HugeEraseCount", "x" + E + "[" + Huge + "X", screen({"x"}, "cursor: 0,1\nattributes:\n")},
        {"HugeRowInOriginModeWithMargins", E + "[3;5r" + E + "[?6h" + E + "[" + Huge + "HX",
         screen({"", "", "", "", "X"}, "cursor: 4,1\nattributes:\n")},
        {"HugeCursorDown", E + "[4;1H" + E + "[" + Huge + "BX",
         screen({"", "", "", "", "", "X"}, "cursor: 5,1\nattributes:\n")},
        {"HugeCursorForwardReported", "ab" + E + "[" + Huge + "C" + E + "[6n",
         screen({"ab"}, "cursor: 0,79\nattributes:\nsent: ^[[1;80R\n")},
        {"HugeColumnInsideLeftRightMargins",
         E + "[?69h" + E + "[3;10s" + E + "[?6h" + E + "[1;" + Huge + "HX" + E + "[6n",
         screen({"         X"}, "cursor: 0,10\nattributes:\nsent: ^[[1;9R\n")},
        {"HugeMovesEveryWay",
         E + "[3;3H" + E + "[" + Huge + "A" + E + "[" + Huge + "D1" + E + "[" + Huge + "d2" + E + "[" + Huge +
             "G3" + E + "[" + Huge + "`4" + E + "[" + Huge + "I5" + E + "[" + Huge + "Z6" + E + "[" + Huge +
             ";" + Huge + "f7" + E + "[" + Huge + "E8" + E + "[" + Huge + "F9",
         screen({"9", "", "", "", " 2" + std::string(77, ' ') + "4", "8" + std::string(78, ' ') + "7"},
                "cursor: 0,1\nattributes:\n")},
        {"HugeEditingCounts",
         "abcdef\r\n123456\r\nxyz\r\nuvw" + E + "[1;3H" + E + "[" + Huge + "@" + E + "[2;3H" + E + "[" +
             Huge + "P" + E + "[4;1H" + E + "[" + Huge + "M" + E + "[3;2H" + E + "[" + Huge + "L",
         screen({"ab", "12"}, "cursor: 2,1\nattributes:\n")},
        {"HugeScrollsInsideMargins",
         "1\r\n2\r\n3\r\n4\r\n5\r\n6" + E + "[2;4r" + E + "[" + Huge + "S" + E + "[" + Huge + "T" + E +
             "[?6h" + E + "[" + Huge + ";" + Huge + "HX",
         screen({"1", "", "", std::string(79, ' ') + "X", "5", "6"}, "cursor: 3,80\nattributes:\n")},
        {"HugeMargins", E + "[2;" + Huge + "r" + E + "[?6h" + E + "[" + Huge + "BX" + E + "[6n",
         screen({"", "", "", "", "", "X"}, "cursor: 5,1\nattributes:\nsent: ^[[5;2R\n")},
        {"HugeCountsWithLeftRightMargins",
         E + "[?69h" + E + "[5;" + Huge + "s" + "abcdefghij" + E + "[1;7H" + E + "[" + Huge + "@" + E + "[" +
             Huge + "S" + E + "[" + Huge + "DX",
         screen({"abcdX"}, "cursor: 0,5\nattributes:\n")},

        // Past the length cap the rest of a sequence is skipped to its end, not shown.
        {"StringPastItsCap", E + "]52;c;" + std::string(1200000, 'A') + "\x07ok",
         screen({"ok"}, "cursor: 0,2\nattributes:\n")},
        {"ControlSequencePastItsCap", E + "[" + std::string(6000, '1') + "mok",
         screen({"ok"}, "cursor: 0,2\nattributes:\n")},

        // Text printed past a line's end gets voids up to its column; before a line end erased in a
        // colour they take that colour, also when the line was fed on below a scroll region and
        // whether the voids and the text arrive in one chunk or not.
        {"VoidsBeforeAColouredLineEndTakeItsColour",
         "ab" + E + "[44m" + E + "[K" + E + "[0m" + E + "[1;8HX" + E + "[2;4r" + E + "[4;3H\n" + E + "[43m" +
             E + "[K" + E + "[0m" + E + "[6GY\nZ" + E + "[r",
         screen({"ab     X", "", "     Y", "      Z"},
                "cursor: 0,0\nattributes:\n0: 2-6 bg4=#0000b2; end bg4=#0000b2\n"
                "2: 2-4 bg3=#999900; end bg3=#999900\n")},

        // A wide character that does not fit on the last column wraps and leaves a blank there in the
        // colour of the row's end, whatever the next row began with when it came and whether a chunk's
        // end had taken the blanks the cursor left there.
        {"BlankLeftByAWrappedWideCharacterTakesItsRowsColour",
         E + "[44m" + E + "[K" + E + "[2;3H" + E + "[m" + E + "[H" + std::string(79, 'a') + "\u4E2D",
         screen({std::string(79, 'a'), "\u4E2D"},
                "cursor: 1,2\nattributes:\n0: 79-79 bg4=#0000b2\n1: end bg4=#0000b2\n")},

        // Lines fed on in a scroll region in a background colour, each a wide character after the blanks
        // up to the cursor: the blanks take the colour of their line end, and lines that scrolled through
        // the region and out leave nothing behind, in one chunk or in many.
        {"WideLinesScrollThroughARegionInAColour",
         E + "[2;4r" + E + "[4;1H" + E + "[44m\u4E2Da\n\u4E2Db\n\u4E2Dc\n\u4E2Dd\n\u4E2De" + E + "[0m" + E + "[r",
         screen({"", "      \u4E2Dc", "         \u4E2Dd", "            \u4E2De"},
                "cursor: 0,0\nattributes:\n1: 0-6 bg4=#0000b2; 8-8 bg4=#0000b2; end bg4=#0000b2\n"
                "2: 0-9 bg4=#0000b2; 11-11 bg4=#0000b2; end bg4=#0000b2\n"
                "3: 0-12 bg4=#0000b2; 14-14 bg4=#0000b2; end bg4=#0000b2\n")},

        // Every restore returns to the saved cursor until the next save.
        {"SavedCursorRestoredTwice",
         E + "[3;3H" + E + "7" + E + "[5;5H" + E + "8A" + E + "[10;10H" + E + "8B",
         screen({"", "", "  B"}, "cursor: 2,3\nattributes:\n")},

        // A clear erases the row a paragraph in the scrollback ran on into: what is written there next
        // starts a paragraph of its own, whether or not a chunk ended before it was written.
        {"ClearEndsTheParagraphRunningOntoTheScreen",
         std::string(80, 'a') + "bc" + E + "[8;1;80t" + E + "[2J" + E + "[Hful" + E + "[8;6;100t",
         screen({std::string(80, 'a'), "ful"}, "cursor: 1,3\nattributes:\n")},

        // The screen filled with E's (DECALN) holds nothing of the paragraph in the scrollback above it.
        {"AlignmentPatternEndsTheParagraphRunningOntoTheScreen",
         std::string(80, 'a') + "bc" + E + "[8;1;80t" + E + "#8" + E + "[8;6;100t",
         screen({std::string(80, 'a'), std::string(80, 'E')}, "cursor: 1,0\nattributes:\n")},

        // A line that ran on into the screen from the scrollback, its row filled with blanks up to the edge
        // (before a wide character that did not fit) at a chunk's end or not, stops running on: a narrower
        // screen shows no blank rows after it.
        {"ScrollbackLineThatStopsRunningOnKeepsNoBlanks",
         E + "[8;1;80tute" + E + "[80G\u4E2D0H" + E + "[L" + E + "[8;6;9t",
         screen({"ute"}, "cursor: 1,4\nattributes:\n")},

        // Blanks up to the cursor that a narrower screen moves onto a row of their own end the paragraph
        // there: what is written on that row starts a new one, whether or not a chunk ended first.
        {"BlanksNarrowedOntoARowOfTheirOwn",
         std::string(80, 'a') + "e" + E + "[3C" + E + "[8;6;83t\rx" + E + "[8;6;100t",
         screen({std::string(80, 'a') + "e", "x"}, "cursor: 1,1\nattributes:\n")},

        // A line that scrolls into the scrollback keeps no erased blanks after its text, as when a chunk
        // had ended before: a narrower screen then shows no blank rows after it.
        {"ErasedBlanksDoNotScrollIntoTheScrollback",
         E + "[1;61H" + E + "[1K" + E + "[Hab" + E + "[6H\n" + E + "[8;12;20t",
         screen({"ab"}, "cursor: 6,0\nattributes:\n", 12)},

        // After a size change the saved cursor returns to its column of the line it was saved on, also
        // when that line's blanks up to the cursor were dropped since (the cursor left it at a chunk's end).
        {"SavedCursorInBlanksRestoredAfterAResize",
         "ab" + E + "[10G" + E + "7\r\nxyz" + E + "[8;6;40t" + E + "8X",
         screen({"ab       X", "xyz"}, "cursor: 0,10\nattributes:\n")},

        // A saved cursor is a column of its row, whatever blanks the row holds, trims or pads where a read
        // ends, and wherever a lone mark, a wide character or a resize left it: restored on a grid of
        // another size, it goes to that column of its row's new place.
        {"SavedCursorInBlanksBeforeAWideCharacterAfterAWidening",
         E + "[8;24;80t" + E + "[1;90H\u3042" + E + "[A" + E + "7\b" + E + "[8;24;100t" + E + "[4hgz" + E + "8X" +
             E + "[4l",
         screen({" gXz\u3042"}, "cursor: 0,3\nattributes:\n", 24)},
        {"SavedCursorBeforeALoneMarkAndAnEraseToTheLeft",
         E + "[8;24;80t" + E + "[2;8H" + E + "7\u20dd" + E + "[8;7;58ts " + E + "[1K" + E + "8X",
         screen({"", "       X"}, "cursor: 1,8\nattributes:\n", 7)},
        {"SavedCursorAfterAMarkOnAnErasedRow",
         E + "[8;3;4tab" + E + "[2K\u20dd" + E + "7\u3042\ren" + E + "[8;14;41t" + E + "8X",
         screen({"enX\u2592"}, "cursor: 0,3\nattributes:\n", 14)},
        {"SavedCursorPastTheEdgeOfAOneRowScreen",
         E + "[8;1;7t" + E + "[3;11H" + E + "7\u20ddkz" + E + "[8;16;7t" + E + "8",
         screen({"      k", "z"}, "cursor: 0,6\nattributes:\n", 16)},

        // The saved cursor keeps its column of its row when the row changes length before it: characters
        // deleted or inserted there, narrow ones written over by a wide one and the other way round.
        {"SavedCursorKeepsItsColumnThroughEditsBeforeIt",
         "abcdef" + E + "[5G" + E + "7" + E + "[G" + E + "[2P" + E + "[8;6;40t" + E + "8X\r\n" + "abcdef" + E +
             "[5G" + E + "7" + E + "[G" + E + "[2@" + E + "[8;6;80t" + E + "8X\r\n" + "abcdef" + E + "[5G" + E +
             "7" + E + "[G\u6587" + E + "[8;6;40t" + E + "8X\r\n" + "\u6587cdef" + E + "[5G" + E + "7" + E +
             "[Gab" + E + "[8;6;80t" + E + "8X",
         screen({"cdefX", "  abXdef", "\u6587cdXf", "abcdXf"}, "cursor: 3,5\nattributes:\n")},

        // Erased, the character the saved cursor followed leaves blanks that a chunk's end trims away, or
        // that what is written next covers: the saved cursor keeps its column either way.
        {"SavedCursorAfterItsLineWasErased",
         "t" + E + "7" + E + "[8;6;40t" + E + "[2J" + E + "[Hs" + E + "8X",
         screen({"sX"}, "cursor: 0,2\nattributes:\n")},

        // A soft reset leaves a saved cursor at home: restored there after a size change too, not where
        // the cursor was when the reset came.
        {"SoftResetSavesTheCursorAtHomeThroughAResize",
         "hello" + E + "[5;20H" + E + "[!p" + E + "[8;6;60t" + E + "8X",
         screen({"Xello"}, "cursor: 0,1\nattributes:\n")},

        // A row erased to the left from past its last column runs on into "x"; a resize leaves the blanks
        // before "x" as a paragraph of blank lines; the inserted line cuts it off, and its blank lines lose
        // their blanks at chunk ends. The saved cursor stays after "x" however many chunk ends came by.
        {"SavedCursorAfterBlanksCutOffByAnInsertedLine",
         E + "[3;79H.." + E + "[1Kx" + E + "7y" + E + "[8;25;25t" + E + "[L" + E + "8ab" + E + "8",
         screen({"", "", "", "", "", "", "     xab"}, "cursor: 6,6\nattributes:\n", 25)},

        // After 80, 30 and 80 columns the cursor stands where the storage shows it: after the 100th a.
        {"NarrowThenWideResize", std::string(100, 'a') + E + "[8;6;30t" + E + "[8;6;80t" + E + "[6nX",
         screen({std::string(80, 'a'), std::string(20, 'a') + "X"},
                "cursor: 1,21\nattributes:\nsent: ^[[2;21R\n")},

        // Text written over the saved cursor's column leaves it at that column, whatever the lengths of
        // the characters written over (a wide one and one of two UTF-16 units).
        {"SavedCursorKeepsItsColumnUnderTextWrittenOverIt",
         "\u4E2D\U0001F600" + E + "7" + E + "[Habcdefgh" + E + "[8;6;40t" + E + "8X",
         screen({"abcdXfgh"}, "cursor: 0,5\nattributes:\n")},

        // Saved in the blanks up to the edge of a one-row screen (its text erased from past the last
        // column), the cursor stays before the character written there, which wraps and scrolls its blanks
        // away, however much was written in one read.
        {"SavedCursorInBlanksOfARowScrolledAway",
         E + "[8;1;10t0123456789" + E + "[2K" + E + "7abcdefghijkl" + E + "[8;6;40t" + E + "8X",
         screen({"          Xbcdefghijkl"}, "cursor: 0,11\nattributes:\n")},

        // Erased with the screen, the text written over the saved cursor's column leaves it at that
        // column, whether the text came in one read (and wrapped) or character by character.
        {"SavedCursorUnderTextErasedWithTheScreen",
         "N" + E + "7" + E + "[8;6;40t" + E + "[2J" + E + "[H" + std::string(41, 'a') + E + "[2J" + E + "8X",
         screen({" X"}, "cursor: 0,2\nattributes:\n")},
        // Left in blanks by the erase, the saved cursor goes onto the text written over its column: a
        // narrower screen restores it on that character, whether the text came in one read (and wrapped)
        // or in pieces that each fit their row.
        {"SavedCursorInErasedBlanksUnderTextWrittenThere",
         E + "[1;76H" + E + "7" + E + "[2J" + E + "[H" + std::string(81, 'F') + E + "[8;6;40t" + E + "8X",
         screen({std::string(35, 'F') + "X" + std::string(4, 'F'), "F"}, "cursor: 0,36\nattributes:\n")},

        // Without auto-wrap, characters written on the last column (the saved cursor, in blanks past it
        // after an erase, standing right after them): narrowed, the cursor is restored after the last
        // one, whether they came in one read or one by one.
        {"SavedCursorAfterTextWrittenOnTheLastColumnWithoutWrap",
         E + "[?7l" + E + "[1;80H." + E + "7" + E + "[2J<<" + E + "[8;6;57t" + E + "8X",
         screen({std::string(22, ' ') + "<X"}, "cursor: 0,24\nattributes:\n")},

        // Without auto-wrap, a wide character written at the edge covers the saved cursor's column with
        // its right half, and a narrow one then splits it: on a narrower screen the cursor is restored on
        // that column, whether or not the two came in one piece.
        {"SavedCursorUnderTheRightHalfOfAWideCharacterAtTheEdge",
         std::string(78, 'a') + E + "7" + E + "[8;6;79t" + E + "[?7l9\u4E2D\u00E9" + E + "86",
         screen({std::string(77, 'a') + "\u2592" + "6"}, "cursor: 0,79\nattributes:\n")},
        // Saved at the start of a row that a wide character did not fit on before, the cursor stays there
        // when that character is erased and the row before gets blanks up to the edge at a chunk's end.
        {"SavedCursorAtTheStartOfARowAfterAWideCharacterThatDidNotFit",
         E + "[8;1;7t" + std::string(19, 'q') + "\u4E2Dqqq2" + E + "7N\r" + E + "[8;1;20tabc" + E + "[1KH" + E +
             "8X",
         screen({"     HX"}, "cursor: 0,7\nattributes:\n", 1)},

        // Saved right after a wide character that ends its line, the cursor stays after its columns when a
        // narrow character splits it, and goes onto the one written over the right half after it, whether
        // both came in one write or not.
        {"SavedCursorAfterAWideCharacterSplitAtTheLinesEnd",
         "\u4E2D" + E + "7" + E + "[8;6;40t\rnn" + E + "8X",
         screen({"nnX"}, "cursor: 0,3\nattributes:\n")},

        // Saved on the column a wide character then takes, the cursor stays on that character when a
        // narrower screen leaves it at the start of the next row: text written at the end of the row before
        // and over the wide character leaves it there, whether it came in one write or in pieces.
        {"SavedCursorOnAWideCharacterThatANarrowerScreenWrapped",
         "t" + E + "7\u6587" + E + "[8;6;2t" + E + "[;79H[J" + E + "8X",
         screen({"t[", "X\u2592"}, "cursor: 1,1\nattributes:\n")},

        // Saved on a row that a narrower alternate screen deals out again: text inserted before the saved
        // column does not move it, whether it came in one write or in pieces.
        {"InsertBeforeTheSavedCursorOnANarrowerAlternateScreen",
         E + "[8;24;80t" + E + "[?1049h" + E + "[4hBH" + E + "7" + E + "#8a" + E + "[9X" + E + "[8;12;53tkH" +
             E + "8" + E + "[4lX",
         screen({"EkXE" + std::string(49, 'E'), std::string(27, 'E'), std::string(53, 'E'), std::string(27, 'E'),
                 std::string(53, 'E'), std::string(27, 'E'), std::string(53, 'E'), std::string(27, 'E'),
                 std::string(53, 'E'), std::string(27, 'E'), std::string(53, 'E'), std::string(27, 'E')},
                "cursor: 0,3\nattributes:\n", 12)},

        // Saved in blanks of a row that runs on, the cursor keeps its column when inserted characters push
        // the row's text on and out, whether they came in one write or one by one.
        {"InsertBeforeTheSavedCursorOnARowThatRunsOn",
         E + "[8;6;10tabc" + E + "[6G" + E + "7" + E + "[10GZyy" + E + "[H" + E + "[4h12345678" + E + "[4l" + E +
             "[8;6;12t" + E + "8X",
         screen({"12345X78abyy"}, "cursor: 0,6\nattributes:\n")},

        // Without auto-wrap, a row that runs on stops doing so once printed on: characters inserted before
        // the saved cursor's column leave it at that column of its row, whether they came in one write or
        // one by one.
        {"InsertWithoutAutoWrapBeforeTheSavedCursorOnARowThatRanOn",
         E + "[?7labcde" + E + "[sfghij" + E + "[4h" + E + "[8;6;7t" + E + "[HXY" + E + "[uZ",
         screen({"XYabcZd", "hij"}, "cursor: 0,6\nattributes:\n")},

        // Saved in blanks after a character, the cursor keeps its column when text of other widths is
        // written over that character, in one write or in pieces.
        {"SavedCursorInBlanksAfterTextWrittenOverInOtherWidths",
         "m" + E + "[23G" + E + "7" + E + "[8;6;40t" + E + "[H\u4E2DH\r477" + E + "8X",
         screen({"477" + std::string(19, ' ') + "X"}, "cursor: 0,23\nattributes:\n")},

        // Text inserted at the saved cursor's column with only blanks after it (left by the erase, kept or
        // trimmed by a chunk's end) does not push the saved cursor on: there is no character to push.
        {"InsertAtTheSavedCursorBeforeBlanksOnly",
         E + "7A" + E + "[2J" + E + "[H" + E + "[4h8" + E + "[4l" + E + "[8;6;40t" + E + "8X",
         screen({"X"}, "cursor: 0,1\nattributes:\n")},

        // Saved on a blank with a character further on, the cursor is not pushed on by text inserted at
        // its column, however many characters come in one write: that character leaves the row over the
        // edge as they go in, and the blank would then be one up to the line's end.
        {"InsertAtTheSavedCursorOnABlankPushesAFurtherCharacterOffTheRow",
         "ab" + E + "7" + E + "[8;6;79t" + E + "[79GZ" + E + "[3G" + E + "[4hxy" + E + "[4l" + E + "8X",
         screen({"abXy"}, "cursor: 0,3\nattributes:\n")},

        // Saved at the pending-wrap position, the cursor stays at the edge while inserted characters push
        // the one it followed out of the row, whether they come in one write or one by one: widened, the
        // screen restores it after the last character left in the row.
        {"InsertPushesTheSavedCursorsCharacterOutOfTheRow",
         E + "[8;1;3t" + E + "[4hh" + E + "[1;3HZ" + E + "7\raa" + E + "[8;6;40t" + E + "8X",
         screen({"aahX"}, "cursor: 0,4\nattributes:\n")},
        // Saved in the blanks up to the edge, the cursor keeps its column when characters are inserted into
        // them: after a widening, text inserted at that column does not move it either, whether that
        // character came in one write with the one before it or alone.
        {"InsertIntoTheSavedCursorsBlanks",
         E + "[8;1;2t" + E + "[4h" + E + "[1;2HZ" + E + "7\rabcd" + E + "[8;6;40t" + E + "8L" + E + "8X",
         screen({"abXLcd"}, "cursor: 0,3\nattributes:\n")},

        // Saved in blanks that reach from a character inside the left and right margins to past them, the
        // cursor keeps its column when characters inserted inside the margins push that character on.
        {"InsertInsideTheMarginsBeforeTheSavedCursorPastThem",
         "A" + E + "[12G" + E + "7" + E + "[8;6;40t" + E + "[4h" + E + "[12GJ" + E + "[?69h" + E + "[1;10sxy" +
             E + "8X",
         screen({"xyA        XJ"}, "cursor: 0,12\nattributes:\n")},

        // A row of blanks that runs on into text after a resize, written over without auto-wrap in a
        // colour: it stops running on and its end takes the colour, while the blanks after the character
        // keep the default one, also when a chunk ended with the cursor before them and the cursor then
        // moved past them.
        // A row of erased cells (a clear of the alternate screen) cut into rows by a narrower size while
        // a colour is in force: the new line ends take the erased cells' default background, whether or
        // not a chunk's end had trimmed those cells and padded them again as blanks. The stream is a
        // fuzzer's find, kept as it came: its undecodable bytes put the cursor where the fault shows.
        {"LineEndsAfterErasedCellsCutByAResize",
         E + "[8;2;45t" + "\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xf7""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xd2""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""[4m\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""\xff""?1049h" + E + "[2J" + E + "[dl\x0a""" + E + "[43m" + E + "[8;8;9t" + "m",
         screen({"", "        l", "", "", "", "", "", "m"},
                "cursor: 7,1\nattributes:\n7: 0-0 bg3=#999900; end bg3=#999900\n", 8)},
        {"BlanksKeepTheirColourWhenAWriteEndsTheirRow",
         E + "[8;1;35t" + E + "[;82H" + E + "[?7l" + E + "[43mJ" + E + "[8;33;34t" + E + "[rr" + E + "[;8H",
         screen({"r", "J"},
                "cursor: 0,7\nattributes:\n0: 0-0 bg3=#999900; end bg3=#999900\n1: 0-0 bg3=#999900\n", 33)},

        // Blanks in a colour that a narrower screen puts on a row running on into the rest of their
        // paragraph keep their colour when a write without auto-wrap in the default one ends that row: the
        // same whether the cursor moved on past them in the same chunk or in the next.
        {"ColouredBlanksKeepTheirColourWhenADefaultWriteEndsTheirRow",
         E + "[43m" + E + "[?7l\n" + E + "[20Gy" + E + "[m\r" + E + "[8;6;19ta" + E + "[C",
         screen({"", "a", "y"}, "cursor: 1,2\nattributes:\n1: 1-18 bg3=#999900\n2: 0-0 bg3=#999900; end bg3=#999900\n")},

        // A wide character at the edge of a row without auto-wrap, dealt by a narrower screen onto a row of
        // its own after a row of blanks one column short: overwritten (by a narrow character, an erase, a
        // delete, an insert) and written again, the blanks' row is one column short again, as if the wide
        // character had never gone, whether or not a chunk ended while it was away; a wider screen then
        // puts it on the same column. The first stream is a fuzzer's find.
        {"WideCharacterBackAtTheStartOfARowAfterANarrowOne",
         WideBackAfter(""), screen({"", std::string(10, ' ') + "\u4E2Dx"}, "cursor: 1,13\nattributes:\n", 16)},
        // Fed at once, a wide character, a narrow one and a wide one at the edge leave only the last:
        // the narrow one never stands there unless a chunk ends after it.
        {"WideCharacterBackAtTheStartOfARowAfterTextDroppedAtTheEdge", WideBackAfter("\u4E2Dx"),
         screen({"", std::string(10, ' ') + "\u4E2Dx"}, "cursor: 1,13\nattributes:\n", 16)},
        {"WideCharacterBackAtTheStartOfARowAfterAnErase", WideBackAfter(E + "[15H" + E + "[X" + E + "[15;2H"),
         screen({"", std::string(10, ' ') + "\u4E2Dx"}, "cursor: 1,13\nattributes:\n", 16)},
        {"WideCharacterBackAtTheStartOfARowAfterADelete", WideBackAfter(E + "[15H" + E + "[P" + E + "[15;2H"),
         screen({"", std::string(10, ' ') + "\u4E2Dx"}, "cursor: 1,13\nattributes:\n", 16)},
        {"WideCharacterBackAtTheStartOfARowAfterAnInsert", WideBackAfter(E + "[15H" + E + "[@"),
         screen({"", std::string(10, ' ') + "\u4E2Dx"}, "cursor: 1,13\nattributes:\n", 16)},
        // Blanks in a colour that a narrower screen dealt onto the row before a wide character keep their
        // colour while that character is overwritten and written again: only blanks a chunk's end put there
        // go again. The stream is a fuzzer's find, kept as it came.
        {"ColouredBlanksBeforeAWideCharacterWrittenAgain",
         E + "[8;19;57t" + E + "[?7leieztxmbnwkijejua\xff\xff\xff\xff" + E + "[44mzbjjkjucp" + E +
             "[eztxmbnwki00tjej" + E + "[8;29;2t" + E + "[H" + E + "[8e\u6587x",
         screen({"\uFFFD\uFFFD", "\uFFFDz", "bj", "jk", "ju", "cp", "", "", "\u2592x", "", "", "", "", "", "", "", "", "", "",
                 "", "", "zt", "xm", "bn", "wk", "i0", "0t", "je", "j"},
                [] {
                    std::string out = "cursor: 8,2\nattributes:\n1: 1-1 bg4=#0000b2\n";
                    for (int row = 2; row < 28; ++row)
                        out += std::to_string(row) + ": 0-1 bg4=#0000b2" + (row == 8 ? "; end bg4=#0000b2\n" : "\n");
                    return out + "28: 0-0 bg4=#0000b2; end bg4=#0000b2\n";
                }(),
                29)},

        // A row one column short of the edge (a wide character did not fit after it) with the cursor past
        // its end stops running on under an erase in a colour: the column it never had keeps the default
        // background, as when a chunk's end had put a blank there before. The first is a fuzzer's find.
        {"ShortRowBeforeAWideCharacterErasedPastItsEnd", ShortRowErased(E + "[X"),
         screen({"abcdefg", "hijklm", "\u4E2Dxyzwv"}, "cursor: 1,7\nattributes:\n1: end bg4=#0000b2\n")},
        {"ShortRowBeforeAWideCharacterErasedToTheRight", ShortRowErased(E + "[K"),
         screen({"abcdefg", "hijklm", "\u4E2Dxyzwv"}, "cursor: 1,7\nattributes:\n1: end bg4=#0000b2\n")},
        {"ShortRowBeforeAWideCharacterErasedBelow", ShortRowErased(E + "[J"),
         screen({"abcdefg", "hijklm"}, "cursor: 1,7\nattributes:\n1: end bg4=#0000b2\n2: end bg4=#0000b2\n3: end "
                                               "bg4=#0000b2\n4: end bg4=#0000b2\n5: end bg4=#0000b2\n")},
        {"ShortRowBeforeAWideCharacterDeletedPastItsEnd", ShortRowErased(E + "[P"),
         screen({"abcdefg", "hijklm", "\u4E2Dxyzwv"}, "cursor: 1,7\nattributes:\n1: end bg4=#0000b2\n")},

        // An erase to the right in a colour past the line's end: the line's end takes the colour, the
        // columns before the cursor that were never written keep the default background.
        {"EraseInAColourLeavesTheBlanksBeforeTheCursor", "abcdefghijkl\n" + E + "[43m" + E + "[K",
         screen({"abcdefghijkl"}, "cursor: 1,12\nattributes:\n1: end bg3=#999900\n")},

        // Those blanks stay when the cursor leaves their line: scrolled up and written after, they keep
        // the default background, however many chunk ends came by.
        {"BlanksBeforeAnEraseInAColourStayWhenTheCursorLeaves",
         E + "[5;19H" + E + "[44m" + E + "[J" + E + "[A" + E + "[SX",
         screen({"", "", "", std::string(18, ' ') + "X"},
                "cursor: 3,19\nattributes:\n3: 18-18 bg4=#0000b2; end bg4=#0000b2\n4: end bg4=#0000b2\n5: end "
                "bg4=#0000b2\n")},

        // A move in a colour onto rows not yet made gives them its background, blanks before the cursor
        // too. An erase to the right in the default colours keeps those blanks; erased so again, from the
        // same column, they stay, when the cursor leaves and when a scroll brings it back to their row,
        // however many chunk ends came by.
        {"ColouredBlanksStayThroughAnEraseToTheRightTwice",
         E + "[44m" + E + "[2;9H" + E + "[m" + E + "[K" + E + "[K" + E + "[A" + E + "[S",
         screen({}, "cursor: 0,8\nattributes:\n0: 0-7 bg4=#0000b2\n")},
        {"ColouredBlanksStayThroughAnEraseBelowTwice",
         E + "[44m" + E + "[2;9H" + E + "[m" + E + "[J" + E + "[J" + E + "[A" + E + "[S",
         screen({}, "cursor: 0,8\nattributes:\n0: 0-7 bg4=#0000b2\n")},
        {"ColouredBlanksStayThroughCharactersErasedToTheEdgeTwice",
         E + "[44m" + E + "[2;9H" + E + "[m" + E + "[K" + E + "[80X" + E + "[A",
         screen({}, "cursor: 0,8\nattributes:\n1: 0-7 bg4=#0000b2\n")},

        // The same for a row that ran on into the next: its blanks keep their colours when an erase in
        // the default colours ends it.
        {"ColouredBlanksStayThroughAnEraseThatEndsAWrappedRow",
         E + "[44m" + E + "[2;80Hab" + E + "[2;9H" + E + "[m" + E + "[K" + E + "[A" + E + "[S",
         screen({"", "b"}, "cursor: 0,8\nattributes:\n0: 0-7 bg4=#0000b2\n1: 0-0 bg4=#0000b2; end bg4=#0000b2\n")},
        {"ColouredBlanksStayThroughCharactersErasedToTheEdgeOfAWrappedRow",
         E + "[44m" + E + "[2;80Hab" + E + "[2;9H" + E + "[m" + E + "[80X" + E + "[A",
         screen({"", "", "b"}, "cursor: 0,8\nattributes:\n1: 0-7 bg4=#0000b2\n2: 0-0 bg4=#0000b2; end bg4=#0000b2\n")},

        // Rows made in a colour, blanks before a wide character that did not fit and ran on: a row that
        // stops running on in the default colours, by an edit of its own or of the rows below, keeps its
        // blanks in their colours when the cursor leaves and comes back.
        {"ColouredBlanksStayWhenCharactersInsertedEndAWrappedRow",
         E + "[44m" + E + "[2;1Hx" + E + "[2;80H\u4E2D" + E + "[m" + E + "[2;5H" + E + "[@" + E + "[4;1H" + E +
             "[2;30H",
         screen({"", "x", "\u4E2D"},
                "cursor: 1,29\nattributes:\n1: 0-3 bg4=#0000b2; 5-79 bg4=#0000b2\n2: 0-0 bg4=#0000b2; end "
                "bg4=#0000b2\n")},
        {"ColouredBlanksStayWhenALineInsertedBelowEndsAWrappedRow",
         E + "[44m" + E + "[2;1Hx" + E + "[2;80H\u4E2D" + E + "[m" + E + "[3;1H" + E + "[L" + E + "[4;1H" + E +
             "[2;30H",
         screen({"", "x", "", "\u4E2D"},
                "cursor: 1,29\nattributes:\n1: 0-79 bg4=#0000b2\n3: 0-0 bg4=#0000b2; end bg4=#0000b2\n")},
        {"ColouredBlanksStayWhenTheLineBelowIsDeleted",
         E + "[44m" + E + "[2;1Hx" + E + "[2;80H\u4E2D" + E + "[m" + E + "[3;1H" + E + "[M" + E + "[4;1H" + E +
             "[2;30H",
         screen({"", "x"}, "cursor: 1,29\nattributes:\n1: 0-79 bg4=#0000b2\n")},
        {"ColouredBlanksStayWhenTheLineBelowIsErased",
         E + "[44m" + E + "[2;1Hx" + E + "[2;80H\u4E2D" + E + "[m" + E + "[3;1H" + E + "[2K" + E + "[4;1H" + E +
             "[2;30H",
         screen({"", "x"}, "cursor: 1,29\nattributes:\n1: 0-79 bg4=#0000b2\n")},
        // The same for a row a narrower screen dealt such blanks to, in the middle of their paragraph.
        {"ColouredBlanksStayWhenARowTheyWereDealtToStopsRunningOn",
         E + "[44m" + E + "[2;1Hx" + E + "[2;41Hw" + E + "[2;80Hyz" + E + "[8;8;20t" + E + "[m" + E + "[5;1H" + E +
             "[L" + E + "[7;1H" + E + "[4;10H",
         screen({"", "x", "", "w", "", std::string(19, ' ') + "y", "z"},
                "cursor: 3,9\nattributes:\n1: 0-19 bg4=#0000b2\n2: 0-19 bg4=#0000b2\n3: 0-19 bg4=#0000b2\n5: "
                "0-19 bg4=#0000b2\n6: 0-0 bg4=#0000b2; end bg4=#0000b2\n",
                8)},

        // A line end erased in a palette colour keeps the colour's index: the blanks a chunk's end pads
        // before the cursor take both, whether the erase came in the same read or an earlier one.
        {"BlanksPaddedBeforeALineEndErasedInAPaletteColour", "x\n" + E + "[43m" + E + "[2J",
         screen({}, "cursor: 1,1\nattributes:\n0: end bg3=#999900\n1: 0-0 bg3=#999900; end "
                           "bg3=#999900\n2: end bg3=#999900\n3: end bg3=#999900\n4: end bg3=#999900\n5: end "
                           "bg3=#999900\n")},

        // A tab past a line's end leaves the cells before the cursor blanks in the default colours, as a
        // chunk's end between the line feed and the tab would.
        {"TabAfterALineFeedLeavesTheBlanksBeforeTheCursor", "a\n" + E + "[43m\tX",
         screen({"a", "        X"}, "cursor: 1,9\nattributes:\n1: 1-8 bg3=#999900\n")},
        // Past the last column, an erase to the right leaves the row it filled in the default colours.
        {"EraseAfterAFullRowLeavesItsBlanks", std::string(80, 'x') + "\n" + E + "[44m" + E + "[K",
         screen({std::string(80, 'x')}, "cursor: 1,80\nattributes:\n1: end bg4=#0000b2\n")},

        // An erase above in a colour after a move down colours the cells left of the cursor and the
        // cursor's own, whether or not a chunk's end had made them.
        {"EraseAboveAfterAMoveDown", "m" + E + "[B" + E + "[44m" + E + "[1J",
         screen({}, "cursor: 1,1\nattributes:\n0: end bg4=#0000b2\n1: 0-1 bg4=#0000b2\n")},
        // Those blanks keep the colour when the cursor leaves their line, however many chunk ends come by.
        {"ErasedAboveInAColourThenLeft", "e\n" + E + "[43m" + E + "[1J" + E + "[Hm\n",
         screen({"m"}, "cursor: 1,1\nattributes:\n0: 0-0 bg3=#999900; end bg3=#999900\n1: 0-1 bg3=#999900\n")},
        {"ErasedLeftInAColourThenLeft", "e\n" + E + "[43m" + E + "[1K" + E + "[Hm\n",
         screen({"m"}, "cursor: 1,1\nattributes:\n0: 0-0 bg3=#999900\n1: 0-1 bg3=#999900\n")},
        // The screen erased in a colour, an erase to the left at the first column colours that column,
        // whether or not a chunk's end had trimmed the blank the screen's erase left there.
        {"EraseLeftAtTheFirstColumnAfterAColouredClear", "A" + E + "[44m" + E + "[2J" + E + "[H" + E + "[1K",
         screen({}, "cursor: 0,0\nattributes:\n0: 0-0 bg4=#0000b2; end bg4=#0000b2\n1: end bg4=#0000b2\n2: end "
                    "bg4=#0000b2\n3: end bg4=#0000b2\n4: end bg4=#0000b2\n5: end bg4=#0000b2\n")},
        // Blanks after a line's text erased in a colour keep the line end's colour when the cursor passed
        // beyond them and left: whether or not a chunk's end came while it stood there.
        {"CursorPassingBeyondAColouredLineEnd", "\n" + E + "[43m*" + E + "[J" + E + "[Al\n" + E + "D",
         screen({" l", "*"}, "cursor: 2,2\nattributes:\n0: 1-1 bg3=#999900\n1: 0-0 bg3=#999900; end bg3=#999900\n"
                             "2: 0-1 bg3=#999900; end bg3=#999900\n3: end bg3=#999900\n4: end bg3=#999900\n5: "
                             "end bg3=#999900\n")},
        // A row of blanks that ran on into a row erased in a colour ends there now, in the colours of its
        // blanks, not in the colour in force: a few of them erased in that colour later colour those columns
        // alone, whether or not a chunk's end had trimmed the row's blanks first.
        {"RowOfBlanksThatStopsRunningOnKeepsItsColours",
         E + "[1;80Hab" + E + "[8;6;40t" + E + "[2H" + E + "[44m" + E + "[J" + E + "[A" + E + "[9G" + E + "[X",
         screen({}, "cursor: 0,8\nattributes:\n0: 8-8 bg4=#0000b2\n1: end bg4=#0000b2\n2: end bg4=#0000b2\n3: end "
                    "bg4=#0000b2\n4: end bg4=#0000b2\n5: end bg4=#0000b2\n")},
        // A row running on, written over at its start in insert mode without auto-wrap, stops running on
        // and ends in the colour in force, whether its last characters went past the edge at once and left
        // blanks at its end, or one by one.
        {"RowStopsRunningOnUnderTextInsertedWithoutWrap",
         "a" + E + "[79Grse" + E + "[44m" + E + "[?7l" + E + "[4h" + E + "[Hxy" + E + "[4l" + E + "[?7h" + E + "[m",
         screen({"xya", "e"}, "cursor: 0,2\nattributes:\n0: 0-1 bg4=#0000b2; end bg4=#0000b2\n")},
        // An erase to the right in the default colours after blanks made in a colour (padded before a line
        // end erased in it) leaves those blanks in their colour when the cursor leaves and comes back,
        // whether or not a chunk's end came while it was away.
        {"ColouredBlanksBeforeAnEraseInTheDefaultColours",
         E + "[44m" + E + "[Jb" + E + "[m" + E + "[B" + E + "[J" + E + "[A" + E + "[B",
         screen({"b"}, "cursor: 1,1\nattributes:\n0: 0-0 bg4=#0000b2; end bg4=#0000b2\n1: 0-0 bg4=#0000b2\n")},
        // Characters erased in the default colours before a coloured line end keep them when the cursor
        // leaves and comes back past them, whether or not a chunk's end came while it was away.
        {"CharactersErasedInTheDefaultColoursBeforeAColouredLineEnd",
         E + "[43m" + E + "[K" + E + "[me" + E + "[X" + E + "[B" + E + "[A" + E + "[C",
         screen({"e"}, "cursor: 0,2\nattributes:\n0: end bg3=#999900\n")},
        // The same for an erase to the left in the default colours past a line's end erased in a colour.
        {"ErasedLeftInTheDefaultColoursBeforeAColouredLineEnd",
         E + "[44m" + E + "[K" + E + "[m" + E + "[5G" + E + "[1K" + E + "[B" + E + "[A" + E + "[6G",
         screen({}, "cursor: 0,5\nattributes:\n0: end bg4=#0000b2\n")},
        // Erasing a few characters in a colour past a line's blanks colours those columns only: the line's
        // end keeps its colour, whether or not a chunk's end had trimmed the blanks before.
        {"EraseCharactersInAColourPastTheBlanks",
         E + "[6G" + E + "[K" + E + "[B" + E + "[A" + E + "[3G" + E + "[44m" + E + "[X" + E + "[m",
         screen({}, "cursor: 0,2\nattributes:\n0: 2-2 bg4=#0000b2\n")},

        // Scrolled between left and right margins, a row takes the cells of the row below as a chunk's
        // end leaves them: blanks up to where the cursor had passed are no cells of their own, whether or
        // not a chunk ended after the cursor left.
        {"ScrollBetweenMarginsAfterTheCursorPassedBlanks",
         E + "[44m" + E + "[2J" + E + "[2;21H" + E + "[H" + E + "[?69h" + E + "[;20s" + E + "[S",
         screen({}, "cursor: 0,0\nattributes:\n0: 0-19 bg4=#0000b2; end bg4=#0000b2\n1: 0-19 bg4=#0000b2; end "
                    "bg4=#0000b2\n2: 0-19 bg4=#0000b2; end bg4=#0000b2\n3: 0-19 bg4=#0000b2; end bg4=#0000b2\n"
                    "4: 0-19 bg4=#0000b2; end bg4=#0000b2\n5: 0-19 bg4=#0000b2; end bg4=#0000b2\n")},

        // Blanks put before text written past a line's end keep the default background when the theme
        // changes (reverse video), whether they were put in under the text's colour or at a chunk's end.
        {"BlanksBeforeColouredTextUnderAThemeChange", "l\n" + E + "[43mx" + E + "[?5h",
         screen({"l", " x"}, "cursor: 1,2\nattributes:\n1: 1-1 bg3=#999900\n")},

        // A paragraph of wide characters that wrapped at an odd width, the cursor moved past its last
        // column and back: widened, it runs on without a gap where the wide character did not fit.
        {"WidenedParagraphOfWideCharactersHasNoGap",
         E + "[8;6;81t" + Wide41 + E + "[1;82H\r" + E + "[8;6;100t",
         screen({Wide41}, "cursor: 0,0\nattributes:\n")},

        // Emoji are wide, as the host's wcwidth says.
        {"EmojiWidth",
         "ab\xf0\x9f\x99\x82"
         "cd\r" +
             E + "[4CX",
         screen({"ab\U0001F642Xd"}, "cursor: 0,5\nattributes:\n")},

        // Text that continues the character printed just before it joins that character wherever the
        // stream was split: after a prepended sign, a second regional indicator, an emoji after a joiner
        // and a Hangul vowel after its leading consonant.
        {"CharacterContinuedAcrossSplits",
         "\u0601\uFFFD \U0001F1FA\U0001F1F8 \U0001F468\u200D\U0001F469 \u1100\u1161x",
         screen({"\u0601\uFFFD \U0001F1FA\U0001F1F8 \U0001F468\u200D\U0001F469 \u1100\u1161x"},
                "cursor: 0,10\nattributes:\n")},

        // The same for characters far longer than any sample of them: a family of eleven joined by joiners,
        // a syllable of 25 leading consonants with its vowel and final consonant; a mark after a character
        // that never takes one stays apart.
        {"LongCharacterContinuedAcrossSplits", Family + " " + Syllable + "x\u200B\u0301",
         screen({Family + " " + Syllable + "x\u200B\u0301"}, "cursor: 0,8\nattributes:\n")},

        // A combining mark joins the character before it with that character's attributes, wherever the
        // stream was split; the bold is reset before the mark arrives.
        {"CombiningMarkAfterWideCharacter", E + "[1m\u6587" + E + "[m\xcc\x81x",
         screen({"\u6587\u0301x"}, "cursor: 0,3\nattributes:\n0: 0-0 B\n")},
        // Strings read on from where the previous chunk stopped, at every split: the terminators BEL and
        // ST, an ESC as the last byte of a chunk, a payload gathered across chunks, and strings ended early.
        {"TitleEndedByStringTerminator", E + "]2;my title" + E + "\\" + E + "[21tok",
         screen({"ok"}, "cursor: 0,2\nattributes:\ntitle: my title\nsent: ^[]l^[\\\n")},
        {"TitleEndedByBell", E + "]0;tab\x07" + E + "[21t",
         screen({}, "cursor: 0,0\nattributes:\ntitle: tab\nsent: ^[]l^[\\\n")},
        {"PaletteColourSetThenReported", E + "]4;1;rgb:ff/80/00\x07" + E + "]4;1;?" + E + "\\",
         screen({}, "cursor: 0,0\nattributes:\nsent: ^[]4;1;rgb:ffff/8080/0000\a\n")},
        {"StringCancelledMidway", E + "]2;abc\x18" "def" + E + "[21t",
         screen({"def"}, "cursor: 0,3\nattributes:\nsent: ^[]l^[\\\n")},
        {"StringEndedByStrayEscape", E + "]2;abc" + E + "Xok", screen({"ok"}, "cursor: 0,2\nattributes:\n")},
        {"DeviceControlStringKeepsBracket", E + "Pq" + E + "]x" + E + "\\ok",
         screen({"ok"}, "cursor: 0,2\nattributes:\n")},
        {"ApplicationProgramCommandIgnored", E + "_a" + E + "]b" + E + "\\ok",
         screen({"ok"}, "cursor: 0,2\nattributes:\n")},
        // Writes that continue each other while the rendition changes between them are one storage edit
        // with a run per rendition; overwriting such a stretch, a wide character and a mark inside it.
        {"RenditionsChangingAlongOneWrite",
         "ab" + E + "[1mcd" + E + "[31;4me\u6587" + E + "[0mf" + E + "[7mg\xcc\x81" + E + "[1;3H" + E + "[42mX" +
             E + "[2;79H" + E + "[32mYZ" + E + "[mW",
         screen({"abXd" "e\u6587fg\u0301", std::string(78, ' ') + "YZ", "W"},
                "cursor: 2,1\nattributes:\n0: 2-2 bg2=#2b2b2b,R; 3-3 B; 4-5 fg1=#990000,B,U; 8-8 bg=#2b2b2b,R\n"
                "1: 0-77 bg2=#00a600; 78-79 fg2=#00a600,bg2=#00a600,R\n")},
        {"CombiningMarkAtPendingWrap", E + "[1;79H\u6587\xcc\x81",
         screen({std::string(78, ' ') + "\u6587\u0301"}, "cursor: 0,80\nattributes:\n")},

        // A full reset clears with the default background, also when it follows a colour in one chunk:
        // blanks written later copy the background of the line's end.
        {"FullResetClearsWithTheDefaultBackground", "ab" + E + "[41mcd" + E + "c" + E + "[5Cx",
         screen({"     x"}, "cursor: 0,6\nattributes:\n")},
        {"AlternateScreenClearedAfterAColour",
         E + "[?1049h" + E + "[44mx" + E + "[m" + E + "[?1049l" + E + "[?1049h" + E + "[3Cx",
         screen({"   x"}, "cursor: 0,4\nattributes:\n")},
        // An indexed colour is resolved when its SGR is applied: a palette change after it, with or without
        // text between and wherever a chunk ends, leaves the text red.
        {"PaletteChangeAfterTheColourIsSet",
         E + "[31m" + E + "]4;1;green\x07HHH\r\n" + E + "]104\x07" + E + "[31ma" + E + "]4;1;green\x07"
                                                                                             "b",
         screen({"HHH", "ab"}, "cursor: 1,2\nattributes:\n0: 0-2 fg1=#990000\n1: 0-1 fg1=#990000\n")},
        // A paragraph that needs fewer lines after narrowing and widening again keeps no empty lines:
        // the screen is the rows the text shows, so the clear and the write land on the top row.
        {"NarrowWidenThenClear",
         std::string(120, 'a') + "\r\nl1\r\nl2\r\nl3\r\nl4\r\nlast" + E + "[8;6;40t" + E + "[8;6;80t" + E +
             "[H" + E + "[2Jhello",
         screen({"hello"}, "cursor: 0,5\nattributes:\n")},
        // Back at a former width a line gets its old stretch of cells again, which a mark joined through
        // another line has made longer: what follows lands after the mark, and a tab after it on blanks.
        {"ReflowBackAfterAMarkJoinedOnAnotherLine", "xxxxxx" + E + "[8;5;4t\xcc\x81" + E + "[8;7;31tm",
         "xxxxxx\u0301m\n\n\n\n\n\n\ncursor: 0,7\nattributes:\n"},
        {"ReflowBackAfterAMarkThenTab", "xxx" + E + "[8;1;2t\xcc\x81" + E + "[8;7;31t\tm",
         "xxx\u0301     m\n\n\n\n\n\n\ncursor: 0,9\nattributes:\n"},
        // A wide character that does not fit wraps without the blanks a resize left past the cursor: after
        // a carriage return they are no text of the paragraph, whether or not a chunk ended there.
        {"WideCharacterWrapsWithoutBlanksLeftByAResize",
         E + "[2;10H" + E + "[8;6;9t\r12345678\u6587" + E + "[8;6;40t",
         screen({"", "12345678\u6587"}, "cursor: 1,10\nattributes:\n")},
        // Without auto-wrap, right of the right margin, the last character lands on the last column
        // whether it came alone or after others.
        {"NoWrapRightOfTheRightMargin", E + "[?7l" + E + "[?69h" + E + "[;10s" + E + "[;97H6h",
         screen({std::string(79, ' ') + "h"}, "cursor: 0,80\nattributes:\n")},
        // Without auto-wrap, a wide character with one column left takes the last two, and the narrow
        // one after it splits it, whether both came in one piece or not.
        {"NoWrapWideCharacterSplitAtTheEdge", E + "[?7l" + E + "[79G9\u6587\u00e97",
         screen({std::string(78, ' ') + "\u2592" + "7"}, "cursor: 0,80\nattributes:\n")},
        // REP prints the preceding graphic character again as the host would have: the count (default
        // 1), line drawing, a wide character, a character with its mark sent apart, the current colours;
        // nothing before any character.
        {"RepeatPrecedingCharacter",
         E + "[3bab" + E + "[5bX\r\n" + E + "(0q" + E + "[3b" + E + "(B\r\n\u4E2D" + E + "[b\r\ne\xcc\x81" + E +
             "[2b\r\n" + E + "[31m-" + E + "[m" + E + "[2b",
         screen({"abbbbbbX", "\u2500\u2500\u2500\u2500", "\u4E2D\u4E2D", "e\u0301e\u0301e\u0301", "---"},
                "cursor: 4,3\nattributes:\n4: 0-0 fg1=#990000\n")},
        // Without auto-wrap the copies past the edge land on the last column.
        {"RepeatWithoutAutoWrap", E + "[?7l" + E + "[1;77Hab" + E + "[" + Huge + "bc",
         screen({std::string(76, ' ') + "abbc"}, "cursor: 0,80\nattributes:\n")},
        // A row redrawn piece by piece over its own cells: the cursor moved before each piece, colours
        // changed between pieces, pieces that continue the one before and pieces that do not; then over
        // the text before a saved cursor in blanks, which stays where it was.
        {"RowRedrawnPieceByPiece",
         "abcdefgh" + E + "[1;3H" + E + "[31mX" + E + "[1;4H" + E + "[32mY" + E + "[mZ" + E + "[1;2HQ" + E +
             "[2;1Hij" + E + "[1;6H" + E + "[31mWV" + E + "[m" + E + "[3;1Hkl" + E + "[3;6H" + E + "7" + E +
             "[3;1HMN" + E + "8O",
         screen({"aQXYZWVh", "ij", "MN   O"},
                "cursor: 2,6\nattributes:\n0: 2-2 fg1=#990000; 3-3 fg2=#00a600; 5-6 fg1=#990000\n")},
        // One character written over a cell the row has is recorded apart from longer text; around it,
        // where the general printing has work to do, the screen is the same as ever: on the last column
        // (the next character wraps), over either half of a wide character, in insert mode, in line
        // drawing, at a right margin, over the blanks before a saved cursor, in a colour that changed
        // just before it.
        {"OneCharacterOnTheLastColumnThenAWrap",
         std::string(80, 'a') + "\r\n" + E + "[1;80HX" + "Y" + E + "[1;79HZ",
         screen({std::string(78, 'a') + "ZX", "Y"}, "cursor: 0,79\nattributes:\n")},
        {"OneCharacterOverEitherHalfOfAWideCharacter",
         "\u4E2D\u6587\u5B57" + E + "[1;2HX" + E + "[1;3HY" + E + "[1;6HZ",
         screen({"\u2592XY\u2592\u2592Z"}, "cursor: 0,6\nattributes:\n")},
        {"OneCharacterInInsertMode", "abc" + E + "[4h" + E + "[1;2HX" + E + "[4l" + E + "[1;1HY",
         screen({"YXbc"}, "cursor: 0,1\nattributes:\n")},
        {"OneCharacterInLineDrawing", "abc" + E + "(0" + E + "[1;2Hq" + E + "(B" + E + "[1;3Hq",
         screen({"a\u2500q"}, "cursor: 0,3\nattributes:\n")},
        {"OneCharacterAtARightMargin",
         "abcdefgh" + E + "[?69h" + E + "[2;5s" + E + "[1;5HXY" + E + "[?69l",
         screen({"abcdXfgh", " Y"}, "cursor: 1,2\nattributes:\n")},
        {"OneCharacterBeforeASavedCursorInBlanks",
         "abc" + E + "[1;8H" + E + "7" + E + "[1;2HX" + E + "8Y",
         screen({"aXc    Y"}, "cursor: 0,8\nattributes:\n")},
        {"OneCharacterInAColourChangedBeforeIt",
         "abcd" + E + "[1;2H" + E + "[31mX" + E + "[32mY" + E + "[1;4H" + E + "[mZ",
         screen({"aXYZ"}, "cursor: 0,4\nattributes:\n0: 1-1 fg1=#990000; 2-2 fg2=#00a600\n")},
    };
    return all;
}

class TerminalStream : public ::testing::TestWithParam<Case>
{
};

// Streams up to this long are also fed byte by byte and split at every point; longer ones (a string
// past its 1 MiB cap) only where the scanner's state changes, since each split is a run of its own.
constexpr std::size_t EveryPointLimit = 16 * 1024;

std::set<std::size_t> splitPoints(const std::string& bytes)
{
    std::set<std::size_t> points;
    if (bytes.size() <= EveryPointLimit)
    {
        for (std::size_t at = 1; at < bytes.size(); ++at)
            points.insert(at);
        return points;
    }
    const auto around = [&](std::size_t at) {
        for (std::size_t p = at > 16 ? at - 16 : 1; p <= at + 16 && p < bytes.size(); ++p)
            points.insert(p);
    };
    around(0);
    around(bytes.size());
    for (std::size_t at = 0; at < bytes.size(); ++at)
    {
        if (bytes[at] == '\x1b' || bytes[at] == '\x07')
        {
            around(at);
            around(at + TokenScanner::MaxStringSequenceLength);
            around(at + TokenScanner::MaxControlSequenceLength);
        }
    }
    return points;
}

TEST_P(TerminalStream, SameDumpWholeByteByByteAndSplitAnywhere)
{
    const Case& c = GetParam();
    StreamRun whole;
    ASSERT_TRUE(whole.feed(c.bytes));
    EXPECT_EQ(whole.dump(), c.dump);

    if (c.bytes.size() <= EveryPointLimit)
    {
        StreamRun bytes;
        for (char b : c.bytes)
            ASSERT_TRUE(bytes.feed(std::string(1, b)));
        EXPECT_EQ(bytes.dump(), c.dump) << "byte by byte";
    }
    else
    {
        for (std::size_t size : {std::size_t{4096}, std::size_t{65537}})
        {
            StreamRun chunked;
            for (std::size_t at = 0; at < c.bytes.size(); at += size)
                ASSERT_TRUE(chunked.feed(c.bytes.substr(at, size)));
            EXPECT_EQ(chunked.dump(), c.dump) << "chunks of " << size;
        }
    }

    for (std::size_t at : splitPoints(c.bytes))
    {
        StreamRun split;
        ASSERT_TRUE(split.feed(c.bytes.substr(0, at)));
        ASSERT_TRUE(split.feed(c.bytes.substr(at)));
        ASSERT_EQ(split.dump(), c.dump) << "split at " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, TerminalStream, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

// Streams whose screen depended on chunks ending at two places at once, which one split does not show:
// fed whole, byte by byte and in the given chunks, the dump is the same.
struct ChunksCase
{
    const char* name;
    std::vector<std::string> chunks;
    std::string dump;
    friend void PrintTo(const ChunksCase& c, std::ostream* os) { *os << c.name; }
};

class TerminalChunks : public ::testing::TestWithParam<ChunksCase>
{
};

TEST_P(TerminalChunks, SameDumpWholeByteByByteAndInTheseChunks)
{
    const ChunksCase& c = GetParam();
    std::string bytes;
    for (const auto& chunk : c.chunks)
        bytes += chunk;
    StreamRun whole;
    ASSERT_TRUE(whole.feed(bytes));
    EXPECT_EQ(whole.dump(), c.dump);
    StreamRun byteByByte;
    for (char b : bytes)
        ASSERT_TRUE(byteByByte.feed(std::string(1, b)));
    EXPECT_EQ(byteByByte.dump(), c.dump) << "byte by byte";
    StreamRun chunked;
    for (const auto& chunk : c.chunks)
        ASSERT_TRUE(chunked.feed(chunk));
    EXPECT_EQ(chunked.dump(), c.dump) << "in these chunks";
}

// A saved cursor restored after a size change stands on the character it was saved on, whether or not
// a chunk's end had given the lines above it blanks before the save and taken them away after, and
// when the scrollback above it was cleared.
INSTANTIATE_TEST_SUITE_P(
    Streams, TerminalChunks,
    ::testing::Values(ChunksCase{"SavedCursorBelowALineWithBlanksForAWhile",
                                 {"ab" + E + "[10G", E + "[B" + E + "7xyz", E + "[8;6;40t" + E + "8X"},
                                 screen({"ab", "         Xyz"}, "cursor: 1,10\nattributes:\n")},
                      ChunksCase{"SavedCursorAfterTheScrollbackWasCleared",
                                 {"top" + E + "[1;10H",
                                  E + "[6H\r\n" + E + "7" + E + "[3J\r\n\r\nabc" + E + "[8;6;40t" + E + "8X"},
                                 screen({"", "", "", "X", "", "abc"}, "cursor: 3,1\nattributes:\n")}),
    [](const ::testing::TestParamInfo<ChunksCase>& c) { return std::string(c.param.name); });

} // namespace
