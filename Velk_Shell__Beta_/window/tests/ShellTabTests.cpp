// A terminal tab in a real main window on the offscreen platform, its session a recording fake.

#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include "ScriptedSecureShell.hpp"

#include <VavuDud/View.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppUI/TouchBarIdentifiers.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkSessions/SecureShell.hpp>
#include <VelkWindow/AppDelegateInterface.hpp>

#include <AppKit/Bezel.hpp>
#include <Foundation/NotificationCenter.hpp>
#include <Foundation/UserDefaults.hpp>
#include <Misc/GridSize.hpp>
#include <MiscUI/FontMetrics.hpp>
#include <VavuDud/Cathode.hpp>
#include <VavuDud/TextView.hpp>
#include <VavuDudEngine/KeyEncoding.hpp>
#include <VelkAppCore/Notifications.hpp>

#include <Dispatch/Dispatch.hpp>
#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>

namespace
{

using namespace velk::window;
using velk::sessions::Bytes;
using velk::sessions::ShellDelegate;
using velk::sessions::ShellInterface;

// Stands in for a real session. It records each start, grid change and terminate as a string in
// `calls` and appends every written byte to `written`, so tests can compare what the tab asked of
// its session with plain string checks.
struct FakeSession final : ShellInterface
{
    // Held weakly, so the fake never keeps the tab's delegate alive; `delegate()` returns an empty
    // pointer once the delegate is gone.
    std::weak_ptr<ShellDelegate> delegate_;
    // Kept in call order; the first entry is the start line, and `open()` waits for this to become
    // non-empty.
    std::vector<std::string> calls;
    // Every write is appended here, so several sends read back as one string; tests clear it when
    // they need a fresh look.
    std::string written;
    std::shared_ptr<ShellDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ShellDelegate> delegate) override { delegate_ = std::move(delegate); }
    void write(Bytes bytes) override { written.append(bytes.begin(), bytes.end()); }
    // Only notes that a resize happened; the new size is not kept.
    void changeGridSize(winsize) override { calls.push_back("grid"); }
    // The third argument is ignored, and the call reports success.
    bool start(winsize size, std::optional<std::string> termInfo, bool) override
    {
        // A 80 by 24 grid with terminal type "xterm-256color" records "start 80x24
        // xterm-256color"; with no terminal type it records "start 80x24 -".
        calls.push_back("start " + std::to_string(size.ws_col) + "x" + std::to_string(size.ws_row) + " " +
                        termInfo.value_or("-"));
        return true;
    }
    void terminate() override { calls.push_back("terminate"); }
};

using ScriptedShell = velk::sessions::test::ScriptedSecureShell;

// Each test gets its own temporary home, a profile store opened under it, and a session factory
// that gives each new tab a FakeSession. The most recent one is kept in `session`, so tests can
// inspect it and drive its delegate.
class ShellTabInWindow : public ::testing::Test
{
  protected:
    // The store must be open before `profile()` can insert into `context`. If the ASSERT fails,
    // only SetUp stops, and the test body is skipped.
    void SetUp() override
    {
        vavudud::view::install(velk::app::LocalizedStrings::undoTyping());
        auto opened = velk::profiles::ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
        ASSERT_TRUE(opened);
        stack = std::move(*opened);
        context = stack->viewContext();
        // The factory is installed on ShellViewController itself, not on one tab, and it captures
        // `this`. A later tab therefore replaces `session`, and the factory must be cleared again
        // in TearDown.
        ShellViewController::setSessionFactory([this](velk::profiles::Profile&,
                                                      const std::optional<std::string>&,
                                                      std::weak_ptr<ShellDelegate> d) {
            auto made = std::make_shared<FakeSession>();
            made->setDelegate(std::move(d));
            session = made;
            return made;
        });
    }
    // The factory is cleared first, so that no tab made later calls a lambda that points into this
    // finished fixture.
    void TearDown() override
    {
        ShellViewController::setSessionFactory({});
        // Releasing the controller closes the window, and the zero-length wait lets the events
        // that follow run before the next test starts.
        controller.reset();
        QTest::qWait(0);
    }

    // Every profile gets the address "example.com" unless the test changes it. A null
    // `closeOnExit` leaves the shell options unset, so the tab falls back to its default close
    // behaviour.
    std::shared_ptr<velk::profiles::Profile> profile(const char* name, const char* closeOnExit = nullptr)
    {
        auto made = velk::profiles::Profile::insert(*context);
        made->setName(name);
        made->setAddress("example.com");
        if (closeOnExit)
            made->setShellOptionsDictionary({{"CloseOnExit", closeOnExit}});
        return made;
    }

    // A window with a tab for `p`, once it is shown and `started` says its session started.
    ShellViewController* openUntil(std::shared_ptr<velk::profiles::Profile> p,
                                   const std::function<bool()>& started)
    {
        // Assigning a new controller releases the one from an earlier call, so a loop can reopen
        // without resetting first.
        controller = MainWindowController::instantiate({});
        auto* tab = controller->showShell(std::move(p));
        controller->showWindow();
        // EXPECT rather than ASSERT, so the tab is still returned when the window is slow to show;
        // the test's own checks then report what went wrong.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
        EXPECT_TRUE(dispatch::runMainUntil(started, std::chrono::seconds(10)));
        return tab;
    }
    ShellViewController* open(std::shared_ptr<velk::profiles::Profile> p)
    {
        // A fake session counts as started once it has recorded any call, which is its start line.
        return openUntil(std::move(p), [this] { return session && !session->calls.empty(); });
    }

