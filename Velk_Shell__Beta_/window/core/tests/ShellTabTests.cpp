// A terminal tab's life without a display: a view-less Terminal, a recording view, a real store in a
// temporary folder. Local tabs run a real /bin/sh on a real pseudo-terminal, handed over by a helper of the
// test's own on a private runtime folder; SSH tabs use scripted sessions, since their ends and states are
// what a real worker would report; raw output is delivered in chosen chunks by a fake session, which a
// pseudo-terminal cannot do.

#include <VelkWindowCore/ShellTab.hpp>

#include "ScriptedSecureShell.hpp"

#include <VelkProfiles/ParameterBuilder.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkSessions/LocalShell.hpp>
#include <VelkSessions/SecureShell.hpp>
#include <VelkTestSupport/DescriptorLimit.hpp>
#include <VelkTestSupport/TempHome.hpp>
#include <VelkXPC/Protocols.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Misc/GridSize.hpp>

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{

using namespace velk::window;
using velk::profiles::Profile;
using velk::sessions::Bytes;
using velk::sessions::SessionState;
using velk::sessions::ShellDelegate;
using velk::sessions::ShellInterface;
using velkxpc::VelkHelperServiceProtocol;

constexpr auto Patience = std::chrono::seconds(20);

// What the tab asked of its view, in order.
class RecordingView final : public ShellTabView
{
  public:
    bool isInWindow() const override { return inWindow; }
    void showTitles(const Titles& titles) override { shownTitles.push_back(titles); }
    void showRepresentedPath(const std::optional<std::string>& path) override { representedPath = path; }
    void showSessionStatus(const SessionStatus& status) override { statuses.push_back(status); }
    void sessionDidStart(bool secure) override { events.push_back(secure ? "start ssh" : "start local"); }
    void sessionDidEnd() override { events.push_back("end"); }
    void sessionWasDropped() override { events.push_back("dropped"); }
    void closeWindow() override { events.push_back("close"); }
    void ringBell() override { events.push_back("bell"); }
    bool confirmLocalCommands(const Profile&, const std::vector<velk::profiles::LocalCommand>&) override
    {
        events.push_back("asked");
        return allowCommands;
    }
    bool confirmLoosenedChecks(const Profile&, const std::vector<velk::profiles::LocalCommand>&) override
    {
        events.push_back("asked about checks");
        return allowCommands;
    }
    [[nodiscard]] bool has(const std::string& event) const
    {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    bool inWindow = true;
    bool allowCommands = false;
    std::vector<std::string> events;
    std::vector<Titles> shownTitles;
    std::vector<SessionStatus> statuses;
    std::optional<std::string> representedPath;
};

// The helper's side of a local shell: /bin/sh (or `sh -c` of the custom command) on a fresh
// pseudo-terminal, its exit status reported when it ends.
class ShellHelper final : public VelkHelperServiceProtocol, public std::enable_shared_from_this<ShellHelper>
{
  public:
    ~ShellHelper() override
    {
        for (auto& waiter : waiters_)
            waiter.join();
    }
    void opensshDidLaunchWith(xpc::Endpoint) override {}
    void launchSSH() override {}
    void launchSFTP() override {}
    void launchDudeveWithGridSize(winsize gridSize, std::optional<std::string> folder,
                                  std::optional<std::string> command, std::optional<xpc::Dictionary>,
                                  xpc::Reply<xpc::FileHandle, std::string> completion) override
    {
        {
            std::lock_guard lock(mutex);
            commands.push_back(command.value_or("-"));
        }
        auto connection = xpc::Connection::current();
        connection->setRemoteInterface<velkxpc::DudeveClientProtocol>();
        int master = -1;
        char name[128] = {};
        const pid_t child = ::forkpty(&master, name, nullptr, &gridSize);
        if (child == 0)
        {
            if (folder && ::chdir(folder->c_str()) != 0)
                ::_exit(126);
            const char* environment[] = {"PS1=ready$ ", "PATH=/usr/bin:/bin", "TERM=dumb", nullptr};
            if (command)
                ::execle("/bin/sh", "sh", "-c", command->c_str(), nullptr, environment);
            else
                ::execle("/bin/sh", "sh", nullptr, environment);
            ::_exit(127);
        }
        auto client = connection->remoteObjectProxy().as<velkxpc::DudeveClientProtocol>();
        if (reportExitFirst)
        {
            // The exit report overtakes the reply with the terminal, as the helper's two queues allow.
            int status = 0;
            ::waitpid(child, &status, 0);
            client->send<&velkxpc::DudeveClientProtocol::didExitWithStatus>(status);
            completion(xpc::FileHandle::borrowing(master), name);
            std::lock_guard lock(mutex);
            masters_.emplace_back(master);
            return;
        }
        client->send<&velkxpc::DudeveClientProtocol::checkProtocolVersion>(
            6.2, std::string("test helper"), [completion, master, name = std::string(name)](bool) {
                completion(xpc::FileHandle::borrowing(master), name);
            });
        std::lock_guard lock(mutex);
        masters_.emplace_back(master);
        waiters_.emplace_back([child, client] {
            int status = 0;
            ::waitpid(child, &status, 0);
            client->send<&velkxpc::DudeveClientProtocol::didExitWithStatus>(status);
        });
    }

    std::mutex mutex;
    std::vector<std::string> commands;
    bool reportExitFirst = false;

  private:
    std::vector<velk::UniqueFd> masters_;
    std::vector<std::thread> waiters_;
};

// A session that delivers what the test hands it on a reader queue of its own, as sessions do.
class ChunkSession final : public ShellInterface
{
  public:
    std::shared_ptr<ShellDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ShellDelegate> delegate) override { delegate_ = std::move(delegate); }
    void write(Bytes bytes) override { written.append(bytes.begin(), bytes.end()); }
    void changeGridSize(winsize) override {}
    bool start(winsize, std::optional<std::string>, bool) override { return true; }
    void terminate() override {}

    // Hands `bytes` over on the reader queue and runs the main queue until the tab took them (the
    // terminal frees its scan slots there).
    void deliver(const std::string& bytes)
    {
        std::atomic<bool> done{false};
        reader_->async([&] {
            if (auto target = delegate())
                target->shellDidReceive(*this, Bytes(bytes.begin(), bytes.end()));
            done = true;
        });
        dispatch::runMainUntil([&] { return done.load(); });
        dispatch::drainMain();
    }
    std::string written;

  private:
    std::weak_ptr<ShellDelegate> delegate_;
    dispatch::QueuePtr reader_ = dispatch::Queue::serial("test.reader");
};

std::string fileText(const std::filesystem::path& folder)
{
    std::string text;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream read;
        read << in.rdbuf();
        text += read.str();
    }
    return text;
}

