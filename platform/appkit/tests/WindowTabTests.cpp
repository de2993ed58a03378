#include <AppKit/TabHost.hpp>
#include <AppKit/Window.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTabBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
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

// A tab group of painted windows closed in every order: each window and the frame must go without a
// crash, whichever tab goes first.
struct CloseOrder
{
    const char* name;
    std::vector<int> order; // indexes into the group's tabs as built; -1 closes the whole frame
};

class WindowTabCloseOrder : public ::testing::TestWithParam<CloseOrder>
{
};

TEST_P(WindowTabCloseOrder, ClosesEveryWindowWithoutACrash)
{
    Recorder delegate;
    std::vector<QPointer<appkit::Window>> windows;
    for (const char* title : {"one", "two", "three"})
    {
        auto* window = makeWindow(title, delegate);
        window->setCentralWidget(new QPlainTextEdit(QString::fromLatin1(title)));
        windows.emplace_back(window);
    }
    windows[0]->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windows[0]));
    windows[0]->addTabbedWindow(windows[1], appkit::WindowOrdering::above, true);
    windows[1]->addTabbedWindow(windows[2], appkit::WindowOrdering::above, true);
    QPointer<appkit::TabHost> host = windows[0]->tabGroup();
    ASSERT_TRUE(host);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
    // A tab paints into the frame's backing store: the first window's own native window from its time
    // as a top-level must be gone.
    for (auto& window : windows)
        EXPECT_EQ(window->windowHandle(), nullptr) << window->windowTitle().toStdString();
    for (auto& window : windows)
    {
        window->makeKeyAndOrderFront();
        window->frame()->repaint();
    }

    for (int index : GetParam().order)
    {
        if (index < 0)
        {
            ASSERT_TRUE(host);
            host->close();
        }
        else
        {
            ASSERT_TRUE(windows[static_cast<size_t>(index)]);
            EXPECT_TRUE(windows[static_cast<size_t>(index)]->performClose());
        }
        // What is left is shown and painted before the next close.
        for (auto& window : windows)
            if (window && window->frame()->isVisible())
                window->frame()->repaint();
        QTest::qWait(0);
    }
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !host && std::none_of(windows.begin(), windows.end(), [](auto& w) { return w; }); },
        5000));
    EXPECT_EQ(std::count_if(delegate.events.begin(), delegate.events.end(),
                            [](const std::string& event) { return event.rfind("will ", 0) == 0; }),
              3);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, WindowTabCloseOrder,
    ::testing::Values(CloseOrder{"FirstFirst", {0, 1, 2}}, CloseOrder{"FirstThenLast", {0, 2, 1}},
                      CloseOrder{"MiddleFirst", {1, 0, 2}}, CloseOrder{"LastFirst", {2, 1, 0}},
                      CloseOrder{"WholeFrame", {-1}}, CloseOrder{"FirstThenFrame", {0, -1}}),
    [](const ::testing::TestParamInfo<CloseOrder>& param) { return std::string(param.param.name); });

} // namespace

namespace
{

// A window like a terminal tab: a field first in the focus chain and the content the user typed in.
struct ContentWindow
{
    QPointer<appkit::Window> window;
    QPointer<QLineEdit> field;
    QPointer<QPlainTextEdit> content;
};

ContentWindow makeContentWindow(const char* title, Recorder& delegate)
{
    ContentWindow made{makeWindow(title, delegate), nullptr, nullptr};
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    made.field = new QLineEdit;
    made.content = new QPlainTextEdit;
    layout->addWidget(made.field);
    layout->addWidget(made.content);
    made.window->setCentralWidget(central);
    return made;
}

// Three windows as tabs of one group, each visited once with the focus put in its content.
struct Group
{
    Recorder delegate;
    ContentWindow one = makeContentWindow("one", delegate);
    ContentWindow two = makeContentWindow("two", delegate);
    ContentWindow three = makeContentWindow("three", delegate);
    appkit::TabHost* host = nullptr;

    void open()
    {
        one.window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(one.window));
        one.window->addTabbedWindow(two.window, appkit::WindowOrdering::above);
        two.window->addTabbedWindow(three.window, appkit::WindowOrdering::above);
        host = one.window->tabGroup();
        ASSERT_NE(host, nullptr);
        host->activateWindow();
        QApplication::setActiveWindow(host);
        for (auto* tab : {&three, &two, &one})
        {
            host->select(tab->window);
            tab->content->setFocus();
            ASSERT_TRUE(QTest::qWaitFor([&] { return tab->content->hasFocus(); }));
        }
    }
};