    // Sessions from now on are scripted SSH sessions.
    void useScriptedShells()
    {
        // Replaces the fake factory installed in SetUp, so only tabs made after this call get
        // scripted sessions.
        ShellViewController::setSessionFactory([this](velk::profiles::Profile& p,
                                                      const std::optional<std::string>&,
                                                      std::weak_ptr<ShellDelegate> d) {
            velk::sessions::SecureSession::Config config;
            config.name = p.name().value_or("");
            // A profile without a uuid gets a fresh random one, so each session config still
            // carries a uuid.
            config.uuid = p.uuid().value_or(velk::profiles::Uuid::random());
            auto made = ScriptedShell::make(config, std::move(d));
            secure = made;
            return made;
        });
    }
    ShellViewController* openSecure(std::shared_ptr<velk::profiles::Profile> p)
    {
        // Scripted sessions count as started once they have launched at least once.
        return openUntil(std::move(p), [this] { return secure && secure->launches > 0; });
    }

    // Members are destroyed in reverse order, so `controller` goes first and `home` last. Windows
    // and sessions are released before the store, and the store before its temporary folder.
    velk::test::TempHome home;
    std::shared_ptr<ScriptedShell> secure;
    std::unique_ptr<velk::profiles::ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
    std::shared_ptr<FakeSession> session;
    std::shared_ptr<MainWindowController> controller;
};

// A local tab starts with no folder. Once the terminal reports one, the tab title starts with that
// folder, and the grey part covers exactly the folder prefix.
TEST_F(ShellTabInWindow, TheTabTitleShowsTheFolderInGreyBeforeTheName)
{
    auto local = profile("shell");
    local->setAddress(std::string(velk::profiles::Profile::LocalShellAddress));
    auto* tab = open(local);
    ASSERT_NE(tab, nullptr);
    auto* window = controller->window();
    EXPECT_EQ(window->tabTitleSecondaryLength(), 0) << "no folder yet: nothing grey";
    // An OSC 7 sequence reporting the working directory "/srv/www" on host "box"; the title is
    // updated later, hence the wait below.
    tab->terminal()->receive(std::string("\033]7;file://box/srv/www\007"));
    ASSERT_TRUE(dispatch::runMainUntil([&] { return window->tabTitleSecondaryLength() > 0; },
                                       std::chrono::seconds(5)));
    // The prefix is the eight characters of "/srv/www", a space, an em dash and a space, so the
    // grey length must be 11.
    const QString path = QStringLiteral("/srv/www \u2014 ");
    EXPECT_TRUE(window->tabTitle().startsWith(path)) << window->tabTitle().toStdString();
    EXPECT_EQ(window->tabTitleSecondaryLength(), path.size());
    EXPECT_EQ(window->tabToolTip(), window->tabTitle());
}

// The start line must carry the terminal view's own grid size and "xterm-256color" as the terminal
// type.
TEST_F(ShellTabInWindow, StartsItsSessionWithTheViewsGridAndShowsTheHostName)
{
    auto* tab = open(profile("web"));
    ASSERT_NE(tab, nullptr);
    const auto grid = tab->terminal()->gridSize();
    EXPECT_EQ(session->calls.front(),
              "start " + std::to_string(grid.ws_col) + "x" + std::to_string(grid.ws_row) + " xterm-256color");
    EXPECT_TRUE(tab->toolBox()->isVisibleTo(tab));
    EXPECT_EQ(controller->window()->tabTitle().toStdString(), "web");
    // Typing goes to the session.
    tab->terminal()->send(std::string_view("ls\r"));
    EXPECT_TRUE(dispatch::runMainUntil([&] { return session->written == "ls\r"; }, std::chrono::seconds(5)));
}

// Whether a tab closes when its session ends depends on the CloseOnExit option, on whether the end
// was clean, and on the reconnecting flag.
TEST_F(ShellTabInWindow, CloseOnExitFollowsTheOptionAndTheReconnectFlag)
{
    struct Case
    {
        const char* option;
        bool cleanly, reconnecting, closes;
    };
    // Each row is option, clean end, reconnecting, closes. Under "always" an unclean end closes
    // the tab, but a clean end while reconnecting does not. "onlyExitedCleanly" closes only on a
    // clean end, and "never" does not close even on a clean one.
    const Case cases[] = {{"always", false, false, true},
                          {"always", true, true, false},
                          {"onlyExitedCleanly", true, false, true},
                          {"onlyExitedCleanly", false, false, false},
                          {"never", true, false, false}};
    for (const auto& c : cases)
    {
        auto* tab = open(profile("web", c.option));
        QPointer<appkit::Window> window = controller->window();
        // QPointer becomes null if the tab is destroyed, which is how the loop tells a closed tab
        // from an open one.
        QPointer<ShellViewController> guard = tab;
        // Taken before the session ends, so the terminal's contents can still be read after the
        // tab reacts.
        auto terminal = tab->terminal();
        tab->setIsReconnecting(c.reconnecting);
        // Reports the end straight to the tab's delegate, as the session would.
        session->delegate()->shellDidTerminateCleanly(*session, c.cleanly);
        // The tab may already be gone when it closed, so the flag is only checked while it lives.
        // Whenever it lives, the end has cleared the flag.
        if (guard)
        {
            EXPECT_FALSE(tab->isReconnecting());
        }
        // The terminal shows a different line for a clean end than for an abnormal one.
        const std::string line = c.cleanly ? "[Disconnected " : "[Abnormal Disconnect ";
        EXPECT_TRUE(dispatch::runMainUntil(
            [&] { return terminal->contents().find(line) != std::string::npos; }, std::chrono::seconds(5)))
            << terminal->contents();
        // Closed means the window was destroyed or is no longer visible.
        EXPECT_EQ(!window || !window->isVisible(), c.closes) << c.option << c.cleanly << c.reconnecting;
        // Dropping both before the next row means that row's `open()` waits for a new session, not
        // the old one.
        controller.reset();
        session.reset();
    }
}

