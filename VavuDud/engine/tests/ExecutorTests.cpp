// The executor: host reports byte for byte, view work recorded for the main queue, window requests kept
// on the screen, and the screen switch. Bytes go through a real Terminal; the main queue is pumped.

#include "TerminalFixture.hpp"

#include <VavuDudEngine/MouseTracker.hpp>
#include <VavuDudEngine/Terminal.hpp>

#include <gtest/gtest.h>

#include <atomic>

using namespace vavudud;
using namespace std::chrono_literals;

namespace
{

using namespace vavudud::testing;

// Collects every delegate callback so tests can check what the terminal told its host; updates is
// atomic because the wait predicate in run() reads it while the terminal increments it.
class Recorder : public TerminalDelegate
{
  public:
    // Each report is kept as its own string, so a test checks the bytes, the order and how many
    // separate sends there were, not just their concatenation.
    std::vector<std::string> sent;
    std::vector<std::string> titles;
    std::vector<std::string> outputs;
    // Compared against ExecutorTest::chunks: each fed chunk is expected to end in exactly one
    // terminalDidUpdate.
    std::atomic<int> updates{0};

    void terminalDidUpdate(Terminal&) override { ++updates; }
    void terminalSend(Terminal&, std::string_view data) override { sent.emplace_back(data); }
    void terminalDidChangeTitle(Terminal&, const std::string& title) override { titles.push_back(title); }
    void terminalDidOutputText(Terminal&, const std::string& text) override { outputs.push_back(text); }
};

// A view with a window on a 1440 x 900 point screen. Main thread only.
class FakeCathode : public Cathode
{
  public:
    // Handed out by mouseTracker(), so mouse mode changes from the host land here where tests can
    // inspect them.
    MouseTracker tracker;
    // View work is recorded as strings in call order; tests compare the whole sequence, so an
    // extra or reordered call fails them.
    std::vector<std::string> calls;
    bool miniaturized = false;
    // Left 100, top 50, 800 wide, 600 high, on a 1440 x 900 screen; the window queries and clamped
    // moves in the tests are derived from these numbers.
    WindowPlacement placement{100, 50, 800, 600, 1440, 900};
    // Columns then rows, matching the expected reports (80 x 24 answers as 24;80). This grid caps
    // host resize requests.
    winsize screen = velk::test::gridSize(180, 60);
    bool alternate = false;

    void setTransceiver(std::weak_ptr<Transceiver>) override {}
    void setDefaultCursorShape(CursorShape) override {}
    // Always true, which is why the font change is recorded with " end".
    bool isScrolledToEnd() const override { return true; }
    void stashMarkedText() override {}
    // Recorded so tests can see that each chunk ends with a single update after its other view
    // calls.
    void update(const Cursor&, TerminalFlags, bool) override { calls.emplace_back("update"); }

    MouseTracker* mouseTracker() override { return &tracker; }
    void setUsingAlternateScreenBuffer(bool on) override { alternate = on; }
    void showStorage(const std::shared_ptr<Storage>&) override { calls.emplace_back("showStorage"); }
    void setSceneColor(const Color& color) override
    {
        // Only tells white from any other colour, which is enough to see reverse video flip the
        // scene.
        calls.push_back(color == Color::white() ? "scene white" : "scene other");
    }
    void setCursorColor(const Color&, const std::optional<Color>&) override
    {
        calls.emplace_back("cursorColor");
    }
    void changeFont(const Font& font, bool scrolledToEnd) override
    {
        calls.push_back("changeFont " + font.family + (scrolledToEnd ? " end" : ""));
    }
    void scheduleGridSizeChange() override { calls.emplace_back("scheduleGridSizeChange"); }
    void resizeWindowToGridSize(winsize size) override
    {
        calls.push_back("resizeWindow " + misc::description(size));
    }
    void orderWindow(bool front) override { calls.push_back(front ? "front" : "back"); }
    bool isWindowMiniaturized() const override { return miniaturized; }
    void miniaturizeWindow(bool on) override { calls.push_back(on ? "miniaturize" : "deminiaturize"); }
    winsize screenGridSize() const override { return screen; }
    std::optional<WindowPlacement> windowPlacement() const override { return placement; }
    void moveWindow(double left, double top) override
    {
        calls.push_back("move " + std::to_string(int(left)) + "," + std::to_string(int(top)));
    }
    void setWindowSize(double width, double height) override
    {
        calls.push_back("size " + std::to_string(int(width)) + "x" + std::to_string(int(height)));
    }
};

class ExecutorTest : public ::testing::Test
{
  protected:
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<Terminal> terminal = Terminal::create(Theme{}, CursorShape::block, Font{"Mono", 12},
                                                          velk::test::gridSize(80, 24), false, recorder);
    // Non-owning: the terminal owns the view after attach(). It stays null in tests that never
    // attach, which exercise the no-view paths.
    FakeCathode* view = nullptr;
    int chunks = 0;

