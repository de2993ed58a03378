#pragma once
// Small toolkit helpers the views share: the appearance test, the window-focus test, scrolling a scroll
// area by whole pages, placing windows, and colour conversions. Main thread.

#include <Misc/Color.hpp>

#include <QColor>
#include <QPalette>
#include <QPointF>

#include <cstdint>
#include <optional>

class QAbstractScrollArea;
class QString;
class QWidget;

namespace misc::ui
{

// Light when the palette's window colour has a darkness below 0.5.
[[nodiscard]] bool isLightAppearance(const QPalette& palette);
// The application palette's answer.
[[nodiscard]] bool isLightAppearance();

// The widget has keyboard focus in a window that is active.
[[nodiscard]] bool isKeyWindowFirstResponder(const QWidget* widget);
// The widget's window is the active window.
[[nodiscard]] bool isInActiveWindow(const QWidget* widget);

[[nodiscard]] QColor toQColor(const misc::Color& color);
[[nodiscard]] misc::Color fromQColor(const QColor& color);
// Red (221, 76, 79): the tint of invalid-data markers.
[[nodiscard]] QColor alertRed();
// Red, green and blue from bits 16-23, 8-15 and 0-7 of `value`; higher bits are ignored.
[[nodiscard]] QColor colorFromHex(std::uint32_t value, double alpha = 1);
// The Euclidean distance of the red, green and blue components (0...1 each), in float; when that is 0,
// the difference of the alphas.
[[nodiscard]] float rgbDistance(const QColor& a, const QColor& b);

// Sets a text field's greyed-out placeholder (line edits, text edits, editable combo boxes); false,
// changing nothing, for any other widget.
bool setPlaceholder(QWidget* widget, const QString& text);

// Scrolling through the vertical scroll bar. Offsets are in pixels from the end.
[[nodiscard]] bool isScrolledToBottom(const QAbstractScrollArea& area);
void scrollToBottom(QAbstractScrollArea& area, int offset = 0);
void scrollToTop(QAbstractScrollArea& area);
void scrollPageUp(QAbstractScrollArea& area);
void scrollPageDown(QAbstractScrollArea& area);

// The window's top-left corner relative to the top-left corner of the available area of the screen that
// holds most of it; none without a window, or for a window off every screen.
[[nodiscard]] std::optional<QPointF> windowOriginOnScreen(const QWidget* widget);
// The inverse: moves the window's top-left corner there.
void moveWindow(QWidget* widget, double left, double top);
// The window's frame gets this size; its top-left corner stays.
void resizeWindow(QWidget* widget, double width, double height);
// Minimises the widget's window, or shows it again; nothing without a window.
void setWindowMiniaturized(QWidget* widget, bool miniaturized);

} // namespace misc::ui