// Each session state sets the tab's tool box, the spinner in the window's tab, the connect
// button's title and the status image. The status text always mirrors the session's summary.
TEST_F(ShellTabInWindow, SessionStatesDriveToolBoxSpinnerAndConnectButton)
{
    using S = velk::sessions::SessionState;
    useScriptedShells();
    auto* tab = openSecure(profile("web"));
    ASSERT_NE(tab, nullptr);
    auto* window = controller->window();
    struct Row
    {
        S state;
        bool toolBox, spinner;
        const char* button;
        bool enabled;
        const char* image;
    };
    // Starting put the session in "connecting" already.
    const Row rows[] = {
        {S::connecting, true, true, "Disconnect", true, "NSImageNameStatusPartiallyAvailable"},
        {S::authenticating, true, true, "Disconnect", true, "NSImageNameStatusPartiallyAvailable"},
        {S::connected, false, false, "Disconnect", true, "NSImageNameStatusAvailable"},
        {S::disconnecting, true, true, "Disconnect", true, "NSImageNameStatusPartiallyAvailable"},
        {S::abnormalDisconnect, true, false, "Reconnect", true, "NSImageNameStatusUnavailable"},
        {S::retrying, true, true, "Disconnect", true, "NSImageNameStatusPartiallyAvailable"},
        {S::disconnected, true, false, "Reconnect", true, "NSImageNameStatusNone"},
    };
    QPointer<QWidget> firstSpinner;
    for (const auto& row : rows)
    {
        // The first row is already the session's state after launch, so it is not applied a second
        // time.
        if (secure->lastState() != row.state)
            secure->applyState(row.state);
        EXPECT_EQ(tab->toolBox()->isVisibleTo(tab), row.toolBox) << static_cast<int>(row.state);
        // The spinner is the window's tab accessory, so a null accessory means no spinner.
        EXPECT_EQ(window->tabAccessory() != nullptr, row.spinner) << static_cast<int>(row.state);
        EXPECT_EQ(tab->toggleConnectButton()->text().toStdString(), row.button)
            << static_cast<int>(row.state);
        EXPECT_EQ(tab->toggleConnectButton()->isEnabled(), row.enabled);
        EXPECT_EQ(tab->statusTextField()->text().toStdString(), secure->statusSummary.value());
        EXPECT_EQ(tab->statusImageView()->property("statusImage").toString().toStdString(), row.image);
        // The spinner made for "connecting" is remembered so the next busy state can be checked
        // against it.
        if (row.state == S::connecting)
            firstSpinner = window->tabAccessory();
        if (row.state == S::authenticating)
        {
            // If that spinner had been deleted, the QPointer would read null and this comparison
            // would fail.
            EXPECT_EQ(window->tabAccessory(), firstSpinner.data()) << "a running spinner is kept";
        }
    }
    // A report for another session's object never reaches this tab.
    auto other = ScriptedShell::make({}, {});
    other->applyState(S::connected);
    EXPECT_TRUE(tab->toolBox()->isVisibleTo(tab));
}

