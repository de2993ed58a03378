// A new user's first change of preferences in the running application (offscreen platform): the real
// application delegate and its menus, the preferences window registered as velk-shell's start-up does,
// and a local terminal tab over the real helper and login programs. The Preferences menu item opens the
// window; choosing the beam cursor there changes the cursor of the open tab.

#include "LocalShellApplication.hpp"

#include <VelkSettingsUI/PreferencesWindow.hpp>

#include <VelkProfiles/VelkPreferences.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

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

using Preferences = e2e::app::LocalShellApplication;

TEST_F(Preferences, TheMenuItemOpensTheWindowAndTheBeamCursorReachesAnOpenTab)
{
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

    window->close();
}

} // namespace
