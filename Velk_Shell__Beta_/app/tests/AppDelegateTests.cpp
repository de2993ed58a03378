// The application delegate with recording process steps, a profile store in a temporary folder and main
// windows on the offscreen platform.

#include <VelkApp/AppDelegate.hpp>
#include <VelkWindow/HostsProfileEditor.hpp>

#include <VelkSettingsUI/PreferencesWindow.hpp>
#include <VelkWindow/HostsList.hpp>
#include <VelkWindow/ManageProfilesViewController.hpp>
#include <VelkWindow/ProfileEditing.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include "ScriptedSecureShell.hpp"

#include <Foundation/NotificationCenter.hpp>
#include <VavuDud/View.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkSessions/SecureEventInput.hpp>
#include <VelkTransfers/TransferList.hpp>
#include <VelkTransfersCore/TransferManager.hpp>
#include <VelkWindowCore/ShellActions.hpp>

#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include <QAction>
#include <QApplication>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <set>

namespace
{

using velk::app::AppDelegate;
using velk::app::MenuAction;

// A content widget that implements SaveBeforeClosing with a fixed answer. Each question is
// recorded as "name: message / title". " / self" is added when passSelf is set, and " / hidden"
// when the editor has changes but is not visible. asked_ is a reference, so the vector must
// outlive the editor. Returning false refuses, and the quit or close stops.
struct Editor final : QWidget, velk::window::SaveBeforeClosing
{
    explicit Editor(bool answer, std::vector<std::string>& asked, std::string name, bool changed = true)
        : answer_(answer), asked_(asked), name_(std::move(name)), changed_(changed)
    {
    }
    bool askToSaveChanges(const std::string& message, const std::string& title, bool passSelf) override
    {
        // Whether the user sees this editor as it asks: its page is the one shown.
        const bool shown = isVisible();
        // A recorded " / hidden" would show that a changed editor asked while its page was behind
        // another. The expected lists never contain it.
        asked_.push_back(name_ + ": " + message + " / " + title + (passSelf ? " / self" : "") +
                         (changed_ && !shown ? " / hidden" : ""));
        return answer_;
    }
    bool hasUnsavedChanges() const override { return changed_; }
    bool answer_;
    std::vector<std::string>& asked_;
    std::string name_;
    bool changed_;
};

class AppDelegateTest : public ::testing::Test
{
  protected:
    // Installs the undo-typing string and opens a fresh profile store in the temporary home;
    // ASSERT stops setup if opening fails. The delegate is built last because its environment's
    // viewContext lambda returns the context set just before.
    void SetUp() override
    {
        vavudud::view::install(velk::app::LocalizedStrings::undoTyping());
        auto opened = velk::profiles::ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
        ASSERT_TRUE(opened);
        stack = std::move(*opened);
        context = stack->viewContext();
        delegate = std::make_unique<AppDelegate>(recordingEnvironment());
    }
    void TearDown() override
    {
        // Destroys the delegate before the store and home go away. qWait(0) then runs events still
        // pending, such as window deletions posted while the delegate tore down.
        delegate.reset();
        QTest::qWait(0);
    }

    // Every process step becomes a closure that appends its name to steps, so tests can compare
    // the exact order of calls. The captured names are string literals, so the pointers stay
    // valid.
    AppDelegate::Environment recordingEnvironment()
    {
        AppDelegate::Environment e;
        auto step = [this](const char* name) { return [this, name] { steps.emplace_back(name); }; };
        e.unregisterHelper = step("unregister helper");
        e.registerHelper = step("register helper");
        e.removeCachesDirectoryOnce = step("remove caches");
        e.ensureQuitAlwaysKeepsWindows = step("quit keeps windows");
        e.reloadIdentities = step("reload identities");
        e.startSync = step("start sync");
        e.installTransferServices = step("transfer services");
        // Records whether the sync is lazy or full and keeps the completion instead of calling it.
        // A quit can then go on only when a test calls pendingSync or the deadline passes.
        e.syncStore = [this](std::function<void()> completion, bool lazy) {
            steps.emplace_back(lazy ? "lazy sync" : "full sync");
            pendingSync = std::move(completion);
        };
        e.ensureLocalShellProfile = step("ensure local profile");
        e.saveTransfers = step("save transfers");
        e.viewContext = [this] { return context; };
        e.openURL = [this](const std::string& url) { steps.push_back("open " + url); };
        e.quit = step("quit");
        e.openPartialDownload = [this](const std::filesystem::path& package) {
            steps.push_back("open package " + package.filename().string());
        };
        e.profileForURL = [this](const std::string& url) -> std::optional<velk::app::URLOpening> {
            if (url.rfind("ssh://", 0) != 0)
                return std::nullopt;
            return velk::app::URLOpening{urlProfile, false};
        };
        e.factories.hostsList = [] { return velk::window::makeHostsList(); };
        // Remembers the widget it made in a QPointer, which turns null if the widget is deleted.
        // Tests can then tell whether the item made and showed a preferences window.
        e.factories.preferences = [this] {
            auto widget = std::make_unique<QWidget>();
            madePreferences = widget.get();
            return widget;
        };
        return e;
    }

    // Inserts a named profile with the address example.com into the view context without saving
    // it; callers save. Tags are set only when some are given, and setting them must succeed.
    std::shared_ptr<velk::profiles::Profile> profile(const char* name, std::vector<std::string> tags = {})
    {
        auto made = velk::profiles::Profile::insert(*context);
        made->setName(name);
        made->setAddress("example.com");
        if (!tags.empty())
        {
            EXPECT_TRUE(velk::profiles::setTagNames(*made, tags, *context));
        }
        return made;
    }

    // Searches every menu under the front window's menu bar for the first action whose
    // "velkMenuAction" property, read as an int, equals the given MenuAction. Returns nullptr when
    // no action carries it.
    QAction* item(MenuAction action)
    {
        auto front = delegate->frontmostMainWindowController();
        EXPECT_TRUE(front);
        for (auto* menu : front->window()->menuBar()->findChildren<QMenu*>())
            for (auto* each : menu->actions())
                if (each->property("velkMenuAction").isValid() &&
                    static_cast<MenuAction>(each->property("velkMenuAction").toInt()) == action)
                    return each;
        return nullptr;
    }

    // Lists a menu's item titles in order, writing separators as "---", so whole menus can be
    // compared with one vector.
    static std::vector<std::string> titles(const QMenu& menu)
    {
        std::vector<std::string> list;
        for (auto* action : menu.actions())
            list.push_back(action->isSeparator() ? "---" : action->text().toStdString());
        return list;
    }