// A connected session turns on the transfer button and names the output folder after the host. A
// reconnect the user asks for does not close the tab, but a later clean end does under "always".
TEST_F(ShellTabInWindow, ConnectedBookmarkTouchBarAndReconnectKeepsTheTabOpen)
{
    using S = velk::sessions::SessionState;
    useScriptedShells();
    auto* tab = openSecure(profile("web", "always"));
    QPointer<appkit::Window> window = controller->window();
    const auto transfer = std::string(velk::app::ui::touchbar::ShellDownUpload);
    // Before connecting, transfers are off while reconnect is already offered.
    EXPECT_EQ(tab->touchBar().isEnabled(transfer), false);
    EXPECT_EQ(tab->touchBar().isEnabled(std::string(velk::app::ui::touchbar::Reconnect)), true);
    secure->applyState(S::connected);
    auto terminal = tab->terminal();
    auto shows = [&](const char* text) {
        return dispatch::runMainUntil([&] { return terminal->contents().find(text) != std::string::npos; },
                                      std::chrono::seconds(5));
    };
    EXPECT_TRUE(shows("\u27A4 \t [Connected ")) << terminal->contents();
    EXPECT_EQ(tab->touchBar().isEnabled(transfer), true);
    // The folder for the session's output ends in the profile name "web".
    EXPECT_TRUE(tab->outputTrackingFolder().string().ends_with("/web")) << tab->outputTrackingFolder();

    // The user's reconnect: the clean end it causes neither closes the tab nor leaves the flag set.
    tab->reconnect();
    // Asking to reconnect sets the flag and reactivates the session.
    EXPECT_TRUE(tab->isReconnecting());
    EXPECT_TRUE(secure->reactivateAfterDisconnected());
    // The clean end that the reconnect causes clears the flag and turns transfers off again.
    secure->applyState(S::disconnected);
    EXPECT_FALSE(tab->isReconnecting());
    EXPECT_EQ(tab->touchBar().isEnabled(transfer), false);
    // Lets any close that was scheduled run, so a visible window below really means the tab stayed
    // open.
    QTest::qWait(0);
    ASSERT_TRUE(window && window->isVisible());
    EXPECT_TRUE(shows("[Disconnected ")) << terminal->contents();

    // The connect button connects a session that can connect; a later clean end closes under "always".
    const int launches = secure->launches;
    tab->toggleConnect();
    EXPECT_EQ(secure->launches, launches + 1);
    secure->applyState(S::connected);
    // The flag is clear by now, so this clean end closes the window under "always".
    secure->applyState(S::disconnected);
    EXPECT_TRUE(
        dispatch::runMainUntil([&] { return !window || !window->isVisible(); }, std::chrono::seconds(5)));
}

// No factory is installed, so the tab must make its own session. An address beginning with "-" is
// refused: no shell object exists, and the terminal explains why.
TEST_F(ShellTabInWindow, ARefusedHostSaysWhyInTheTerminal)
{
    ShellViewController::setSessionFactory({});
    auto bad = profile("bad");
    bad->setAddress("-oProxyCommand=touch /tmp/x");
    controller = MainWindowController::instantiate({});
    auto* tab = controller->showShell(bad);
    controller->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    EXPECT_EQ(tab->shell(), nullptr);
    auto terminal = tab->terminal();
    EXPECT_TRUE(dispatch::runMainUntil(
        [&] { return terminal->contents().find("begins with \"-\"") != std::string::npos; },
        std::chrono::seconds(10)))
        << terminal->contents();
}

// Records what the tab's commands would show and start.
struct RecordedPanels
{
    // One entry for each time the remote-path sheet was shown, with the request it was shown for.
    std::vector<ShellViewController::RemotePathRequest> asked;
    // Returned by every sheet; an empty value acts as a cancelled sheet.
    std::optional<std::string> answer;
    int folderPanels = 0;
    // Returned by the folder panel; empty acts as a cancelled panel.
    std::optional<std::filesystem::path> folder;
    int alerts = 0;
    // The default answer leaves the quick-transfer script unsent; the quick-transfer test switches
    // it to 1000 to get the script typed.
    int alertAnswer = 1001;
    std::vector<ShellViewController::TransferRequest> started;

    // Like the session factory, the panels are set on ShellViewController itself, so they serve
    // every tab until cleared.
    void install()
    {
        ShellViewController::Panels panels;
        panels.remotePath = [this](ShellViewController&, const ShellViewController::RemotePathRequest& r) {
            asked.push_back(r);
            return answer;
        };
        panels.downloadFolder = [this](ShellViewController&) {
            ++folderPanels;
            return folder;
        };
        panels.quickTransferAlert = [this](ShellViewController&) {
            ++alerts;
            return alertAnswer;
        };
        panels.startTransfer = [this](const ShellViewController::TransferRequest& r) {
            started.push_back(r);
        };
        ShellViewController::setPanels(std::move(panels));
    }
    // Clears the panels when the recorder goes out of scope, so no later call reaches a recorder
    // that no longer exists.
    ~RecordedPanels() { ShellViewController::setPanels({}); }
};

// Collects each window the tab asks the app to present, and presents nothing. It reports no
// frontmost window, and hands out `madeWith` as its factories.
struct RecordingDelegate final : velk::window::AppDelegateInterface
{
    void presentMainWindowController(std::shared_ptr<MainWindowController> controller,
                                     appkit::Window* tabWindow, std::optional<bool> activate) override
    {
        presented.push_back({controller, tabWindow, activate});
    }
    std::shared_ptr<MainWindowController> frontmostMainWindowController() const override { return nullptr; }
    const velk::window::Factories& factories() const override { return madeWith; }
    velk::window::Factories madeWith;
    struct Presented
    {
        std::shared_ptr<MainWindowController> controller;
        // Stored as a plain pointer and only compared, never used.
        appkit::Window* tabWindow;
        std::optional<bool> activate;
    };
    std::vector<Presented> presented;
};