    // The raw pointer is taken before ownership moves into the terminal; afterwards it is only
    // valid while the terminal keeps the view.
    void attach()
    {
        auto cathode = std::make_unique<FakeCathode>();
        view = cathode.get();
        terminal->attach(std::move(cathode), velk::test::gridSize(80, 24));
    }

    // Feeds one chunk and pumps the main queue until it is committed.
    void run(std::string bytes)
    {
        terminal->receive(std::move(bytes));
        ++chunks;
        // Pumps the main queue until this chunk's update has arrived, failing after 20 seconds. A
        // fatal gtest assertion here only leaves the helper, so the calling test continues after a
        // timeout.
        ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->updates >= chunks; }, 20s));
    }
    // Feeds tokens without the parser, so tests can use values host bytes cannot express, such as
    // palette indices outside the palette or a bare reset token.
    void run(TokenList tokens)
    {
        terminal->feed(std::move(tokens));
        ++chunks;
        ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->updates >= chunks; }, 20s));
    }
};

struct ReportCase
{
    const char* name;
    std::string input;
    std::vector<std::string> expected;
};

class ReportTest : public ExecutorTest, public ::testing::WithParamInterface<ReportCase>
{
};

TEST_P(ReportTest, SendsExactly)
{
    run(GetParam().input);
    EXPECT_EQ(recorder->sent, GetParam().expected);
}

const std::string E = "\x1b";

// No view is attached, so window queries answer with zeros. CursorPastLastColumn: 80 printed
// characters leave the cursor past column 80 with a wrap pending, so it reports 81. In origin mode
// with margins 5 to 10, the cursor reports relative to the region, so it reads 1;1. The last
// lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    WithoutView, ReportTest,
    ::testing::Values(
        ReportCase{"CursorHome", E + "[6n", {E + "[1;1R"}},
        ReportCase{"CursorMoved", E + "[5;3H" + E + "[6n", {E + "[5;3R"}},
        ReportCase{"CursorExtended", E + "[2;4H" + E + "[?6n", {E + "[?2;4R"}},
        ReportCase{"CursorInOriginMode", E + "[5;10r" + E + "[?6h" + E + "[6n", {E + "[1;1R"}},
        ReportCase{
            "CursorInOriginModeMoved", E + "[5;10r" + E + "[?6h" + E + "[2;3H" + E + "[6n", {E + "[2;3R"}},
        ReportCase{"CursorPastLastColumn", std::string(80, 'x') + E + "[6n", {E + "[1;81R"}},
        // A move past the right edge stands on the last column, with no wrap pending.
        ReportCase{"MovedPastLastColumn", E + "[1;90H" + E + "[6n", {E + "[1;80R"}},
        ReportCase{"MovedToAColumnPastTheLast", E + "[3;5H" + E + "[200G" + E + "[6n", {E + "[3;80R"}},
        ReportCase{"MovedPastTheCornerByHVP", E + "[99;99f" + E + "[6n", {E + "[24;80R"}},
        ReportCase{"TextAreaGridSize", E + "[18t", {E + "[8;24;80t"}},
        ReportCase{"DisplayGridSizeWithoutView", E + "[19t", {E + "[9;0;0t"}},
        ReportCase{"WindowStateWithoutView", E + "[11t", {E + "[1t"}},
        ReportCase{"WindowPositionWithoutView", E + "[13t", {E + "[3;0;0t"}},
        ReportCase{"WindowSizeWithoutView", E + "[14t", {E + "[4;0;0t"}},
        ReportCase{
            "Palette", E + "]4;3;rgb:ff/00/ff\x07" + E + "]4;3;?\x07", {E + "]4;3;rgb:ffff/0000/ffff\x07"}},
        ReportCase{"SpecialColor",
                   E + "]5;0;rgb:0/f/0\x07" + E + "]4;256;?\x07",
                   {E + "]4;256;rgb:0000/ffff/0000\x07"}},
        // The title is host text: a report echoing it would type it into the shell's input.
        ReportCase{"TitleIsAnsweredEmpty", E + "]2;make: all\x07" + E + "[21t", {E + "]l" + E + "\\"}},
        ReportCase{"TitleCommandIsNotTyped", E + "]0;; rm -i ~/x\x07" + E + "[21t", {E + "]l" + E + "\\"}},
        ReportCase{"ReportsKeepTheirOrder",
                   E + "[5n" + E + "[6n" + E + "[18t",
                   {E + "[0n", E + "[1;1R", E + "[8;24;80t"}}),
    [](const ::testing::TestParamInfo<ReportCase>& c) { return std::string(c.param.name); });