    velk::test::TempHome home;
    // Members are destroyed in reverse order, and the delegate, declared last, goes first, before
    // the store and the temporary home.
    std::unique_ptr<velk::profiles::ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
    std::vector<std::string> steps;
    std::function<void()> pendingSync;
    std::shared_ptr<velk::profiles::Profile> urlProfile;
    QPointer<QWidget> madePreferences;
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, StartUpRunsItsStepsInOrderAndOpensAHostsWindow)
{
    // Start-up needs both launch calls in this order; the steps must come out in exactly this
    // sequence.
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(steps, (std::vector<std::string>{"remove caches", "unregister helper", "register helper",
                                               "quit keeps windows", "reload identities", "start sync",
                                               "transfer services", "ensure local profile"}));
    ASSERT_EQ(delegate->holder().size(), 1U);
    EXPECT_EQ(delegate->frontmostMainWindowController(), delegate->holder().front());
    // The first window is a hosts window, so it has no shell view controller.
    EXPECT_EQ(delegate->holder().front()->shellViewController(), nullptr);

    steps.clear();
    // Becoming active and resigning active each ask for one lazy sync.
    delegate->applicationDidBecomeActive();
    delegate->applicationDidResignActive();
    EXPECT_EQ(steps, (std::vector<std::string>{"lazy sync", "lazy sync"}));
}

TEST_F(AppDelegateTest, QuitWaitsForTheFinalSyncAndACancelledEditorStopsIt)
{
    std::vector<std::string> asked;
    auto first = velk::window::MainWindowController::instantiate(delegate->factories());
    first->replaceContentViewController(new Editor(false, asked, "first"));
    auto second = velk::window::MainWindowController::instantiate(delegate->factories());
    second->replaceContentViewController(new Editor(true, asked, "second"));
    // Both controllers stand alone, so first is asked first. It refuses, so second is never asked
    // and no sync starts.
    delegate->presentMainWindowController(first, nullptr, true);
    delegate->presentMainWindowController(second, nullptr, true);

    EXPECT_FALSE(delegate->applicationShouldTerminate());
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "first: Do you want to save the changes before quitting? / Save and Quit / self"}));
    EXPECT_TRUE(steps.empty());

    // closeWindow closes without asking the editor. qWait(0) lets the delegate drop the closed
    // controller before the next quit.
    first->window()->closeWindow();
    QTest::qWait(0);
    asked.clear();
    // Only second remains, and it agrees. The quit returns true but waits in the full sync until
    // the completion runs. The rest then follows in order: save transfers, unregister helper,
    // quit.
    EXPECT_TRUE(delegate->applicationShouldTerminate());
    EXPECT_EQ(asked.size(), 1U);
    EXPECT_EQ(steps, (std::vector<std::string>{"full sync"}));
    ASSERT_TRUE(pendingSync);
    pendingSync();
    EXPECT_EQ(steps, (std::vector<std::string>{"full sync", "save transfers", "unregister helper", "quit"}));
}

// An editor with unsaved changes in a tab behind another asks with its own tab in front, on quitting and
// when its window closes; one without changes asks nothing and stays behind.
TEST_F(AppDelegateTest, AnEditorInABackgroundTabComesToTheFrontBeforeItAsks)
{
    std::vector<std::string> asked;
    auto front = velk::window::MainWindowController::instantiate(delegate->factories());
    front->replaceContentViewController(new QWidget);
    auto unchanged = velk::window::MainWindowController::instantiate(delegate->factories());
    unchanged->replaceContentViewController(new Editor(true, asked, "unchanged", false));
    auto changed = velk::window::MainWindowController::instantiate(delegate->factories());
    changed->replaceContentViewController(new Editor(false, asked, "changed"));
    // Presents unchanged on its own, then tabs changed and front into unchanged's window, so
    // front's tab is the one selected.
    delegate->presentMainWindowController(unchanged, nullptr, true);
    delegate->presentMainWindowController(changed, unchanged->window(), true);
    delegate->presentMainWindowController(front, unchanged->window(), true);
    auto* host = front->window()->tabGroup();
    ASSERT_TRUE(host);
    ASSERT_EQ(host->selectedWindow(), front->window());

    // Both editors are asked in the order they were presented. changed refuses, which stops the
    // quit after its tab has been brought to the front.
    EXPECT_FALSE(delegate->applicationShouldTerminate());
    EXPECT_EQ(asked,
              (std::vector<std::string>{
                  "unchanged: Do you want to save the changes before quitting? / Save and Quit / self",
                  "changed: Do you want to save the changes before quitting? / Save and Quit / self"}));
    EXPECT_EQ(host->selectedWindow(), changed->window()) << "the editor that asked is in front";

    // Closed from its tab while another tab is in front.
    front->window()->makeKeyAndOrderFront();
    asked.clear();
    // A refused close returns false, and it asks with the plain close message and title, without
    // the self flag. changed's tab is selected again even though front was in front.
    EXPECT_FALSE(changed->window()->performClose());
    EXPECT_EQ(asked, (std::vector<std::string>{"changed: Do you want to save the changes you made? / Save"}));
    EXPECT_EQ(host->selectedWindow(), changed->window());
}

// A final sync that never answers (a stuck share) holds the quit only until the deadline, and a late
// answer quits nothing twice.
TEST_F(AppDelegateTest, QuitGoesOnWhenTheFinalSyncMissesItsDeadline)
{
    auto environment = recordingEnvironment();
    // With a 20 ms deadline, the quit goes on without the sync's answer.
    // applicationShouldTerminate returns true at once, with only the full sync recorded so far.
    environment.finalSyncDeadline = std::chrono::milliseconds(20);
    delegate = std::make_unique<AppDelegate>(environment);
    EXPECT_TRUE(delegate->applicationShouldTerminate());
    EXPECT_EQ(steps, (std::vector<std::string>{"full sync"}));
    // Waits up to 10000 ms for the deadline to run the three closing steps.
    EXPECT_TRUE(QTest::qWaitFor([&] { return steps.size() == 4; }, 10000));
    EXPECT_EQ(steps, (std::vector<std::string>{"full sync", "save transfers", "unregister helper", "quit"}));
    ASSERT_TRUE(pendingSync);
    // The late completion must not run the closing steps a second time, so the count stays at
    // four.
    pendingSync();
    EXPECT_EQ(steps.size(), 4u);
}