TEST(WindowTabs, TheTabKeysSelectTheNextAndPreviousTabAndTheFocusFollows)
{
    Group group;
    group.open();
    struct Step
    {
        QKeyCombination key;
        ContentWindow* selected;
    };
    const Step steps[] = {
        {Qt::CTRL | Qt::Key_PageDown, &group.two},
        {Qt::CTRL | Qt::Key_PageDown, &group.three},
        {Qt::CTRL | Qt::Key_PageDown, &group.one}, // wraps around
        {Qt::CTRL | Qt::Key_PageUp, &group.three},
        {Qt::CTRL | Qt::SHIFT | Qt::Key_BracketLeft, &group.two},
        {Qt::CTRL | Qt::SHIFT | Qt::Key_BraceRight, &group.three},
        {Qt::CTRL | Qt::SHIFT | Qt::Key_BracketRight, &group.one},
    };
    for (const auto& step : steps)
    {
        QTest::keyClick(QApplication::focusWidget(), step.key.key(), step.key.keyboardModifiers());
        const std::string title = step.selected->window->windowTitle().toStdString();
        EXPECT_EQ(group.host->selectedWindow(), step.selected->window.data()) << title;
        // The shown tab's content has the focus it had, not the first widget that takes focus.
        EXPECT_TRUE(QTest::qWaitFor([&] { return step.selected->content->hasFocus(); })) << title;
    }
    // The strip's own buttons take no keyboard focus.
    EXPECT_EQ(group.host->tabBar()->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(group.host->plusButton()->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(group.host->overviewButton()->focusPolicy(), Qt::NoFocus);
    for (auto* window : group.host->windows())
        window->closeWindow();
    QTest::qWait(0);
}

TEST(WindowTabs, AfterATabClosesTheTabShownNextHasTheFocusInItsContent)
{
    for (bool closeSelected : {true, false})
    {
        Group group;
        group.open();
        // Three tabs: closing the selected one leaves a group; closing another leaves a lone window.
        group.one.window->performClose();
        auto* shown = group.host->selectedWindow() == group.two.window ? &group.two : &group.three;
        ASSERT_EQ(group.host->selectedWindow(), shown->window.data());
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown->content->hasFocus(); }));
        auto* other = shown == &group.two ? &group.three : &group.two;
        (closeSelected ? shown : other)->window->performClose();
        auto* left = closeSelected ? other : shown;
        EXPECT_EQ(left->window->tabGroup(), nullptr);
        QApplication::setActiveWindow(left->window);
        EXPECT_TRUE(QTest::qWaitFor([&] { return left->content->hasFocus(); }))
            << "focus is on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                            : "nothing");
        left->window->closeWindow();
        QTest::qWait(0);
    }
}

TEST(WindowTabs, AWindowThatBecomesATabKeepsItsPlace)
{
    Recorder delegate;
    QPointer<appkit::Window> first = makeWindow("one", delegate);
    first->move(120, 90);
    first->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
    const QPoint place = first->pos();
    const QSize size = first->size();
    QPointer<appkit::Window> second = makeWindow("two", delegate);
    first->addTabbedWindow(second, appkit::WindowOrdering::above);
    auto* host = first->tabGroup();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->pos(), place);
    EXPECT_EQ(host->size(), size);
    for (auto* window : host->windows())
        window->closeWindow();
    QTest::qWait(0);
}

// A window not shown yet (a new window sized for its first terminal) tells the content rectangle it will
// have once shown, menu bar and toolbar included.
TEST(WindowContent, TheContentRectangleOfAWindowNotShownYetIsTheOneItGetsWhenShown)
{
    Recorder delegate;
    for (QSize size : {QSize(500, 300), QSize(1400, 900)})
    {
        QPointer<appkit::Window> window = makeWindow("content", delegate);
        window->menuBar()->addMenu(QStringLiteral("&Shell"))->addAction(QStringLiteral("Close"));
        auto* toolbar = new QToolBar(window);
        toolbar->addAction(QStringLiteral("Transfers"));
        window->addToolBar(toolbar);
        window->setCentralWidget(new QPlainTextEdit);
        window->resize(size);
        const QRect expected = window->contentRectInWindow();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // As the shown window laid itself out, then as asked again.
        QApplication::processEvents();
        EXPECT_EQ(window->centralWidget()->geometry(), expected) << size.width() << "x" << size.height();
        EXPECT_EQ(window->contentRectInWindow(), expected);
        EXPECT_EQ(window->centralWidget()->geometry(), expected) << "asking moved the content";
        window->closeWindow();
        QTest::qWait(0);
    }
}

} // namespace