class ShellTabLife : public testing::Test
{
  protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        auto opened = velk::profiles::ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
        ASSERT_TRUE(opened) << opened.error().description();
        stack = std::move(*opened);
    }
    void TearDown() override
    {
        if (tab)
            tab->close();
        tab.reset();
        ShellTab::setSessionFactory({});
        if (listener)
            listener->invalidate();
        dispatch::drainMain();
    }

    std::shared_ptr<Profile> profile(const std::string& name, const char* closeOnExit = nullptr)
    {
        auto made = Profile::insert(*stack->viewContext());
        made->setName(name);
        made->setAddress("example.com");
        if (closeOnExit)
            made->setShellOptionsDictionary({{"CloseOnExit", closeOnExit}});
        return made;
    }
    std::shared_ptr<Profile> localProfile()
    {
        auto made = profile("shell");
        made->setAddress(std::string(Profile::LocalShellAddress));
        return made;
    }

    void serveShells()
    {
        helper = std::make_shared<ShellHelper>();
        auto made = xpc::Listener::service(std::string(velkxpc::HelperServiceName));
        ASSERT_TRUE(made) << made.error().description();
        listener = *made;
        listener->setDelegate([served = helper](const xpc::ConnectionPtr& connection) {
            connection->setExported<VelkHelperServiceProtocol>(served);
            connection->resume();
            return true;
        });
        listener->resume();
    }

    std::shared_ptr<ShellTab> open(std::shared_ptr<Profile> p)
    {
        ShellTab::TerminalSettings settings;
        settings.font = vavudud::Font{"Mono", 12};
        settings.gridSize = misc::gridSize(80, 24);
        tab = ShellTab::create(std::move(p), std::nullopt, settings, &view);
        return tab;
    }
    // SSH sessions from now on are scripted.
    void useScriptedShells()
    {
        ShellTab::setSessionFactory(
            [this](Profile& p, const std::optional<std::string>&, std::weak_ptr<ShellDelegate> d) {
                velk::sessions::SecureSession::Config config;
                config.name = p.name().value_or("");
                secure = velk::sessions::test::ScriptedSecureShell::make(config, std::move(d));
                return secure;
            });
    }
    void useChunkSessions()
    {
        ShellTab::setSessionFactory(
            [this](Profile&, const std::optional<std::string>&,
                   std::weak_ptr<ShellDelegate> d) -> std::shared_ptr<ShellInterface> {
                chunks = std::make_shared<ChunkSession>();
                chunks->setDelegate(std::move(d));
                return chunks;
            });
    }

    // Output tracking on, into a folder of the test's home, readable or as it came; tabs over chunk sessions.
    void trackOutputOfChunkSessions(bool humanReadable)
    {
        auto& preferences = velk::profiles::VelkPreferences::shared();
        std::filesystem::create_directories(home.path() / "tracking");
        preferences.setTrackOutputURL(home.path() / "tracking");
        preferences.setTrackHumanReadable(humanReadable);
        preferences.setTrackOutput(true);
        useChunkSessions();
    }

    bool shows(const std::string& text)
    {
        return dispatch::runMainUntil(
            [&] { return tab->terminal()->contents().find(text) != std::string::npos; }, Patience);
    }
    std::size_t count(const std::string& text) const
    {
        const auto contents = tab->terminal()->contents();
        std::size_t found = 0;
        for (auto at = contents.find(text); at != std::string::npos; at = contents.find(text, at + 1))
            ++found;
        return found;
    }

    velk::test::TempHome home;
    velk::test::TempDir runtime;
    velk::test::ScopedEnv env{{"XDG_RUNTIME_DIR", runtime.path().c_str()}};
    std::unique_ptr<velk::profiles::ProfileStack> stack;
    std::shared_ptr<ShellHelper> helper;
    xpc::ListenerPtr listener;
    RecordingView view;
    std::shared_ptr<ShellTab> tab;
    std::shared_ptr<velk::sessions::test::ScriptedSecureShell> secure;
    std::shared_ptr<ChunkSession> chunks;
};