TEST_F(AppDelegateTest, MenuValidationTitlesAndStates)
{
    delegate->applicationDidFinishLaunching();
    auto* newTab = item(MenuAction::newTabWithLocalShell);
    auto* newWindow = item(MenuAction::newWindowWithLocalShell);
    auto* mouse = item(MenuAction::toggleAllowMouseReporting);
    auto* reopen = item(MenuAction::reopenLastClosedShell);
    ASSERT_TRUE(newTab && newWindow && mouse && reopen);

    // No default local profile: "NA" and disabled.
    delegate->validate(*newTab);
    EXPECT_EQ(newTab->text(), "New Tab with Profile - NA");
    EXPECT_FALSE(newTab->isEnabled());

    auto local = velk::profiles::Profile::makeDefaultLocalProfile(*context);
    local->setName("Local Shell");
    ASSERT_TRUE(context->save());
    delegate->validate(*newWindow);
    EXPECT_EQ(newWindow->text(), "New Window with Profile - Local Shell");
    EXPECT_TRUE(newWindow->isEnabled());
    // The cleared name is not saved, but validation already reads it from the context. The title
    // falls back to "NA" while the item stays enabled, because the profile exists.
    local->setName(std::nullopt);
    delegate->validate(*newTab);
    EXPECT_EQ(newTab->text(), "New Tab with Profile - NA");
    EXPECT_TRUE(newTab->isEnabled());

    // A hosts window in front: no terminal, mouse reporting off and disabled; nothing to reopen.
    delegate->validate(*mouse);
    EXPECT_FALSE(mouse->isChecked());
    EXPECT_FALSE(mouse->isEnabled());
    delegate->validate(*reopen);
    EXPECT_FALSE(reopen->isEnabled());

    // Every menu chord is Ctrl+Shift+key.
    EXPECT_EQ(newWindow->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    EXPECT_EQ(newTab->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T));
    EXPECT_EQ(item(MenuAction::performClose)->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W));
}

TEST_F(AppDelegateTest, WithoutAPreferencesFactoryThePreferencesItemIsDisabled)
{
    auto environment = recordingEnvironment();
    // With no preferences factory, the item must be disabled, and triggering it anyway must make
    // nothing, so madePreferences stays null.
    environment.factories.preferences = nullptr;
    delegate.reset();
    delegate = std::make_unique<AppDelegate>(std::move(environment));
    delegate->applicationDidFinishLaunching();
    auto* preferences = item(MenuAction::showPreferences);
    ASSERT_TRUE(preferences);
    delegate->validate(*preferences);
    EXPECT_FALSE(preferences->isEnabled());
    preferences->trigger();
    EXPECT_FALSE(madePreferences);
}

// The application's own factories make its hosts list, terminal tabs and preferences window.
TEST_F(AppDelegateTest, TheStandardFactoriesMakeTheApplicationsControllers)
{
    // Uses the real environment's factories, not the recording ones. Each dynamic_cast checks the
    // concrete type of what a factory returns, and each temporary is destroyed at the end of its
    // statement.
    const auto factories = AppDelegate::standardEnvironment().factories;
    ASSERT_TRUE(factories.shell && factories.hostsList && factories.preferences);
    EXPECT_NE(factories.shell(), nullptr);
    EXPECT_NE(dynamic_cast<velk::window::ManageProfilesViewController*>(factories.hostsList().get()),
              nullptr);
    EXPECT_NE(dynamic_cast<velk::settings::ui::PreferencesWindow*>(factories.preferences().get()), nullptr);
}

TEST_F(AppDelegateTest, ProfileSubmenusByTag)
{
    profile("beta");
    profile("alpha");
    ASSERT_TRUE(context->save());
    // With no tags, the profiles are listed straight after the heading and separator, sorted by
    // name ("alpha" before "beta") even though "beta" was made first. The argument picks the tab
    // form ("New Tab") or the window form ("New Window").
    auto menu = delegate->profilesMenu(false);
    EXPECT_EQ(titles(*menu), (std::vector<std::string>{"New Tab", "---", "alpha", "beta"}));

    profile("web", {"prod", "eu"});
    ASSERT_TRUE(context->save());
    // Once any profile has a tag, the menu shows one submenu per tag, sorted ("eu", "prod"), and
    // an "Untagged" submenu last. A tag submenu starts with "Open All in New Window" and a
    // separator, then its profiles. "web" appears under both of its tags.
    menu = delegate->profilesMenu(true);
    EXPECT_EQ(titles(*menu), (std::vector<std::string>{"New Window", "---", "eu", "prod", "Untagged"}));
    auto* eu = menu->actions().at(2)->menu();
    ASSERT_NE(eu, nullptr);
    EXPECT_EQ(titles(*eu), (std::vector<std::string>{"Open All in New Window", "---", "web"}));
    EXPECT_EQ(titles(*menu->actions().at(3)->menu()),
              (std::vector<std::string>{"Open All in New Window", "---", "web"}));
    EXPECT_EQ(titles(*menu->actions().at(4)->menu()), (std::vector<std::string>{"alpha", "beta"}));
    // Each submenu's item shows its image: the tag's, and the placeholder for the untagged profiles.
    for (int at : {2, 3, 4})
        EXPECT_FALSE(menu->actions().at(at)->icon().isNull()) << at;
}

TEST_F(AppDelegateTest, PresentationCascadesTabsAndFollowsTheKeyWindow)
{
    // Activation false with no main window yet: shown normally and frontmost.
    auto first = velk::window::MainWindowController::instantiateWithProfileManager(delegate->factories());
    // With no main window yet, presenting without activation still shows the window, and it
    // becomes the front one.
    delegate->presentMainWindowController(first, nullptr, false);
    EXPECT_TRUE(first->window()->isVisible());
    EXPECT_EQ(delegate->frontmostMainWindowController(), first);

    // A tab added to the front window.
    auto second = velk::window::MainWindowController::instantiateWithProfileManager(delegate->factories());
    // Passing first's window tabs the new controller into it, so the group holds two windows and
    // the new one is in front.
    delegate->presentMainWindowController(second, first->window(), true);
    EXPECT_EQ(first->window()->tabbedWindows().size(), 2U);
    EXPECT_EQ(delegate->frontmostMainWindowController(), second);

    // Closing removes the controller; a hosts window leaves no record to reopen.
    second->window()->performClose();
    EXPECT_EQ(delegate->holder().size(), 1U);
    EXPECT_TRUE(delegate->closedShellWindows().empty());

    // The reopen request with no visible window shows a new hosts window.
    first->window()->performClose();
    QTest::qWait(0);
    EXPECT_TRUE(delegate->holder().empty());
    delegate->applicationShouldHandleReopen(false);
    EXPECT_EQ(delegate->holder().size(), 1U);
}

