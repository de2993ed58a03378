// A new user's first change of preferences in the running application (offscreen platform): the real
// application delegate and its menus, the preferences window registered as velk-shell's start-up does,
// and a local terminal tab over the real helper and login programs. The Preferences menu item opens the
// window; choosing the beam cursor there changes the cursor of the open tab.

#include "../support/SessionsSupport.hpp"

#include <VelkApp/AppDelegate.hpp>
#include <VelkSettingsUI/PreferencesWindow.hpp>
#include <VelkWindow/MainWindowController.hpp>
#include <VelkWindow/ShellViewController.hpp>

#include <VavuDud/View.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkPreferences.hpp>

#include <VelkTestSupport/QtApplication.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <cctype>

namespace
{

using velk::app::MenuAction;
using velk::profiles::CursorShape;

QAction* menuItem(QWidget* window, MenuAction action)
{
    for (auto* menu : window->findChildren<QMenu*>())
        for (auto* item : menu->actions())
            if (item->property("velkMenuAction").isValid() &&
                item->property("velkMenuAction").toInt() == static_cast<int>(action))
                return item;
    return nullptr;
}

velk::settings::ui::PreferencesWindow* shownPreferencesWindow()
{
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* window = dynamic_cast<velk::settings::ui::PreferencesWindow*>(widget);
            window && window->isVisible())
            return window;
    return nullptr;
}

TEST(Preferences, TheMenuItemOpensTheWindowAndTheBeamCursorReachesAnOpenTab)
{
    velk::test::TempHome home;
    sessions::test::HelperBundle bundle({VELK_TEST_LOGIN, VELK_TEST_WORKER});
    ASSERT_TRUE(bundle.start());
    vavudud::view::install(velk::app::LocalizedStrings::undoTyping());

    auto& store = velk::profiles::ProfileStack::shared();
    store.ensureLocalShellProfile();
    velk::app::AppDelegate::Environment environment;
    environment.viewContext = [&store] { return store.viewContext(); };
    // The application's own factories, as velk-shell's main has them.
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
    ASSERT_EQ(terminal->defaultCursorShape(), CursorShape::block);

    // The Preferences menu item of that window.
    auto* preferencesItem = menuItem(front->window(), MenuAction::showPreferences);
    ASSERT_TRUE(preferencesItem);
    delegate->validate(*preferencesItem);
    ASSERT_TRUE(preferencesItem->isEnabled()) << "the preferences window's factory is registered";
    preferencesItem->trigger();
    auto* window = shownPreferencesWindow();
    ASSERT_TRUE(window) << "no preferences window";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->tabView->currentWidget(), window->generalPreferencesController);

    QApplication::setActiveWindow(window);
    auto* beam = window->generalPreferencesController->cursorBeamButton;
    // On its round button, where the user aims.
    QTest::mouseClick(beam, Qt::LeftButton, {}, QPoint(beam->iconSize().width() / 2 + 2, beam->height() / 2));
    EXPECT_TRUE(beam->isChecked());
    EXPECT_EQ(velk::profiles::VelkPreferences::shared().cursorShape(), CursorShape::beam);
    EXPECT_TRUE(dispatch::runMainUntil([&] { return terminal->defaultCursorShape() == CursorShape::beam; },
                                       e2e::Patience))
        << "the open tab's cursor did not follow";

    // Asked again, the menu item brings back the same window.
    preferencesItem->trigger();
    EXPECT_EQ(shownPreferencesWindow(), window);

    terminal->send(std::string_view("exit\r"));
    window->close();
    delegate.reset();
    QTest::qWait(0);
}

} // namespace
