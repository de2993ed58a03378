// The Terminal's update pipeline: chunks from any thread, scan slots, one main-queue batch per chunk,
// and the order of the pre, commit and post lists. The main queue is pumped, never slept on.

#include "TerminalFixture.hpp"

#include <VavuDudEngine/Terminal.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

using namespace vavudud;
using namespace std::chrono_literals;

namespace
{

using namespace vavudud::testing;

// Records every delegate call in order. Main queue only, except the counters.
class Recorder : public TerminalDelegate
{
  public:
    std::vector<std::string> events;
    std::atomic<int> updates{0};
    int bells = 0;
    std::vector<std::string> outputs;
    std::vector<winsize> sizes;

    void terminalWillUpdate(Terminal&) override { events.push_back("will"); }
    void terminalDidUpdate(Terminal&) override
    {
        events.push_back("did");
        ++updates;
    }
    void terminalSend(Terminal&, std::string_view data) override
    {
        events.push_back("send " + std::string(data));
    }
    void terminalDidChangeTitle(Terminal&, const std::string& title) override
    {
        events.push_back("title " + title);
    }
    void terminalDidChangeWorkingDirectory(Terminal&, const std::string& url) override
    {
        events.push_back("cwd " + url);
    }
    void terminalDidRingBell(Terminal&) override { ++bells; }
    void terminalDidChangeGridSize(Terminal&, winsize size) override { sizes.push_back(size); }
    void terminalDidOutputText(Terminal&, const std::string& text) override { outputs.push_back(text); }
};

class FakeCathode : public Cathode
{
  public:
    std::weak_ptr<Transceiver> transceiver;
    std::vector<Cursor> cursors;
    std::vector<TerminalFlags> flags;
    int stashes = 0;
    bool shown = true;

    bool isShown() const override { return shown; }
    void setTransceiver(std::weak_ptr<Transceiver> t) override { transceiver = std::move(t); }
    void setDefaultCursorShape(CursorShape) override {}
    bool isScrolledToEnd() const override { return true; }
    void stashMarkedText() override { ++stashes; }
    void update(const Cursor& cursor, TerminalFlags f, bool) override
    {
        cursors.push_back(cursor);
        flags.push_back(f);
    }
};

class TerminalTest : public ::testing::Test
{
  protected:
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<Terminal> terminal = Terminal::create(Theme{}, CursorShape::block, Font{"Mono", 12},
                                                          velk::test::gridSize(80, 24), false, recorder);

    // Pumps the main queue until `count` commits have finished.
    void waitForUpdates(int count)
    {
        ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder->updates >= count; }, 20s))
            << "updates: " << recorder->updates;
    }
};

TEST_F(TerminalTest, AppliesChunksFromAThreadInOrderOneBatchEach)
{
    constexpr int chunks = 60;
    std::string expected;
    std::thread producer([&] {
        for (int i = 0; i < chunks; ++i)
            terminal->receive("line " + std::to_string(i) + "\r\n");
    });
    for (int i = 0; i < chunks; ++i)
        expected += "line " + std::to_string(i) + "\n";
    waitForUpdates(chunks);
    producer.join();
    // 24 rows: everything scrolled into the scrollback stays, plus the empty cursor row.
    EXPECT_EQ(terminal->contents(), expected + "\n");
    EXPECT_EQ(recorder->updates, chunks);
    EXPECT_EQ(terminal->primaryEngine().storage()->editingBatches(), static_cast<std::uint64_t>(chunks));
}

TEST_F(TerminalTest, SmallChunksAndLargeOnesFromAThreadKeepTheirOrder)
{
    // Echo-sized chunks may be applied on the producer's thread when the engine is idle, larger ones go
    // through the running queue: mixed, they still appear in the order received.
    constexpr int rounds = 40;
    std::string expected;
    for (int i = 0; i < rounds; ++i)
    {
        expected += "s" + std::to_string(i) + "\n";
        for (int j = 0; j < 40; ++j)
            expected += "L" + std::to_string(i) + "-" + std::to_string(j) + "\n";
    }
    std::thread producer([&] {
        for (int i = 0; i < rounds; ++i)
        {
            terminal->receive("s" + std::to_string(i) + "\r\n");
            std::string large;
            for (int j = 0; j < 40; ++j)
                large += "L" + std::to_string(i) + "-" + std::to_string(j) + "\r\n";
            terminal->receive(std::move(large));
        }
    });
    waitForUpdates(2 * rounds);
    producer.join();
    EXPECT_EQ(terminal->contents(), expected + "\n");
}