TEST_F(AppDelegateTest, HelpPagesOpenTheirAddresses)
{
    // Each help item goes through the recording openURL, whose step is "open " followed by the
    // address. The FAQ is a web address, and the two pages differ.
    delegate->perform(MenuAction::openFAQ);
    delegate->perform(MenuAction::terminalShortcuts);
    ASSERT_EQ(steps.size(), 2U);
    EXPECT_EQ(steps[0].rfind("open http", 0), 0U) << steps[0];
    EXPECT_NE(steps[0], steps[1]);
    // The quick-transfer page is ours, shipped beside the application: it names the line the set-up adds
    // to the host's start-up files and how to take it out.
    delegate->perform(MenuAction::openFileTransferHowto);
    ASSERT_EQ(steps.size(), 3U);
    ASSERT_EQ(steps[2].rfind("open file://", 0), 0U) << steps[2];
    // substr(5) removes "open ", leaving the file URL, and toLocalFile turns it into a path to
    // read the shipped page.
    std::ifstream page(QUrl(QString::fromStdString(steps[2].substr(5))).toLocalFile().toStdString());
    const std::string text((std::istreambuf_iterator<char>(page)), {});
    // The very line the set-up script adds.
    const std::string line = R"([ -f "$HOME/.shrc_Velk_Shell" ] && . "$HOME/.shrc_Velk_Shell")";
    EXPECT_NE(velk::window::quickTransferScript().find(line), std::string::npos);
    // The page is HTML, so each "&" of the script line is written as "&amp;". The page must also
    // name both shell start-up files and a "sed -i" command.
    EXPECT_NE(text.find(R"([ -f "$HOME/.shrc_Velk_Shell" ] &amp;&amp; . "$HOME/.shrc_Velk_Shell")"),
              std::string::npos);
    EXPECT_NE(text.find("~/.bashrc"), std::string::npos);
    EXPECT_NE(text.find("~/.zshrc"), std::string::npos);
    EXPECT_NE(text.find("sed -i"), std::string::npos);
}

TEST_F(AppDelegateTest, ReopenLastClosedShellReopensSSHTabsOnly)
{
    // SSH profiles get scripted sessions; the local profile gets none (its tab is still a terminal tab).
    velk::window::ShellViewController::setSessionFactory(
        [](velk::profiles::Profile& p, const std::optional<std::string>&,
           std::weak_ptr<velk::sessions::ShellDelegate> d)
            -> std::shared_ptr<velk::sessions::ShellInterface> {
            if (p.isLocalShell())
                return nullptr;
            velk::sessions::SecureSession::Config config;
            config.uuid = p.uuid().value_or(velk::profiles::Uuid::random());
            config.name = p.name().value_or("");
            return velk::sessions::test::ScriptedSecureShell::make(config, std::move(d));
        });
    delegate->applicationDidFinishLaunching();
    auto web = profile("web");
    auto gone = profile("gone");
    velk::profiles::Profile::makeDefaultLocalProfile(*context);
    ASSERT_TRUE(context->save());
    // Opens a profile through the menu path: a QAction carries the profile's UUID string as
    // "velkRepresentedProfile", and the new controller is the last one in the holder.
    auto open = [&](const std::shared_ptr<velk::profiles::Profile>& p) {
        QAction item;
        item.setProperty("velkRepresentedProfile", QString::fromStdString(p->uuid()->uuidString()));
        delegate->perform(MenuAction::newWindowWithRemoteShell, &item);
        return delegate->holder().back();
    };
    auto* reopen = item(MenuAction::reopenLastClosedShell);
    ASSERT_NE(reopen, nullptr);

    // A local tab leaves no record.
    delegate->perform(MenuAction::newWindowWithLocalShell);
    ASSERT_NE(delegate->holder().back()->shellViewController(), nullptr);
    // A closed local tab records nothing, so reopen stays disabled.
    delegate->holder().back()->window()->performClose();
    EXPECT_TRUE(delegate->closedShellWindows().empty());
    delegate->validate(*reopen);
    EXPECT_FALSE(reopen->isEnabled());

    // Closed SSH tabs are recorded newest first, by their session's profile uuid.
    open(gone)->window()->performClose();
    open(web)->window()->performClose();
    ASSERT_EQ(delegate->closedShellWindows().size(), 2U);
    EXPECT_EQ(delegate->closedShellWindows().front().uid, *web->uuid());
    delegate->validate(*reopen);
    EXPECT_TRUE(reopen->isEnabled());

    const auto before = delegate->holder().size();
    // Reopening uses the newest record (web) and adds exactly one controller, whose tab shows
    // web's profile.
    delegate->perform(MenuAction::reopenLastClosedShell);
    ASSERT_EQ(delegate->holder().size(), before + 1);
    auto* tab = delegate->holder().back()->shellViewController();
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->profile()->uuid(), web->uuid());
    // The notifications find a session's window by the session's UUID.
    EXPECT_EQ(delegate->mainWindowControllerForSession(tab->secureShell()->sessionUUID()),
              delegate->holder().back());
    // A UUID no session has finds no controller.
    EXPECT_EQ(delegate->mainWindowControllerForSession(velk::profiles::Uuid::random()), nullptr);

    // A profile deleted meanwhile uses its record up and opens nothing.
    context->deleteObject(gone);
    ASSERT_TRUE(context->save());
    delegate->perform(MenuAction::reopenLastClosedShell);
    EXPECT_EQ(delegate->holder().size(), before + 1);
    EXPECT_TRUE(delegate->closedShellWindows().empty());
    delegate->validate(*reopen);
    EXPECT_FALSE(reopen->isEnabled());
    // Clears the session factory so later tests start without scripted shells.
    velk::window::ShellViewController::setSessionFactory({});
}

// Collects the non-empty selector of every action in every menu below the bar. findChildren also
// finds nested submenus.
std::vector<std::string> menuSelectors(QMenuBar& bar)
{
    std::vector<std::string> selectors;
    for (auto* menu : bar.findChildren<QMenu*>())
        for (auto* action : menu->actions())
            if (auto selector = velk::window::selectorOf(*action); !selector.empty())
                selectors.push_back(selector);
    return selectors;
}