// PaletteSize is one past the last entry and -1 is before the first; neither may produce a reply.
TEST_F(ExecutorTest, PaletteQueriesOutsideThePaletteSendNothing)
{
    run({Token::number(K::reportColorPalette, static_cast<std::int64_t>(PaletteSize)),
         Token::number(K::reportColorPalette, -1)});
    EXPECT_TRUE(recorder->sent.empty());
}

// Each case checks that host parameters count from 1. For "abc", CSI 2 D moves from column 4 to
// column 2 and the erase leaves "a". For "a\tb", the tab goes from column 2 to the stop at column
// 9, giving seven spaces.
TEST_F(ExecutorTest, ScreenOperationsUseOneBasedHostParameters)
{
    struct Case
    {
        std::string input;
        std::string screen;
    };
    const Case cases[] = {
        {"abc" + E + "[2D" + E + "[K", "a"},
        {E + "[2;3HX", "\n  X"},
        {"one\r\ntwo\r\nthree" + E + "[2;1H" + E + "[M", "one\nthree"},
        {"abcdef" + E + "[1;2H" + E + "[2P", "adef"},
        {"a\tb", "a       b"},
        {"ab\x1b"
         "7"
         "cd\x1b"
         "8X",
         "abXd"},
        {E + "[2J" + E + "[3;1Hx" + E + "[1J", "\n\n "},
        // Moved past the right edge, text lands on the last column and only what follows wraps.
        {E + "[1;90HX", std::string(79, ' ') + "X"},
        {E + "[1;90HXY", std::string(79, ' ') + "XY"}, // one paragraph: Y runs on into the next row
        {E + "[H" + E + "[200GX", std::string(79, ' ') + "X"},
    };
    for (const auto& c : cases)
    {
        // A full reset before each case gives a blank screen with the cursor home, so no case
        // depends on the one before.
        run({Token::fullReset(false, false)});
        run(c.input);
        auto screen = terminal->primaryContents();
        screen.erase(screen.find_last_not_of('\n') + 1); // a reset screen has all its rows
        EXPECT_EQ(screen, c.screen) << c.input;
    }
}

// The tab token carries a count of 3 yet adds a single tab to the output text. The next-line token
// adds "\n", and the bookmark adds nothing.
TEST_F(ExecutorTest, OutputTextHoldsPrintedTextAndOneTabPerTabToken)
{
    run({Token::ascii("a"), Token::number(K::cursorToNextTabStop, 3), Token::mbcs("\xc3\xa9"),
         Token(K::nextLine), Token::text(K::insertBookmark, "mark")});
    EXPECT_EQ(recorder->outputs, std::vector<std::string>{"a\t\xc3\xa9\n"});
}

// The title sequence is split across three chunks with a reset token in the middle. It still
// completes as "abc", so the reset does not discard the parser's partial input.
TEST_F(ExecutorTest, AResetFromTheHostKeepsAHalfReceivedSequence)
{
    run(E + "]0;ab");
    run({Token::fullReset(false, false)});
    run("c\x07");
    EXPECT_EQ(recorder->titles, std::vector<std::string>{"abc"});
}

// A miniaturized window answers 2t. Position comes as left;top (100;50), size as height;width
// (600;800), and the screen grid as rows;columns (60;180).
TEST_F(ExecutorTest, ViewQueriesAskTheWindow)
{
    attach();
    view->miniaturized = true;
    run(E + "[11t" + E + "[13t" + E + "[14t" + E + "[19t");
    EXPECT_EQ(recorder->sent,
              (std::vector<std::string>{E + "[2t", E + "[3;100;50t", E + "[4;600;800t", E + "[9;60;180t"}));
}

TEST_F(ExecutorTest, WindowRequestsStayOnTheScreen)
{
    attach();
    // Worked: 3;5000;0 would put an 800-wide window off the 1440-wide screen, so left becomes 1440
    // - 800 = 640. Size 300;400 is height;width and becomes 400x300, while 9999;9999 is cut to the
    // full screen, 1440x900. 2t miniaturizes and 5t raises. There is one update because everything
    // arrives in one chunk.
    run(E + "[3;200;100t" + E + "[3;5000;0t" + E + "[4;300;400t" + E + "[4;9999;9999t" + E + "[2t" + E +
        "[5t");
    EXPECT_EQ(view->calls, (std::vector<std::string>{"move 200,100", "move 640,0", "size 400x300",
                                                     "size 1440x900", "miniaturize", "front", "update"}));
}

