// A local shell as a terminal tab runs it: the real helper and login in a temporary runtime folder, the
// tab a stand-in with a real Terminal.

#include "../support/SessionsSupport.hpp"

#include <VelkSessions/LocalShell.hpp>
#include <VelkSessions/OpenSSHLauncher.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <random>

namespace
{

using namespace velk::sessions;
namespace fs = std::filesystem;
using sessions::test::HelperBundle;
using sessions::test::TabStandIn;

// Without line editing bash reads in canonical mode, as a program asking for a password does.
constexpr const char* plainBash = "/bin/bash --noprofile --norc --noediting";

class LocalShellEndToEnd : public testing::Test
{
  protected:
    void open(std::optional<std::string> command = std::string(plainBash), winsize size = {24, 80, 0, 0},
              bool withTerminal = true)
    {
        if (withTerminal)
            tab->makeTerminal(size);
        shell = LocalShell::create(std::nullopt, std::move(command), tab);
        tab->shell = shell;
        shell->start(size, "xterm-256color", false);
    }
    // Waits until everything posted to the shell queue so far has run; false when it did not within
    // the patience, and the test cannot go on.
    [[nodiscard]] bool settleShellQueue()
    {
        // Shared with the task, which runs later when the wait gives up first.
        auto done = std::make_shared<std::atomic<bool>>(false);
        shell->queue()->async([done] { *done = true; });
        return dispatch::runMainUntil([&] { return done->load(); }, e2e::Patience);
    }
    bool waitForOutput()
    {
        return dispatch::runMainUntil([&] { return tab->receivedSize() > 0; }, e2e::Patience);
    }
    void TearDown() override
    {
        if (shell)
            shell->terminate();
        shell.reset();
        dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(0));
    }

    HelperBundle bundle{{VELK_TEST_LOGIN, VELK_TEST_WORKER}};
    std::shared_ptr<TabStandIn> tab = std::make_shared<TabStandIn>();
    std::shared_ptr<LocalShell> shell;
};

TEST_F(LocalShellEndToEnd, StartsOnAPseudoTerminalAndRunsWhatIsTyped)
{
    ASSERT_TRUE(bundle.start());
    open();
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] { return !tab->events.empty() && tab->events.front().starts_with("start /dev/pts/"); },
        e2e::Patience))
        << testing::PrintToString(tab->events);
    // What the command prints differs from what was typed.
    tab->type("echo $((40+2))\n");
    EXPECT_TRUE(tab->screenShows("42")) << tab->received();

    tab->type("exit 0\n");
    ASSERT_TRUE(tab->waitFor("clean"));
    EXPECT_EQ(shell->exitStatus(), 0);
}

TEST_F(LocalShellEndToEnd, AnUncleanExitIsReportedSo)
{
    ASSERT_TRUE(bundle.start());
    open();
    ASSERT_TRUE(waitForOutput());
    tab->type("exit 1\n");
    ASSERT_TRUE(tab->waitFor("unclean"));
    EXPECT_EQ(shell->exitStatus(), 256);
    EXPECT_FALSE(tab->has("clean"));
}

TEST_F(LocalShellEndToEnd, GridSizeChangesReachThePseudoTerminalOnlyWhenRowsOrColumnsDiffer)
{
    ASSERT_TRUE(bundle.start());
    open();
    ASSERT_TRUE(waitForOutput());
    // The same rows and columns with other pixel sizes: no TIOCSWINSZ, so the pixels stay as they were.
    shell->changeGridSize(winsize{24, 80, 999, 777});
    ASSERT_TRUE(settleShellQueue());
    const std::string probe =
        "python3 -c 'import fcntl,termios,struct;print(\"size\",*struct.unpack(\"4H\",fcntl.ioctl(0,"
        "termios.TIOCGWINSZ,bytes(8))))'\n";
    tab->type(probe);
    EXPECT_TRUE(tab->screenShows("size 24 80 0 0"));

    shell->changeGridSize(winsize{30, 100, 640, 480});
    ASSERT_TRUE(settleShellQueue());
    tab->type("stty size\n");
    EXPECT_TRUE(tab->screenShows("30 100"));
    tab->type(probe);
    EXPECT_TRUE(tab->screenShows("size 30 100 640 480"));
}

TEST_F(LocalShellEndToEnd, PasswordModeIsReportedOnceEachWay)
{
    ASSERT_TRUE(bundle.start());
    open();
    ASSERT_TRUE(waitForOutput());
    tab->type("stty -echo; echo silent\n");
    ASSERT_TRUE(tab->waitFor("prompting"));
    tab->type("echo $((2+2))still\n");
    ASSERT_TRUE(tab->screenShows("4still"));
    tab->type("stty echo; echo loud\n");
    ASSERT_TRUE(tab->waitFor("not prompting"));
    tab->type("echo $((3+3))loud\n");
    ASSERT_TRUE(tab->screenShows("6loud"));
    ASSERT_TRUE(settleShellQueue());
    dispatch::drainMain();
    EXPECT_EQ(tab->count("prompting"), 1);
    EXPECT_EQ(tab->count("not prompting"), 1);
}