TEST_F(ShellTabLife, ALocalShellTypesItsRunCommandOnceAndEndsWithItsExitLine)
{
    serveShells();
    auto local = localProfile();
    // The run command's settings are shell options too: set after the rest of them.
    local->setShellOptionsDictionary({{"CloseOnExit", "always"}});
    local->setRunCommand("echo velk-$((6*7))");
    local->setRunCommandInsideShell(true);
    view.allowCommands = true;
    open(local)->start();
    ASSERT_TRUE(shows("velk-42")) << tab->terminal()->contents();
    EXPECT_TRUE(view.has("start local"));
    EXPECT_EQ(helper->commands, std::vector<std::string>{"-"})
        << "typed into the shell, not run instead of it";
    EXPECT_FALSE(tab->outputTrackingFolder().empty());

    // Typing reaches the shell; the run command is not typed again on later output.
    tab->terminal()->send(std::string_view("echo second-$((1+1))\n"));
    ASSERT_TRUE(shows("second-2"));
    EXPECT_EQ(count("velk-42"), 1U) << tab->terminal()->contents();

    // A known exit writes its line and the local tab stays, whatever "CloseOnExit" says.
    tab->terminal()->send(std::string_view("exit 3\n"));
    ASSERT_TRUE(shows("[Process exited - exit code 3]")) << tab->terminal()->contents();
    EXPECT_TRUE(view.has("end"));
    EXPECT_FALSE(view.has("close"));
}

