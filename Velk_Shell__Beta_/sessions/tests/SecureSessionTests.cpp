// The SSH session's state machine against a scripted worker: the launch hands over the responder, the
// test sends the worker's reports through it and ends the worker from another thread, as the helper
// connection's queue would. Timers run on a manual clock.

#include <VelkSessions/SecureSession.hpp>
#include <VelkSessions/SecureShell.hpp>

#include "NoKeychain.hpp"
#include "ScriptedPresenter.hpp"

#include <VelkAppCore/Notifications.hpp>
#include <VelkAppCore/VelkNotifications.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Foundation/NotificationCenter.hpp>
#include <Misc/Account.hpp>
#include <Misc/Utf8.hpp>
#include <Security/Keychain.hpp>
#include <VelkCore/UniqueFd.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace
{

using namespace velk::sessions;
using velk::app::RecordingNotificationBackend;
using velk::app::VelkNotifications;

// Records every launch's responder instead of starting a worker.
template <class Base>
class Scripted : public Base
{
  public:
    template <class... Args>
    static std::shared_ptr<Scripted> make(Args&&... args)
    {
        std::shared_ptr<Scripted> session(new Scripted(std::forward<Args>(args)...));
        session->setUp();
        return session;
    }
    std::vector<std::shared_ptr<SSHResponder>> responders;
    [[nodiscard]] SSHResponder& worker() { return *responders.back(); }

    // The worker's end as the helper connection's queue reports it.
    void endWorker()
    {
        std::atomic<bool> done = false;
        std::thread queue([&] {
            this->helperConnectionDidInvalidate();
            done = true;
        });
        dispatch::runMainUntil([&] { return done.load(); });
        queue.join();
        dispatch::drainMain();
    }

  protected:
    using Base::Base;
    void launchWorker(std::shared_ptr<SSHResponder> responder, xpc::Dictionary) override
    {
        responders.push_back(std::move(responder));
    }
};

using ScriptedSession = Scripted<SecureSession>;
using ScriptedShell = Scripted<SecureShell>;

struct Fixture : ::testing::Test
{
    Fixture()
    {
        dispatch::setClock(clock);
        VelkNotifications::shared().setBackend(notifications);
    }
    ~Fixture() override
    {
        VelkNotifications::shared().setBackend(nullptr);
        dispatch::resetClock();
    }

    std::shared_ptr<ScriptedSession> makeSession(std::int64_t retryAttempts, bool notify = true)
    {
        SecureSession::Config config;
        config.name = "box";
        config.address = "box.example";
        config.command = "ssh box";
        config.retryAttempts = retryAttempts;
        config.allowUserNotification = notify;
        auto logger = std::make_shared<logging::Logger>(
            "test", std::make_shared<logging::CallbackHandler>([this](const logging::Record& record) {
                std::lock_guard lock(mutex);
                lines.push_back(record.message);
            }),
            logging::Level::Trace);
        auto session = ScriptedSession::make(config, logger);
        token = foundation::NotificationCenter::defaultCenter().addObserver(
            std::string(velk::app::notifications::SessionStateDidChange), session.get(), nullptr,
            [this](const foundation::Notification& note) {
                if (const auto* state = note.info<SessionState>("newState"))
                    states.push_back(*state);
            });
        return session;
    }
    void retryTimerFires()
    {
        dispatch::drainMain();
        clock->advance(SecureSession::RetryDelay);
        dispatch::runMainUntil([] { return dispatch::drainMain() == 0; }, std::chrono::milliseconds(200));
    }
    std::vector<std::string> titles() const
    {
        std::vector<std::string> out;
        for (const auto& delivery : notifications->deliveries())
            out.push_back(delivery.content.title);
        return out;
    }
    std::vector<std::string> log()
    {
        std::lock_guard lock(mutex);
        return lines;
    }

    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    std::shared_ptr<RecordingNotificationBackend> notifications =
        std::make_shared<RecordingNotificationBackend>();
    std::vector<SessionState> states;
    foundation::ObserverToken token;
    std::mutex mutex;
    std::vector<std::string> lines;
};

using S = SessionState;

TEST_F(Fixture, RefusedConnectionsWalkTheRetryStatesAndNotifyOnce)
{
    auto session = makeSession(2);
    session->connect();
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        session->endWorker();
        retryTimerFires();
    }
    EXPECT_EQ(states,
              (std::vector<S>{S::connecting, S::abnormalDisconnect, S::retrying, S::connecting,
                              S::abnormalDisconnect, S::retrying, S::connecting, S::abnormalDisconnect}));
    EXPECT_EQ(titles(), std::vector<std::string>{"Connect Failed"});
    EXPECT_EQ(session->responders.size(), 3u);
    EXPECT_EQ(session->statusSummary.value(), "The OpenSSH process terminated unexpectedly.");
    auto deliveries = notifications->deliveries();
    EXPECT_EQ(deliveries[0].requestIdentifier, session->config().uuid.uuidString());
    EXPECT_EQ(deliveries[0].content.userInfo.at("SessionUID"), session->sessionUUID().uuidString());
    EXPECT_EQ(deliveries[0].content.subtitle, "box");
}

