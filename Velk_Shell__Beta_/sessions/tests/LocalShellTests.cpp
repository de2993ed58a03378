// A local shell against a helper of our own in this process (its named service in a temporary runtime
// folder), which hands the shell a socket of our choosing instead of a pseudo-terminal.

#include <VelkSessions/LocalShell.hpp>
#include <VelkSessions/OpenSSHLauncher.hpp>

#include <VelkTestSupport/TempHome.hpp>

#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <mutex>

namespace
{

using namespace velk::sessions;
using velkxpc::VelkHelperServiceProtocol;

// Stands in for the helper service. A launch request first calls the shell side of the same
// connection to check `version_`. On acceptance it hands over `master` as the terminal, named
// "/dev/fake", at once or later through `heldHandOver`. On refusal it invalidates the connection
// without handing anything over. Its other calls do nothing.
class FakeHelper final : public VelkHelperServiceProtocol
{
  public:
    // The tests pass 6.2 for a helper the shell accepts and 5.9 for one it refuses.
    explicit FakeHelper(double version) : version_(version) {}
    void opensshDidLaunchWith(xpc::Endpoint) override {}
    void launchSSH() override {}
    void launchSFTP() override {}
    void launchDudeveWithGridSize(winsize, std::optional<std::string>, std::optional<std::string>,
                                  std::optional<xpc::Dictionary>,
                                  xpc::Reply<xpc::FileHandle, std::string> completion) override
    {
        // The connection the launch request arrived on. Setting its remote interface lets the fake
        // call `checkProtocolVersion` back on the shell that asked.
        auto connection = xpc::Connection::current();
        connection->setRemoteInterface<velkxpc::DudeveClientProtocol>();
        connection->remoteObjectProxy()
            .as<velkxpc::DudeveClientProtocol>()
            ->send<&velkxpc::DudeveClientProtocol::checkProtocolVersion>(
                version_, std::string("fake"), [this, completion, connection](bool accepted) {
                    // A refused version drops the connection. The shell then ends uncleanly
                    // without a start, as OutdatedHelperShowsTheTextAndEndsUncleanly expects.
                    if (!accepted)
                        return connection->invalidate();
                    auto handOver = [this, completion] {
                        // `master` keeps holding its descriptor after the hand-over, so a test can
                        // replace it with `reset` between rounds.
                        completion(xpc::FileHandle::borrowing(master.get()), "/dev/fake");
                    };
                    if (!holdTerminal)
                        return handOver();
                    // The hand-over waits here until the test thread calls `heldHandOver`. `asked`
                    // tells the test that the shell is now waiting for its terminal.
                    heldHandOver = std::move(handOver);
                    asked.signal();
                });
    }
    // One end of a socket pair plays the pseudo-terminal master. The other end is `peer_`, which
    // plays the program.
    velk::UniqueFd master;
    // Set before the shell starts: the terminal is handed over when the test calls heldHandOver, after
    // `asked` was signalled, as a slow helper would.
    bool holdTerminal = false;
    dispatch::Semaphore asked;
    std::function<void()> heldHandOver;

  private:
    double version_;
};

// Records what a shell reports so the tests can check the order and content of events and output.
class Tab : public ShellDelegate
{
  public:
    void shellDidReceive(ShellInterface&, const Bytes& data) override
    {
        std::lock_guard lock(mutex);
        // Only the first chunk of output can set this, because later chunks find `output`
        // non-empty. It flags output that reached the tab before `setIsFirstDeal`.
        if (output.empty() && !firstDealSet)
            outputBeforeFirstDeal = true;
        output.append(data.begin(), data.end());
    }
    void shellDidStartWithName(ShellInterface&, const std::string& name) override
    {
        events.push_back("start " + name);
    }
    void shellDidTerminateCleanly(ShellInterface&, bool cleanly) override
    {
        events.push_back(cleanly ? "clean" : "unclean");
    }
    void shellDidChangeTitle(ShellInterface&, const std::string& title) override
    {
        events.push_back("title " + title);
    }
    void shellIsPromptingForPassword(ShellInterface&, bool prompting) override
    {
        events.push_back(prompting ? "prompting" : "not prompting");
    }
    void shellDidFailWithMessage(ShellInterface&, const std::string& message) override
    {
        events.push_back("fail " + message);
    }
    // `firstDealSet` is written under the same lock `shellDidReceive` reads it with, so the order
    // the two calls arrive in is what the flag records.
    void setIsFirstDeal(bool) override
    {
        events.push_back("first deal");
        std::lock_guard lock(mutex);
        firstDealSet = true;
    }

