// The application delegate with recording process steps, a profile store in a temporary folder and main
// windows on the offscreen platform.

#include <VelkApp/AppDelegate.hpp>

#include <VelkWindow/ProfileEditing.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include "../../window/tests/ScriptedSecureShell.hpp"

#include <VavuDud/View.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

namespace
{

using velk::app::AppDelegate;
using velk::app::MenuAction;

struct Editor final : QWidget, velk::window::SaveBeforeClosing
{
    explicit Editor(bool answer, std::vector<std::string>& asked, std::string name)
        : answer_(answer), asked_(asked), name_(std::move(name))
    {
    }
    bool askToSaveChanges(const std::string& message, const std::string& title, bool passSelf) override
    {
        asked_.push_back(name_ + ": " + message + " / " + title + (passSelf ? " / self" : ""));
        return answer_;
    }
    bool answer_;
    std::vector<std::string>& asked_;
    std::string name_;
};

class AppDelegateTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        vavudud::view::install();
        auto opened = velk::profiles::ProfileStack::open(home.data() / "store" / "VelkSSH.sqlite");
        ASSERT_TRUE(opened);
        stack = std::move(*opened);
        context = stack->viewContext();
        delegate = std::make_unique<AppDelegate>(recordingEnvironment());
    }
    void TearDown() override
    {
        delegate.reset();
        QTest::qWait(0);
    }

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
        e.syncStore = [this](std::function<void()> completion, bool lazy) {
            steps.emplace_back(lazy ? "lazy sync" : "full sync");
            pendingSync = std::move(completion);
        };
        e.ensureLocalShellProfile = step("ensure local profile");
        e.saveTransfers = step("save transfers");
        e.viewContext = [this] { return context; };
        e.openURL = [this](const std::string& url) { steps.push_back("open " + url); };
        e.quit = step("quit");
        return e;
    }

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

    static std::vector<std::string> titles(const QMenu& menu)
    {
        std::vector<std::string> list;
        for (auto* action : menu.actions())
            list.push_back(action->isSeparator() ? "---" : action->text().toStdString());
        return list;
    }

    velk::test::TempHome home;
    std::unique_ptr<velk::profiles::ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
    std::vector<std::string> steps;
    std::function<void()> pendingSync;
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, StartUpRunsItsStepsInOrderAndOpensAHostsWindow)
{
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(steps, (std::vector<std::string>{"remove caches", "unregister helper", "register helper",
                                               "quit keeps windows", "reload identities", "start sync",
                                               "ensure local profile"}));
    ASSERT_EQ(delegate->holder().size(), 1U);
    EXPECT_EQ(delegate->frontmostMainWindowController(), delegate->holder().front());
    EXPECT_EQ(delegate->holder().front()->shellViewController(), nullptr);
    EXPECT_EQ(titles(*delegate->dockMenu()),
              (std::vector<std::string>{"New Window", "New Window with Profile - Untitled"}));

    steps.clear();
    delegate->applicationDidBecomeActive();
    delegate->applicationDidResignActive();
    EXPECT_EQ(steps, (std::vector<std::string>{"lazy sync", "lazy sync"}));
}

TEST_F(AppDelegateTest, QuitWaitsForTheFinalSyncAndACancelledEditorStopsIt)
{
    std::vector<std::string> asked;
    auto first = velk::window::MainWindowController::instantiate();
    first->replaceContentViewController(new Editor(false, asked, "first"));
    auto second = velk::window::MainWindowController::instantiate();
    second->replaceContentViewController(new Editor(true, asked, "second"));
    delegate->presentMainWindowController(first, nullptr, true);
    delegate->presentMainWindowController(second, nullptr, true);

    EXPECT_FALSE(delegate->applicationShouldTerminate());
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "first: Do you want to save the changes before quitting? / Save and Quit / self"}));
    EXPECT_TRUE(steps.empty());

    first->window()->closeWindow();
    QTest::qWait(0);
    asked.clear();
    EXPECT_TRUE(delegate->applicationShouldTerminate());
    EXPECT_EQ(asked.size(), 1U);
    EXPECT_EQ(steps, (std::vector<std::string>{"full sync"}));
    ASSERT_TRUE(pendingSync);
    pendingSync();
    EXPECT_EQ(steps, (std::vector<std::string>{"full sync", "save transfers", "unregister helper", "quit"}));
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