TEST_F(Fixture, InterruptedThenRestoredGetsItsRetriesBack)
{
    auto session = makeSession(1);
    session->connect();
    session->worker().reportConnected();
    dispatch::drainMain();
    EXPECT_EQ(session->lastState(), S::connected);
    session->endWorker();
    retryTimerFires();
    ASSERT_EQ(session->lastState(), S::connecting);
    EXPECT_EQ(session->retryRemains(), 0);
    EXPECT_TRUE(session->isRetrying());
    session->worker().reportConnected();
    dispatch::drainMain();
    EXPECT_EQ(titles(),
              (std::vector<std::string>{"Connected", "Connection Interrupted", "Connection Restored"}));
    EXPECT_EQ(session->retryRemains(), 1);
    EXPECT_FALSE(session->isRetrying());
}

TEST_F(Fixture, EndWhileAuthenticatingIsNeverRetried)
{
    auto session = makeSession(5);
    session->connect();
    session->worker().reportAuthenticating();
    dispatch::drainMain();
    session->worker().reportExit(255);
    session->endWorker();
    retryTimerFires();
    EXPECT_EQ(states, (std::vector<S>{S::connecting, S::authenticating, S::abnormalDisconnect}));
    EXPECT_FALSE(session->canRetry());
    EXPECT_EQ(session->exitStatus(), 255);
}

// A login that fails at a jump host, the last one or one before it (ProxyJump a,b), is no more retried
// than one at the target.
class EndWhileAHopAuthenticates : public Fixture, public ::testing::WithParamInterface<int>
{
};