    // Searches `events` without the lock, so it is only called from the main thread.
    bool has(const std::string& event) const
    {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    std::vector<std::string> events; // main thread
    std::mutex mutex;                // output and the two flags
    std::string output;
    bool firstDealSet = false, outputBeforeFirstDeal = false;
};

// Each test gets its own runtime folder through `XDG_RUNTIME_DIR`, so the fake helper's named
// service lives there and nowhere else.
class LocalShellTest : public testing::Test
{
  protected:
    // With SIGPIPE ignored, a write to a socket whose other end is closed fails with EPIPE instead
    // of ending the test process. The failed-write test relies on the resulting "Broken pipe"
    // text.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
    // Stops the fake service before the members go, including the runtime folder it lives in.
    void TearDown() override
    {
        if (listener_)
            listener_->invalidate();
    }

    // Builds a fresh fake and socket pair and registers the service. Every connection exports the
    // same fake, kept alive by the delegate's copy of the pointer.
    void serve(double version)
    {
        helper_ = std::make_shared<FakeHelper>(version);
        int pair[2];
        // Both ends are non-blocking, so the test's reads of `peer_` inside `runMainUntil` return
        // at once when nothing is there.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        helper_->master.reset(pair[0]);
        peer_.reset(pair[1]);
        auto listener = xpc::Listener::service(std::string(velkxpc::HelperServiceName));
        ASSERT_TRUE(listener) << listener.error().description();
        listener_ = *listener;
        listener_->setDelegate([helper = helper_](const xpc::ConnectionPtr& connection) {
            connection->setExported<VelkHelperServiceProtocol>(helper);
            connection->resume();
            return true;
        });
        listener_->resume();
    }

    // The shell reports to the `tab_` current at this call. Replacing `tab_` later does not
    // redirect a shell already made.
    std::shared_ptr<LocalShell> startShell()
    {
        auto shell = LocalShell::create(std::nullopt, std::nullopt, tab_);
        shell->start(winsize{24, 80, 0, 0}, std::nullopt, false);
        return shell;
    }