TEST_F(AppDelegateTest, ProfileSubmenusByTag)
{
    profile("beta");
    profile("alpha");
    ASSERT_TRUE(context->save());
    auto menu = delegate->profilesMenu(false);
    EXPECT_EQ(titles(*menu), (std::vector<std::string>{"New Tab", "---", "alpha", "beta"}));

    profile("web", {"prod", "eu"});
    ASSERT_TRUE(context->save());
    menu = delegate->profilesMenu(true);
    EXPECT_EQ(titles(*menu), (std::vector<std::string>{"New Window", "---", "eu", "prod", "Untagged"}));
    auto* eu = menu->actions().at(2)->menu();
    ASSERT_NE(eu, nullptr);
    EXPECT_EQ(titles(*eu), (std::vector<std::string>{"Open All in New Window", "---", "web"}));
    EXPECT_EQ(titles(*menu->actions().at(3)->menu()),
              (std::vector<std::string>{"Open All in New Window", "---", "web"}));
    EXPECT_EQ(titles(*menu->actions().at(4)->menu()), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(AppDelegateTest, PresentationCascadesTabsAndFollowsTheKeyWindow)
{
    // Activation false with no main window yet: shown normally and frontmost.
    auto first = velk::window::MainWindowController::instantiateWithProfileManager();
    delegate->presentMainWindowController(first, nullptr, false);
    EXPECT_TRUE(first->window()->isVisible());
    EXPECT_EQ(delegate->frontmostMainWindowController(), first);

    // Every main window's toolbar has the transfer item just before the tab-overview item.
    auto toolbarActions = first->toolbar()->actions();
    int transfer = -1, overview = -1;
    for (int i = 0; i < toolbarActions.size(); ++i)
    {
        if (first->toolbar()->widgetForAction(toolbarActions[i]) == first->transferItem())
            transfer = i;
        if (first->toolbar()->widgetForAction(toolbarActions[i]) == first->tabOverviewItem())
            overview = i;
    }
    EXPECT_GE(transfer, 0);
    EXPECT_EQ(overview, transfer + 1);

    // A tab added to the front window.
    auto second = velk::window::MainWindowController::instantiateWithProfileManager();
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
    delegate->perform(MenuAction::openFAQ);
    delegate->perform(MenuAction::terminalShortcuts);
    ASSERT_EQ(steps.size(), 2U);
    EXPECT_EQ(steps[0].rfind("open http", 0), 0U) << steps[0];
    EXPECT_NE(steps[0], steps[1]);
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
            return velk::window::test::ScriptedSecureShell::make(config, std::move(d));
        });
    delegate->applicationDidFinishLaunching();
    auto web = profile("web");
    auto gone = profile("gone");
    velk::profiles::Profile::makeDefaultLocalProfile(*context);
    ASSERT_TRUE(context->save());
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
    delegate->perform(MenuAction::reopenLastClosedShell);
    ASSERT_EQ(delegate->holder().size(), before + 1);
    auto* tab = delegate->holder().back()->shellViewController();
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->profile()->uuid(), web->uuid());

    // A profile deleted meanwhile uses its record up and opens nothing.
    context->deleteObject(gone);
    ASSERT_TRUE(context->save());
    delegate->perform(MenuAction::reopenLastClosedShell);
    EXPECT_EQ(delegate->holder().size(), before + 1);
    EXPECT_TRUE(delegate->closedShellWindows().empty());
    delegate->validate(*reopen);
    EXPECT_FALSE(reopen->isEnabled());
    velk::window::ShellViewController::setSessionFactory({});
}

} // namespace