// Uploads go to the host's known folder, or else to a path asked for in a sheet. Each chosen path
// enters the upload history once, however many files it takes.
TEST_F(ShellTabInWindow, UploadsGoToTheHostsFolderOrTheAskedPathAndAreRecordedOnce)
{
    RecordedPanels recorded;
    recorded.install();
    auto p = profile("web");
    auto* tab = open(p);
    const std::vector<std::filesystem::path> files{"/tmp/a.txt", "/tmp/b.txt"};

    // No folder known: the sheet asks, with the upload history; a cancelled sheet starts nothing.
    tab->upload(files);
    ASSERT_EQ(recorded.asked.size(), 1U);
    EXPECT_FALSE(recorded.asked[0].download);
    EXPECT_EQ(recorded.asked[0].hostName, "web");
    EXPECT_TRUE(recorded.started.empty());
    recorded.answer = "/var/tmp";
    tab->upload(files);
    // Two files give two transfers, but "/var/tmp" enters the history only once.
    ASSERT_EQ(recorded.started.size(), 2U);
    EXPECT_EQ(p->ordinaryUploadHistory(), std::vector<std::string>{"/var/tmp"});

    // The host reports its folder: uploads (dropped files too) go there without asking.
    tab->terminal()->receive(std::string("\033]7;file://box/srv/www\007"));
    ASSERT_TRUE(
        dispatch::runMainUntil([&] { return tab->hasKnownWorkingDirectory(); }, std::chrono::seconds(5)));
    EXPECT_EQ(*tab->workingDirectory(), "/srv/www");
    recorded.started.clear();
    // Files dropped on the terminal go through the same upload path; true means the drop was
    // taken.
    EXPECT_TRUE(tab->cathode()->delegate()->cathodeHandleDroppedFiles(*tab->cathode(), {"/tmp/c", "/tmp/d"}));
    ASSERT_EQ(recorded.started.size(), 2U);
    for (const auto& started : recorded.started)
    {
        EXPECT_EQ(started.remotePath, "/srv/www");
        EXPECT_FALSE(started.download);
    }
    EXPECT_EQ(recorded.started[1].localURL, "/tmp/d");
    // Still two sheets, one per earlier upload: the drop asked nothing.
    EXPECT_EQ(recorded.asked.size(), 2U);
    // The newest path comes first in the history.
    EXPECT_EQ(p->ordinaryUploadHistory(), (std::vector<std::string>{"/srv/www", "/var/tmp"}));
}

// A local shell has no host: whatever sends the transfer commands, nothing is asked and nothing starts.
TEST_F(ShellTabInWindow, ALocalTabNeitherAsksForNorStartsATransfer)
{
    RecordedPanels recorded;
    recorded.install();
    recorded.answer = "/srv";
    recorded.folder = home.path() / "chosen";
    auto p = profile("local");
    p->setAddress(std::string(velk::profiles::Profile::LocalShellAddress));
    auto* tab = open(p);
    tab->downloadFiles();
    tab->downloadFilesAs();
    tab->upload({"/tmp/a.txt"});
    EXPECT_TRUE(recorded.asked.empty());
    EXPECT_EQ(recorded.folderPanels, 0);
    EXPECT_TRUE(recorded.started.empty());
    EXPECT_TRUE(p->ordinaryDownloadHistory().empty());
}

// With "ask for each download" on, a download asks for the remote path and then for a local
// folder. With a preferred location and asking off, the folder panel is skipped.
TEST_F(ShellTabInWindow, DownloadsAskForThePathAndTheFolderUnlessPreferred)
{
    RecordedPanels recorded;
    recorded.install();
    auto& preferences = velk::profiles::VelkPreferences::shared();
    preferences.setAskForEachDownload(true);
    auto p = profile("web");
    auto* tab = open(p);
    recorded.answer = "/etc/hosts";
    recorded.folder = home.path() / "chosen";

    // One sheet for the path and one folder panel lead to one transfer, from "/etc/hosts" into the
    // chosen folder.
    tab->downloadFiles();
    ASSERT_EQ(recorded.asked.size(), 1U);
    EXPECT_TRUE(recorded.asked[0].download);
    EXPECT_FALSE(recorded.asked[0].hidesQuickTransfer);
    EXPECT_EQ(recorded.folderPanels, 1);
    ASSERT_EQ(recorded.started.size(), 1U);
    EXPECT_EQ(recorded.started[0].localURL, home.path() / "chosen");
    EXPECT_EQ(recorded.started[0].remotePath, "/etc/hosts");
    EXPECT_TRUE(recorded.started[0].download);

    // A preferred folder that need not ask: straight there; asking for each download: the panel again.
    EXPECT_TRUE(recorded.started[0].sourceRect.has_value());
    preferences.setFileDownloadLocation(home.path() / "Downloads");
    preferences.setAskForEachDownload(false);
    tab->downloadFiles();
    // The folder panel count stays at 1 because the preferred location was used.
    EXPECT_EQ(recorded.folderPanels, 1);
    EXPECT_EQ(recorded.started.back().localURL, home.path() / "Downloads");
    preferences.setAskForEachDownload(true);
    tab->downloadFiles();
    // Asking again shows the panel, for 2 panels and a third transfer.
    EXPECT_EQ(recorded.folderPanels, 2);

    // A cancelled folder panel starts nothing, but the path stays in the history.
    recorded.folder.reset();
    recorded.answer = "/var/log/syslog";
    // The folder panel is now cancelled, so no transfer starts and the count stays at the 3 from
    // the three downloads above.
    tab->downloadFilesAs();
    EXPECT_EQ(recorded.started.size(), 3U);
    // The sheet offered the downloads used before, not the uploads.
    EXPECT_EQ(recorded.asked.back().history, std::vector<std::string>{"/etc/hosts"});
    // The path asked for is added to the history even though its folder panel was cancelled.
    EXPECT_EQ(p->ordinaryDownloadHistory(), (std::vector<std::string>{"/var/log/syslog", "/etc/hosts"}));
    // The shared preference object lives for the whole process, so the flag is turned back off for
    // later tests.
    preferences.setAskForEachDownload(false);
}

