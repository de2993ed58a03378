#include <AppKit/TabHost.hpp>
#include <AppKit/Window.hpp>

#include <Foundation/UserDefaults.hpp>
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
    QApplication::processEvents();
    EXPECT_EQ(host->pos(), place);
    EXPECT_EQ(first->size(), size) << "the tab strip took room from the content";
    EXPECT_EQ(host->size(), size + QSize(0, host->tabStripHeight()));

    // Back to one tab: the window keeps the page's size at the group's place.
    second->closeWindow();
    QApplication::processEvents();
    EXPECT_EQ(first->tabGroup(), nullptr);
    EXPECT_TRUE(first->isWindow());
    EXPECT_EQ(first->size(), size) << "the content changed when the tab strip went";
    EXPECT_EQ(first->pos(), place);
    first->closeWindow();
    QTest::qWait(0);
}

// A lone window that gets a background tab (Reopen Last Closed Shell, a link with newtab) is replaced by its
// tab group's frame: that frame takes the keyboard, and typing goes on where it went.
TEST(WindowTabs, TheKeyboardStaysInAWindowThatBecomesATabGroup)
{
    Recorder delegate;
    QPointer<appkit::Window> first = makeWindow("typing", delegate);
    auto* field = new QLineEdit;
    first->setCentralWidget(field);
    first->show();
    QApplication::setActiveWindow(first);
    ASSERT_TRUE(QTest::qWaitForWindowActive(first));
    field->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), field);
    QPointer<appkit::Window> second = makeWindow("reopened", delegate);
    second->setCentralWidget(new QLineEdit);
    first->addTabbedWindow(second, appkit::WindowOrdering::above);
    auto* host = first->tabGroup();
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowActive(host)) << "the tab group's frame did not take the keyboard";
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == field; }))
        << "typing goes nowhere until a click";
    QTest::keyClicks(QApplication::focusWidget(), "ls");
    EXPECT_EQ(field->text(), "ls");
    for (auto* window : host->windows())
        window->closeWindow();
    QTest::qWait(0);
}

// A resized tab group is remembered: its corner and the shown page's size, which a window opened later
// takes back.
TEST(WindowTabs, AResizedTabGroupStoresItsFrame)
{
    Recorder delegate;
    QPointer<appkit::Window> first = makeWindow("stored", delegate);
    first->setFrameAutosaveName(QStringLiteral("TabGroupTest"));
    first->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(first));
    QPointer<appkit::Window> second = makeWindow("other", delegate);
    first->addTabbedWindow(second, appkit::WindowOrdering::above);
    auto* host = first->tabGroup();
    ASSERT_NE(host, nullptr);
    host->resize(host->size() + QSize(120, 80));
    auto& defaults = foundation::UserDefaults::standard();
    const std::string key = "NSWindow Frame TabGroupTest";
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return defaults.stringForKey(key, "").find(std::to_string(first->width())) != std::string::npos;
    })) << defaults.stringForKey(key, "");
    const QPoint corner = host->pos();
    EXPECT_EQ(defaults.stringForKey(key, ""), std::to_string(corner.x()) + " " + std::to_string(corner.y()) +
                                                  " " + std::to_string(first->width()) + " " +
                                                  std::to_string(first->height()));
    auto* later = new appkit::Window;
    EXPECT_TRUE(later->setFrameAutosaveName(QStringLiteral("TabGroupTest")));
    EXPECT_EQ(later->size(), first->size());
    delete later;
    for (auto* window : host->windows())
        window->closeWindow();
    QTest::qWait(0);
}

