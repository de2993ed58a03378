// The tab's output step with a real Terminal and a real profile store; a fake session of each kind.

#include <VelkSessions/LocalShell.hpp>
#include <VelkSessions/SessionOutput.hpp>

#include <VavuDudEngine/Terminal.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Misc/GridSize.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace
{

using namespace velk::sessions;
using velk::profiles::Profile;

// The host side of the terminal: what it types for the host.
class HostRecorder : public vavudud::TerminalDelegate
{
  public:
    // Collects whatever the terminal sends to the host, which is where a typed run command ends
    // up.
    void terminalSend(vavudud::Terminal&, std::string_view bytes) override { typed += bytes; }
    std::string typed;
};

// A fake tab whose state the tests read and set directly; the output step calls it from the reader
// queue.
class Tab : public TerminalTab
{
  public:
    std::shared_ptr<vavudud::Terminal> terminal() const override
    {
        std::lock_guard lock(mutex);
        return terminal_;
    }
    std::shared_ptr<Profile> profile() const override { return profile_; }
    bool isFirstDeal() const override { return firstDeal; }
    void setIsFirstDeal(bool value) override { firstDeal = value; }
    // Keeps every chunk as a separate string so tests can compare exact chunk boundaries.
    void trackRawOutput(const Bytes& bytes) override { tracked.emplace_back(bytes.begin(), bytes.end()); }

    // Mutable so the const terminal() can lock it; it guards terminal_ against a test resetting it
    // while a reader task reads it.
    mutable std::mutex mutex;
    std::shared_ptr<vavudud::Terminal> terminal_;
    std::shared_ptr<Profile> profile_;
    // Starts true, as for a freshly started session that has not yet produced output.
    bool firstDeal = true;
    std::vector<std::string> tracked;
};

// An SSH session as far as the output step can tell: anything that is not a local shell.
class OtherShell : public ShellInterface
{
  public:
    // Every member is a no-op; the shell's only role is to be a type other than LocalShell.
    std::shared_ptr<ShellDelegate> delegate() const override { return nullptr; }
    void setDelegate(std::weak_ptr<ShellDelegate>) override {}
    void write(Bytes) override {}
    void changeGridSize(winsize) override {}
    bool start(winsize, std::optional<std::string>, bool) override { return true; }
    void terminate() override {}
};

class SessionOutput : public testing::Test
{
  protected:
    // Each test gets a fresh store in a temporary home and a profile that asks to run "top" inside
    // the shell. The 80×24 terminal sends to the host recorder.
    void SetUp() override
    {
        auto opened = velk::profiles::ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
        ASSERT_TRUE(opened) << opened.error().description();
        stack = std::move(*opened);
        profile = Profile::insert(*stack->viewContext());
        profile->setRunCommand("top");
        profile->setRunCommandInsideShell(true);
        tab->profile_ = profile;
        tab->terminal_ =
            vavudud::Terminal::create(vavudud::Theme{}, vavudud::CursorShape::block,
                                      vavudud::Font{"Mono", 12}, misc::gridSize(80, 24), false, host);
    }

    // Delivers as a session does: on a reader queue, then lets the main queue run.
    void deliver(const ShellInterface& shell, std::string bytes)
    {
        // Capturing by reference is fine because onReader blocks until the task has run.
        onReader([&] { handleSessionOutput(tab, shell, Bytes(bytes.begin(), bytes.end())); });
        // Runs whatever the output step posted to the main queue, so checks made after deliver see
        // the typing and tracking.
        dispatch::drainMain();
    }
    // Off the main thread, as a session's reader queue; sync would run it right here.
    void onReader(const std::function<void()>& task)
    {
        // Waits on a semaphore rather than a synchronous dispatch, so the task runs on the reader
        // queue and not on the calling thread.
        dispatch::Semaphore done;
        reader->async([&] {
            task();
            done.signal();
        });
        done.wait();
    }
    bool screenShows(const std::string& text)
    {
        return dispatch::runMainUntil(
            [&] { return tab->terminal_->contents().find(text) != std::string::npos; });
    }

    velk::test::TempHome home;
    std::unique_ptr<velk::profiles::ProfileStack> stack;
    std::shared_ptr<Profile> profile;
    std::shared_ptr<HostRecorder> host = std::make_shared<HostRecorder>();
    std::shared_ptr<Tab> tab = std::make_shared<Tab>();
    dispatch::QueuePtr reader = dispatch::Queue::serial("test.reader");
    // Created but never started; the tests only need its type.
    std::shared_ptr<LocalShell> local = LocalShell::create(std::nullopt, std::nullopt, {});
    OtherShell ssh;
};

TEST_F(SessionOutput, LocalShellTypesTheRunCommandOnceAfterTheFirstOutput)
{
    // The first chunk from a local shell whose profile asks for it makes the host type the run
    // command plus a line feed, "top\n", and clears the first-deal flag.
    deliver(*local, "prompt$ ");
    EXPECT_EQ(host->typed, "top\n");
    EXPECT_FALSE(tab->firstDeal);
    deliver(*local, "more output");
    EXPECT_EQ(host->typed, "top\n") << "typed once";
    // Both chunks land on the screen back to back, so the typed command itself puts nothing on the
    // screen here.
    EXPECT_TRUE(screenShows("prompt$ more output"));
    // Tracking keeps each delivered chunk as its own entry, in arrival order.
    EXPECT_EQ(tab->tracked, (std::vector<std::string>{"prompt$ ", "more output"}));

    // The next start sets the flag again: one run command per start.
    tab->firstDeal = true;
    // Setting the flag again stands in for the next start, and exactly one more command is typed.
    deliver(*local, "again");
    EXPECT_EQ(host->typed, "top\ntop\n");
}

TEST_F(SessionOutput, RunCommandOnlyForLocalShellsThatAskForIt)
{
    // Any shell that is not a LocalShell gets no run command, yet its first output still clears
    // the flag.
    deliver(ssh, "ssh prompt");
    EXPECT_EQ(host->typed, "");
    EXPECT_FALSE(tab->firstDeal) << "the flag is consumed all the same";

    tab->firstDeal = true;
    // A local shell whose profile does not ask for the command inside the shell types nothing
    // either.
    profile->setRunCommandInsideShell(false);
    deliver(*local, "prompt");
    EXPECT_EQ(host->typed, "");
    EXPECT_FALSE(tab->firstDeal);
}

TEST_F(SessionOutput, InvalidUtf8IsShownAndTrackedUnchanged)
{
    // The two bytes in the middle are not valid UTF-8, and the text around them must still reach
    // the screen.
    const std::string bytes = "ok \xff\xfe end";
    deliver(ssh, bytes);
    // The screen is updated on the main queue, so this waits for the tail first and then checks
    // the head directly.
    EXPECT_TRUE(screenShows(" end"));
    EXPECT_NE(tab->terminal_->contents().find("ok "), std::string::npos);
    ASSERT_EQ(tab->tracked.size(), 1u);
    EXPECT_EQ(tab->tracked[0], bytes) << "the tab decides what to track; its bytes arrive as they came";
}

TEST_F(SessionOutput, WithoutATerminalOutputIsStillTrackedAndConsumesTheFlag)
{
    {
        // The terminal is cleared under the same mutex that terminal() takes, because the reader
        // queue may be calling it.
        std::lock_guard lock(tab->mutex);
        tab->terminal_.reset();
    }
    deliver(*local, "unseen");
    EXPECT_EQ(tab->tracked, (std::vector<std::string>{"unseen"}));
    EXPECT_FALSE(tab->firstDeal);
}

TEST_F(SessionOutput, AClosedTabReceivesNothing)
{
    // The output is queued for the main queue while the tab is still alive.
    onReader([&] { handleSessionOutput(tab, *local, Bytes{'x'}); });
    std::weak_ptr<Tab> weak = tab;
    tab.reset();
    dispatch::drainMain();
    // The weak pointer expires after the drain, so the queued work left no strong reference to the
    // tab behind.
    EXPECT_TRUE(weak.expired());
}

} // namespace