TEST_F(ShellTabLife, ARunCommandOutsideTheShellRunsInsteadOfIt)
{
    serveShells();
    auto local = localProfile();
    local->setRunCommand("echo alone-$((2*3))");
    local->setRunCommandInsideShell(false);
    view.allowCommands = true;
    open(local)->start();
    EXPECT_TRUE(view.has("asked")) << "a run command nobody allowed here is asked about";
    ASSERT_TRUE(shows("[Process completed]")) << tab->terminal()->contents();
    EXPECT_TRUE(shows("alone-6"));
    EXPECT_EQ(helper->commands, std::vector<std::string>{"echo alone-$((2*3))"});
    EXPECT_EQ(count("echo alone"), 0U) << "nothing was typed";
}

// Refused, neither the shell nor its command starts, in or instead of the shell.
TEST_F(ShellTabLife, ARefusedRunCommandStartsNothing)
{
    serveShells();
    for (const bool inside : {true, false})
    {
        auto local = localProfile();
        local->setRunCommand("echo refused-$((3*3))");
        local->setRunCommandInsideShell(inside);
        open(local)->start();
        EXPECT_TRUE(view.has("asked"));
        EXPECT_TRUE(view.has("dropped"));
        EXPECT_TRUE(shows("The shell was not started")) << tab->terminal()->contents();
        EXPECT_TRUE(helper->commands.empty()) << "nothing reached the helper";
        tab->close();
        view.events.clear();
    }
}

// A command that ends at once can have its exit reported before the terminal arrives: the tab still
// starts, shows the command's output and then how it ended.
TEST_F(ShellTabLife, AnExitReportedBeforeTheTerminalArrivesLosesNoOutput)
{
    serveShells();
    helper->reportExitFirst = true;
    auto local = localProfile();
    local->setRunCommand("echo early-$((2*4))");
    local->setRunCommandInsideShell(false);
    view.allowCommands = true;
    open(local)->start();
    ASSERT_TRUE(shows("[Process completed]")) << tab->terminal()->contents();
    EXPECT_TRUE(shows("early-8")) << tab->terminal()->contents();
    EXPECT_TRUE(view.has("start local"));
    EXPECT_EQ(count("Could not create"), 0U) << tab->terminal()->contents();
}

TEST_F(ShellTabLife, ATabThatCannotStartSaysWhyInItsTerminal)
{
    struct Case
    {
        const char* name;
        const char* address; // none: a local shell, with no helper to run it
        const char* expected;
    };
    const Case cases[] = {
        {"no helper", nullptr, "[Could not create a new process and open a pseudo-tty.]"},
        {"refused address", "-oProxyCommand=touch /tmp/x", "begins with \"-\""},
    };
    for (const auto& c : cases)
    {
        auto p = c.address ? profile("bad") : localProfile();
        if (c.address)
            p->setAddress(c.address);
        open(p)->start();
        EXPECT_EQ(tab->shell() == nullptr, c.address != nullptr) << c.name;
        EXPECT_TRUE(shows(c.expected)) << c.name << ": " << tab->terminal()->contents();
        tab->close();
        view.events.clear();
    }
}

// A profile that arrived naming a key this computer lacks says so in its terminal before the session
// starts (ssh would end with a bare "Permission denied" much later); a key that is here is not mentioned.
TEST_F(ShellTabLife, AKeyThisComputerLacksIsNamedBeforeTheSessionStarts)
{
    useScriptedShells();
    const auto folder = velk::profiles::ParameterSources::standard().privateKeyFolder;
    std::filesystem::create_directories(folder);
    velk::test::writeFile(folder / "id_here", "key");
    for (const auto& [key, missing] : {std::pair{"id_synced", true}, std::pair{"id_here", false}})
    {
        auto p = profile("web");
        p->setPrivateKeyName(std::string(key));
        open(p)->start();
        ASSERT_TRUE(secure);
        EXPECT_TRUE(dispatch::runMainUntil([&] { return secure->launches == 1; }, Patience))
            << key << ": the session still starts";
        const auto notice = std::string("The private key \u201C") + key + "\u201D is not on this computer";
        // The terminal shows what it was given on its own queue: wait for the notice before counting.
        if (missing)
        {
            EXPECT_TRUE(shows(notice)) << tab->terminal()->contents();
        }
        EXPECT_EQ(count(notice), missing ? 1U : 0U) << tab->terminal()->contents();
        tab->close();
        secure.reset();
    }
    std::filesystem::remove(folder / "id_here");
}

