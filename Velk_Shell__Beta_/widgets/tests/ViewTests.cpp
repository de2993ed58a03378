/*
 * Tests for the application's custom views, each built on a bare window or on its own, driven by
 * synthetic Qt events sent straight to the widget, then checked through window state, size hints,
 * cursors, palettes, signals or scroll values. They cover the title-bar double click for each
 * desktop setting, dragging a window by its image, growing and margin-reserving text fields, the
 * label that grays when disabled, the hover cell's signal, wheel hand-off from a scroll view, and
 * where long tab titles are cut.
 */
#include "GuiTest.hpp"

#include <VelkAppUI/HoverTableCellView.hpp>
#include <VelkAppUI/SilencedScrollView.hpp>
#include <VelkAppUI/TabTitle.hpp>
#include <VelkAppUI/TextFields.hpp>
#include <VelkAppUI/WindowViews.hpp>

#include <QEnterEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

using namespace velk::app::ui;
using velk::app::ui::test::GuiTest;
using velk::profiles::TitleBarDoubleClickAction;

namespace
{

using ViewTest = GuiTest;

// What the window system delivers for a double click: press, release, the second press as a double
// click, release.
void doubleClick(QWidget* view)
{
    const QPointF at(5, 5);
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, at.toPoint());
    // The second press goes out only as MouseButtonDblClick, with no plain press before it, so the
    // view must react to the double-click event type itself.
    QMouseEvent second(QEvent::MouseButtonDblClick, at, view->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                       Qt::NoModifier);
    QApplication::sendEvent(view, &second);
    QMouseEvent release(QEvent::MouseButtonRelease, at, view->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(view, &release);
}

// One parameter row; `name` becomes the test's suffix through the lambda given to
// INSTANTIATE_TEST_SUITE_P.
struct ZoomCase
{
    const char* name;
    TitleBarDoubleClickAction setting;
    Qt::WindowStates afterDoubleClick;
};

class WindowZooming : public GuiTest, public ::testing::WithParamInterface<ZoomCase>
{
};

TEST_P(WindowZooming, ADoubleClickActsAsTheDesktopSettingSays)
{
    const auto& c = GetParam();
    QWidget window;
    // The view is a child of `window` and is deleted with it; the lambda reads `c` by reference,
    // so the setting is taken when the view asks for it.
    auto* view = new WindowZoomingView(&window, [&] { return c.setting; });
    view->resize(100, 30);
    window.resize(300, 200);
    window.show();

    // The click before checks that one click alone changes nothing, and the click at the end that
    // it does not undo the double click's effect.
    QTest::mouseClick(view, Qt::LeftButton);
    EXPECT_EQ(window.windowState(), Qt::WindowNoState) << "a single click does nothing";
    doubleClick(view);
    EXPECT_EQ(window.windowState(), c.afterDoubleClick);
    QTest::mouseClick(view, Qt::LeftButton);
    EXPECT_EQ(window.windowState(), c.afterDoubleClick) << "the click after it does nothing of its own";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WindowZooming,
    ::testing::Values(ZoomCase{"Minimize", TitleBarDoubleClickAction::minimize, Qt::WindowMinimized},
                      ZoomCase{"Maximize", TitleBarDoubleClickAction::zoom, Qt::WindowMaximized},
                      ZoomCase{"None", TitleBarDoubleClickAction::none, Qt::WindowNoState}),
    [](const auto& param) { return std::string(param.param.name); });

// With the zoom setting, the first double click maximizes and the second brings the window back to
// no state.
TEST_F(ViewTest, ZoomingTwiceRestoresTheWindow)
{
    QWidget window;
    auto* view = new WindowZoomingView(&window, [] { return TitleBarDoubleClickAction::zoom; });
    view->resize(100, 30);
    window.show();
    doubleClick(view);
    doubleClick(view);
    EXPECT_EQ(window.windowState(), Qt::WindowNoState);
}

TEST_F(ViewTest, DraggingTheImageMovesItsWindow)
{
    QWidget window;
    auto* image = new WindowMovableImageView(&window);
    image->resize(64, 64);
    window.move(100, 100);
    window.show();
    const QPoint start = window.pos();

    // Press at (10, 10) in the image, move by (30, 15), release there; the window is expected to
    // shift by exactly that pointer delta.
    const QPointF inside(10, 10);
    const QPointF pressedAt = image->mapToGlobal(inside);
    QMouseEvent press(QEvent::MouseButtonPress, inside, pressedAt, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(image, &press);
    QMouseEvent move(QEvent::MouseMove, inside + QPointF(30, 15), pressedAt + QPointF(30, 15), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(image, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, inside + QPointF(30, 15), pressedAt + QPointF(30, 15),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(image, &release);

    // The offscreen platform has no system move, so the view follows the pointer itself.
    EXPECT_EQ(window.pos(), start + QPoint(30, 15));
}

TEST_F(ViewTest, AnEditableGrowingFieldFollowsItsTextAndNeverNarrowsBelowItsMinimum)
{
    QWidget window;
    auto* field = new AutoGrowingTextField(&window);
    auto* other = new QLineEdit(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(field);
    layout->addWidget(other);
    window.show();
    // Makes the window active so that setFocus below gives the field focus; the assertion stops
    // the test if it did not.
    QApplication::setActiveWindow(&window);

    // An empty field, and one holding a single "x", hint the minimum width of 100.
    EXPECT_EQ(field->sizeHint().width(), 100) << "empty and not editing";
    field->setFocus();
    ASSERT_TRUE(field->hasFocus());
    field->setText("x");
    EXPECT_EQ(field->sizeHint().width(), 100);
    field->setText(QString(80, QLatin1Char('m')));
    const int wide = field->sizeHint().width();
    // The hint is wider than the 80 characters' advance alone, so it adds room beyond the text.
    EXPECT_GT(wide, field->fontMetrics().horizontalAdvance(field->text()));

    other->setFocus();
    field->setText("short");
    // With focus elsewhere, shorter text does not shrink the hint.
    EXPECT_EQ(field->sizeHint().width(), wide) << "after the edit the last size measured holds";

    // A read-only field with the same long text hints exactly what a plain QLineEdit does.
    AutoGrowingTextField readOnly;
    readOnly.setReadOnly(true);
    readOnly.setText(QString(80, QLatin1Char('m')));
    EXPECT_EQ(readOnly.sizeHint(), QLineEdit().sizeHint()) << "a read-only field sizes as a plain one";
}

TEST_F(ViewTest, TheReservedEndOfAFieldHoldsNoTextAndShowsTheArrow)
{
    ReserveSpaceTextField field;
    field.resize(200, 24);
    // With width 200 and a right margin of 22, text ends at x = 178: x 177 still shows the I-beam,
    // 178 through 199 the arrow.
    EXPECT_EQ(field.textMargins().right(), 22);
    EXPECT_EQ(field.cursorShapeAt({10, 10}), Qt::IBeamCursor);
    EXPECT_EQ(field.cursorShapeAt({177, 10}), Qt::IBeamCursor);
    EXPECT_EQ(field.cursorShapeAt({178, 10}), Qt::ArrowCursor);
    EXPECT_EQ(field.cursorShapeAt({199, 10}), Qt::ArrowCursor);

    // A button-less move; the field is expected to set its own cursor from the pointer position.
    const auto moveTo = [&](QPointF at) {
        QMouseEvent move(QEvent::MouseMove, at, field.mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(&field, &move);
    };
    moveTo({190, 10});
    EXPECT_EQ(field.cursor().shape(), Qt::ArrowCursor);
    moveTo({20, 10});
    EXPECT_EQ(field.cursor().shape(), Qt::IBeamCursor);
}

TEST_F(ViewTest, ADisabledLabelTurnsGrayOnlyWhenTheStateChanges)
{
    // The application palette is captured before the label exists, to compare against.
    const QPalette app = QApplication::palette();
    GrayIfDisabledTextField label("Folder");
    EXPECT_FALSE(label.testAttribute(Qt::WA_SetPalette)) << "nothing set at creation";
    label.setEnabled(false);
    // When disabled, even the Active group carries the disabled text color, and after re-enabling
    // even the Disabled group carries the active one.
    EXPECT_EQ(label.palette().color(QPalette::Active, QPalette::WindowText),
              app.color(QPalette::Disabled, QPalette::WindowText));
    label.setEnabled(true);
    EXPECT_EQ(label.palette().color(QPalette::Disabled, QPalette::WindowText),
              app.color(QPalette::Active, QPalette::WindowText));
}

TEST_F(ViewTest, TheHoverCellReportsEntryAndExitOnce)
{
    HoverTableCellView cell;
    QSignalSpy spy(&cell, &HoverTableCellView::mouseInsideChanged);
    // The same enter event is sent twice; the second must not emit, so the spy sees just the entry
    // and the exit.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&cell, &enter);
    EXPECT_TRUE(cell.mouseInside());
    QApplication::sendEvent(&cell, &enter);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&cell, &leave);
    EXPECT_FALSE(cell.mouseInside());
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toBool(), true);
    EXPECT_EQ(spy.at(1).at(0).toBool(), false);
}

// A parent that counts the wheel events reaching it and accepts each, so none travels further up.
class WheelCounter : public QWidget
{
  public:
    int wheels = 0;

  protected:
    void wheelEvent(QWheelEvent* event) override
    {
        ++wheels;
        event->accept();
    }
};

TEST_F(ViewTest, TheSilencedScrollViewScrollsAndHandsTheWheelOnOnce)
{
    WheelCounter outer;
    auto* scroll = new SilencedScrollView(&outer);
    auto* content = new QWidget;
    content->setMinimumSize(100, 2000);
    scroll->setWidget(content);
    scroll->resize(120, 100);
    outer.resize(200, 200);
    outer.show();

    // An angle delta of (0, -120) is one notch downward, which moves the scroll bar above 0 while
    // the parent still counts one event.
    QWheelEvent wheel(QPointF(50, 50), scroll->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(scroll->viewport(), &wheel);
    EXPECT_GT(scroll->verticalScrollBar()->value(), 0);
    EXPECT_EQ(outer.wheels, 1);

    // At the end the area cannot scroll; the parent still gets the event, once.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    // Scrolled to the maximum, the view cannot move, yet the parent's count rises by exactly one
    // more.
    QApplication::sendEvent(scroll->viewport(), &wheel);
    EXPECT_EQ(outer.wheels, 2);
}

TEST_F(ViewTest, ATabTitleLosesItsStartWithoutAnIconAndItsEndWithOne)
{
    const QString title = "a rather long title that ends at prod.example.com";
    const QFontMetrics metrics(QApplication::font());
    // Half the title's advance, so both titles must be cut.
    const int width = metrics.horizontalAdvance(title) / 2;

    // Without an icon the text is unchanged and cut at its start (leading U+2026), keeping the
    // host name at the end.
    const TabTitle plain = makeAttributedTitle(title);
    EXPECT_EQ(plain.text, title);
    const QString plainCut = plain.elided(metrics, width);
    EXPECT_TRUE(plainCut.startsWith(QChar(0x2026)));
    EXPECT_TRUE(plainCut.endsWith("example.com"));

    // The image's pixels are never set; the test checks only what passing an icon does to the
    // title.
    QImage icon(32, 32, QImage::Format_ARGB32_Premultiplied);
    const TabTitle withIcon = makeAttributedTitle(title, icon);
    // With an icon, two no-break spaces are put before the title, and the cut moves to the end so
    // that prefix and the opening words stay.
    EXPECT_EQ(withIcon.text, QStringLiteral("\u00A0\u00A0") + title);
    const QString iconCut = withIcon.elided(metrics, width);
    EXPECT_TRUE(iconCut.endsWith(QChar(0x2026)));
    EXPECT_TRUE(iconCut.startsWith(QStringLiteral("\u00A0\u00A0a rather")));
}

} // namespace