// Returns the first action under the bar whose selector equals the one given, or nullptr.
QAction* itemFor(QMenuBar& bar, const std::string& selector)
{
    for (auto* menu : bar.findChildren<QMenu*>())
        for (auto* action : menu->actions())
            if (velk::window::selectorOf(*action) == selector)
                return action;
    return nullptr;
}

TEST_F(AppDelegateTest, MenusHoldEveryActionAndValidateAlongTheWindowsChain)
{
    velk::window::ShellViewController::setSessionFactory(
        [](velk::profiles::Profile& p, const std::optional<std::string>&,
           std::weak_ptr<velk::sessions::ShellDelegate> d)
            -> std::shared_ptr<velk::sessions::ShellInterface> {
            velk::sessions::SecureSession::Config config;
            config.name = p.name().value_or("");
            return velk::sessions::test::ScriptedSecureShell::make(config, std::move(d));
        });
    delegate->applicationDidFinishLaunching();
    auto hostsWindow = delegate->frontmostMainWindowController();
    auto& hostsBar = *hostsWindow->window()->menuBar();
    // Every selector listed below must appear somewhere in a hosts window's menus.
    const auto selectors = menuSelectors(hostsBar);
    // The tab's, the application's, the view's, the hosts list's and the editor's actions.
    for (const char* required : {"toggleConnect:",
                                 "reconnect:",
                                 "showInspector:",
                                 "duplicateItem:",
                                 "downloadFiles:",
                                 "downloadFilesAs:",
                                 "uploadFiles:",
                                 "enableQuickTransfer:",
                                 "newDocument:",
                                 "newWindowWithLocalShell:",
                                 "newTabWithLocalShell:",
                                 "connectAllInNewTab:",
                                 "connectAllInNewWindow:",
                                 "toggleSecureInput:",
                                 "toggleAllowMouseReporting:",
                                 "reopenLastClosedShell:",
                                 "openFAQ:",
                                 "openWebsite:",
                                 "whatsNew:",
                                 "securityAndPrivacy:",
                                 "requireVelkHelper:",
                                 "contactSupport:",
                                 "terminalShortcuts:",
                                 "openContactUs:",
                                 "openFileTransferHowto:",
                                 "biggerFontSize:",
                                 "smallerFontSize:",
                                 "defaultFontSize:",
                                 "showAlternateScreen:",
                                 "hideAlternateScreen:",
                                 "softReset:",
                                 "fullReset:",
                                 "fullResetKeepScrollback:",
                                 "clearToStart:",
                                 "clearScrollback:",
                                 "clearScreen:",
                                 "saveDocument:",
                                 "saveSelection:",
                                 "copy:",
                                 "paste:",
                                 "pasteSelection:",
                                 "pasteAsEscaped:",
                                 "selectAll:",
                                 "cut:",
                                 "delete:",
                                 "performFindPanelAction:",
                                 "print:",
                                 "printSelection:",
                                 "undo:",
                                 "redo:",
                                 "newSSHProfile:",
                                 "newLocalProfile:",
                                 "newTag:",
                                 "connect:",
                                 "connectInNewTab:",
                                 "connectInNewWindow:",
                                 "connectInCurrentTab:",
                                 "browse:",
                                 "editHost:",
                                 "renameHost:",
                                 "pinUnpinItems:",
                                 "markDefaultLocalProfile:",
                                 "renameTag:",
                                 "importHosts:",
                                 "exportHosts:",
                                 "exportAllHosts:",
                                 "toggleSidebar:",
                                 "showTransfers:",
                                 "showPreferences:",
                                 "performClose:",
                                 "terminate:"})
        EXPECT_NE(std::find(selectors.begin(), selectors.end(), required), selectors.end()) << required;

    // Alt and a menu's underlined letter open that menu: no two menus share a letter.
    std::set<QChar> letters;
    for (auto* item : hostsBar.actions())
    {
        // QKeySequence::mnemonic reads the '&'-marked letter of a title as an Alt chord, which is
        // empty when the title has none. The set's insert returns false for a letter seen before,
        // which would make two menus share one.
        const auto mnemonic = QKeySequence::mnemonic(item->text());
        ASSERT_FALSE(mnemonic.isEmpty()) << item->text().toStdString();
        EXPECT_TRUE(letters.insert(mnemonic.toString().back().toUpper()).second)
            << item->text().toStdString();
    }

    // A hosts window: the hosts list answers its actions; terminal actions have no responder.
    auto validate = [&](QMenuBar& bar, const char* selector) {
        auto* item = itemFor(bar, selector);
        EXPECT_NE(item, nullptr) << selector;
        auto* menu = qobject_cast<QMenu*>(item->parent());
        delegate->validateMenu(*menu, qobject_cast<appkit::Window*>(bar.parentWidget()));
        return item->isEnabled();
    };
    EXPECT_TRUE(validate(hostsBar, "newTag:"));
    // Copy goes to the profile table when it has the focus; it needs a chosen profile, and this store
    // has none.
    auto* hostsList =
        dynamic_cast<velk::window::ManageProfilesViewController*>(hostsWindow->contentViewController());
    ASSERT_NE(hostsList, nullptr);
    // The table has focus and answers copy, but with no profile chosen the copy item is still
    // disabled.
    hostsList->tableView()->setFocus();
    EXPECT_TRUE(hostsList->respondsToAction("copy:"));
    EXPECT_FALSE(validate(hostsBar, "copy:"));
    // Terminal actions have no responder in a hosts window, but application actions such as the
    // transfer list and FAQ stay enabled.
    EXPECT_FALSE(validate(hostsBar, "reconnect:"));
    EXPECT_FALSE(validate(hostsBar, "clearScreen:"));
    EXPECT_TRUE(validate(hostsBar, "showTransfers:"));
    EXPECT_TRUE(validate(hostsBar, "openFAQ:"));

    // A terminal window: the view and the tab answer, the hosts list's actions are disabled.
    QAction open;
    open.setProperty("velkRepresentedProfile", QString::fromStdString(profile("web")->uuid()->uuidString()));
    // Opens a terminal window for a new profile "web", which the factory above gives a scripted
    // session. That window's own bar is then validated.
    delegate->perform(MenuAction::newWindowWithRemoteShell, &open);
    auto terminalWindow = delegate->holder().back();
    ASSERT_NE(terminalWindow->shellViewController(), nullptr);
    auto& terminalBar = *terminalWindow->window()->menuBar();
    EXPECT_TRUE(validate(terminalBar, "reconnect:"));
    EXPECT_TRUE(validate(terminalBar, "clearScreen:"));
    EXPECT_FALSE(validate(terminalBar, "cut:"));
    EXPECT_FALSE(validate(terminalBar, "undo:")); // nothing typed yet
    EXPECT_FALSE(validate(terminalBar, "newTag:"));
    EXPECT_TRUE(validate(terminalBar, "duplicateItem:"));
    EXPECT_EQ(itemFor(terminalBar, "duplicateItem:")->text().toStdString(), "Duplicate Current Terminal");

    // Preferences: the item opens what the preferences factory makes.
    EXPECT_TRUE(validate(hostsBar, "showPreferences:"));
    itemFor(hostsBar, "showPreferences:")->trigger();
    EXPECT_TRUE(madePreferences && madePreferences->isVisible());

    // Secure keyboard entry: the counted state is kept (on, mixed: enabled by a password prompt, not by the
    // user, off), but the item is unavailable and never shows a check mark that would promise protection.
    auto& secure = velk::sessions::SecureEventInput::shared();
    auto* secureItem = itemFor(hostsBar, "toggleSecureInput:");
    auto& backend = velk::sessions::CountedSecureEventInput::shared();
    // Validates the item and returns its "menuState" property: 0 when off, -1 when the backend is
    // on but the user setting is off, 1 when both are on.
    const auto secureState = [&] {
        delegate->validate(*secureItem);
        return secureItem->property("menuState").toInt();
    };
    secure.setEnabledByUserDefaults(false);
    // The backend is counted, so one disable may not turn it off. Disabling repeats until it
    // reports off.
    while (backend.isEnabled())
        (void)backend.disable();
    EXPECT_EQ(secureState(), 0);
    EXPECT_FALSE(secureItem->isChecked());
    EXPECT_FALSE(secureItem->isEnabled());
    EXPECT_TRUE(secureItem->toolTip().contains(QStringLiteral("no secure keyboard input")));
    (void)backend.enable();
    EXPECT_EQ(secureState(), -1);
    secure.setEnabledByUserDefaults(true);
    EXPECT_EQ(secureState(), 1);
    EXPECT_FALSE(secureItem->isChecked());
    EXPECT_FALSE(secureItem->isEnabled());
    (void)backend.disable();
    secure.setEnabledByUserDefaults(false);
    velk::window::ShellViewController::setSessionFactory({});
}