TEST_F(ShellTabLife, CloseOnExitFollowsTheOptionTheEndAndTheReconnectFlag)
{
    useScriptedShells();
    struct Case
    {
        const char* option;
        bool cleanly, reconnecting, inWindow, closes;
    };
    const Case cases[] = {{"always", false, false, true, true},
                          {"always", true, true, true, false},
                          {"always", true, false, false, false},
                          {"onlyExitedCleanly", true, false, true, true},
                          {"onlyExitedCleanly", false, false, true, false},
                          {"never", true, false, true, false},
                          {"bogus", true, false, true, false}};
    for (const auto& c : cases)
    {
        view.events.clear();
        view.inWindow = c.inWindow;
        open(profile("web", c.option));
        tab->setIsReconnecting(c.reconnecting);
        tab->shellDidTerminateCleanly(*secure, c.cleanly);
        EXPECT_EQ(view.has("close"), c.closes) << c.option << c.cleanly << c.reconnecting << c.inWindow;
        EXPECT_FALSE(tab->isReconnecting()) << "cleared by the end it waited for";
        EXPECT_TRUE(shows(c.cleanly ? "[Disconnected " : "[Abnormal Disconnect "));
        tab->close();
    }
}

TEST_F(ShellTabLife, AReconnectKeepsTheTabAndItsStatesDriveTheView)
{
    useScriptedShells();
    open(profile("web", "always"))->start();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !view.statuses.empty(); }, Patience))
        << "starting put the session in connecting";
    EXPECT_TRUE(view.statuses.back().spinner);
    EXPECT_EQ(view.statuses.back().connectTitle, "Disconnect");

    secure->applyState(SessionState::connected);
    EXPECT_FALSE(view.statuses.back().toolBoxVisible);
    EXPECT_FALSE(view.statuses.back().spinner);
    EXPECT_EQ(view.statuses.back().image, velk::sessions::StatusImage::statusAvailable);
    EXPECT_TRUE(shows("\u27A4 \t [Connected "));
    EXPECT_TRUE(view.has("start ssh"));
    EXPECT_TRUE(tab->isConnected());

    // The user's reconnect: its clean end neither closes the tab nor leaves the flag set.
    tab->reconnect();
    EXPECT_TRUE(tab->isReconnecting());
    EXPECT_TRUE(secure->reactivateAfterDisconnected());
    secure->applyState(SessionState::disconnected);
    EXPECT_FALSE(tab->isReconnecting());
    EXPECT_FALSE(view.has("close"));
    EXPECT_TRUE(view.statuses.back().toolBoxVisible);
    EXPECT_EQ(view.statuses.back().connectTitle, "Reconnect");

    // Another session's report never reaches this tab.
    const auto seen = view.statuses.size();
    auto other = velk::sessions::test::ScriptedSecureShell::make({}, {});
    other->applyState(SessionState::connected);
    EXPECT_EQ(view.statuses.size(), seen);

    // The connect button connects again; a later clean end closes under "always".
    const int launches = secure->launches;
    tab->toggleConnect();
    EXPECT_EQ(secure->launches, launches + 1);
    secure->applyState(SessionState::connected);
    secure->applyState(SessionState::disconnected);
    EXPECT_TRUE(view.has("close"));
}

// A bell from the host rings only while the audible-bell preference is on. (Each case has a tab of its
// own: the terminal lets one bell through per interval.)
TEST_F(ShellTabLife, TheBellRingsOnlyWhenAudible)
{
    auto& preferences = velk::profiles::VelkPreferences::shared();
    useChunkSessions();
    const auto bells = [&] { return std::count(view.events.begin(), view.events.end(), "bell"); };
    for (const bool audible : {false, true})
    {
        if (tab)
            tab->close();
        open(profile("web"))->start();
        tab->shellDidStartWithName(*chunks, "web");
        preferences.setAudibleBell(audible);
        const auto before = bells();
        chunks->deliver(audible ? "ring\a" : "quiet\a");
        ASSERT_TRUE(shows(audible ? "ring" : "quiet"));
        dispatch::drainMain();
        EXPECT_EQ(bells() - before, audible ? 1 : 0) << "audibleBell " << audible;
    }
}

