// Scrolling a view by pages and to its ends, and where a window stands on its screen, at the edges: a view
// shorter than a page, one at its top or bottom, a window off every screen.

#include <MiscUI/AppKit.hpp>

#include <VelkTestSupport/QtApplication.hpp>

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QWidget>

#include <functional>

namespace
{

using namespace misc::ui;

// A scroll area as the terminal view sets it up: the range counts rows above the last page, and a page
// is the rows the view shows.
struct Case
{
    const char* name;
    int rows;
    int pageRows;
    int start;
    void (*scroll)(QAbstractScrollArea&);
    int expected;
};

void toTop(QAbstractScrollArea& area) { scrollToTop(area); }
void pageUp(QAbstractScrollArea& area) { scrollPageUp(area); }
void pageDown(QAbstractScrollArea& area) { scrollPageDown(area); }
void toBottom(QAbstractScrollArea& area) { scrollToBottom(area); }

class Scrolling : public testing::TestWithParam<Case>
{
};

TEST_P(Scrolling, StaysWithinTheDocument)
{
    const Case& c = GetParam();
    QAbstractScrollArea area;
    QScrollBar* bar = area.verticalScrollBar();
    bar->setRange(0, std::max(0, c.rows - c.pageRows));
    bar->setPageStep(c.pageRows);
    bar->setValue(c.start);
    ASSERT_EQ(bar->value(), c.start);
    c.scroll(area);
    EXPECT_EQ(bar->value(), c.expected);
    EXPECT_EQ(isScrolledToBottom(area), c.expected == bar->maximum());
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Scrolling,
    testing::Values(
        // Shorter than a page: there is nowhere to go, and the view is at its end.
        Case{"ShortViewPageDown", 10, 24, 0, pageDown, 0}, Case{"ShortViewPageUp", 10, 24, 0, pageUp, 0},
        Case{"ShortViewToTop", 10, 24, 0, toTop, 0}, Case{"ShortViewToBottom", 10, 24, 0, toBottom, 0},
        // Exactly one page.
        Case{"OnePagePageDown", 24, 24, 0, pageDown, 0},
        // At the top.
        Case{"AtTopPageUp", 100, 24, 0, pageUp, 0}, Case{"AtTopToTop", 100, 24, 0, toTop, 0},
        Case{"AtTopPageDown", 100, 24, 0, pageDown, 24},
        // Less than a page from the top: up stops at the top.
        Case{"NearTopPageUp", 100, 24, 10, pageUp, 0},
        // In the middle: one page either way.
        Case{"MiddlePageUp", 100, 24, 50, pageUp, 26}, Case{"MiddlePageDown", 100, 24, 40, pageDown, 64},
        // Less than a page from the end: down stops at the last page.
        Case{"NearEndPageDown", 100, 24, 70, pageDown, 76},
        // At the bottom.
        Case{"AtBottomPageDown", 100, 24, 76, pageDown, 76}, Case{"AtBottomPageUp", 100, 24, 76, pageUp, 52},
        Case{"AtBottomToTop", 100, 24, 76, toTop, 0}, Case{"AtBottomToBottom", 100, 24, 76, toBottom, 76},
        Case{"MiddleToBottom", 100, 24, 30, toBottom, 76}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// Shown and placed where the window system has put it: offscreen, that is where it was asked to go.
void place(QWidget& window, QPoint topLeft)
{
    window.resize(300, 200);
    window.move(topLeft);
    window.show();
}

TEST(WindowPlacement, OriginIsMeasuredFromTheScreensAvailableTopLeft)
{
    EXPECT_EQ(windowOriginOnScreen(nullptr), std::nullopt);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();

    QWidget window;
    place(window, available.topLeft());
    EXPECT_EQ(windowOriginOnScreen(&window), QPointF(0, 0));

    // A widget inside the window answers for its window.
    auto* child = new QWidget(&window);
    moveWindow(child, 40, 30);
    EXPECT_EQ(window.frameGeometry().topLeft(), available.topLeft() + QPoint(40, 30));
    EXPECT_EQ(windowOriginOnScreen(child), QPointF(40, 30));
    moveWindow(&window, 0, 0);
    EXPECT_EQ(windowOriginOnScreen(&window), QPointF(0, 0));

    // Partly past the screen's edge, it is still on that screen.
    place(window, available.topLeft() - QPoint(100, 50));
    EXPECT_EQ(windowOriginOnScreen(&window), QPointF(-100, -50));
}

TEST(WindowPlacement, AWindowOffEveryScreenHasNoOrigin)
{
    QRect desktop;
    for (const QScreen* screen : QGuiApplication::screens())
        desktop |= screen->geometry();
    for (const QPoint topLeft :
         {desktop.bottomRight() + QPoint(500, 500), desktop.topLeft() - QPoint(2000, 2000),
          QPoint(desktop.right() + 10, desktop.top())})
    {
        QWidget window;
        place(window, topLeft);
        ASSERT_FALSE(desktop.intersects(window.frameGeometry())) << "the window system kept it on screen";
        EXPECT_EQ(windowOriginOnScreen(&window), std::nullopt) << "at " << topLeft.x() << "," << topLeft.y();
    }
}

} // namespace
