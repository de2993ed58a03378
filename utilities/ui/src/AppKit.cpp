#include <MiscUI/AppKit.hpp>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QWidget>

#include <cmath>

namespace misc::ui
{

bool isLightAppearance(const QPalette& palette)
{
    return fromQColor(palette.color(QPalette::Active, QPalette::Window)).isLight();
}

bool isLightAppearance() { return isLightAppearance(QApplication::palette()); }

bool isKeyWindowFirstResponder(const QWidget* widget)
{
    return widget && widget->hasFocus() && isInActiveWindow(widget);
}

bool isInActiveWindow(const QWidget* widget) { return widget && widget->window()->isActiveWindow(); }

QColor toQColor(const misc::Color& color)
{
    const auto c = color.rgba();
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green),
                            static_cast<float>(c.blue), static_cast<float>(c.alpha));
}

misc::Color fromQColor(const QColor& color)
{
    const QColor rgb = color.toRgb();
    return misc::Color::fromRGBA(rgb.redF(), rgb.greenF(), rgb.blueF(), rgb.alphaF());
}

QColor alertRed() { return QColor::fromRgbF(221.0F / 255, 76.0F / 255, 79.0F / 255, 1); }

QColor colorFromHex(std::uint32_t value, double alpha)
{
    return QColor::fromRgbF(static_cast<float>((value >> 16) & 0xFF) / 255,
                            static_cast<float>((value >> 8) & 0xFF) / 255,
                            static_cast<float>(value & 0xFF) / 255, static_cast<float>(alpha));
}

float rgbDistance(const QColor& a, const QColor& b)
{
    const QColor x = a.toRgb();
    const QColor y = b.toRgb();
    const float dr = x.redF() - y.redF();
    const float dg = x.greenF() - y.greenF();
    const float db = x.blueF() - y.blueF();
    const float distance = std::sqrt(dr * dr + dg * dg + db * db);
    return distance == 0 ? std::fabs(x.alphaF() - y.alphaF()) : distance;
}

bool setPlaceholder(QWidget* widget, const QString& text)
{
    if (auto* line = qobject_cast<QLineEdit*>(widget))
        line->setPlaceholderText(text);
    else if (auto* edit = qobject_cast<QTextEdit*>(widget))
        edit->setPlaceholderText(text);
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget))
        plain->setPlaceholderText(text);
    else if (auto* combo = qobject_cast<QComboBox*>(widget); combo && combo->lineEdit())
        combo->lineEdit()->setPlaceholderText(text);
    else
        return false;
    return true;
}

bool isScrolledToBottom(const QAbstractScrollArea& area)
{
    const QScrollBar* bar = area.verticalScrollBar();
    return bar->value() == bar->maximum();
}

void scrollToBottom(QAbstractScrollArea& area, int offset)
{
    if (isScrolledToBottom(area))
        return;
    QScrollBar* bar = area.verticalScrollBar();
    bar->setValue(std::max(bar->minimum(), bar->maximum() - offset));
}

void scrollToTop(QAbstractScrollArea& area)
{
    area.verticalScrollBar()->setValue(area.verticalScrollBar()->minimum());
}

void scrollPageUp(QAbstractScrollArea& area)
{
    QScrollBar* bar = area.verticalScrollBar();
    bar->setValue(std::max(bar->minimum(), bar->value() - bar->pageStep()));
}

void scrollPageDown(QAbstractScrollArea& area)
{
    QScrollBar* bar = area.verticalScrollBar();
    bar->setValue(std::min(bar->maximum(), bar->value() + bar->pageStep()));
}

namespace
{

// The screen that holds the largest part of the frame; none when the frame lies off every screen (the
// window system keeps such a window on the screen it last touched, which says nothing of where it is).
const QScreen* screenHolding(const QRect& frame)
{
    const QScreen* holding = nullptr;
    qint64 largest = 0;
    for (const QScreen* screen : QGuiApplication::screens())
    {
        const QRect common = screen->geometry().intersected(frame);
        const qint64 area = qint64{common.width()} * common.height();
        if (area > largest)
        {
            holding = screen;
            largest = area;
        }
    }
    return holding;
}

} // namespace

std::optional<QPointF> windowOriginOnScreen(const QWidget* widget)
{
    if (!widget)
        return std::nullopt;
    const QRect frame = widget->window()->frameGeometry();
    const QScreen* screen = screenHolding(frame);
    if (!screen)
        return std::nullopt;
    const QRect available = screen->availableGeometry();
    return QPointF(frame.left() - available.left(), frame.top() - available.top());
}

void moveWindow(QWidget* widget, double left, double top)
{
    if (!widget)
        return;
    QWidget* window = widget->window();
    const QScreen* screen = window->screen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    window->move(available.left() + static_cast<int>(std::lround(left)),
                 available.top() + static_cast<int>(std::lround(top)));
}

void resizeWindow(QWidget* widget, double width, double height)
{
    if (!widget)
        return;
    QWidget* window = widget->window();
    // Qt places windows by their top-left corner, so a resize keeps it.
    const QSize decoration = window->frameGeometry().size() - window->size();
    window->resize(std::max(0, static_cast<int>(std::lround(width)) - decoration.width()),
                   std::max(0, static_cast<int>(std::lround(height)) - decoration.height()));
}

void setWindowMiniaturized(QWidget* widget, bool miniaturized)
{
    if (!widget)
        return;
    QWidget* window = widget->window();
    if (miniaturized)
        window->showMinimized();
    else if (window->isMinimized())
        window->showNormal();
}

} // namespace misc::ui
