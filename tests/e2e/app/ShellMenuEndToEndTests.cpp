// The Shell menu of a local terminal tab in the running application (offscreen platform): the real
// application delegate and its menu bar, a local shell over the real helper and login programs. What
// needs a host (connect, inspector, file transfers) is disabled there and does nothing when sent.

#include "../support/SessionsSupport.hpp"

#include <VelkApp/AppDelegate.hpp>
#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/Responder.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include <VavuDud/View.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>

#include <algorithm>
#include <cctype>

namespace
{

using velk::app::MenuAction;

// The menu item sending the selector, and the menu that holds it.
std::pair<QMenu*, QAction*> menuItem(QWidget* window, const char* selector)
{
    for (auto* menu : window->findChildren<QMenu*>())
        for (auto* item : menu->actions())
            if (item->property(velk::window::ActionSelectorProperty).toString() == QLatin1String(selector))
                return {menu, item};
    return {nullptr, nullptr};
}

std::size_t visibleWindows()
{
    const auto all = QApplication::topLevelWidgets();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](QWidget* w) { return w->isVisible(); }));
}

TEST(ShellMenu, ALocalTabDisablesWhatNeedsAHost)
{
    velk::test::TempHome home;
    sessions::test::HelperBundle bundle({VELK_TEST_LOGIN, VELK_TEST_WORKER});
    ASSERT_TRUE(bundle.start());
    vavudud::view::install(velk::app::LocalizedStrings::undoTyping());

    auto& store = velk::profiles::ProfileStack::shared();
    store.ensureLocalShellProfile();
    velk::app::AppDelegate::Environment environment;
    environment.viewContext = [&store] { return store.viewContext(); };
    environment.factories = velk::app::AppDelegate::standardEnvironment().factories;
    auto delegate = std::make_unique<velk::app::AppDelegate>(std::move(environment));

    // A local shell in a window of its own, as Ctrl+Shift+N opens it.
    delegate->perform(MenuAction::newWindowWithLocalShell);
    auto front = delegate->frontmostMainWindowController();
    ASSERT_TRUE(front);
    auto* tab = front->shellViewController();
    ASSERT_TRUE(tab);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(front->window()));
    auto terminal = tab->terminal();
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] {
            auto text = terminal->contents();
            return std::any_of(text.begin(), text.end(),
                               [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
        },
        e2e::Patience))
        << "the shell printed nothing";

    // The Shell menu as it opens.
    auto [shell, duplicate] = menuItem(front->window(), "duplicateItem:");
    ASSERT_TRUE(shell && duplicate);
    Q_EMIT shell->aboutToShow();
    EXPECT_TRUE(duplicate->isEnabled());
    for (const char* selector : {"toggleConnect:", "reconnect:", "showInspector:", "downloadFiles:",
                                 "downloadFilesAs:", "uploadFiles:", "enableQuickTransfer:"})
    {
        auto [menu, item] = menuItem(front->window(), selector);
        ASSERT_TRUE(item) << selector;
        EXPECT_FALSE(item->isEnabled()) << selector << " is enabled in a local tab";
    }
    Q_EMIT shell->aboutToHide();

    // Their shortcuts, which reach a closed menu's items, do nothing either: no inspector, no new window.
    const auto windowsBefore = visibleWindows();
    for (const char* selector : {"toggleConnect:", "showInspector:"})
        menuItem(front->window(), selector).second->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(visibleWindows(), windowsBefore);
    EXPECT_FALSE(tab->findChild<QWidget*>(QStringLiteral("inspector")));

    terminal->send(std::string_view("exit\r"));
    delegate.reset();
    QTest::qWait(0);
}

} // namespace