// Turning on quick transfer first shows an alert. Only a confirming answer types the script into
// the session, and once the host reports a folder the command no longer alerts.
TEST_F(ShellTabInWindow, QuickTransferTypesOurScriptOnceConfirmedAndOnlyWithoutAFolder)
{
    RecordedPanels recorded;
    recorded.install();
    auto* tab = open(profile("web"));
    tab->enableQuickTransfer();
    EXPECT_EQ(recorded.alerts, 1);
    // The default alert answer leaves the session untouched.
    EXPECT_TRUE(session->written.empty());
    recorded.alertAnswer = 1000;
    tab->enableQuickTransfer();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !session->written.empty(); }, std::chrono::seconds(5)));
    // The typed text starts with "sh -c '" and sources the app's shell file from the home folder.
    EXPECT_EQ(session->written.rfind("sh -c '", 0), 0U);
    EXPECT_NE(session->written.find("&& . \"$HOME/.shrc_Velk_Shell\""), std::string::npos);

    tab->terminal()->receive(std::string("\033]7;file://box/home/me\007"));
    ASSERT_TRUE(
        dispatch::runMainUntil([&] { return tab->hasKnownWorkingDirectory(); }, std::chrono::seconds(5)));
    tab->enableQuickTransfer();
    // The second call already raised the count to 2, so 2 here means this third call showed no
    // alert.
    EXPECT_EQ(recorded.alerts, 2);
}

// Menu validation follows the connection and the known folder, and the terminal's context menu
// adds the three transfer items.
TEST_F(ShellTabInWindow, MenuItemsAndTheContextMenuFollowTheSession)
{
    using S = velk::sessions::SessionState;
    useScriptedShells();
    auto* tab = openSecure(profile("web"));
    QAction quick, upload, reconnect;
    // Only this action carries a selector property; the others are validated by the selector
    // passed in.
    quick.setProperty(ActionSelectorProperty, "enableQuickTransfer:");
    ASSERT_TRUE(tab->respondsToAction("enableQuickTransfer:"));
    EXPECT_FALSE(tab->respondsToAction("copy:"));
    tab->validateMenuItem("enableQuickTransfer:", quick);
    EXPECT_FALSE(quick.isEnabled()) << "not connected yet";
    secure->applyState(S::connected);
    tab->validateMenuItem("enableQuickTransfer:", quick);
    EXPECT_TRUE(quick.isEnabled());
    EXPECT_FALSE(quick.isChecked());
    tab->validateMenuItem("uploadFiles:", upload);
    // A QAction starts with no text, so empty text means validation did not retitle it.
    EXPECT_TRUE(upload.text().isEmpty()) << "connected without a folder keeps the title";
    tab->terminal()->receive(std::string("\033]7;file://box/srv\007"));
    ASSERT_TRUE(
        dispatch::runMainUntil([&] { return tab->hasKnownWorkingDirectory(); }, std::chrono::seconds(5)));
    tab->validateMenuItem("enableQuickTransfer:", quick);
    // With a folder known, quick transfer shows as on and cannot be chosen.
    EXPECT_FALSE(quick.isEnabled());
    EXPECT_TRUE(quick.isChecked());
    tab->validateMenuItem("uploadFiles:", upload);
    EXPECT_EQ(upload.text().toStdString(), "Upload to “/srv”");
    tab->validateMenuItem("reconnect:", reconnect);
    EXPECT_TRUE(reconnect.isEnabled());

    // The terminal's context menu gains the transfer items after the view's own.
    auto* menu = tab->cathode()->contextMenu();
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> selectors;
    // Actions without a selector, such as the view's own items, are skipped, so only the transfer
    // items are compared.
    for (auto* item : menu->actions())
        if (!selectorOf(*item).empty())
            selectors.push_back(selectorOf(*item));
    EXPECT_EQ(selectors, (std::vector<std::string>{"downloadFiles:", "downloadFilesAs:", "uploadFiles:"}));
}

// Duplicating asks the app delegate to present a new controller for the same profile, as a tab of
// this window.
TEST_F(ShellTabInWindow, DuplicateOpensTheSameProfileAsATabOfThisWindow)
{
    RecordingDelegate recorder;
    // A raw pointer to a local object, so it is cleared again before `recorder` goes out of scope.
    velk::window::setAppDelegate(&recorder);
    auto* tab = open(profile("web"));
    tab->performAction("duplicateItem:", nullptr);
    velk::window::setAppDelegate(nullptr);
    ASSERT_EQ(recorder.presented.size(), 1U);
    EXPECT_EQ(recorder.presented[0].tabWindow, controller->window());
    // Left unset for an SSH profile, so the choice to activate is left to the preference.
    EXPECT_EQ(recorder.presented[0].activate, std::nullopt) << "an SSH profile follows the preference";
    auto* copy = recorder.presented[0].controller->shellViewController();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->profile(), tab->profile());
}

