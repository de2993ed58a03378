#include <AppKit/TabHost.hpp>
#include <AppKit/Window.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <gtest/gtest.h>

#include <QPointer>
#include <QTabBar>
#include <QTest>

#include <string>
#include <vector>

namespace
{

struct Recorder final : appkit::WindowDelegate
{
    bool allowClose = true;
    std::vector<std::string> events;
    bool windowShouldClose(appkit::Window& window) override
    {
        events.push_back("should " + window.windowTitle().toStdString());
        return allowClose;
    }
    void windowWillClose(appkit::Window& window) override
    {
        events.push_back("will " + window.windowTitle().toStdString());
    }
};

appkit::Window* makeWindow(const char* title, Recorder& delegate)
{
    auto* window = new appkit::Window;
    window->setTitle(title);
    window->setTabTitle(title);
    window->setDelegate(&delegate);
    window->resize(300, 200);
    return window;
}

TEST(WindowTabs, LoneWindowHasNoTabGroupAndAnAddedTabStaysUnselected)
{
    Recorder delegate;
    QPointer<appkit::Window> first = makeWindow("one", delegate);
    first->show();
    EXPECT_TRUE(first->tabbedWindows().empty());
    EXPECT_EQ(first->tabGroup(), nullptr);

    QPointer<appkit::Window> second = makeWindow("two", delegate);
    first->addTabbedWindow(second, appkit::WindowOrdering::above);
    ASSERT_NE(first->tabGroup(), nullptr);
    EXPECT_EQ(first->tabbedWindows(), (std::vector<appkit::Window*>{first, second}));
    EXPECT_EQ(first->tabGroup()->selectedWindow(), first);

    QPointer<appkit::Window> third = makeWindow("three", delegate);
    first->addTabbedWindow(third, appkit::WindowOrdering::above, true);
    EXPECT_EQ(first->tabbedWindows(), (std::vector<appkit::Window*>{first, third, second}));
    EXPECT_EQ(first->tabGroup()->selectedWindow(), third);
    EXPECT_EQ(first->tabGroup()->tabBar()->tabText(1), "three");

    // Closing tabs: the last one standing is a lone window again.
    QPointer<appkit::TabHost> host = first->tabGroup();
    EXPECT_TRUE(third->performClose());
    EXPECT_TRUE(second->performClose());
    EXPECT_EQ(delegate.events,
              (std::vector<std::string>{"should three", "will three", "should two", "will two"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !third && !second && !host; }, 5000));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tabGroup(), nullptr);
    EXPECT_TRUE(first->isWindow());
    EXPECT_TRUE(first->isVisible());
    first->closeWindow();
}

TEST(WindowTabs, RefusedCloseKeepsTheWindowAndItsTab)
{
    Recorder delegate;
    QPointer<appkit::Window> first = makeWindow("one", delegate);
    QPointer<appkit::Window> second = makeWindow("two", delegate);
    first->show();
    first->addTabbedWindow(second, appkit::WindowOrdering::above, true);
    delegate.allowClose = false;
    Q_EMIT first->tabGroup()->tabBar()->tabCloseRequested(1);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"should two"}));
    EXPECT_EQ(first->tabbedWindows().size(), 2U);
    delegate.allowClose = true;
    second->closeWindow();
    first->closeWindow();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !first && !second; }, 5000));
}

} // namespace
