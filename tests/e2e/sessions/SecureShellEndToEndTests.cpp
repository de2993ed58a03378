// The SSH terminal session as a tab runs it: a SecureShell under a tab stand-in with a real Terminal,
// through the real helper, worker and AskPass to a throwaway sshd on 127.0.0.1, prompts answered by the
// scripted presenter, the keychain a real gnome-keyring (this program runs under the keyring wrapper).

#include "../support/SessionsSupport.hpp"
#include "ScriptedPresenter.hpp"
#include "Sshd.hpp"

#include <VelkSessions/AskInput.hpp>
#include <VelkSessions/SecureShell.hpp>

#include <VelkAppCore/Notifications.hpp>
#include <VelkAppCore/VelkNotifications.hpp>
#include <VelkProfiles/ParameterBuilder.hpp>

#include <Foundation/NotificationCenter.hpp>
#include <Security/Keychain.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <fstream>

namespace
{

using namespace velk::sessions;
namespace fs = std::filesystem;
using sessions::test::HelperBundle;
using sessions::test::ScopedPresenter;
using sessions::test::TabStandIn;
using worker::testing::Sshd;
using S = SessionState;

Sshd& sshd()
{
    static Sshd server;
    return server;
}

// A port on 127.0.0.1 where nothing listens.
int refusedPort()
{
    velk::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

class SecureShellEndToEnd : public testing::Test
{
  protected:
    void SetUp() override
    {
        data_ = e2e::makeTemporaryFolder("velk-data");
        ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
        ssh_ = e2e::makeGroupSshFolder(data_);
        for (const auto& key : {sshd().key(), sshd().lockedKey()})
            e2e::installPrivateKey(ssh_, key, key.filename());
        velk::app::VelkNotifications::shared().setBackend(notifications);
        // The sessions' own keychain, patient enough for a loaded test machine: these tests are about the
        // prompts, not about a keyring that stops answering.
        security::setDefaultKeychain(security::makeSecretServiceKeychain(std::chrono::seconds(30)));
        ASSERT_TRUE(bundle.start());
    }
    void TearDown() override
    {
        security::setDefaultKeychain(nullptr);
        shell.reset();
        velk::app::VelkNotifications::shared().setBackend(nullptr);
        std::error_code ignored;
        fs::remove_all(data_, ignored);
    }

    void trustHost() { std::ofstream(ssh_ / "known_hosts") << sshd().knownHostsLine(); }

    // An empty key name: no identity file (password login).
    void makeShell(const std::string& key, int port, std::int64_t retryAttempts)
    {
        velk::profiles::SSHParameterBuilder builder;
        if (!key.empty())
            builder.identityFile((ssh_ / "privatekey" / key).string());
        builder.destination(sshd().user(), std::string("127.0.0.1"), port);
        SecureSession::Config config;
        config.name = "fixture";
        config.address = "127.0.0.1";
        config.retryAttempts = retryAttempts;
        config.allowUserNotification = true;
        config.params = builder.xpcParams();
        tab->makeTerminal(winsize{24, 80, 0, 0});
        shell = SecureShell::create(config, tab);
        tab->shell = shell;
        token = foundation::NotificationCenter::defaultCenter().addObserver(
            std::string(velk::app::notifications::SessionStateDidChange),
            static_cast<SecureSession*>(shell.get()), nullptr, [this](const foundation::Notification& note) {
                if (const auto* state = note.info<SessionState>("newState"))
                    states.push_back(*state);
            });
        shell->start(winsize{24, 80, 0, 0}, "xterm-256color", false);
    }
    bool reaches(S state)
    {
        return dispatch::runMainUntil([&] { return shell->lastState() == state; }, e2e::Patience);
    }
    bool ended()
    {
        return dispatch::runMainUntil(
            [&] {
                auto state = shell->lastState();
                return state == S::disconnected || state == S::abnormalDisconnect;
            },
            e2e::Patience);
    }
    // The next dialog the session shows.
    std::shared_ptr<sessions::test::ScriptedDialog> nextDialog(std::size_t seen)
    {
        dispatch::runMainUntil(
            [&] { return presenter->dialogs.size() > seen || shell->lastState() >= S::connected; },
            e2e::Patience);
        return presenter->dialogs.size() > seen ? presenter->dialogs[seen] : nullptr;
    }
    std::vector<std::string> titles() const
    {
        std::vector<std::string> out;
        for (const auto& delivery : notifications->deliveries())
            out.push_back(delivery.content.title);
        return out;
    }

    HelperBundle bundle{{VELK_TEST_WORKER, VELK_TEST_ASKPASS, VELK_TEST_LOGIN}};
    ScopedPresenter presenter;
    std::shared_ptr<velk::app::RecordingNotificationBackend> notifications =
        std::make_shared<velk::app::RecordingNotificationBackend>();
    std::shared_ptr<TabStandIn> tab = std::make_shared<TabStandIn>();
    std::shared_ptr<SecureShell> shell;
    std::vector<SessionState> states;
    foundation::ObserverToken token;
    fs::path data_, ssh_;
};

TEST_F(SecureShellEndToEnd, KeyLoginConnectsAndEchoes)
{
    trustHost();
    makeShell(sshd().key().filename(), sshd().port(), 0);
    ASSERT_TRUE(reaches(S::connected)) << shell->statusSummary.value();
    EXPECT_TRUE(tab->has("start fixture"));
    EXPECT_TRUE(presenter->dialogs.empty());
    tab->type("echo velk-$((40+2))\r");
    EXPECT_TRUE(tab->screenShows("velk-42"));
    EXPECT_EQ(titles(), std::vector<std::string>{"Connected"});
    EXPECT_NE(shell->authInfo.value().value_or("").find("publickey"), std::string::npos);
    shell->terminate();
    ASSERT_TRUE(ended());
    EXPECT_TRUE(
        dispatch::runMainUntil([&] { return e2e::childrenOf(bundle.helper()).empty(); }, e2e::Patience));
}

TEST_F(SecureShellEndToEnd, RefusedPortWalksTheRetryStates)
{
    trustHost();
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::setClock(clock);
    makeShell(sshd().key().filename(), refusedPort(), 2);
    for (int retry = 0; retry < 2; ++retry)
    {
        ASSERT_TRUE(reaches(S::retrying)) << shell->statusSummary.value();
        clock->advance(SecureSession::RetryDelay);
        ASSERT_TRUE(dispatch::runMainUntil([&] { return shell->lastState() != S::retrying; }, e2e::Patience));
    }
    ASSERT_TRUE(dispatch::runMainUntil([&] { return states.size() >= 8; }, e2e::Patience));
    // A third retry would be the session's last word, with nothing after it to wait for: a short wait
    // gives it the time to show.
    dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(200));
    dispatch::resetClock();
    EXPECT_EQ(states,
              (std::vector<S>{S::connecting, S::abnormalDisconnect, S::retrying, S::connecting,
                              S::abnormalDisconnect, S::retrying, S::connecting, S::abnormalDisconnect}));
    EXPECT_EQ(titles(), std::vector<std::string>{"Connect Failed"});
    EXPECT_NE(shell->statusSummary.value().find("Connection refused"), std::string::npos)
        << shell->statusSummary.value();
}

TEST_F(SecureShellEndToEnd, UnknownHostKeyYesConnectsAndRemembersTheHost)
{
    makeShell(sshd().key().filename(), sshd().port(), 0);
    auto dialog = nextDialog(0);
    ASSERT_TRUE(dialog);
    EXPECT_NE(dialog->text(userNotificationKeys::AlertMessage).find("(yes/no"), std::string::npos);
    if (dialog->text(userNotificationKeys::TextFieldTitles) == "<none>")
        dialog->respond(userNotificationFlags::AlternateResponse); // "Yes"
    else
        dialog->respond(userNotificationFlags::DefaultResponse, "yes");
    ASSERT_TRUE(reaches(S::connected)) << shell->statusSummary.value();
    std::ifstream in(ssh_ / "known_hosts");
    std::string known((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(known.find("127.0.0.1"), std::string::npos) << known;
}

TEST_F(SecureShellEndToEnd, UnknownHostKeyNoEndsAbnormally)
{
    makeShell(sshd().key().filename(), sshd().port(), 0);
    auto dialog = nextDialog(0);
    ASSERT_TRUE(dialog);
    if (dialog->text(userNotificationKeys::TextFieldTitles) == "<none>")
        dialog->respond(userNotificationFlags::DefaultResponse); // "No"
    else
        dialog->respond(userNotificationFlags::DefaultResponse, "no");
    ASSERT_TRUE(ended());
    EXPECT_EQ(shell->lastState(), S::abnormalDisconnect);
    EXPECT_TRUE(tab->has("unclean"));
}

TEST_F(SecureShellEndToEnd, LockedKeyPassphraseFromTheKeyringNeedsNoDialog)
{
    trustHost();
    const auto path = (ssh_ / "privatekey" / sshd().lockedKey().filename()).string();
    auto keychain = security::makeSecretServiceKeychain(std::chrono::seconds(30));
    ASSERT_TRUE(keychain->isAvailable());
    ASSERT_TRUE(keychain->storeGenericPassword(std::string(PassphraseService), path, "VelkSSH: " + path,
                                               std::string(PassphraseDescription), Sshd::LockedPassphrase));
    makeShell(sshd().lockedKey().filename(), sshd().port(), 0);
    ASSERT_TRUE(reaches(S::connected)) << shell->statusSummary.value();
    EXPECT_TRUE(presenter->dialogs.empty());
}

// Whether every writer of the pipe is gone: a read end reports a hang-up then, data left in it or not.
bool writersGone(int readEnd)
{
    pollfd probe{readEnd, POLLIN, 0};
    return ::poll(&probe, 1, 0) > 0 && (probe.revents & POLLHUP) != 0;
}

std::size_t waiting(int readEnd)
{
    int count = 0;
    return ::ioctl(readEnd, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

TEST_F(SecureShellEndToEnd, ClosingTheTabDuringAPasteTheHostDoesNotReadEndsItsWriter)
{
    trustHost();
    makeShell(sshd().key().filename(), sshd().port(), 0);
    ASSERT_TRUE(reaches(S::connected)) << shell->statusSummary.value();
    // The remote terminal goes raw and nothing reads it any more: a paste backs up to the session's pipe.
    tab->type("stty raw -echo; echo not-''reading; exec sleep 600\r");
    ASSERT_TRUE(tab->screenShows("not-reading"));
    // The worker's end of the session's standard input, held open so that only the session's writer can
    // end it.
    velk::UniqueFd workerStdin(::fcntl(shell->config().stdin.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(workerStdin);

    shell->write(velk::sessions::Bytes(4 << 20, 'x'));
    ASSERT_TRUE(dispatch::runMainUntil([&] { return waiting(workerStdin.get()) >= 60000; }, e2e::Patience))
        << "the paste never filled the pipe: " << waiting(workerStdin.get());

    // The tab closes with most of the paste unwritten.
    shell->terminate();
    ASSERT_TRUE(ended());
    tab->shell.reset();
    shell.reset();
    EXPECT_TRUE(dispatch::runMainUntil([&] { return writersGone(workerStdin.get()); }, e2e::Patience))
        << "the writing queue is still held by the paste";
    EXPECT_TRUE(
        dispatch::runMainUntil([&] { return e2e::childrenOf(bundle.helper()).empty(); }, e2e::Patience));
}

// A worker whose process table says it is gone or a zombie: it exited.
bool exited(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || line.compare(close + 2, 1, "Z") == 0;
}

TEST_F(SecureShellEndToEnd, AKilledHelperLeavesNoWorkerBehind)
{
    trustHost();
    makeShell(sshd().key().filename(), sshd().port(), 0);
    ASSERT_TRUE(reaches(S::connected)) << shell->statusSummary.value();
    const auto workers = e2e::childrenOf(bundle.helper());
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(::kill(bundle.helper(), SIGKILL), 0);
    ::waitpid(bundle.helper(), nullptr, 0);
    ASSERT_TRUE(ended());
    EXPECT_TRUE(dispatch::runMainUntil([&] { return exited(workers[0]); }, e2e::Patience))
        << "the worker (pid " << workers[0] << ") still runs without its helper";
}

TEST_F(SecureShellEndToEnd, KilledWorkerIsAnInterruptionThatRetries)
{
    trustHost();
    makeShell(sshd().key().filename(), sshd().port(), 1);
    ASSERT_TRUE(reaches(S::connected)) << shell->statusSummary.value();
    std::vector<std::string> statuses;
    auto observation = shell->statusSummary.observe(
        [&](const std::string&, const std::string& status) { statuses.push_back(status); });
    auto workers = e2e::childrenOf(bundle.helper());
    ASSERT_EQ(workers.size(), 1u);
    ::kill(workers[0], SIGKILL);
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] { return std::find(states.begin(), states.end(), S::abnormalDisconnect) != states.end(); },
        e2e::Patience));
    ASSERT_FALSE(statuses.empty());
    EXPECT_TRUE(tab->has("unclean"));
    // When the helper's report of the killed worker arrives before the connection ends, its text is the
    // status and the failure counts as a launch failure: no retry. Otherwise the unexpected end retries.
    if (statuses[0].rfind("The SSH worker was ended", 0) == 0)
    {
        // A retry would be the session's last word, with nothing after it to wait for.
        dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(500));
        EXPECT_EQ(shell->lastState(), S::abnormalDisconnect);
        EXPECT_EQ(titles(), (std::vector<std::string>{"Connected", "Connection Interrupted"}));
        return;
    }
    EXPECT_EQ(statuses[0], "The OpenSSH process terminated unexpectedly.");
    ASSERT_TRUE(dispatch::runMainUntil([&] { return tab->count("start fixture") == 2; }, e2e::Patience))
        << shell->statusSummary.value();
    EXPECT_EQ(titles(),
              (std::vector<std::string>{"Connected", "Connection Interrupted", "Connection Restored"}));
    shell->terminate();
    ASSERT_TRUE(ended());
}

TEST_F(SecureShellEndToEnd, AWrongStoredPasswordIsTriedOnceThenAskedWithTheBoxCheckedAndNeverRetried)
{
    // Its own server: failed logins stay away from the one the other tests share.
    static Sshd server(Sshd::Options{.passwordLogin = true});
    std::ofstream(ssh_ / "known_hosts") << server.knownHostsLine();
    auto keychain = security::makeSecretServiceKeychain(std::chrono::seconds(30));
    ASSERT_TRUE(keychain->storeInternetPassword({"127.0.0.1", server.port(), server.user()}, "fixture",
                                                std::string(PasswordDescription), "not the password"));
    makeShell("", server.port(), 2);

    // The stored password answered the first prompt unseen; the second asks, the box already checked.
    auto dialog = nextDialog(0);
    ASSERT_TRUE(dialog) << shell->statusSummary.value();
    EXPECT_NE(dialog->text(userNotificationKeys::AlertMessage).find("'s password"), std::string::npos);
    EXPECT_EQ(dialog->flags,
              userNotificationFlags::SecureTextField0 | userNotificationFlags::CheckBoxChecked0);
    // Cancel ends the login there: ssh is given no answer and asks nothing more.
    std::size_t answered = 0;
    while (dialog)
    {
        dialog->respond(userNotificationFlags::AlternateResponse); // Cancel
        ++answered;
        dispatch::runMainUntil(
            [&] {
                auto state = shell->lastState();
                return presenter->dialogs.size() > answered || state == S::disconnected ||
                       state == S::abnormalDisconnect;
            },
            e2e::Patience);
        dialog = presenter->dialogs.size() > answered ? presenter->dialogs[answered] : nullptr;
        if (dialog)
        {
            EXPECT_EQ(dialog->flags,
                      userNotificationFlags::SecureTextField0 | userNotificationFlags::CheckBoxChecked0);
        }
    }
    ASSERT_TRUE(ended());
    // A retry or a late connect would be the session's last word, with nothing after it to wait for.
    dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(shell->lastState(), S::abnormalDisconnect);
    EXPECT_EQ(std::count(states.begin(), states.end(), S::retrying), 0);
    EXPECT_EQ(std::count(states.begin(), states.end(), S::connected), 0);
    // The stored password answered the first prompt alone; the second was cancelled, and the last.
    EXPECT_EQ(answered, 1u);
    EXPECT_EQ(shell->statusSummary.value(), "Login Cancelled");
    // The wrong password stays as it was: only an answer given with the box checked replaces it.
    EXPECT_EQ(keychain->findInternetPassword({"127.0.0.1", server.port(), server.user()})->value,
              "not the password");
}

} // namespace