TEST_F(TerminalTest, ChunksFromTheMainThreadReturnAtOnceAndKeepTheirOrder)
{
    // More chunks than slots: the main thread must not wait for one.
    constexpr int chunks = 2 * Terminal::ScanSlots + 2;
    std::string expected;
    for (int i = 0; i < chunks; ++i)
    {
        terminal->receive(std::to_string(i % 10));
        expected += std::to_string(i % 10);
    }
    EXPECT_EQ(recorder->updates, 0);
    waitForUpdates(chunks);
    EXPECT_EQ(terminal->contents(), expected + "\n");
}

TEST_F(TerminalTest, AChunkBeyondTheScanSlotsWaitsForTheFirstCommit)
{
    constexpr int slots = Terminal::ScanSlots;
    std::atomic<int> accepted{0};
    std::atomic<int> updatesWhenLastReturned{-1};
    std::thread producer([&] {
        for (int i = 0; i <= slots; ++i)
        {
            terminal->receive("x");
            if (++accepted == slots + 1)
                updatesWhenLastReturned = recorder->updates.load();
        }
    });
    // As many as there are slots are accepted without the main queue running; one more returns only
    // after a commit.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (accepted < slots && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(accepted.load() >= slots, true);
    EXPECT_LT(accepted.load(), slots + 1);
    waitForUpdates(slots + 1);
    producer.join();
    EXPECT_GE(updatesWhenLastReturned.load(), 1);
    EXPECT_EQ(terminal->contents(), std::string(slots + 1, 'x') + "\n");
}

TEST_F(TerminalTest, ChunksQueuedBehindEachOtherKeepABatchAndACursorEach)
{
    // Chunks too large to be applied on the producer's thread queue up behind each other; however the
    // main queue is woken for them, each is committed on its own, in order, with its own cursor.
    auto cathode = std::make_unique<FakeCathode>();
    auto* view = cathode.get();
    terminal->attach(std::move(cathode), velk::test::gridSize(80, 24));
    constexpr int chunks = 48;
    std::vector<Coord> expected;
    std::vector<std::string> sent;
    for (int i = 0; i < chunks; ++i)
    {
        std::string chunk;
        for (int j = 0; j < 40; ++j)
            chunk += "chunk " + std::to_string(i) + " line " + std::to_string(j) + "\r\n";
        const int row = i % 20;
        const int column = (i * 7) % 60;
        chunk += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
        sent.push_back(std::move(chunk));
        expected.push_back(Coord{column, row});
    }
    ASSERT_GT(sent.front().size(), 512u); // more than an echo-sized chunk
    std::thread producer([&] {
        for (auto& chunk : sent)
            terminal->receive(chunk);
    });
    waitForUpdates(chunks);
    producer.join();
    EXPECT_EQ(recorder->updates, chunks);
    EXPECT_EQ(terminal->primaryEngine().storage()->editingBatches(), static_cast<std::uint64_t>(chunks));
    std::vector<Coord> seen;
    for (const auto& cursor : view->cursors)
        seen.push_back(cursor.coord);
    EXPECT_EQ(seen, expected);
}

TEST_F(TerminalTest, AShownViewsBatchDoesNotWaitForAHiddenOnesCommit)
{
    auto cathode = std::make_unique<FakeCathode>();
    auto* view = cathode.get();
    terminal->attach(std::move(cathode), velk::test::gridSize(80, 24));
    view->shown = false;
    terminal->receive("a");
    waitForUpdates(1); // the commit learns that the view is hidden
    // From here on the main queue is pumped as an event loop does, with deferred work resting long after
    // the pass below: only the queue's own tasks run.
    auto pumpOwnTasks = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline)
        {
            dispatch::drainMainFor(1s, 1s, 1h);
            std::this_thread::yield();
        }
        return done();
    };
    dispatch::asyncMainDeferred([] {});
    dispatch::drainMainFor(1s, 1s, 1h);

    terminal->receive("b"); // its commit waits on the deferred lane
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!dispatch::mainQueueDue() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(dispatch::mainQueueDue());
    view->shown = true;
    terminal->cathodeDidShow();
    ASSERT_TRUE(pumpOwnTasks([&] { return recorder->updates >= 2; }));
    terminal->receive("c");
    EXPECT_TRUE(pumpOwnTasks([&] { return recorder->updates >= 3; })) << "updates: " << recorder->updates;
    dispatch::drainMain();
    EXPECT_EQ(terminal->contents(), "abc\n");
}