// A window makes its tabs with its factories and hands them on to the hosts window a new tab opens.
TEST_F(ShellTabInWindow, AWindowsFactoriesMakeItsTabsAndPassToTheWindowOfANewTab)
{
    RecordingDelegate recorder;
    velk::window::setAppDelegate(&recorder);
    // Overwritten by each tab the factory makes, so it always names the latest one.
    ShellViewController* madeTab = nullptr;
    // QPointer because the widget is owned by the new window; ASSERT_TRUE below checks it was made
    // and still lives.
    QPointer<QWidget> madeHosts;
    velk::window::Factories factories;
    factories.shell = [&] {
        auto tab = std::make_unique<ShellViewController>();
        madeTab = tab.get();
        return tab;
    };
    factories.hostsList = [&] {
        auto hosts = std::make_unique<QWidget>();
        madeHosts = hosts.get();
        return hosts;
    };
    controller = MainWindowController::instantiate(factories);
    auto* tab = controller->showShell(profile("web"));
    EXPECT_EQ(tab, madeTab);
    // Asks for a new window as the platform's "+" tab button would; the delegate records it
    // instead of showing it.
    controller->window()->newWindowForTab(*controller->window());
    velk::window::setAppDelegate(nullptr);
    ASSERT_EQ(recorder.presented.size(), 1U);
    EXPECT_EQ(recorder.presented[0].tabWindow, controller->window());
    const auto hostsWindow = recorder.presented[0].controller;
    ASSERT_TRUE(madeHosts);
    EXPECT_EQ(hostsWindow->contentViewController(), madeHosts.data());
    auto* second = hostsWindow->showShell(profile("db"));
    // A different tab that is also the factory's latest product shows the second window made its
    // own tab with the shared factory.
    EXPECT_NE(second, tab);
    EXPECT_EQ(second, madeTab) << "the new window makes its tabs with the same factories";
}

// A tab's first grid comes from the window it opens in, before the window was ever shown or laid out.
TEST_F(ShellTabInWindow, TheFirstGridSizeComesFromTheWindowsContent)
{
    const auto description = velk::profiles::VelkPreferences::shared().terminalFont();
    const auto font = misc::ui::makeFont(description.name, description.pointSize, std::nullopt, 12);
    std::vector<winsize> grids;
    for (QSize size : {QSize(500, 300), QSize(1400, 900)})
    {
        controller = MainWindowController::instantiate({});
        controller->window()->resize(size);
        auto* tab = controller->showShell(profile("web"));
        const QSize content = controller->window()->contentRectInWindow().size();
        EXPECT_LT(content.height(), size.height()) << "the toolbar is not content";
        const auto grid = tab->terminal()->gridSize();
        EXPECT_EQ(grid, vavudud::view::Cathode::gridSize(font, QSizeF(content)));
        grids.push_back(grid);
        // Each size gets its own window, and the zero-length wait lets the old one close first.
        controller.reset();
        QTest::qWait(0);
    }
    EXPECT_LT(grids[0].ws_col, grids[1].ws_col);
    EXPECT_LT(grids[0].ws_row, grids[1].ws_row);
}

// Without a remembered frame a new window's content holds 80 columns by 24 rows of the terminal font.
TEST_F(ShellTabInWindow, ANewWindowHoldsEightyByTwentyFour)
{
    // Removing the saved frame makes the window use its default size.
    foundation::UserDefaults::standard().removeObject(std::string("NSWindow Frame ") + MainWindowFrameName);
    controller = MainWindowController::instantiate({});
    const auto description = velk::profiles::VelkPreferences::shared().terminalFont();
    const auto font = misc::ui::makeFont(description.name, description.pointSize, std::nullopt, 12);
    EXPECT_EQ(
        vavudud::view::Cathode::gridSize(font, QSizeF(controller->window()->contentRectInWindow().size())),
        misc::gridSize(80, 24));
}

// The terminal follows the font and thin-stroke preferences while its tab is open, as the font sheet and
// the General pane announce them.
TEST_F(ShellTabInWindow, AnOpenTabFollowsTheFontAndThinStrokePreferences)
{
    auto& preferences = velk::profiles::VelkPreferences::shared();
    auto* tab = open(profile("web"));
    ASSERT_TRUE(tab && tab->terminal() && tab->cathode());
    auto& center = foundation::NotificationCenter::defaultCenter();

    auto font = preferences.terminalFont();
    // Six points larger than the current size, so the change cannot match the old value by chance.
    const double bigger = font.pointSize + 6;
    font.pointSize = bigger;
    preferences.setTerminalFont(font);
    center.post(std::string(velk::app::notifications::FontDidChange), nullptr);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return tab->terminal()->textFont().pointSize == bigger; },
                                       std::chrono::seconds(5)));

    const auto storage = [&] { return tab->cathode()->textView()->layoutManager().storage(); };
    // Set to the opposite of the current value, so the wait below can only pass if the view
    // follows.
    const bool thin = !preferences.useThinStrokes();
    preferences.setUseThinStrokes(thin);
    center.post(std::string(velk::app::notifications::ThinStrokesDidChange), nullptr);
    // The storage may not exist yet, so it is checked before it is read.
    EXPECT_TRUE(dispatch::runMainUntil([&] { return storage() && storage()->useThinStrokes == thin; },
                                       std::chrono::seconds(5)));
}