TEST_F(AppDelegateTest, TheTransferItemFollowsTheListInEveryWindow)
{
    auto first = velk::window::MainWindowController::instantiateWithProfileManager(delegate->factories());
    auto second = velk::window::MainWindowController::instantiateWithProfileManager(delegate->factories());
    delegate->presentMainWindowController(first, nullptr, true);
    delegate->presentMainWindowController(second, nullptr, true);
    auto& manager = velk::transfers::TransferManager::shared();
    // The transfer manager is shared across tests, so every existing task is removed first by
    // passing the set of all indices.
    manager->removeTasks([&] {
        velk::transfers::IndexSet all;
        for (std::size_t i = 0; i < manager->tasks().size(); ++i)
            all.insert(i);
        return all;
    }());
    EXPECT_FALSE(first->hasTransferItem());
    EXPECT_FALSE(second->hasTransferItem());

    // The item comes and goes without moving the content: every terminal keeps its grid.
    QApplication::processEvents();
    // The content geometry is recorded with no transfers. Adding the first task and clearing the
    // list must both leave it exactly the same.
    const QRect content = first->window()->centralWidget()->geometry();
    velk::transfers::TransferProfileFields fields;
    fields.name = "web";
    manager->addTask(fields, home.path() / "Downloads", "/etc/hosts", true);
    QApplication::processEvents();
    EXPECT_EQ(first->window()->centralWidget()->geometry(), content)
        << "the first transfer moved the content";
    for (const auto& controller : {first, second})
    {
        ASSERT_TRUE(controller->hasTransferItem());
        const auto actions = controller->toolbar()->actions();
        // Finds the toolbar positions of the widget that holds the transfer item and of the
        // tab-overview item. The overview must come right after the transfer item.
        int transfer = -1, overview = -1;
        for (int i = 0; i < actions.size(); ++i)
        {
            auto* widget = controller->toolbar()->widgetForAction(actions[i]);
            if (widget && widget->isAncestorOf(controller->transferItem()))
                transfer = i;
            if (widget == controller->tabOverviewItem())
                overview = i;
        }
        EXPECT_GE(transfer, 0);
        EXPECT_EQ(overview, transfer + 1) << "just before the tab-overview item";
    }
    // Idle: the button shows its image and the progress indicator is hidden.
    EXPECT_FALSE(first->progressIndicator()->isVisibleTo(first->window()));
    // The title stands between two flexible spaces; the window carries its accessibility identifier.
    {
        const auto actions = first->toolbar()->actions();
        int title = -1;
        for (int i = 0; i < actions.size(); ++i)
            if (first->toolbar()->widgetForAction(actions[i]) == first->titleLabel())
                title = i;
        ASSERT_GT(title, 0);
        // A neighbour counts as flexible space when its widget's horizontal policy is Expanding.
        const auto expanding = [&](int at) {
            auto* widget = first->toolbar()->widgetForAction(actions[at]);
            return widget && widget->sizePolicy().horizontalPolicy() == QSizePolicy::Expanding;
        };
        EXPECT_TRUE(expanding(title - 1));
        EXPECT_TRUE(expanding(title + 1));
        EXPECT_EQ(first->window()->objectName(), "io.velkssh.shell.terminal.window");
    }

    // Running: the indicator is drawn over the button, which stays and still opens the list.
    manager->isActive.set(true);
    manager->fractionCompleted.set(0.5);
    foundation::NotificationCenter::defaultCenter().post(
        std::string(velk::transfers::TransferManagerProgressDidChangeNotificationName), manager.get());
    EXPECT_FALSE(first->progressIndicator()->isHidden());
    EXPECT_FALSE(first->transferItem()->isHidden());
    EXPECT_TRUE(first->transferItem()->isAncestorOf(first->progressIndicator()));
    // Counts the visible top-level transfer lists, so the click can be shown to open a new one.
    const auto openLists = [] {
        int shown = 0;
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && dynamic_cast<velk::transfers::ui::TransferViewController*>(widget))
                ++shown;
        return shown;
    };
    const int before = openLists();
    QTest::mouseClick(first->transferItem(), Qt::LeftButton, {}, first->transferItem()->rect().center());
    EXPECT_TRUE(QTest::qWaitFor([&] { return openLists() > before; }));
    // Closes every open list so the later checks start from none.
    for (auto* widget : QApplication::topLevelWidgets())
        if (dynamic_cast<velk::transfers::ui::TransferViewController*>(widget))
            widget->close();
    manager->isActive.set(false);
    foundation::NotificationCenter::defaultCenter().post(
        std::string(velk::transfers::TransferManagerProgressDidChangeNotificationName), manager.get());
    EXPECT_TRUE(first->progressIndicator()->isHidden());

    // Opened from a transfer's notification the list selects that transfer; from the button, nothing.
    fields.name = "db";
    manager->addTask(fields, home.path() / "Downloads", "/var/dump.sql", true);
    auto rowsSelected = [](QWidget* list) {
        return static_cast<velk::transfers::ui::TransferViewController*>(list)
            ->tableView()
            ->selectionModel()
            ->selectedRows();
    };
    // tasks()[1] is the "db" transfer. Opening with its identifier selects exactly row 1, and an
    // identifier that is not a UUID selects nothing.
    auto* list = first->showTransferList(manager->tasks()[1]->model().identifier.uuidString());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(rowsSelected(list).size(), 1);
    EXPECT_EQ(rowsSelected(list).front().row(), 1);
    list->close();
    list = first->showTransferList("not a uuid");
    EXPECT_TRUE(rowsSelected(list).isEmpty());
    list->close();
    manager->removeTasks({0, 1});
    EXPECT_FALSE(first->hasTransferItem());
    EXPECT_FALSE(second->hasTransferItem());
    QApplication::processEvents();
    EXPECT_EQ(first->window()->centralWidget()->geometry(), content) << "clearing the list moved the content";
}