TEST_F(TerminalTest, AnEmptyChunkStillCommits)
{
    auto cathode = std::make_unique<FakeCathode>();
    auto* view = cathode.get();
    terminal->attach(std::move(cathode), velk::test::gridSize(80, 24));
    EXPECT_TRUE(terminal->isAttached());
    EXPECT_FALSE(view->transceiver.expired());
    terminal->receive("");
    waitForUpdates(1);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"will", "did"}));
    EXPECT_EQ(view->cursors.size(), 1u);
    EXPECT_EQ(view->stashes, 1);
    EXPECT_TRUE(recorder->outputs.empty());
}

TEST_F(TerminalTest, CursorSnapshotReachesTheView)
{
    auto cathode = std::make_unique<FakeCathode>();
    auto* view = cathode.get();
    terminal->attach(std::move(cathode), velk::test::gridSize(80, 24));
    terminal->receive("ab\r\ncd\x1b[?25l\x1b[5 q\x1b[?2004h");
    waitForUpdates(1);
    const Cursor expected{Coord{2, 1}, 5, false, CursorShape::beam, true};
    EXPECT_EQ(terminal->cursor(), expected);
    ASSERT_EQ(view->cursors.size(), 1u);
    EXPECT_EQ(view->cursors[0], expected);
    EXPECT_EQ(view->flags[0],
              TerminalFlags::autoWrapMode | TerminalFlags::autoRepeatMode | TerminalFlags::bracketedPaste);
}

TEST_F(TerminalTest, ReportsLeaveInTheCommitListAndNotificationsAfter)
{
    terminal->receive("\x1b]0;Title\x07\x1b[5n\x1b]7;file:///tmp\x07");
    waitForUpdates(1);
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"will", "send \x1b[0n", "title Title", "cwd file:///tmp", "did"}));
    EXPECT_TRUE(recorder->outputs.empty()) << "no printable text, no output-text call";

    terminal->receive("ab\tc\r\nd");
    waitForUpdates(2);
    EXPECT_EQ(recorder->outputs, std::vector<std::string>{"ab\tc\nd"});
}

// What each chunk prints reaches the delegate only while the terminal is asked for it, and the screen is
// the same either way: the switch only spares the text.
TEST_F(TerminalTest, OutputTextFollowsItsSwitchAndLeavesTheScreenAlone)
{
    struct Case
    {
        std::vector<std::string> chunks;
        std::vector<std::string> printed; // one per chunk that prints something
    };
    const std::vector<Case> cases{
        {{"plain\r\n", "text"}, {"plain\n", "text"}},
        {{"\x1b[1;31mred\x1b[m \x1b[4", "mu\x1b[0m\r\n"}, {"red ", "u\n"}},
        {{"\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81\tx"}, {"\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81\tx"}},
        // A character cut between chunks is printed whole, by the chunk that completes it.
        {{"a\xe4\xb8", "\xad\x62"}, {"a", "\xe4\xb8\xad\x62"}}, // \x62: b
        {{"\x1b[2J\x1b[H", "\x1b]0;title\x07"}, {}},
    };
    for (const auto& c : cases)
    {
        std::string screens[2];
        for (const bool on : {true, false})
        {
            auto delegate = std::make_shared<Recorder>();
            auto own = Terminal::create(Theme{}, CursorShape::block, Font{"Mono", 12},
                                        velk::test::gridSize(20, 4), false, delegate);
            own->setOutputsText(on);
            for (const auto& chunk : c.chunks)
                own->receive(chunk);
            ASSERT_TRUE(dispatch::runMainUntil(
                [&] { return delegate->updates >= static_cast<int>(c.chunks.size()); }, 20s));
            dispatch::drainMain();
            EXPECT_EQ(delegate->outputs, on ? c.printed : std::vector<std::string>{}) << c.chunks[0];
            const auto cursor = own->cursor();
            screens[on] = own->readableContents() + std::to_string(cursor.coord.x) + "," +
                          std::to_string(cursor.coord.y);
        }
        EXPECT_EQ(screens[true], screens[false]) << c.chunks[0];
    }
}

