// The launch chain as the application runs it: an OpenSSHLauncher through the real helper to the real
// worker, which runs ssh against a throwaway sshd on 127.0.0.1 with arguments built from a profile's
// parameters (the key in the application-group folder, known_hosts seeded there).

#include "../support/SessionsSupport.hpp"
#include "Sshd.hpp"

#include <VelkSessions/OpenSSHLauncher.hpp>

#include <VelkProfiles/ParameterBuilder.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace
{

using namespace velk::sessions;
namespace fs = std::filesystem;
using e2e::Events;
using sessions::test::HelperBundle;
using worker::testing::Sshd;

Sshd& sshd()
{
    static Sshd server;
    return server;
}

// Records what the worker reports; ends the worker connection on the exit report, as the application does.
class RecordingResponder final : public e2e::QuietResponder
{
  public:
    void reportAuthenticating() override { events.add("authenticating"); }
    void reportConnected() override { events.add("connected"); }
    void reportExit(std::int64_t status) override
    {
        events.add("exit " + std::to_string(status));
        if (auto connection = xpc::Connection::current())
            connection->invalidate();
    }
    void askPassWithPrompt(std::string prompt, bool, xpc::Data,
                           xpc::Reply<std::optional<xpc::Data>, bool> reply) override
    {
        events.add("prompt " + prompt);
        reply(std::nullopt, true);
    }

    Events events;
};

class TestLauncher final : public OpenSSHLauncher
{
  public:
    static std::shared_ptr<TestLauncher> make()
    {
        auto launcher = std::shared_ptr<TestLauncher>(new TestLauncher());
        launcher->setLogCallback([events = launcher->events](logging::Level level, const std::string& text) {
            events->add("log " + std::to_string(static_cast<int>(level)) + " " + text);
        });
        return launcher;
    }
    void helperConnectionDidInvalidate() override
    {
        OpenSSHLauncher::helperConnectionDidInvalidate();
        ++invalidations;
        events->add("helperConnectionDidInvalidate");
    }
    void run(Responder responder, xpc::Endpoint endpoint, xpc::Strings args, xpc::FileHandle fin,
             xpc::FileHandle fout, xpc::FileHandle ferr, winsize gridSize, xpc::Dictionary environ) override
    {
        events->add("run");
        OpenSSHLauncher::run(std::move(responder), std::move(endpoint), std::move(args), std::move(fin),
                             std::move(fout), std::move(ferr), gridSize, std::move(environ));
    }
    void didFailToLaunch(const std::string& message) override
    {
        events->add("didFailToLaunch " + message);
        OpenSSHLauncher::didFailToLaunch(message);
    }

    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::atomic<int> invalidations{0};

  private:
    TestLauncher() : OpenSSHLauncher(false) {}
};

class LaunchChain : public testing::Test
{
  protected:
    void SetUp() override
    {
        data_ = e2e::makeTemporaryFolder("velk-data");
        ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
        auto ssh = e2e::makeGroupSshFolder(data_);
        key_ = e2e::installPrivateKey(ssh, sshd().key(), "id_test");
        std::ofstream(ssh / "known_hosts") << sshd().knownHostsLine();
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(data_, ignored);
    }

    // The arguments an SSH profile gives: key, port, destination, then the remote command.
    xpc::Strings arguments(const std::string& command)
    {
        velk::profiles::SSHParameterBuilder builder;
        builder.identityFile(key_.string());
        builder.destination(sshd().user(), std::string("127.0.0.1"), sshd().port());
        builder.append(command, true);
        return builder.xpcParams();
    }

    void launch(const std::shared_ptr<TestLauncher>& launcher, const std::string& command)
    {
        auto [outRead, outWrite] = pipe();
        output_ = std::move(outRead);
        launcher->launch(std::shared_ptr<velkxpc::SSHResponding>(responder), arguments(command),
                         xpc::FileHandle(), xpc::FileHandle::owning(std::move(outWrite)), xpc::FileHandle(),
                         winsize{24, 80, 0, 0}, openSSHEnvironment(false, "xterm-256color"));
    }
    static std::pair<velk::UniqueFd, velk::UniqueFd> pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        return {velk::UniqueFd(fds[0]), velk::UniqueFd(fds[1])};
    }
    bool wait(Events& events, const std::string& prefix)
    {
        return events.waitForPrefix(prefix, e2e::Patience);
    }
    // Whether no worker of the helper is left, looking again until patience runs out.
    static bool noWorkerLeft(pid_t helper)
    {
        return dispatch::runMainUntil([&] { return e2e::childrenOf(helper).empty(); }, e2e::Patience);
    }

    fs::path data_, key_;
    velk::UniqueFd output_;
    std::shared_ptr<RecordingResponder> responder = std::make_shared<RecordingResponder>();
};