    velk::test::TempDir runtime_;
    // Declared after `runtime_`, so the folder exists when the variable is set, and the variable
    // is restored before the folder is removed.
    velk::test::ScopedEnv env_{{"XDG_RUNTIME_DIR", runtime_.path().c_str()}};
    std::shared_ptr<FakeHelper> helper_;
    xpc::ListenerPtr listener_;
    velk::UniqueFd peer_;
    std::shared_ptr<Tab> tab_ = std::make_shared<Tab>();
};

// A shell's prompt is often waiting before the terminal is handed over. It must still come after the
// first-deal flag: the tab types a run command on the first output after that flag, and a flag coming
// behind the prompt made the next output "first" again, typing the command twice.
TEST_F(LocalShellTest, OutputWaitingAtTheStartComesAfterTheFirstDealFlag)
{
    // The ordering fault depends on timing, so it is tried 20 times, each with a new tab and a new
    // service.
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        tab_ = std::make_shared<Tab>();
        if (listener_)
            listener_->invalidate();
        serve(6.2);
        // The prompt waits in the socket before the shell even starts, so it is already there at
        // the hand-over.
        ASSERT_EQ(::write(peer_.get(), "ready$ ", 7), 7);
        auto shell = startShell();
        ASSERT_TRUE(dispatch::runMainUntil([&] {
            std::lock_guard lock(tab_->mutex);
            return tab_->output == "ready$ ";
        }));
        std::lock_guard lock(tab_->mutex);
        ASSERT_FALSE(tab_->outputBeforeFirstDeal) << "attempt " << attempt;
    }
}

TEST_F(LocalShellTest, StartsReadsAndWritesWithoutBlocking)
{
    serve(6.2);
    auto shell = startShell();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return tab_->has("start /dev/fake"); }));
    EXPECT_EQ(tab_->events.front(), "first deal") << "the flag is set just before the start is reported";

    ASSERT_EQ(::write(peer_.get(), "hello", 5), 5);
    ASSERT_TRUE(dispatch::runMainUntil([&] {
        std::lock_guard lock(tab_->mutex);
        return tab_->output == "hello";
    }));

    // Nobody reads the other end: far more than the socket takes goes in, and the main thread never waits.
    for (int i = 0; i < 64; ++i)
        shell->write(Bytes(64 * 1024, 'k'));
    shell->write({});
    bool probed = false;
    // If a write had stalled the main thread, this block would never run. `runMainUntil` would
    // then give up and the expectation would fail.
    dispatch::Queue::main().async([&] { probed = true; });
    EXPECT_TRUE(dispatch::runMainUntil([&] { return probed; }));
    EXPECT_FALSE(tab_->has("unclean"));

    // The shell is ended before its last reference goes, with about 4 MiB of input still
    // unwritten.
    shell->terminate();
    shell.reset();
}

TEST_F(LocalShellTest, InputTypedBeforeTheTerminalIsHandedOverReachesTheProgramFirst)
{
    serve(6.2);
    helper_->holdTerminal = true;
    auto shell = startShell();
    // Input written after this point and before `heldHandOver` has no terminal to go to yet and
    // must wait for it.
    ASSERT_TRUE(helper_->asked.waitFor(std::chrono::seconds(30)));
    shell->write(Bytes{'e', 'a', 'r', 'l', 'y', ' '});
    helper_->heldHandOver();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return tab_->has("start /dev/fake"); }));
    shell->write(Bytes{'l', 'a', 't', 'e', 'r'});
    std::string got;
    // "early " (6 bytes) and "later" (5 bytes) make 11. The non-blocking read returns -1 when the
    // socket is empty, and the loop simply polls again.
    ASSERT_TRUE(dispatch::runMainUntil([&] {
        char buffer[64];
        const auto n = ::read(peer_.get(), buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        return got.size() >= 11;
    })) << "the program read: "
        << got;
    EXPECT_EQ(got, "early later");
    shell->terminate();
}

TEST_F(LocalShellTest, AFailedWriteRacingTerminateNeverDeadlocks)
{
    serve(6.2);
    // Each shell reports to a tab of its own: a shell of an earlier round may still report its failed write
    // after it has ended, and that report is not the next shell's.
    for (int round = 0; round < 20; ++round)
    {
        // A new tab each round keeps a late failure report from an earlier shell out of this
        // round's events.
        tab_ = std::make_shared<Tab>();
        auto shell = startShell();
        ASSERT_TRUE(dispatch::runMainUntil([&] { return tab_->has("start /dev/fake"); }));
        // The shell's end of the socket is gone: every write fails.
        peer_.reset();
        // Two writes and a terminate race the failure report of the first write. The round must
        // still end with "unclean" within `runMainUntil`'s wait.
        shell->write(Bytes{'x'});
        shell->write(Bytes{'y'});
        shell->terminate();
        EXPECT_TRUE(dispatch::runMainUntil([&] { return tab_->has("unclean"); }));
        int pair[2];
        // A new pair for the next round. Resetting `master` closes the previous shell's socket
        // end.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        helper_->master.reset(pair[0]);
        peer_.reset(pair[1]);
    }
    // A failed write shows its text once and closes the channel for good.
    tab_ = std::make_shared<Tab>();
    // The last shell has no terminate racing it, so its failure report is checked in full.
    auto shell = startShell();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return tab_->has("start /dev/fake"); }));
    peer_.reset();
    shell->write(Bytes{'x'});
    ASSERT_TRUE(dispatch::runMainUntil([&] {
        return std::any_of(tab_->events.begin(), tab_->events.end(), [](const auto& e) {
            return e.starts_with("fail An error occured while writing channel: ");
        });
    }));
    EXPECT_TRUE(tab_->has("fail An error occured while writing channel: Broken pipe"));
    // The channel is already gone, so this write must add no second report.
    shell->write(Bytes{'y'});
    // Running a block on the shell's queue and then draining the main queue lets any second report
    // arrive before the count below.
    dispatch::Semaphore settled;
    shell->queue()->async([&] { settled.signal(); });
    settled.wait();
    dispatch::drainMain();
    EXPECT_EQ(std::count_if(tab_->events.begin(), tab_->events.end(),
                            [](const auto& e) { return e.starts_with("fail"); }),
              1)
        << testing::PrintToString(tab_->events);
}

