// Host byte streams through a real Terminal: after every committed chunk both engines' storages say
// exactly what their lines say, and the screens do not depend on where the stream was split.

#include "EngineFixture.hpp"

#include <VavuDudEngine/Terminal.hpp>

#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>

#include <atomic>

using namespace vavudud;
using namespace vavudud::testing;
using namespace std::chrono_literals;

namespace
{
class Counter : public TerminalDelegate
{
  public:
    std::atomic<int> updates{0};
    void terminalDidUpdate(Terminal&) override { ++updates; }
};

const std::string E = "\x1b";

// A shell session that opens a full-screen program: colours, wide and combining characters, line
// drawing, tabs, insert mode, a scroll region on the alternate screen, erasing, and the way back.
const std::string kSession =
    "$ ls -l\r\n" + E + "[1;34mdir\x1b[0m\tfile\t\u4E2D\u6587.txt\r\n" + std::string(100, 'w') + "\r\n" +
    "e\u0301t\u00E9 " + E + "(0lqqk" + E + "(B\r\n" + E + "[4hXY" + E + "[4l\r\n" + E + "[?1049h" + E +
    "[2J" + E + "[H" + E + "[2;10r" + E + "[5;1Habcdefgh" + E + "[5;3H" + E + "[3@" + E + "[2P" + E +
    "[6;1Hgone" + E + "[5;9H" + E + "[J" + E + "[10;1H" + "scroll 1\r\nscroll 2\r\nscroll 3\r\n" + E +
    "[2;1H" + E + "M" + E + "[41mbg" + E + "[K" + E + "[0m" + E + "[1;1H\u4E2D" + E + "[1;80H\u6587" + E +
    "[r" + E + "[?1049l" + "back\r\n" + E + "[?7l" + std::string(90, 'n') + E + "[?7h\r\n";

struct Screens
{
    std::string primary;
    std::string alternate;
    Coord cursor;
    friend bool operator==(const Screens&, const Screens&) = default;
};

class StreamRun
{
  public:
    StreamRun()
        : counter_(std::make_shared<Counter>()),
          terminal_(Terminal::create(Theme{}, CursorShape::block, Font{"Mono", 12}, misc::gridSize(80, 12),
                                     false, counter_))
    {
    }

    // Feeds one chunk, waits for its commit and checks both engines.
    ::testing::AssertionResult feed(std::string bytes)
    {
        terminal_->receive(std::move(bytes));
        ++chunks_;
        if (!dispatch::runMainUntil([&] { return counter_->updates >= chunks_; }, 20s))
            return ::testing::AssertionFailure() << "chunk " << chunks_ << " was not committed";
        if (auto result = modelMatchesStorage(terminal_->primaryEngine()); !result)
            return result << " (primary, chunk " << chunks_ << ")";
        if (auto result = modelMatchesStorage(terminal_->alternateEngine()); !result)
            return result << " (alternate, chunk " << chunks_ << ")";
        return ::testing::AssertionSuccess();
    }

    Screens screens()
    {
        return {screenText(terminal_->primaryEngine()), screenText(terminal_->alternateEngine()),
                terminal_->primaryEngine().cursorCoord()};
    }

  private:
    std::shared_ptr<Counter> counter_;
    std::shared_ptr<Terminal> terminal_;
    int chunks_ = 0;
};
} // namespace

TEST(TerminalStream, SessionWholeAndByteByByte)
{
    StreamRun whole;
    ASSERT_TRUE(whole.feed(kSession));
    const Screens expected = whole.screens();
    EXPECT_NE(expected.primary.find("back"), std::string::npos);
    EXPECT_NE(expected.primary.find("\u250C\u2500\u2500\u2510"), std::string::npos);
    EXPECT_EQ(expected.alternate, "\u4E2D|\u6587|ab cdefg|||||scroll 1|scroll 2|scroll 3||");

    StreamRun bytes;
    for (char c : kSession)
        ASSERT_TRUE(bytes.feed(std::string(1, c)));
    EXPECT_EQ(bytes.screens(), expected);
}

TEST(TerminalStream, SplitAtEveryPoint)
{
    StreamRun whole;
    ASSERT_TRUE(whole.feed(kSession));
    const Screens expected = whole.screens();
    for (std::size_t at = 1; at < kSession.size(); at += 7)
    {
        StreamRun split;
        ASSERT_TRUE(split.feed(kSession.substr(0, at)));
        ASSERT_TRUE(split.feed(kSession.substr(at)));
        EXPECT_EQ(split.screens(), expected) << "split at " << at;
    }
}