// A window added as a background tab stays hidden behind the shown one, with its menu bar: nothing of it
// is drawn over the shown page and its shortcuts do not compete with the shown page's.
TEST(WindowTabs, ABackgroundTabIsHiddenAndItsMenuShortcutsAreDead)
{
    Recorder delegate;
    QPointer<appkit::Window> first = makeWindow("shown", delegate);
    QPointer<appkit::Window> second = makeWindow("behind", delegate);
    int firstFired = 0, secondFired = 0;
    // The background page is laid out all the same: a terminal in it starts with its grid.
    struct Content final : QPlainTextEdit
    {
        int resized = 0;
        void resizeEvent(QResizeEvent* event) override
        {
            QPlainTextEdit::resizeEvent(event);
            ++resized;
        }
    };
    auto* behind = new Content;
    for (auto [window, fired] :
         {std::pair{first.data(), &firstFired}, std::pair{second.data(), &secondFired}})
    {
        auto* item = window->menuBar()->addMenu(QStringLiteral("&Velk"))->addAction(QStringLiteral("Prefs"));
        item->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Comma));
        QObject::connect(item, &QAction::triggered, [fired = fired] { ++*fired; });
        window->setCentralWidget(window == second ? behind : new QPlainTextEdit);
    }
    first->show();
    QApplication::setActiveWindow(first);
    ASSERT_TRUE(QTest::qWaitForWindowActive(first));
    first->centralWidget()->setFocus();
    first->addTabbedWindow(second, appkit::WindowOrdering::above);
    auto* host = first->tabGroup();
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
    QApplication::setActiveWindow(host);
    EXPECT_EQ(host->selectedWindow(), first.data());
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(second->isVisible()) << "the background tab is drawn over the shown one";
    EXPECT_FALSE(second->menuBar()->isVisible());
    EXPECT_GT(behind->resized, 0) << "the background page was never laid out";
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == first->centralWidget(); }))
        << "the shown page lost the keyboard";

    QTest::keyClick(first->centralWidget(), Qt::Key_Comma, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(firstFired, 1) << "the shown page's shortcut is ambiguous or dead";
    EXPECT_EQ(secondFired, 0);
    host->select(second);
    EXPECT_FALSE(first->isVisible());
    QTest::keyClick(second->centralWidget(), Qt::Key_Comma, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(firstFired, 1);
    EXPECT_EQ(secondFired, 1);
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

// Pixels of the tab bar's first tab that are mostly one colour: red for the title's own colour, blue for
// the secondary one (the palette below).
std::pair<int, int> redAndBluePixels(QTabBar& bar)
{
    const QImage shot = bar.grab(bar.tabRect(0)).toImage();
    int red = 0, blue = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
        {
            const QColor c = shot.pixelColor(x, y);
            red += c.red() > 150 && c.green() < 90 && c.blue() < 90;
            blue += c.blue() > 150 && c.red() < 90 && c.green() < 90;
        }
    return {red, blue};
}

TEST(WindowTabs, ATitlesLeadingPartIsDrawnInTheSecondaryColour)
{
    Recorder delegate;
    QPointer<appkit::Window> first = makeWindow("one", delegate);
    QPointer<appkit::Window> second = makeWindow("two", delegate);
    first->addTabbedWindow(second, appkit::WindowOrdering::above);
    auto* host = first->tabGroup();
    ASSERT_NE(host, nullptr);
    host->resize(900, 200);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
    QPalette palette = host->tabBar()->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    palette.setColor(QPalette::PlaceholderText, Qt::blue);
    host->tabBar()->setPalette(palette);

    first->setTabTitle(QStringLiteral("~/www \u2014 web"), {}, 0);
    auto [red, blue] = redAndBluePixels(*host->tabBar());
    EXPECT_GT(red, 0);
    EXPECT_EQ(blue, 0) << "no grey part";

    first->setTabTitle(QStringLiteral("~/www \u2014 web"), {}, 8);
    std::tie(red, blue) = redAndBluePixels(*host->tabBar());
    EXPECT_GT(red, 0) << "the name keeps its colour";
    EXPECT_GT(blue, 0) << "the path is grey";

    // An icon stays beside a title with a grey part.
    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::green);
    first->setTabTitle(QStringLiteral("~/www \u2014 web"), icon, 8);
    const QImage shot = host->tabBar()->grab(host->tabBar()->tabRect(0)).toImage();
    int green = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            green += shot.pixelColor(x, y) == QColor(Qt::green);
    EXPECT_GT(green, 50) << "the icon is drawn";

    first->setTabTitle(QStringLiteral("~/www \u2014 web"), {}, 100);
    EXPECT_EQ(first->tabTitleSecondaryLength(), first->tabTitle().size()) << "never beyond the title";
    for (auto* window : {second.data(), first.data()})
        if (window)
            window->closeWindow();
    QTest::qWait(0);
}

} // namespace