TEST_P(EndWhileAHopAuthenticates, IsNeverRetried)
{
    auto session = makeSession(5);
    session->connect();
    session->worker().reportJumping();
    auto hop = session->worker().makeJumpResponder();
    for (int depth = 1; depth < GetParam(); ++depth)
        hop = hop->makeJumpResponder();
    hop->reportAuthenticating();
    dispatch::drainMain();
    session->worker().reportExit(255);
    session->endWorker();
    retryTimerFires();
    EXPECT_EQ(states, (std::vector<S>{S::connecting, S::jumping, S::authenticating, S::abnormalDisconnect}));
    EXPECT_FALSE(session->canRetry());
    EXPECT_EQ(session->responders.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Hops, EndWhileAHopAuthenticates, ::testing::Values(1, 2));

TEST_F(Fixture, DisconnectDuringTheWaitEndsAtOnceAndTheTimerDoesNothing)
{
    auto session = makeSession(3);
    session->connect();
    session->endWorker();
    dispatch::drainMain();
    ASSERT_EQ(session->lastState(), S::retrying);
    session->disconnect();
    EXPECT_EQ(session->lastState(), S::disconnected);
    retryTimerFires();
    EXPECT_EQ(session->lastState(), S::disconnected);
    EXPECT_EQ(session->responders.size(), 1u);
    // Nothing to do twice.
    session->disconnect();
    EXPECT_EQ(states.back(), S::disconnected);
}

TEST_F(Fixture, ReconnectDuringTheWaitConnectsAtOnceAndLeavesNoReconnectBehind)
{
    auto session = makeSession(3);
    session->connect();
    session->endWorker();
    dispatch::drainMain();
    ASSERT_EQ(session->lastState(), S::retrying);
    session->reconnect();
    EXPECT_EQ(session->lastState(), S::connecting);
    EXPECT_EQ(session->responders.size(), 2u);
    EXPECT_FALSE(session->reactivateAfterDisconnected());
    // The pending timer finds the state moved on.
    retryTimerFires();
    EXPECT_EQ(session->responders.size(), 2u);
    // A clean end afterwards stays ended.
    session->worker().reportConnected();
    dispatch::drainMain();
    session->worker().reportExit(0);
    session->endWorker();
    EXPECT_EQ(session->lastState(), S::disconnected);
    EXPECT_EQ(session->responders.size(), 2u);
}

TEST_F(Fixture, CleanEndWithReconnectRequestConnectsAgain)
{
    auto session = makeSession(0, false);
    session->connect();
    session->connect(); // does nothing while connecting
    session->worker().reportConnected();
    dispatch::drainMain();
    session->reconnect();
    EXPECT_TRUE(session->reactivateAfterDisconnected());
    session->worker().reportExit(0);
    session->endWorker();
    EXPECT_EQ(session->lastState(), S::connecting);
    EXPECT_EQ(session->responders.size(), 2u);
    EXPECT_FALSE(session->reactivateAfterDisconnected());
    EXPECT_TRUE(titles().empty());
}

TEST_F(Fixture, ReportsFillDestinationAuthInfoAndAlgorithms)
{
    const std::string home = misc::homeDirectoryURL().native();
    auto session = makeSession(0);
    EXPECT_EQ(session->destination.value(), "box.example");
    session->connect();
    auto& worker = session->worker();
    worker.reportHostWithHost("box.example", "box.example");
    dispatch::drainMain();
    EXPECT_EQ(session->destination.value(), "box.example");
    worker.reportHostWithHost("box.example", "10.0.0.7");
    worker.reportAuthMethod("password");
    worker.reportAuthMethod("publickey");
    worker.reportIdentity(home + "/.ssh/id_ed25519");
    worker.reportHostKey("ED25519 SHA256:abc");
    worker.reportAlgorithm("curve25519-sha256");
    worker.reportCipher("aes128-ctr", true);
    worker.reportCipher("chacha20", false);
    dispatch::drainMain();
    EXPECT_EQ(session->destination.value(), "box.example (10.0.0.7)");
    EXPECT_EQ(session->authInfo.value(), "password, publickey(~/.ssh/id_ed25519)");
    EXPECT_EQ(session->hostKey.value(), "ED25519 SHA256:abc");
    EXPECT_EQ(session->cipherCtoS.value(), "aes128-ctr");
    EXPECT_EQ(session->cipherStoC.value(), "chacha20");
    // A new attempt starts from nothing.
    session->endWorker();
    session->connect();
    EXPECT_EQ(session->destination.value(), "box.example");
    EXPECT_TRUE(session->authMethods.value().empty());
    EXPECT_FALSE(session->hostKey.value());
}

TEST_F(Fixture, ConnectingLogsSeparatorCommandThenState)
{
    auto session = makeSession(0);
    session->connect();
    auto logged = log();
    ASSERT_GE(logged.size(), 3u);
    EXPECT_EQ(logged[0], std::string(SessionLogSeparator));
    EXPECT_EQ(logged[1], "Equivalent Command: ssh box");
    EXPECT_EQ(logged[2], "Connecting…");
}

// How the last line of a failed attempt decides a retry. A refused host key (the user's No, or a key that
// does not match, of the target or of a jump host) would only ask the same question again, and options
// ssh refused would run nothing again; an unreachable host is worth another try.
struct EndCase
{
    const char* name;
    std::int64_t workerLevel;
    const char* line;
    bool retried;
    std::int64_t exitStatus = 255;
};

class EndOfAnAttempt : public Fixture, public ::testing::WithParamInterface<EndCase>
{
};

TEST_P(EndOfAnAttempt, RetriesOnlyWhatAnotherAttemptCanChange)
{
    auto session = makeSession(3);
    session->connect();
    session->worker().reportLogWithLevel(GetParam().workerLevel, GetParam().line);
    session->worker().reportExit(GetParam().exitStatus);
    session->endWorker();
    retryTimerFires();
    EXPECT_EQ(session->canRetry(), GetParam().retried);
    EXPECT_EQ(session->responders.size(), GetParam().retried ? 2u : 1u);
    if (!GetParam().retried)
    {
        EXPECT_EQ(session->lastState(), S::abnormalDisconnect);
        EXPECT_EQ(session->statusSummary.value(), GetParam().line);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EndOfAnAttempt,
    ::testing::Values(
        EndCase{"HostKeyRefusedAsTheExitLine", 1, "Host key verification failed.", false},
        EndCase{"HostKeyRefusedAsAnError", 2, "Host key verification failed.", false},
        EndCase{"ConnectionRefused", 1, "ssh: connect to host 127.0.0.1 port 1: Connection refused", true},
        EndCase{"UnknownHostName", 1, "ssh: Could not resolve hostname nowhere: Name or service not known",
                true},
        EndCase{"JumpHostKeyRefused", 1, "[root@bastion:2201] Host key verification failed.", false},
        EndCase{"OptionRefused", 1, "command-line line 0: invalid time value.", false,
                velkxpc::RefusedOptionsExitStatus},
        EndCase{"SameLineWithoutTheRefusal", 1, "command-line line 0: invalid time value.", true}),
    [](const ::testing::TestParamInfo<EndCase>& endCase) { return std::string(endCase.param.name); });

TEST_F(Fixture, APromptOfTheSessionNamesTheSessionAsItsOwner)
{
    ::sessions::test::ScopedPresenter presenter;
    auto session = makeSession(0);
    session->connect();
    session->worker().askPassWithPrompt(
        "Are you sure you want to continue connecting (yes/no/[fingerprint])? ", true, {},
        xpc::Reply<std::optional<xpc::Data>, bool>([](std::optional<xpc::Data>, bool) {}));
    dispatch::drainMain();
    ASSERT_EQ(presenter->owners.size(), 1u);
    EXPECT_EQ(presenter->owners.front(), session->sessionUUID().uuidString());
}

struct CancelCase
{
    const char* name;
    const char* prompt;
    bool cancelledFlag; // what the reply carries besides no answer
};

class CancelledLogin : public Fixture, public ::testing::WithParamInterface<CancelCase>
{
  protected:
    CancelledLogin() { security::setDefaultKeychain(std::make_shared<::sessions::test::NoKeychain>()); }
    ~CancelledLogin() override { security::setDefaultKeychain(nullptr); }
};

// The user backs out of a login prompt: the attempt ends (the worker ends ssh), the tab says the login was
// cancelled instead of ssh's reason, nothing retries and nothing is notified; Reconnect asks again.
TEST_P(CancelledLogin, EndsTheAttemptForGoodAndSaysSo)
{
    ::sessions::test::ScopedPresenter presenter;
    auto session = makeSession(3);
    session->connect();
    session->worker().reportAuthenticating();
    dispatch::drainMain();
    std::vector<std::pair<bool, bool>> replies; // (answered, cancelled)
    session->worker().askPassWithPrompt(
        GetParam().prompt, false, {},
        xpc::Reply<std::optional<xpc::Data>, bool>([&](std::optional<xpc::Data> answer, bool cancelled) {
            replies.emplace_back(answer.has_value(), cancelled);
        }));
    dispatch::drainMain();
    ASSERT_NE(presenter->last(), nullptr);
    presenter->last()->respond(userNotificationFlags::AlternateResponse); // Cancel, or Escape
    dispatch::drainMain();
    ASSERT_EQ(replies, (std::vector<std::pair<bool, bool>>{{false, GetParam().cancelledFlag}}));
    EXPECT_TRUE(session->loginCancelled());

    // ssh ended by the worker, as a failure: and a message ssh left on the way is not what is shown.
    session->OpenSSHLogging::log(logging::Level::Error, "Permission denied (publickey,password).");
    session->worker().reportExit(143);
    session->endWorker();
    retryTimerFires();
    EXPECT_EQ(session->lastState(), S::abnormalDisconnect);
    EXPECT_EQ(session->statusSummary.value(), "Login Cancelled");
    EXPECT_EQ(session->responders.size(), 1u) << "the cancelled login was tried again";
    EXPECT_TRUE(titles().empty());
    const auto logged = log();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Login Cancelled"), logged.end());

    session->reconnect();
    EXPECT_EQ(session->responders.size(), 2u);
    EXPECT_FALSE(session->loginCancelled());
    EXPECT_EQ(session->lastState(), S::connecting);
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, CancelledLogin,
    ::testing::Values(CancelCase{"Password", "me@box's password: ", true},
                      CancelCase{"Question", "Answer me@box's question - Verification code: ", true},
                      CancelCase{"Passphrase",
                                 "Enter passphrase for key '/home/me/.ssh/id_ed25519': ", false}),
    [](const ::testing::TestParamInfo<CancelCase>& c) { return std::string(c.param.name); });

TEST_F(Fixture, LaunchFailureIsNotRetried)
{
    auto session = makeSession(3);
    session->connect();
    std::thread queue([&] { session->didFailToLaunch("Version outdated"); });
    dispatch::runMainUntil([&] { return !session->canRetry(); });
    queue.join();
    session->endWorker();
    retryTimerFires();
    EXPECT_EQ(session->lastState(), S::abnormalDisconnect);
    EXPECT_EQ(session->statusSummary.value(), "Version outdated");
}

// --- The terminal session ---------------------------------------------------------------------------

class Tab final : public ShellDelegate
{
  public:
    void shellDidReceive(ShellInterface&, const Bytes&) override {}
    void shellDidStartWithName(ShellInterface&, const std::string& name) override
    {
        events.push_back("start " + name);
    }
    void shellDidTerminateCleanly(ShellInterface&, bool cleanly) override
    {
        events.push_back(cleanly ? "clean" : "unclean");
    }
    void shellDidChangeTitle(ShellInterface&, const std::string&) override {}
    void shellIsPromptingForPassword(ShellInterface&, bool) override {}
    void shellDidFailWithMessage(ShellInterface&, const std::string&) override {}
    void setIsFirstDeal(bool value) override { events.push_back(value ? "first deal" : "no first deal"); }
    std::vector<std::string> events;
};

std::string readAvailable(int fd)
{
    std::string out;
    char buffer[256];
    while (::poll(std::array<pollfd, 1>{pollfd{fd, POLLIN, 0}}.data(), 1, 0) > 0)
    {
        auto count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(count));
    }
    return out;
}

TEST_F(Fixture, ShellDropsKeystrokesUntilConnectedAndKeepsTheGridSize)
{
    auto tab = std::make_shared<Tab>();
    SecureSession::Config config;
    config.name = "box";
    auto shell = ScriptedShell::make(config, tab);
    const int workerStdin = shell->config().stdin.fileDescriptor();
    ASSERT_GE(workerStdin, 0);

    shell->changeGridSize(winsize{30, 100, 0, 0});
    EXPECT_TRUE(shell->start(winsize{24, 80, 0, 0}, "xterm-256color", false));
    shell->changeGridSize(winsize{40, 120, 0, 0});
    EXPECT_EQ(shell->config().gridSize.ws_col, 120);
    EXPECT_EQ(shell->config().termInfo, "xterm-256color");

    shell->worker().reportAuthenticating();
    dispatch::drainMain();
    shell->write({'s', 'e', 'c', 'r', 'e', 't'});
    shell->worker().reportConnected();
    dispatch::drainMain();
    shell->write({'l', 's', '\n'});
    std::string got;
    dispatch::runMainUntil([&] {
        got += readAvailable(workerStdin);
        return got.size() >= 3;
    });
    EXPECT_EQ(got, "ls\n");
    EXPECT_EQ(tab->events, (std::vector<std::string>{"first deal", "start box"}));

    shell->worker().reportExit(0);
    shell->endWorker();
    EXPECT_EQ(tab->events.back(), "clean");
}

TEST_F(Fixture, AStandardErrorLineBecomesTheStatus)
{
    auto tab = std::make_shared<Tab>();
    SecureSession::Config config;
    config.name = "box";
    auto shell = ScriptedShell::make(config, tab);
    shell->connect();
    // Only the line breaks go from the logged line; the status drops the blanks too.
    const std::string text = "  ssh: connect to host box port 22: Connection refused\r\n";
    ASSERT_EQ(::write(shell->config().stderr.fileDescriptor(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(dispatch::runMainUntil([&] { return shell->lastErrorMessage().has_value(); }));
    EXPECT_EQ(shell->lastErrorMessage(), "ssh: connect to host box port 22: Connection refused");
    shell->worker().reportExit(255);
    shell->endWorker();
    EXPECT_EQ(shell->lastState(), S::abnormalDisconnect);
    EXPECT_EQ(shell->statusSummary.value(), "ssh: connect to host box port 22: Connection refused");
    EXPECT_EQ(tab->events.back(), "unclean");
    // The log shows the header line first and the worker's line without its line break, blanks kept.
    dispatch::drainMain();
    const auto text16 = shell->textStorageLogHandler()->storage().string();
    EXPECT_EQ(text16.substr(0, 10), u"## box ##\n");
    EXPECT_NE(text16.find(u"\n  ssh: connect to host box port 22: Connection refused\n"),
              std::u16string_view::npos);
}

// ssh's lines about a closed hop reach standard error after the worker has reported why it ended (they
// travel another channel): the reason is still logged once, after them, as the attempt's last word.
TEST_F(Fixture, TheWorkersReasonIsLoggedOnceAfterItsLastErrorLines)
{
    auto tab = std::make_shared<Tab>();
    SecureSession::Config config;
    config.name = "box";
    auto shell = ScriptedShell::make(config, tab);
    shell->connect();
    shell->worker().reportLogWithLevel(1, "[hop] Host key verification failed.");
    const std::string late = "Connection closed by UNKNOWN port 65535\r\n";
    ASSERT_EQ(::write(shell->config().stderr.fileDescriptor(), late.data(), late.size()),
              static_cast<ssize_t>(late.size()));
    shell->worker().reportExit(255);
    shell->endWorker();
    dispatch::drainMain();
    EXPECT_EQ(shell->statusSummary.value(), "[hop] Host key verification failed.");
    const auto text = shell->textStorageLogHandler()->storage().string();
    const auto closed = text.find(u"\nConnection closed by UNKNOWN port 65535\n");
    const auto reason = text.find(u"[hop] Host key verification failed.");
    const auto state = text.find(u"Abnormal Disconnect");
    ASSERT_NE(closed, std::u16string_view::npos) << misc::utf8::fromUtf16(text);
    ASSERT_NE(reason, std::u16string_view::npos) << misc::utf8::fromUtf16(text);
    EXPECT_LT(closed, reason) << misc::utf8::fromUtf16(text);
    EXPECT_LT(reason, state) << misc::utf8::fromUtf16(text);
    EXPECT_EQ(text.find(u"Host key verification failed.", text.find(u'\n', reason)),
              std::u16string_view::npos)
        << misc::utf8::fromUtf16(text);
    // Nothing but the state line after it.
    EXPECT_EQ(text.find(u'\n', reason), text.rfind(u'\n', state)) << misc::utf8::fromUtf16(text);
}

} // namespace

// Whether every writer of the pipe is gone: a read end reports a hang-up then, data left in it or not.
bool writersGone(int readEnd)
{
    pollfd probe{readEnd, POLLIN, 0};
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & POLLHUP) != 0;
}

namespace
{

bool readable(int fd)
{
    pollfd probe{fd, POLLIN, 0};
    return ::poll(&probe, 1, 0) > 0;
}

// A shell whose worker has connected, with a hold on the worker's end of its input that is never read.
std::pair<std::shared_ptr<ScriptedShell>, velk::UniqueFd> connectedShellWithUnreadInput(
    const std::shared_ptr<Tab>& tab, std::int64_t retryAttempts)
{
    SecureSession::Config config;
    config.name = "box";
    config.retryAttempts = retryAttempts;
    auto shell = ScriptedShell::make(config, tab);
    shell->connect();
    shell->worker().reportConnected();
    dispatch::drainMain();
    velk::UniqueFd workerStdin(::fcntl(shell->config().stdin.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    return {shell, std::move(workerStdin)};
}

} // namespace

TEST_F(Fixture, ClosingTheTabDuringAPasteTheWorkerDoesNotReadEndsTheWriter)
{
    auto tab = std::make_shared<Tab>();
    auto [shell, workerStdin] = connectedShellWithUnreadInput(tab, 0);
    ASSERT_TRUE(workerStdin);
    const int stdinFd = workerStdin.get(); // clang 14 cannot capture a structured binding in a lambda

    Bytes paste(4 << 20);
    for (std::size_t i = 0; i < paste.size(); ++i)
        paste[i] = static_cast<std::uint8_t>('a' + i % 26);
    shell->write(paste);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return readable(stdinFd); }));

    // The tab closes: the session ends and goes away, and the writer lets go of the pipe although the
    // paste is far from written.
    shell->terminate();
    shell.reset();
    EXPECT_TRUE(dispatch::runMainUntil([&] { return writersGone(stdinFd); }))
        << "the writing queue is still held by the paste";
    // What did reach the worker is the paste's beginning, in order.
    std::string got = readAvailable(workerStdin.get());
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.size(), paste.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), paste.begin()));
}