TEST_F(ShellTabLife, FirstOutputAndRawTrackingFollowTheChunksAndTheSwitch)
{
    auto& preferences = velk::profiles::VelkPreferences::shared();
    trackOutputOfChunkSessions(false);
    auto p = profile("web");
    p->setRunCommand("top");
    p->setRunCommandInsideShell(true);
    open(p)->start();
    bool ran = false;
    tab->runAfterFirstOutput([&] { ran = true; });
    tab->setIsFirstDeal(true);
    tab->shellDidStartWithName(*chunks, "web");
    const auto folder = tab->outputTrackingFolder();
    EXPECT_EQ(folder, home.path() / "tracking" / "web");
    EXPECT_FALSE(tab->terminal()->outputsText()) << "the raw log reads no printed text";

    // A character cut between two chunks is tracked whole; bytes that are not UTF-8 are shown, not tracked.
    chunks->deliver("caf\xC3");
    chunks->deliver("\xA9 ok ");
    chunks->deliver("bad \xFF\xFE ");
    chunks->deliver("end");
    EXPECT_TRUE(dispatch::runMainUntil([&] { return fileText(folder) == "caf\u00E9 ok end"; }, Patience))
        << fileText(folder);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(shows(" ok bad ")) << tab->terminal()->contents();
    EXPECT_EQ(chunks->written, "") << "an SSH session's first output types no run command";

    // Switched off, then on again during the session: it writes at once into the same tracker.
    preferences.setTrackOutput(false);
    chunks->deliver(" hidden");
    preferences.setTrackOutput(true);
    chunks->deliver(" again");
    EXPECT_TRUE(
        dispatch::runMainUntil([&] { return fileText(folder) == "caf\u00E9 ok end again"; }, Patience))
        << fileText(folder);
    preferences.setTrackOutput(false);
}

// Both switches, flipped during the session either way, apply from the next chunk on: the tab follows
// them without reading the preferences per chunk, and has its terminal write out what a chunk prints only
// while the readable log takes it.
TEST_F(ShellTabLife, TrackingFollowsBothSwitchesDuringTheSession)
{
    auto& preferences = velk::profiles::VelkPreferences::shared();
    trackOutputOfChunkSessions(true);
    open(profile("web"))->start();
    tab->shellDidStartWithName(*chunks, "web");
    const auto folder = tab->outputTrackingFolder();
    // Each chunk is on the screen, and its output reports handled, before the next switch. Its escape
    // sequence tells raw tracking (which keeps it) from readable tracking.
    const auto deliver = [&](const std::string& text) {
        EXPECT_EQ(tab->terminal()->outputsText(),
                  preferences.trackOutput() && preferences.trackHumanReadable())
            << text;
        chunks->deliver("\x1b[1m" + text);
        ASSERT_TRUE(shows(text)) << tab->terminal()->contents();
        dispatch::drainMain();
    };

    deliver("one ");
    preferences.setTrackOutput(false);
    deliver("off ");
    preferences.setTrackOutput(true);
    deliver("two ");
    preferences.setTrackHumanReadable(false);
    deliver("raw ");
    preferences.setTrackHumanReadable(true);
    deliver("three");
    preferences.setTrackOutput(false);
    deliver(" gone");
    EXPECT_TRUE(
        dispatch::runMainUntil([&] { return fileText(folder) == "one two \x1b[1mraw three"; }, Patience))
        << fileText(folder);
    preferences.setTrackHumanReadable(false);
}

