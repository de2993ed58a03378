// The Shell menu of a local terminal tab in the running application (offscreen platform): the real
// application delegate and its menu bar, a local shell over the real helper and login programs. What
// needs a host (connect, inspector, file transfers) is disabled there and does nothing when sent.

#include "LocalShellApplication.hpp"

#include <VelkWindow/Responder.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>

#include <algorithm>

namespace
{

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

using ShellMenu = e2e::app::LocalShellApplication;

TEST_F(ShellMenu, ALocalTabDisablesWhatNeedsAHost)
{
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
}

} // namespace