TEST_F(ExecutorTest, HostGridResizeIsBoundedToTheScreen)
{
    attach();
    // Asks for 100 rows by 500 columns; both are capped to the 180 x 60 screen grid. The terminal
    // and its primary engine must agree on the result.
    run(E + "[8;100;500t");
    EXPECT_EQ(view->calls.front(), "resizeWindow GridSize(180, 60)");
    EXPECT_EQ(misc::description(terminal->gridSize()), "GridSize(180, 60)");
    EXPECT_EQ(misc::description(terminal->primaryEngine().gridSize()), "GridSize(180, 60)");
}

// From 80 x 24, on a screen of 180 x 60: a size left out or 0 stays as it is.
TEST_F(ExecutorTest, HostGridResizeKeepsWhatItLeavesOut)
{
    // Each case first restores 24 x 80 so the next size starts from a known grid. Per the
    // expectations, 500 columns are capped to 180, and a one-column request comes out as two
    // columns.
    attach();
    const std::pair<std::string, std::string> cases[] = {
        {"8;30t", "GridSize(80, 30)"},      {"8;30;t", "GridSize(80, 30)"},
        {"8;30;0t", "GridSize(80, 30)"},    {"8;;100t", "GridSize(100, 24)"},
        {"8;0;100t", "GridSize(100, 24)"},  {"8t", "GridSize(80, 24)"},
        {"8;0;0t", "GridSize(80, 24)"},     {"8;1;1t", "GridSize(2, 1)"},
        {"8;30;500t", "GridSize(180, 30)"},
    };
    for (const auto& [sequence, size] : cases)
    {
        run(E + "[8;24;80t");
        run(E + "[" + sequence);
        EXPECT_EQ(misc::description(terminal->gridSize()), size) << sequence;
        EXPECT_EQ(misc::description(terminal->primaryEngine().gridSize()), size) << sequence;
    }
}

TEST_F(ExecutorTest, HostGridResizeWithoutView)
{
    // Without a view, the resize still applies to the terminal, so the following 18t reports the
    // new 30 rows by 100 columns. That report is the only thing sent.
    run(E + "[8;30;100t" + E + "[18t");
    EXPECT_EQ(recorder->sent, std::vector<std::string>{E + "[8;30;100t"});
    EXPECT_EQ(misc::description(terminal->gridSize()), "GridSize(100, 30)");
}

TEST_F(ExecutorTest, MouseModesReachTheTrackerAndAFullResetClearsIt)
{
    attach();
    // 1002 selects drag tracking and 1006 the SGR format. ESC c, the full reset, must put both
    // back and clear the click flag that the test sets directly on the tracker.
    run(E + "[?1002h" + E + "[?1006h");
    EXPECT_EQ(view->tracker.mode, MouseTrackingMode::drag);
    EXPECT_EQ(view->tracker.format, MouseTrackingFormat::sgr);
    view->tracker.reportingMouseClick = true;
    run(E + "c");
    EXPECT_EQ(view->tracker.mode, MouseTrackingMode::disabled);
    EXPECT_EQ(view->tracker.format, MouseTrackingFormat::normal);
    EXPECT_FALSE(view->tracker.reportingMouseClick);
}

TEST_F(ExecutorTest, ScreenSwitchShowsTheOtherStorageAndResizesIt)
{
    attach();
    // A grid change from the view goes through the queue and ends in its own update, so it is
    // counted like a chunk.
    terminal->cathodeDidChangeGridSize(velk::test::gridSize(100, 30));
    ++chunks; // the size change is a chunk of its own
    ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->updates >= chunks; }, 20s));
    EXPECT_EQ(misc::description(terminal->alternateEngine().gridSize()), "GridSize(80, 24)")
        << "only the shown engine follows the view";

    view->calls.clear();
    // Two switches to the alternate screen in one chunk must show the other storage only once. The
    // alternate engine takes the view's 100 x 30 size only when it is shown.
    run(E + "]0;shell\x07" + E + "[?1049h" + E + "[?1049h" + E + "]0;vim\x07");
    EXPECT_TRUE(view->alternate);
    EXPECT_TRUE(terminal->usingAlternateScreenBuffer());
    EXPECT_EQ(misc::description(terminal->alternateEngine().gridSize()), "GridSize(100, 30)");
    EXPECT_EQ(view->calls, (std::vector<std::string>{"showStorage", "update"}))
        << "the second switch does nothing";
    // Title Tokens (1049 sets an empty one after each switch) report the title current at the end of the
    // chunk; the switch reports the new screen's title as it was then.
    EXPECT_EQ(recorder->titles, (std::vector<std::string>{"vim", "", "vim", "vim", "vim"}));

    run(E + "[?1049l");
    EXPECT_FALSE(view->alternate);
    EXPECT_EQ(recorder->titles.back(), "shell");
}