// With "use Option as Meta" off, Alt sends the plain character, whatever Meta key is chosen.
TEST_F(ShellTabInWindow, AltIsNoMetaKeyWhenThePreferenceIsOff)
{
    auto& preferences = velk::profiles::VelkPreferences::shared();
    auto* tab = open(profile("web"));
    ASSERT_TRUE(tab && tab->cathode());
    auto* view = tab->cathode()->textView();
    view->setFocus();
    for (const bool meta : {true, false})
    {
        preferences.setUseOptionAsMeta(meta);
        preferences.setMetaKeyOption(static_cast<int>(vavudud::MetaKey::bothOptions));
        // Cleared each pass, so each comparison sees only this pass's key.
        session->written.clear();
        // Left Alt down (its keysym tells it from the right one), then Alt+x, as the keyboard sends them.
        const auto leftAlt = vavudud::OptionKeyState::AltLeftKeysym;
        QKeyEvent alt(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier, 0, leftAlt, 0);
        QApplication::sendEvent(view, &alt);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::AltModifier, 0, 'x', 0, QStringLiteral("x"));
        QApplication::sendEvent(view, &press);
        QKeyEvent up(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier, 0, leftAlt, 0);
        QApplication::sendEvent(view, &up);
        ASSERT_TRUE(
            dispatch::runMainUntil([&] { return !session->written.empty(); }, std::chrono::seconds(5)));
        // As Meta, Alt+x sends ESC followed by "x"; otherwise just "x".
        EXPECT_EQ(session->written, meta ? "\x1bx" : "x") << "useOptionAsMeta " << meta;
    }
}

// The download button follows the selection: a selected path offers it, the empty selection every echo
// moves along with the cursor does not.
TEST_F(ShellTabInWindow, ASelectedPathOffersItsDownload)
{
    auto* tab = open(profile("web"));
    ASSERT_TRUE(tab && tab->cathode());
    auto* view = tab->cathode()->textView();
    // The text is 10 characters long, so the wait below and the selection both use 10.
    tab->terminal()->receive(std::string("/etc/hosts"));
    ASSERT_TRUE(dispatch::runMainUntil([&] { return view->storageLength() >= 10; }, std::chrono::seconds(5)));
    view->selection().setRange({0, 10});
    EXPECT_TRUE(tab->isTouchBarDownloadEnabled());
    // Collapsing to position 10 leaves an empty selection at the end of the text.
    view->selection().collapse(10);
    EXPECT_FALSE(tab->isTouchBarDownloadEnabled());
    view->selection().setRange({0, 10});
    tab->terminal()->receive(std::string("\r\nmore"));
    // More than 12 means output beyond the first line has arrived.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return view->storageLength() > 12; }, std::chrono::seconds(5)));
    EXPECT_TRUE(tab->isTouchBarDownloadEnabled()) << "output leaves a selection alone";
}

// Resizes show the grid in one overlay the tab keeps for its whole life; the window never gets smaller
// than the view's minimum content.
TEST_F(ShellTabInWindow, ResizesReuseOneBezelAndTheWindowKeepsTheMinimumContentSize)
{
    auto* tab = open(profile("web"));
    ASSERT_TRUE(tab && tab->cathode());
    auto* window = controller->window();
    // The minimum is set after the tab is laid out, so the test waits until it is non-empty.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !window->centralWidget()->minimumSize().isEmpty(); },
                                       std::chrono::seconds(5)));
    const QSize minimum = window->centralWidget()->minimumSize();
    window->resize(40, 40);
    QTest::qWait(0);
    EXPECT_GE(window->centralWidget()->width(), minimum.width());
    EXPECT_GE(window->centralWidget()->height(), minimum.height());

    const auto bezels = [&] { return window->findChildren<appkit::Bezel*>(); };
    const auto shown = [&](const QString& text) {
        for (auto* bezel : bezels())
            if (bezel->isVisible() && bezel->text() == text)
                return true;
        return false;
    };
    std::vector<QString> texts;
    // Two different sizes, so the two grid texts must differ.
    for (const QSize size : {QSize(900, 700), QSize(700, 500)})
    {
        window->resize(size);
        ASSERT_TRUE(dispatch::runMainUntil(
            [&] {
                const auto grid = tab->terminal()->gridSize();
                // The second condition makes the wait pass only once the overlay shows a new text,
                // not one left from the previous resize.
                return shown(QStringLiteral("%1 x %2").arg(grid.ws_col).arg(grid.ws_row)) &&
                       (texts.empty() || bezels().front()->text() != texts.back());
            },
            std::chrono::seconds(5)))
            << size.width() << "x" << size.height();
        texts.push_back(bezels().front()->text());
    }
    // Counted among all overlays under the window, so a second one made by either resize would
    // fail here.
    EXPECT_EQ(bezels().size(), 1) << "one overlay serves every resize";
    EXPECT_NE(texts[0], texts[1]);
}

} // namespace