// Start-up's transfer services leave the list's room as the delegate set it: the content height of the
// front main window, whichever window is active.
TEST_F(AppDelegateTest, TheTransferListsRoomIsTheFrontMainWindowsContent)
{
    auto environment = recordingEnvironment();
    // Only the transfer services come from the real environment, so the list's room is set as the
    // application sets it. The other steps keep recording.
    environment.installTransferServices = AppDelegate::standardEnvironment().installTransferServices;
    delegate.reset();
    delegate = std::make_unique<AppDelegate>(environment);
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    auto front = delegate->frontmostMainWindowController();
    ASSERT_TRUE(front && front->window() && front->window()->centralWidget());
    // Sizes the front main window, then makes another window active, so the room must follow the
    // front main window and not the active window.
    front->window()->resize(800, 600);
    QWidget other;
    other.resize(300, 150);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));

    auto& manager = velk::transfers::TransferManager::shared();
    velk::transfers::TransferProfileFields fields;
    fields.name = "web";
    // 40 tasks make a list taller than the room, so listHeight comes from the window: its content
    // height minus the list's header height.
    for (int i = 0; i < 40; ++i)
        manager->addTask(fields, home.path() / "Downloads", "/srv/file" + std::to_string(i), true);
    velk::transfers::ui::TransferViewController list(manager);
    list.updateListHeight();
    EXPECT_EQ(list.listHeight(),
              static_cast<int>(front->window()->centralWidget()->height() - list.headerHeight()));
    // Removes the 40 tasks so the shared manager is empty for later tests.
    manager->removeTasks([&] {
        velk::transfers::IndexSet all;
        for (std::size_t i = 0; i < manager->tasks().size(); ++i)
            all.insert(i);
        return all;
    }());
}

TEST_F(AppDelegateTest, OpenedFilesAndURLsAreRouted)
{
    velk::window::ShellViewController::setSessionFactory(
        [](velk::profiles::Profile&, const std::optional<std::string>&,
           std::weak_ptr<velk::sessions::ShellDelegate> d)
            -> std::shared_ptr<velk::sessions::ShellInterface> {
            return velk::sessions::test::ScriptedSecureShell::make({}, std::move(d));
        });
    delegate->applicationDidFinishLaunching();
    urlProfile = profile("web");
    ASSERT_TRUE(context->save());
    steps.clear();
    delegate->openURLs({(home.path() / "big.iso.velkdown").string(), "mailto:nobody", "ssh://web"});
    EXPECT_EQ(steps, (std::vector<std::string>{"open package big.iso.velkdown"}));
    // The single hosts window turned into the terminal: no second window.
    ASSERT_EQ(delegate->holder().size(), 1U);
    ASSERT_NE(delegate->holder().front()->shellViewController(), nullptr);
    EXPECT_EQ(delegate->holder().front()->shellViewController()->profile(), urlProfile);
    // Once the lone window holds a terminal, another link opens a second window.
    delegate->openURLs({"ssh://web"});
    EXPECT_EQ(delegate->holder().size(), 2U);
    // A link whose text ends as a package's name does is still a link; a "file:" URL of a package is a
    // package.
    steps.clear();
    delegate->openURLs({"ssh://web?name=db.velkdown", "file://" + (home.path() / "old.velkdown").string()});
    EXPECT_EQ(steps, (std::vector<std::string>{"open package old.velkdown"}));
    EXPECT_EQ(delegate->holder().size(), 3U);
    velk::window::ShellViewController::setSessionFactory({});
}

TEST_F(AppDelegateTest, ALinkOpensBesideAnEditorInTheLoneHostsWindow)
{
    velk::window::ShellViewController::setSessionFactory(
        [](velk::profiles::Profile&, const std::optional<std::string>&,
           std::weak_ptr<velk::sessions::ShellDelegate> d)
            -> std::shared_ptr<velk::sessions::ShellInterface> {
            return velk::sessions::test::ScriptedSecureShell::make({}, std::move(d));
        });
    delegate->applicationDidFinishLaunching();
    urlProfile = profile("web");
    ASSERT_TRUE(context->save());
    ASSERT_EQ(delegate->holder().size(), 1U);
    auto hostsWindow = delegate->holder().front();
    auto* hosts =
        dynamic_cast<velk::window::ManageProfilesViewController*>(hostsWindow->contentViewController());
    ASSERT_NE(hosts, nullptr);

    // A new profile being written in the lone hosts window.
    hosts->perform(velk::window::HostsAction::newSSHProfile);
    auto* editor = dynamic_cast<velk::window::HostsProfileEditor*>(hostsWindow->contentViewController());
    // The editor may replace the hosts list only after some events, so the test waits until the
    // content becomes a HostsProfileEditor.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        editor = dynamic_cast<velk::window::HostsProfileEditor*>(hostsWindow->contentViewController());
        return editor != nullptr;
    }));
    QTest::keyClicks(editor->nameField, "unsaved");

    // The window holds unsaved work, so the link must open in a new window and leave the editor
    // and its typed text in place.
    delegate->openURLs({"ssh://web"});
    EXPECT_EQ(hostsWindow->contentViewController(), editor) << "the editor and its work stay";
    EXPECT_EQ(editor->nameField->text().endsWith("unsaved"), true);
    ASSERT_EQ(delegate->holder().size(), 2U);
    ASSERT_NE(delegate->holder().back()->shellViewController(), nullptr);
    EXPECT_EQ(delegate->holder().back()->shellViewController()->profile(), urlProfile);
    velk::window::ShellViewController::setSessionFactory({});
}