// 5.9 is below what the shell accepts. The fail text comes first, with a trailing newline, and no
// start follows.
TEST_F(LocalShellTest, OutdatedHelperShowsTheTextAndEndsUncleanly)
{
    serve(5.9);
    auto shell = startShell();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return tab_->has("unclean"); }));
    EXPECT_EQ(tab_->events.front(), "fail " + outdatedHelperMessage() + "\n");
    EXPECT_FALSE(tab_->has("start /dev/fake"));
}

// Calls come from another thread, as they would from the helper's connection.
TEST_F(LocalShellTest, DudeveClientCountsANonNumberAsOutdatedAndIgnoresAGoneShell)
{
    auto shell = LocalShell::create(std::nullopt, std::nullopt, tab_);
    DudeveClient client(shell);
    std::optional<bool> reply;
    std::thread([&] {
        // NAN compares below any version, so it is refused like an outdated helper.
        client.checkProtocolVersion(NAN, "", [&](bool accepted) { reply = accepted; });
    }).join();
    EXPECT_EQ(reply, false);
    EXPECT_TRUE(dispatch::runMainUntil([&] { return !tab_->events.empty(); }));
    EXPECT_EQ(tab_->events.front(), "fail " + outdatedHelperMessage() + "\n");

    std::thread([&] {
        client.checkProtocolVersion(6.0, "", [&](bool accepted) { reply = accepted; });
    }).join();
    EXPECT_EQ(reply, true);

    tab_->events.clear();
    shell.reset();
    // With the shell gone, none of these calls reach the tab. The version check still replies,
    // with false.
    std::thread([&] {
        client.commandNotFound("/nowhere");
        client.didFailToLaunch();
        client.didChangeTitle("title");
        client.didExitWithStatus(0);
        client.checkProtocolVersion(1.0, "", [&](bool accepted) { reply = accepted; });
    }).join();
    dispatch::drainMain();
    EXPECT_TRUE(tab_->events.empty());
    EXPECT_EQ(reply, false) << "the reply is always sent";
}

// The last reference is dropped on the shell's own queue. Releasing it must not wait on that
// queue, or the block would never finish and `released` would never be signalled.
TEST_F(LocalShellTest, ReleasedFromItsOwnQueueWithoutWaitingOnIt)
{
    serve(6.2);
    auto shell = startShell();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return tab_->has("start /dev/fake"); }));
    auto queue = shell->queue();
    dispatch::Semaphore released;
    queue->async([&released, held = std::move(shell)]() mutable {
        held.reset();
        released.signal();
    });
    EXPECT_TRUE(released.waitFor(std::chrono::seconds(30)));
}

// No service is registered in the empty runtime folder, so the shell cannot reach a helper at all.
TEST_F(LocalShellTest, NoHelperEndsTheSessionUncleanly)
{
    auto shell = startShell();
    EXPECT_TRUE(dispatch::runMainUntil([&] { return tab_->has("unclean"); }));
}

} // namespace