TEST_F(LaunchChain, ConnectsAndTerminateEndsItWithOneInvalidation)
{
    HelperBundle bundle({VELK_TEST_WORKER, VELK_TEST_ASKPASS, VELK_TEST_LOGIN});
    ASSERT_TRUE(bundle.start());
    auto launcher = TestLauncher::make();
    launch(launcher, "sleep 600");
    ASSERT_TRUE(wait(responder->events, "connected"))
        << testing::PrintToString(responder->events.all()) << testing::PrintToString(launcher->events->all());
    EXPECT_TRUE(launcher->connection());
    EXPECT_TRUE(launcher->helperConnection());
    EXPECT_FALSE(launcher->sftpService()) << "an ssh worker offers no sftp service";

    launcher->terminate();
    ASSERT_TRUE(wait(*launcher->events, "helperConnectionDidInvalidate"));
    EXPECT_TRUE(noWorkerLeft(bundle.helper()));
    // A second invalidation would be the last thing the chain does, with no event after it: a short
    // wait gives it the time to show.
    dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(launcher->invalidations.load(), 1);
    EXPECT_FALSE(launcher->connection());
    EXPECT_FALSE(launcher->helperConnection());
}

TEST_F(LaunchChain, AWorkerThatExitsEndsTheChainOnce)
{
    HelperBundle bundle({VELK_TEST_WORKER, VELK_TEST_ASKPASS, VELK_TEST_LOGIN});
    ASSERT_TRUE(bundle.start());
    auto launcher = TestLauncher::make();
    launch(launcher, "echo through the launcher");
    ASSERT_TRUE(wait(*launcher->events, "helperConnectionDidInvalidate"))
        << testing::PrintToString(responder->events.all());
    EXPECT_EQ(responder->events.of({"exit"}), (std::vector<std::string>{"exit 0"}));
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(output_.get(), buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    EXPECT_NE(out.find("through the launcher"), std::string::npos) << out;
    EXPECT_EQ(launcher->invalidations.load(), 1);
}

TEST_F(LaunchChain, TerminateBeforeTheEndpointCancelsTheLaunch)
{
    HelperBundle bundle({VELK_TEST_WORKER, VELK_TEST_ASKPASS, VELK_TEST_LOGIN});
    ASSERT_TRUE(bundle.start());
    auto launcher = TestLauncher::make();
    launch(launcher, "sleep 600");
    launcher->terminate();
    ASSERT_TRUE(wait(*launcher->events, "helperConnectionDidInvalidate"));
    EXPECT_FALSE(launcher->helperConnection());
    EXPECT_TRUE(noWorkerLeft(bundle.helper()));
    EXPECT_TRUE(responder->events.of({"connected"}).empty());
}

TEST_F(LaunchChain, AnOutdatedHelperFailsTheLaunch)
{
    HelperBundle bundle({VELK_TEST_WORKER, VELK_TEST_ASKPASS, VELK_TEST_LOGIN}, "5.9");
    ASSERT_TRUE(bundle.start());
    auto launcher = TestLauncher::make();
    launch(launcher, "true");
    ASSERT_TRUE(wait(*launcher->events, "helperConnectionDidInvalidate"));
    auto failures = launcher->events->of({"didFailToLaunch"});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "didFailToLaunch " + outdatedHelperMessage());
    EXPECT_EQ(launcher->events->of({"log 6"}),
              (std::vector<std::string>{"log 6 " + outdatedHelperMessage()}));
    EXPECT_TRUE(launcher->events->of({"run"}).empty());
    EXPECT_TRUE(e2e::childrenOf(bundle.helper()).empty());
}

TEST_F(LaunchChain, ALauncherReleasedMidRunLeavesNoWorker)
{
    HelperBundle bundle({VELK_TEST_WORKER, VELK_TEST_ASKPASS, VELK_TEST_LOGIN});
    ASSERT_TRUE(bundle.start());
    auto launcher = TestLauncher::make();
    auto events = launcher->events;
    launch(launcher, "sleep 600");
    ASSERT_TRUE(wait(responder->events, "connected"));
    ASSERT_FALSE(e2e::childrenOf(bundle.helper()).empty());
    launcher.reset();
    EXPECT_TRUE(noWorkerLeft(bundle.helper()));
    EXPECT_TRUE(events->of({"helperConnectionDidInvalidate"}).empty())
        << "a launcher that is gone is told nothing";
}

} // namespace
