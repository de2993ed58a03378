#pragma once
// Box drawing (U+2500–U+257F) and block elements (U+2580–U+259F) drawn as shapes that fill their cell
// to its edges, so frames, bars and meters join across rows and columns whatever the font's glyphs
// reach. Main thread.

#include <QColor>
#include <QPainter>
#include <QRectF>

namespace vavudud::view::shapes
{

[[nodiscard]] constexpr bool isCellShape(char16_t c) { return c >= 0x2500 && c <= 0x259f; }

// Draws character `c` (isCellShape) over `cell` in `color`.
void drawCellShape(QPainter& painter, char16_t c, const QRectF& cell, const QColor& color);

} // namespace vavudud::view::shapes