TEST_F(ShellTabLife, OnlyALocalShellsFirstOutputAfterEachStartTypesTheRunCommand)
{
    auto p = localProfile();
    p->setRunCommand("top");
    p->setRunCommandInsideShell(true);
    std::shared_ptr<velk::sessions::LocalShell> local;
    ShellTab::setSessionFactory(
        [&](Profile&, const std::optional<std::string>&, std::weak_ptr<ShellDelegate> d) {
            local = velk::sessions::LocalShell::create(std::nullopt, std::nullopt, std::move(d));
            return local;
        });
    std::string typed;
    open(p);
    // The local shell is never started: what the tab types for it is read back from the terminal's sends.
    struct Recorder : vavudud::TerminalDelegate
    {
        std::weak_ptr<ShellTab> tab;
        std::string* typed = nullptr;
        void terminalSend(vavudud::Terminal&, std::string_view bytes) override { typed->append(bytes); }
    };
    auto recorder = std::make_shared<Recorder>();
    recorder->typed = &typed;
    tab->terminal()->setDelegate(recorder);
    auto reader = dispatch::Queue::serial("test.reader");
    auto deliver = [&](const std::string& bytes) {
        std::atomic<bool> done{false};
        reader->async([&] {
            tab->shellDidReceive(*local, Bytes(bytes.begin(), bytes.end()));
            done = true;
        });
        dispatch::runMainUntil([&] { return done.load(); });
        dispatch::drainMain();
    };
    deliver("prompt$ ");
    EXPECT_EQ(typed, "top\n");
    deliver("more");
    EXPECT_EQ(typed, "top\n") << "once per start";
    tab->setIsFirstDeal(true);
    deliver("again");
    EXPECT_EQ(typed, "top\ntop\n");

    p->setRunCommandInsideShell(false);
    tab->setIsFirstDeal(true);
    deliver("no command");
    EXPECT_EQ(typed, "top\ntop\n");

    // A tab that went receives nothing on the main queue.
    tab->setIsFirstDeal(true);
    p->setRunCommandInsideShell(true);
    std::atomic<bool> taken{false};
    reader->async([&] {
        tab->shellDidReceive(*local, Bytes{'x'});
        taken = true;
    });
    while (!taken)
        std::this_thread::yield();
    std::weak_ptr<ShellTab> weak = tab;
    tab->close();
    tab.reset();
    dispatch::drainMain();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(typed, "top\ntop\n");
}

TEST_F(ShellTabLife, TitlesFollowTheHostAndThePreferences)
{
    auto& preferences = velk::profiles::VelkPreferences::shared();
    preferences.setDisplayDimensionsInTitle(false);
    preferences.setAlwaysUseHostNameAsTabTitle(false);
    useScriptedShells();
    open(profile("web"))->start();
    tab->updateTitle();
    ASSERT_FALSE(view.shownTitles.empty());
    EXPECT_EQ(view.shownTitles.back().tabText, "web");

    tab->terminal()->receive(std::string("\033]2;vim notes\007\033]7;file://box/srv/a%20b\007"));
    ASSERT_TRUE(dispatch::runMainUntil([&] { return tab->workingDirectory().has_value(); }, Patience));
    EXPECT_EQ(*tab->workingDirectory(), "/srv/a b");
    EXPECT_EQ(view.representedPath, std::optional<std::string>("/srv/a b"));
    EXPECT_EQ(view.shownTitles.back().tabText, "vim notes");
    EXPECT_EQ(view.shownTitles.back().window, "web \u2014 vim notes");

    // Each preference change retitles at once.
    preferences.setAlwaysUseHostNameAsTabTitle(true);
    EXPECT_EQ(view.shownTitles.back().tabText, "web");
    preferences.setDisplayDimensionsInTitle(true);
    EXPECT_EQ(view.shownTitles.back().window, "web \u2014 vim notes \u2014 80x24");
    preferences.setDisplayDimensionsInTitle(false);
    preferences.setAlwaysUseHostNameAsTabTitle(false);

    // Out of a window nothing is shown.
    view.inWindow = false;
    const auto shown = view.shownTitles.size();
    tab->updateTitle();
    EXPECT_EQ(view.shownTitles.size(), shown);
}

} // namespace

// A new tab needs its own descriptors and leaves a reserve for the toolkit: one descriptor short of that,
// it is refused with the reason, before the process runs out.
TEST(ShellTabRoom, ANewTabIsRefusedBeforeTheDescriptorLimit)
{
    constexpr int Needed =
        velk::window::ShellTab::DescriptorsPerTab + velk::window::ShellTab::DescriptorReserve;
    {
        velk::test::DescriptorLimit limit(Needed);
        EXPECT_TRUE(velk::window::ShellTab::roomForANewTab());
    }
    velk::test::DescriptorLimit limit(Needed - 1);
    auto room = velk::window::ShellTab::roomForANewTab();
    ASSERT_FALSE(room);
    EXPECT_EQ(room.error().code, EMFILE);
    EXPECT_NE(room.error().detail.find("Too many open files"), std::string::npos) << room.error().detail;
}