TEST_F(AppDelegateTest, AShortcutFiresOnceInATabGroup)
{
    delegate->applicationDidFinishLaunching();
    auto first = delegate->frontmostMainWindowController();
    // newWindowForTab adds a tab to the front window, so first's group now holds two windows.
    delegate->perform(MenuAction::newWindowForTab);
    ASSERT_EQ(first->window()->tabbedWindows().size(), 2U);
    auto* frame = first->window()->frame();
    frame->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
    // Ctrl+Shift+H (New Window) in a group of two: one new hosts window, not none (ambiguous) nor two.
    const auto before = delegate->holder().size();
    // Sends Ctrl+Shift+H to the focused widget, or to the frame when none has focus. Exactly one
    // new controller may appear, even though the group holds two windows with the same shortcut.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : frame, Qt::Key_H,
                    Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(delegate->holder().size(), before + 1);
    // Closed as a user closes them, not torn down while still grouped.
    for (const auto& controller : std::vector(delegate->holder()))
        controller->window()->closeWindow();
    QTest::qWait(0);
}

// A menu opened with the mouse and closed with Escape leaves the keyboard where it was: typed letters do
// not open menus.
TEST_F(AppDelegateTest, EscapeFromAMenuGivesTheKeyboardBack)
{
    delegate->applicationDidFinishLaunching();
    auto* window = delegate->frontmostMainWindowController()->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    window->focusContent();
    auto* bar = window->menuBar();
    // Tries the menus at positions 1 and 4 in the bar. Each pass starts from wherever focus is
    // then.
    for (int menu : {1, 4})
    {
        // A letter typed into the list moves on to its search field: the keyboard is wherever it is now.
        QPointer<QWidget> typing = QApplication::focusWidget();
        ASSERT_TRUE(typing);
        // Clicks the centre of the menu's title in the bar to open it with the mouse.
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(bar->actions().at(menu)).center());
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; })) << menu;
        QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
        // The offscreen platform leaves no window active once a popup closed.
        ASSERT_TRUE(QTest::qWaitFor([] { return !QApplication::activePopupWidget(); }));
        // The window must be activated again before focus can be compared with where it was.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == typing; }))
            << "the keyboard stayed in the menu bar: "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                            : "none");
        // Typing "S" must reach the content. Any popup it opens is closed afterwards so the next
        // pass is not affected.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_S);
        QApplication::processEvents();
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "a typed letter opened a menu";
        if (auto* popup = QApplication::activePopupWidget())
            popup->close();
    }
}

TEST_F(AppDelegateTest, CtrlShiftDigitThroughTheKeyFilterSelectsTabs)
{
    delegate->applicationDidFinishLaunching();
    auto first = delegate->frontmostMainWindowController();
    delegate->perform(MenuAction::newWindowForTab);
    delegate->perform(MenuAction::newWindowForTab);
    const auto tabs = first->window()->tabbedWindows();
    ASSERT_EQ(tabs.size(), 3U);
    auto* group = first->window()->tabGroup();
    // Installing the filter on the application makes it see key presses before any widget does.
    // The preference is saved so it can be restored afterwards.
    velk::app::TabShortcutFilter filter(*delegate);
    qApp->installEventFilter(&filter);
    auto& preferences = velk::profiles::VelkPreferences::shared();
    const bool wasOn = preferences.switchTabsWithShortcuts();

    struct Case
    {
        const char* name;
        Qt::Key key;
        quint32 scanCode; // X key code: 10-18 are the number row's 1-9
        Qt::KeyboardModifiers modifiers;
        bool preferenceOn;
        int expected; // the selected tab after the key; -1: unchanged
    };
    const auto ctrlShift = Qt::ControlModifier | Qt::ShiftModifier;
    const Case cases[] = {
        {"shifted 1 types '!', found by its position", Qt::Key_Exclam, 10, ctrlShift, true, 0},
        {"a digit key without a position", Qt::Key_2, 0, ctrlShift, true, 1},
        {"9 is the last tab", Qt::Key_ParenLeft, 18, ctrlShift, true, 2},
        {"beyond the tabs", Qt::Key_Percent, 14, ctrlShift, true, -1},
        {"Ctrl alone goes to the terminal", Qt::Key_1, 10, Qt::ControlModifier, true, -1},
        {"Alt added", Qt::Key_Exclam, 10, ctrlShift | Qt::AltModifier, true, -1},
        {"a letter", Qt::Key_Q, 24, ctrlShift, true, -1},
        {"the preference off", Qt::Key_Exclam, 10, ctrlShift, false, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        preferences.setSwitchTabsWithShortcuts(c.preferenceOn);
        // Start from a tab the key would not select.
        auto* start = tabs[c.expected == 1 ? 0 : 1];
        start->makeKeyAndOrderFront();
        ASSERT_EQ(group->selectedWindow(), start);
        // The last three arguments are the native scan code, virtual key and modifiers; only the
        // scan code carries the number-row position.
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, c.scanCode, 0, 0);
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : group;
        QApplication::sendEvent(target, &press);
        EXPECT_EQ(group->selectedWindow(),
                  c.expected < 0 ? start : tabs[static_cast<std::size_t>(c.expected)]);
    }
    // Restores the saved preference and removes the filter. Closing every window from a copy of
    // the holder follows the same rule as the earlier test.
    preferences.setSwitchTabsWithShortcuts(wasOn);
    qApp->removeEventFilter(&filter);
    for (const auto& controller : std::vector(delegate->holder()))
        controller->window()->closeWindow();
    QTest::qWait(0);
}

} // namespace