// Flipped between chunks, the switch holds from the next one on, for the host's bytes and for what the
// terminal prints itself.
TEST_F(TerminalTest, OutputTextSwitchedBetweenChunksHoldsFromTheNextOne)
{
    EXPECT_TRUE(terminal->outputsText()) << "on unless a delegate turns it off";
    terminal->setOutputsText(false);
    terminal->receive("a");
    waitForUpdates(1);
    terminal->setOutputsText(true);
    terminal->receive("b");
    terminal->print("c");
    waitForUpdates(3);
    terminal->setOutputsText(false);
    terminal->print("d");
    terminal->newLine();
    terminal->receive("e");
    waitForUpdates(6);
    dispatch::drainMain();
    EXPECT_EQ(recorder->outputs, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(terminal->contents(), "abcd\ne\n");
}

TEST_F(TerminalTest, BellsRingAtMostEveryFewTenthsOfASecond)
{
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::setClock(clock);
    clock->advance(100s);
    terminal->receive("\x07");
    waitForUpdates(1);
    clock->advance(300ms);
    terminal->receive("\x07");
    waitForUpdates(2);
    EXPECT_EQ(recorder->bells, 1);

    terminal->resetLastRingTimestamp(); // a key-up lets the next bell ring at once
    terminal->receive("\x07");
    waitForUpdates(3);
    EXPECT_EQ(recorder->bells, 2);

    clock->advance(600ms);
    terminal->receive("\x07");
    waitForUpdates(4);
    EXPECT_EQ(recorder->bells, 3);
    dispatch::resetClock();
}

TEST_F(TerminalTest, GridSizeReportsOnlyRealChanges)
{
    terminal->cathodeDidChangeGridSize(velk::test::gridSize(80, 24));
    winsize pixelsOnly = velk::test::gridSize(80, 24);
    pixelsOnly.ws_xpixel = 640;
    terminal->cathodeDidChangeGridSize(pixelsOnly);
    EXPECT_TRUE(recorder->sizes.empty());

    terminal->cathodeDidChangeGridSize(velk::test::gridSize(132, 43));
    terminal->cathodeDidChangeGridSize(velk::test::gridSize(132, 43));
    ASSERT_EQ(recorder->sizes.size(), 1u);
    EXPECT_EQ(misc::description(recorder->sizes[0]), "GridSize(132, 43)");
    EXPECT_EQ(misc::description(terminal->gridSize()), "GridSize(132, 43)");
    waitForUpdates(1);
    EXPECT_EQ(misc::description(terminal->primaryEngine().gridSize()), "GridSize(132, 43)");
}

TEST_F(TerminalTest, AnEqualThemeFeedsNothing)
{
    terminal->setTheme(Theme{});
    terminal->receive("marker");
    waitForUpdates(1);
    Theme other;
    other.textColor = Color::fromRGBA(1, 0, 0, 1);
    terminal->setTheme(other);
    waitForUpdates(2);
    terminal->receive("!");
    waitForUpdates(3);
    EXPECT_EQ(recorder->updates, 3);
    EXPECT_EQ(terminal->theme(), other);
}

TEST_F(TerminalTest, TheViewFollowsTheAlternateScreenAfterTheCommit)
{
    terminal->receive("primary text");
    waitForUpdates(1);
    terminal->receive("\x1b[?1049hfull screen");
    EXPECT_EQ(terminal->contents(), "primary text\n") << "the switch has not reached the main queue yet";
    waitForUpdates(2);
    EXPECT_TRUE(terminal->usingAlternateScreenBuffer());
    EXPECT_EQ(terminal->contents(), "full screen\n");
    EXPECT_EQ(terminal->primaryContents(), "primary text\n");

    terminal->receive("\x1b[?1049l");
    waitForUpdates(3);
    EXPECT_FALSE(terminal->usingAlternateScreenBuffer());
    EXPECT_EQ(terminal->contents(), "primary text\n");
}

TEST_F(TerminalTest, LocalMessagesAndFontChangesTakeTheSamePath)
{
    terminal->print("banner");
    terminal->newLine();
    terminal->setTextFont(Font{"Other", 14});
    waitForUpdates(3);
    EXPECT_EQ(terminal->contents(), "banner\n\n");
    EXPECT_EQ(terminal->currentFont(), (Font{"Other", 14}));
    EXPECT_EQ(terminal->textFont(), (Font{"Other", 14}));

    terminal->send(U'\u00e9');
    EXPECT_EQ(recorder->events.back(), "send \xc3\xa9");
}

TEST_F(TerminalTest, AUserResetDropsAHalfReceivedSequence)
{
    terminal->receive("\x1b]0;never ends");
    terminal->feed({Token::fullReset(true, false)});
    terminal->receive("after");
    waitForUpdates(3);
    EXPECT_EQ(terminal->contents(), "after\n");
}

// A change of thin strokes or font on a running terminal: text written afterwards carries what a
// terminal made with the new setting gives it, whatever rendition and screen it is written in, and so
// does the text already there. "NoBold" has no bold face, so bold in it is drawn with a stroke.
struct AppearanceSwitch
{
    const char* name;
    bool thinBefore, thinAfter;
    const char* fontBefore;
    const char* fontAfter;
    friend void PrintTo(const AppearanceSwitch& s, std::ostream* os) { *os << s.name; }
};

struct WrittenAround
{
    const char* name;
    std::string before; // after the text already there, before the change
    std::string after;  // after the change; writes the character W
    friend void PrintTo(const WrittenAround& w, std::ostream* os) { *os << w.name; }
};

class AppearanceChange : public ::testing::TestWithParam<std::tuple<AppearanceSwitch, WrittenAround>>
{
  protected:
    std::shared_ptr<const FontMetrics> previousMetrics_ = fontMetrics();

    AppearanceChange()
    {
        setFontMetrics(std::make_shared<FixedFontMetrics>(std::set<std::string>{"NoBold"}));
    }
    ~AppearanceChange() override { setFontMetrics(previousMetrics_); }

    // The attributes of the storage the view shows at the first `c` written.
    static std::optional<Attributes> attributesOf(Terminal& terminal, char16_t c)
    {
        const Engine& shown =
            terminal.usingAlternateScreenBuffer() ? terminal.alternateEngine() : terminal.primaryEngine();
        const Storage& storage = *shown.storage();
        const std::size_t at = storage.string().find(c);
        if (at == std::u16string::npos)
            return std::nullopt;
        return storage.attributesAt(static_cast<std::int64_t>(at));
    }

    // The attributes at the first blank of the kind `key` marks.
    static std::optional<Attributes> blankAttributesOf(Terminal& terminal, std::string_view key)
    {
        const Engine& shown =
            terminal.usingAlternateScreenBuffer() ? terminal.alternateEngine() : terminal.primaryEngine();
        const Storage& storage = *shown.storage();
        for (std::int64_t at = 0; at < storage.length(); ++at)
            if (attributeIsTrue(storage.attributesAt(at), key))
                return storage.attributesAt(at);
        return std::nullopt;
    }
};

// Written before anything else: bold B and plain p, a tab's fill, blanks a move passed over, padding
// inserted at the row's start, and the row's end.
const std::string TextAlreadyThere = "\x1b[1mB\x1b[0mp\tq\x1b[3Cr\r\x1b[@";

TEST_P(AppearanceChange, LooksAsInATerminalMadeWithTheNewSetting)
{
    const AppearanceSwitch& change = std::get<0>(GetParam());
    const WrittenAround& written = std::get<1>(GetParam());
    const auto make = [](bool thin, const char* family, const std::shared_ptr<Recorder>& recorder) {
        return Terminal::create(Theme{}, CursorShape::block, Font{family, 12}, velk::test::gridSize(80, 24),
                                thin, recorder);
    };
    const auto run = [&written](Terminal& terminal, Recorder& recorder,
                                const std::function<void()>& between) {
        terminal.receive(TextAlreadyThere + written.before);
        int updates = 1;
        if (between)
        {
            between();
            ++updates;
        }
        terminal.receive(written.after);
        ++updates;
        ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder.updates >= updates; }, 20s));
    };

    auto switchedRecorder = std::make_shared<Recorder>();
    auto switched = make(change.thinBefore, change.fontBefore, switchedRecorder);
    // One change each, so one more commit.
    run(*switched, *switchedRecorder, [&] {
        if (change.thinBefore != change.thinAfter)
            switched->setUseThinStrokes(change.thinAfter);
        else
            switched->setTextFont(Font{change.fontAfter, 12});
    });
    auto freshRecorder = std::make_shared<Recorder>();
    auto fresh = make(change.thinAfter, change.fontAfter, freshRecorder);
    run(*fresh, *freshRecorder, {});

    const auto expectSame = [](const std::optional<Attributes>& actual,
                               const std::optional<Attributes>& expected) {
        ASSERT_EQ(actual.has_value(), expected.has_value());
        if (!expected)
            return;
        EXPECT_EQ(attribute<double>(*actual, NSStrokeWidthAttributeName),
                  attribute<double>(*expected, NSStrokeWidthAttributeName));
        EXPECT_TRUE(*actual == *expected);
    };
    for (char16_t c : {u'W', u'B', u'p', u'\n'})
    {
        SCOPED_TRACE(c == u'\n' ? std::string("line end") : std::string(1, static_cast<char>(c)));
        expectSame(attributesOf(*switched, c), attributesOf(*fresh, c));
    }
    for (std::string_view key : {VavuDudTabularAttribute, VavuDudVoidAttribute, VavuDudPaddingAttribute})
    {
        SCOPED_TRACE(std::string(key));
        expectSame(blankAttributesOf(*switched, key), blankAttributesOf(*fresh, key));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, AppearanceChange,
    ::testing::Combine(
        ::testing::Values(AppearanceSwitch{"ThinOn", false, true, "NoBold", "NoBold"},
                          AppearanceSwitch{"ThinOff", true, false, "NoBold", "NoBold"},
                          AppearanceSwitch{"ThinOnWithBoldFace", false, true, "Mono", "Mono"},
                          AppearanceSwitch{"FontLosesBold", false, false, "Mono", "NoBold"},
                          AppearanceSwitch{"FontGainsBoldThin", true, true, "NoBold", "Mono"}),
        ::testing::Values(WrittenAround{"RightAfter", "", "W"}, WrittenAround{"AfterReset", "", "\x1b[0mW"},
                          WrittenAround{"AfterBold", "", "\x1b[1mW"},
                          WrittenAround{"StillBold", "\x1b[1m", "W"},
                          WrittenAround{"ResetFromBold", "\x1b[1m", "\x1b[0mW"},
                          WrittenAround{"AlternateScreen", "", "\x1b[?1049hW"},
                          WrittenAround{"BoldInAlternateScreen", "\x1b[1m", "\x1b[?1049hW"},
                          WrittenAround{"BackFromAlternateScreen", "\x1b[?1049h", "\x1b[?1049lW"})),
    [](const auto& param) {
        return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
    });

} // namespace

TEST_F(TerminalTest, ReadableContentsShowTheFillerCells)
{
    terminal->receive("a\tb\x1b[?1049hx\ty");
    waitForUpdates(1);
    std::string bars;
    for (int i = 0; i < 7; ++i)
        bars += "\u2015";
    EXPECT_EQ(terminal->primaryContents().size(), terminal->readablePrimaryContents().size() - 7 * 2)
        << "each filler unit becomes one three-byte mark";
    EXPECT_EQ(terminal->readablePrimaryContents(), "a" + bars + "b\n");
    EXPECT_EQ(terminal->readableAlternateContents(), "x" + bars + "y\n");
    EXPECT_EQ(terminal->readableContents(), terminal->readableAlternateContents()) << "the shown screen";
}