namespace
{

// A connection that drops while a paste is on its way: what its worker never read, and what was still
// queued for it, is gone when it ends; the next attempt's worker reads only what is typed to it.
TEST_F(Fixture, AnEndedAttemptsUnreadInputNeverReachesTheNextWorker)
{
    auto tab = std::make_shared<Tab>();
    // The first worker's end is never read: the pipe fills, the rest stays queued.
    auto [shell, firstStdin] = connectedShellWithUnreadInput(tab, 1);
    ASSERT_TRUE(firstStdin);
    const int firstFd = firstStdin.get();
    shell->write(Bytes(1 << 20, 'S'));
    ASSERT_TRUE(dispatch::runMainUntil([&] { return readable(firstFd); }));

    // The server side goes: the attempt ends abnormally and is retried after the delay.
    shell->worker().reportExit(255);
    shell->endWorker();
    EXPECT_EQ(tab->events.back(), "unclean");
    EXPECT_TRUE(dispatch::runMainUntil([&] { return writersGone(firstFd); }))
        << "the ended attempt's input is still being written";
    retryTimerFires();
    ASSERT_EQ(shell->responders.size(), 2u);
    ASSERT_EQ(shell->lastState(), S::connecting);

    const int secondStdin = shell->config().stdin.fileDescriptor();
    ASSERT_GE(secondStdin, 0);
    shell->worker().reportConnected();
    dispatch::drainMain();
    shell->write({'l', 's', '\n'});
    std::string got;
    dispatch::runMainUntil([&] {
        got += readAvailable(secondStdin);
        return got.size() >= 3;
    });
    EXPECT_EQ(got.size(), 3u) << "stale input reached the next worker";
    EXPECT_EQ(got.substr(0, 8), "ls\n");
}

} // namespace