TEST_F(ExecutorTest, PopTitleOnAnEmptyStackStillTellsTheTitle)
{
    // 23t pops the title stack. On an empty stack it still reports the current title, "kept". Then
    // 22t pushes "kept", the title changes, and the pop brings "kept" back.
    run(E + "]0;kept\x07" + E + "[23t");
    EXPECT_EQ(recorder->titles, (std::vector<std::string>{"kept", "kept"}));
    run(E + "[22t" + E + "]0;changed\x07" + E + "[23t");
    EXPECT_EQ(recorder->titles.back(), "kept");
}

TEST_F(ExecutorTest, AppearanceChangesReachTheView)
{
    attach();
    Theme theme(Color::white(), Color::black(), std::nullopt, Color::white());
    run({Token::changeTheme(theme)});
    run(E + "[?5h");
    run({Token::changeFont(Font{"Other", 14})});
    // The theme token sets the cursor colour and then the scene colour. Reverse video (?5h) turns
    // the scene white. The font change is followed by a scheduled grid change. Each of the three
    // chunks ends with its own update.
    EXPECT_EQ(view->calls,
              (std::vector<std::string>{"cursorColor", "scene other", "update", "scene white", "update",
                                        "changeFont Other end", "scheduleGridSizeChange", "update"}));
}

TEST_F(ExecutorTest, HostTitlesLoseControlsAndAreCapped)
{
    struct Case
    {
        const char* name;
        std::string title;
        std::string shown;
    };
    const std::string euro = "\xe2\x82\xac";
    std::string manyEuros;
    for (int i = 0; i < 5000; ++i)
        manyEuros += euro;
    // C0 controls, DEL and the C1 control encoded as C2 9B are dropped, while the no-break space
    // C2 A0 is kept. The cap counts characters: 4096 euros are 12288 bytes, so no multi-byte
    // character is split.
    const Case cases[] = {
        {"plain", "make: all", "make: all"},
        {"c0DelC1Dropped",
         "a\x01"
         "b\x7f"
         "c\xc2\x9b"
         "d\xc2\xa0"
         "e",
         "abcd\xc2\xa0"
         "e"},
        {"longCutAt4096", std::string(100000, 'x'), std::string(4096, 'x')},
        {"cutOnCharacters", manyEuros, manyEuros.substr(0, 4096 * euro.size())},
    };
    for (const auto& c : cases)
    {
        run(E + "]0;" + c.title + "\x07");
        ASSERT_FALSE(recorder->titles.empty());
        EXPECT_EQ(recorder->titles.back(), c.shown) << c.name;
    }
}

TEST_F(ExecutorTest, TheClipboardIsWrittenOnTheMainQueue)
{
    std::vector<std::string> written;
    std::atomic<bool> onMain{true};
    // The writer is process-wide and captures locals by reference, so it must be cleared before
    // the test returns. onMain stays true only if every write happened on the main thread.
    Terminal::setPasteboardWriter([&](const std::string& text) {
        onMain = onMain && dispatch::isMainThread();
        written.push_back(text);
    });
    run(E + "]52;c;aGVsbG8gd29ybGQ=\x07");
    // 512 KiB of text is the most a host may write at once; a larger write leaves the clipboard alone.
    const std::string quads(512 * 1024 / 3 * 4, 'Q'); // 524,286 bytes once decoded
    run(E + "]52;c;" + quads + "QUE=\x07");           // and 2 more: 512 KiB
    run(E + "]52;c;" + quads + "QUFB\x07");           // and 3 more: one byte over
    Terminal::setPasteboardWriter({});
    // Checked first so that written[0] is valid. Only the first two writes may land: the small one
    // and the exactly 512 KiB one.
    ASSERT_EQ(written.size(), 2U);
    EXPECT_EQ(written[0], "hello world");
    EXPECT_TRUE(onMain);
}

} // namespace
