#pragma once
// Drawing of solid fills and glyphs straight into the pixels of a raster image, for the terminal's
// full-screen paints: one QPainter call per cell costs more than the pixels it writes.
//
// The results are the toolkit's own: a glyph's coverage is taken from the toolkit drawing that glyph in
// white on a transparent image at the same offset inside a whole pixel, and it is blended with the
// raster engine's formula for a solid pen (per channel c*a/255 + d*(255-a)/255, rounded as the engine
// rounds). Main thread.

#include <QColor>
#include <QImage>
#include <QMargins>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QRect>
#include <QRegion>

#include <cstdint>
#include <vector>

namespace vavudud::view::raster
{

// The pixels a paint may write: 32-bit premultiplied pixels, clipped to `clip` (device coordinates).
struct Target
{
    std::uint32_t* bits = nullptr;
    qsizetype stride = 0; // in pixels
    std::vector<QRect> clip;
};

// The coverage of one glyph, placed relative to the origin of its cell.
struct Mask
{
    int left = 0, top = 0;     // offset of the coverage from the cell's top-left corner
    int width = 0, height = 0; // the coverage's extent
    int pitch = 0;
    std::vector<std::uint8_t> coverage;
    std::vector<std::int16_t> rowStart, rowEnd; // the covered columns of each row, [start, end)
    // How far the coverage reaches past its own cell on each side: a repaint of the cell alone would
    // leave that part as it was.
    QMargins reach;
    // The glyph reached the edge of the image it was drawn in: draw it through the toolkit.
    bool tooLarge = false;
};

// The mask of `glyph` drawn with its baseline `baseline` units below the top of a cell of `cellWidth` x
// `cellHeight` units, by a painter scaled by `scale` device pixels a unit; the mask is in device pixels.
[[nodiscard]] Mask makeMask(const QRawFont& font, quint32 glyph, int cellWidth, int cellHeight,
                            double baseline, int scale);

// A glyph thickened by a line along its outline (`width` in the painter's units), over its filled
// shape unless `fill` is false.
struct Stroke
{
    double width = 0;
    bool fill = true;
    friend bool operator==(const Stroke&, const Stroke&) = default;
};

// The same for a glyph's outline (its origin on the baseline) filled and stroked as `drawStroked` does.
[[nodiscard]] Mask makeStrokedMask(const QPainterPath& outline, const Stroke& stroke, int cellWidth,
                                   int cellHeight, double baseline, int scale);

// Draws `outline` at the painter's origin, antialiased whatever the painter's hints: each glyph on its
// own, so that neighbours which overlap by a fraction of a pixel never cancel out.
void drawStroked(QPainter& painter, const QPainterPath& outline, const Stroke& stroke, const QColor& color);

// Writes `argb` (premultiplied, opaque) over `rect` (device coordinates).
void fill(const Target& target, const QRect& rect, std::uint32_t argb);

// Blends an opaque colour through `mask` placed at the cell whose top-left corner is `origin`.
void blend(const Target& target, const Mask& mask, QPoint origin, std::uint32_t argb);

// The raster engine's blend of an opaque colour at coverage `a` over a pixel.
[[nodiscard]] std::uint32_t blendPixel(std::uint32_t destination, std::uint32_t argb, unsigned a);

} // namespace vavudud::view::raster