TEST_F(LocalShellEndToEnd, AMissingCustomCommandShowsItsText)
{
    ASSERT_TRUE(bundle.start());
    open("/nonexistent/velk-command --flag");
    ASSERT_TRUE(tab->waitFor("unclean"));
    EXPECT_EQ(tab->events.front(), "fail [Command not found: /nonexistent/velk-command --flag]\r\n\r\n"
                                   "[Could not create a new process and open a pseudo-tty.]");
}

TEST_F(LocalShellEndToEnd, NoHelperRunningEndsTheSessionAndSaysSo)
{
    open();
    ASSERT_TRUE(tab->waitFor("unclean"));
    EXPECT_EQ(tab->events, (std::vector<std::string>{
                               "fail [Could not create a new process and open a pseudo-tty.]", "unclean"}));
}

TEST_F(LocalShellEndToEnd, AKilledHelperIsStartedAgainForTheNextShell)
{
    ASSERT_TRUE(bundle.start());
    const pid_t killed = bundle.helper();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ::waitpid(killed, nullptr, 0);
    int starts = 0;
    VelkHelperConnection::setHelperStarter([&] {
        ++starts;
        (void)bundle.start();
    });
    open();
    const bool started = dispatch::runMainUntil(
        [&] { return !tab->events.empty() && tab->events.front().starts_with("start /dev/pts/"); },
        e2e::Patience);
    VelkHelperConnection::setHelperStarter({});
    ASSERT_TRUE(started) << testing::PrintToString(tab->events);
    EXPECT_EQ(starts, 1);
    EXPECT_NE(bundle.helper(), killed);
    tab->type("echo $((40+2))\n");
    EXPECT_TRUE(tab->screenShows("42")) << tab->received();
}

TEST_F(LocalShellEndToEnd, TenMegabytesOfCatArriveIntactWhileTheMainQueueRuns)
{
    ASSERT_TRUE(bundle.start());
    // Printable bytes without line feeds: the terminal's output processing leaves them as they are.
    std::string content(10 << 20, ' ');
    std::mt19937 random(17);
    for (auto& c : content)
        c = static_cast<char>('!' + random() % 90);
    auto file = fs::temp_directory_path() / ("velk-cat-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << content;

    open(std::string(plainBash), {24, 80, 0, 0}, false);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !tab->events.empty(); }, e2e::Patience));
    ASSERT_TRUE(tab->events.front().starts_with("start /dev/pts/"));
    const std::string marker = "END-OF-CAT";
    const std::string command =
        "cat " + file.string() + "; echo; echo " + marker.substr(0, 3) + "''" + marker.substr(3) + "\n";
    shell->write(velk::sessions::Bytes(command.begin(), command.end()));

    // A probe on the main queue keeps its rhythm while the bytes flow.
    auto probes = std::make_shared<std::atomic<int>>(0);
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [probes, running, weak = std::weak_ptr<std::function<void()>>(tick)] {
        ++*probes;
        if (auto again = weak.lock(); again && *running)
            dispatch::Queue::main().asyncAfter(std::chrono::milliseconds(5), [again] { (*again)(); });
    };
    dispatch::Queue::main().async([tick] { (*tick)(); });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return tab->received().find(marker) != std::string::npos; },
                                       std::chrono::seconds(120)));
    fs::remove(file);
    *running = false;
    EXPECT_GT(probes->load(), 1);
    auto received = tab->received();
    EXPECT_NE(received.find(content), std::string::npos) << "received " << received.size() << " bytes";
}

TEST(LocalShellOutdatedHelper, GetsNoAndTheTextEndsWithALineFeed)
{
    HelperBundle bundle({VELK_TEST_LOGIN, VELK_TEST_WORKER}, "5.9");
    ASSERT_TRUE(bundle.start());
    auto tab = std::make_shared<TabStandIn>();
    tab->makeTerminal({24, 80, 0, 0});
    auto shell = LocalShell::create(std::nullopt, std::nullopt, tab);
    shell->start({24, 80, 0, 0}, std::nullopt, false);
    ASSERT_TRUE(tab->waitFor("unclean"));
    EXPECT_EQ(tab->events.front(), "fail " + outdatedHelperMessage() + "\n");
    EXPECT_TRUE(tab->events.front().ends_with("\n"));
    EXPECT_FALSE(std::any_of(tab->events.begin(), tab->events.end(),
                             [](const auto& e) { return e.starts_with("start"); }));
    shell->terminate();
}

} // namespace
