#include "CellRaster.hpp"

#include <QGlyphRun>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cstring>

// The vector helpers below are only ever inlined: their vectors' width never reaches a function's
// interface, so the warning about vector arguments without AVX enabled does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vavudud::view::raster
{

namespace
{

// x*a/255 as the raster engine rounds it, on four channels.
inline std::uint32_t byteMul(std::uint32_t x, unsigned a)
{
    std::uint64_t t = ((std::uint64_t{x} | (std::uint64_t{x} << 24)) & 0x00ff00ff00ff00ffULL) * a;
    t = (t + ((t >> 8) & 0x00ff00ff00ff00ffULL) + 0x0080008000800080ULL) >> 8;
    t &= 0x00ff00ff00ff00ffULL;
    return static_cast<std::uint32_t>(t) | static_cast<std::uint32_t>(t >> 24);
}

// The same in 16-bit lanes, `N` pixels a call (products of two bytes fit in 16 bits).
template <int N>
struct Lanes;
template <>
struct Lanes<2>
{
    using Bytes = std::uint8_t __attribute__((vector_size(8)));
    using Words = std::uint16_t __attribute__((vector_size(16)));
    using Coverage = std::uint8_t __attribute__((vector_size(2)));
};
template <>
struct Lanes<4>
{
    using Bytes = std::uint8_t __attribute__((vector_size(16)));
    using Words = std::uint16_t __attribute__((vector_size(32)));
    using Coverage = std::uint8_t __attribute__((vector_size(4)));
};

template <int N>
[[gnu::always_inline]] inline typename Lanes<N>::Words mulWords(typename Lanes<N>::Words x,
                                                                typename Lanes<N>::Words a)
{
    const typename Lanes<N>::Words t = x * a;
    return (t + (t >> 8) + 0x80) >> 8;
}

template <int N>
[[gnu::always_inline]] inline typename Lanes<N>::Bytes spread(typename Lanes<N>::Coverage c)
{
    if constexpr (N == 2)
        return __builtin_shufflevector(c, c, 0, 0, 0, 0, 1, 1, 1, 1);
    else
        return __builtin_shufflevector(c, c, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
}

// Blends `count` pixels of one mask row, N at a time while whole groups fit in `room` (pixels past
// `count` have no coverage, so a group may run over them unchanged).
template <int N>
[[gnu::always_inline]] inline void blendLine(std::uint32_t* destination, const std::uint8_t* coverage,
                                             int count, int room, std::uint32_t argb)
{
    using W = typename Lanes<N>::Words;
    using B = typename Lanes<N>::Bytes;
    using C = typename Lanes<N>::Coverage;
    W colour;
    for (int i = 0; i < 4 * N; ++i)
        colour[i] = static_cast<std::uint16_t>((argb >> (8 * (i % 4))) & 0xff);
    int k = 0;
    for (; k < count && k + N <= room; k += N)
    {
        C c;
        std::memcpy(&c, coverage + k, sizeof c);
        const W a = __builtin_convertvector(spread<N>(c), W);
        B d;
        std::memcpy(&d, destination + k, sizeof d);
        const W r = mulWords<N>(colour, a) + mulWords<N>(__builtin_convertvector(d, W), 255 - a);
        const B out = __builtin_convertvector(r, B);
        std::memcpy(destination + k, &out, sizeof out);
    }
    for (; k < count; ++k)
        destination[k] = blendPixel(destination[k], argb, coverage[k]);
}

template <int N>
[[gnu::always_inline]] inline void blendBox(const Target& target, const Mask& mask, const QRect& box,
                                            std::uint32_t argb)
{
    for (const QRect& clip : target.clip)
    {
        const QRect r = box & clip;
        if (r.isEmpty())
            continue;
        for (int y = r.top(); y <= r.bottom(); ++y)
        {
            const int row = y - box.top();
            // Only the covered part of the row, inside the clip.
            const int from =
                std::max<int>(mask.rowStart[static_cast<std::size_t>(row)], r.left() - box.left());
            const int to =
                std::min<int>(mask.rowEnd[static_cast<std::size_t>(row)], r.right() + 1 - box.left());
            if (from >= to)
                continue;
            // Groups may reach into the row's padding, never past the clip.
            const int room = std::min(mask.pitch, clip.right() + 1 - box.left()) - from;
            blendLine<N>(target.bits + y * target.stride + box.left() + from,
                         mask.coverage.data() + static_cast<std::ptrdiff_t>(row) * mask.pitch + from,
                         to - from, room, argb);
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void blendBoxWide(const Target& target, const Mask& mask, const QRect& box,
                                          std::uint32_t argb)
{
    blendBox<4>(target, mask, box, argb);
}
const bool HasAvx2 = __builtin_cpu_supports("avx2");
#endif

} // namespace

std::uint32_t blendPixel(std::uint32_t destination, std::uint32_t argb, unsigned a)
{
    if (a == 0)
        return destination;
    if (a == 255)
        return argb;
    const std::uint32_t s = byteMul(argb, a);
    return s + byteMul(destination, (~s) >> 24);
}

namespace
{

// The coverage a drawing in white leaves on a transparent canvas of three cells by three, the glyph's own
// cell in the middle.
template <typename Draw>
Mask maskOf(int cellWidth, int cellHeight, int scale, Draw&& draw)
{
    // Room for a glyph reaching a cell beyond its own on every side.
    const int width = cellWidth * scale * 3, height = cellHeight * scale * 3;
    QImage canvas(width, height, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        painter.scale(scale, scale);
        draw(painter);
    }
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y)
    {
        const auto* line = reinterpret_cast<const std::uint32_t*>(canvas.constScanLine(y));
        for (int x = 0; x < width; ++x)
        {
            if (line[x] >> 24)
            {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
        }
    }
    Mask mask;
    if (x1 < 0)
        return mask; // a blank glyph
    mask.tooLarge = x0 == 0 || y0 == 0 || x1 == width - 1 || y1 == height - 1;
    mask.left = x0 - cellWidth * scale;
    mask.top = y0 - cellHeight * scale;
    mask.width = x1 - x0 + 1;
    mask.height = y1 - y0 + 1;
    mask.reach = QMargins(std::max(0, -mask.left), std::max(0, -mask.top),
                          std::max(0, mask.left + mask.width - cellWidth * scale),
                          std::max(0, mask.top + mask.height - cellHeight * scale));
    // Rows padded with no coverage to whole groups of 4 pixels.
    mask.pitch = (mask.width + 3) / 4 * 4;
    mask.coverage.assign(static_cast<std::size_t>(mask.pitch) * static_cast<std::size_t>(mask.height), 0);
    for (int y = 0; y < mask.height; ++y)
    {
        const auto* line = reinterpret_cast<const std::uint32_t*>(canvas.constScanLine(y0 + y));
        for (int x = 0; x < mask.width; ++x)
            mask.coverage[static_cast<std::size_t>(y) * static_cast<std::size_t>(mask.pitch) +
                          static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(line[x0 + x] >> 24);
    }
    mask.rowStart.assign(static_cast<std::size_t>(mask.height), 0);
    mask.rowEnd.assign(static_cast<std::size_t>(mask.height), 0);
    for (int y = 0; y < mask.height; ++y)
    {
        const std::uint8_t* line = mask.coverage.data() + static_cast<std::ptrdiff_t>(y) * mask.pitch;
        int first = 0, end = mask.width;
        while (first < end && line[first] == 0)
            ++first;
        while (end > first && line[end - 1] == 0)
            --end;
        mask.rowStart[static_cast<std::size_t>(y)] = static_cast<std::int16_t>(first);
        mask.rowEnd[static_cast<std::size_t>(y)] = static_cast<std::int16_t>(end);
    }
    return mask;
}

} // namespace

Mask makeMask(const QRawFont& font, quint32 glyph, int cellWidth, int cellHeight, double baseline, int scale)
{
    return maskOf(cellWidth, cellHeight, scale, [&](QPainter& painter) {
        painter.setPen(Qt::white);
        QGlyphRun run;
        run.setRawFont(font);
        const QPointF at(cellWidth, cellHeight + baseline);
        run.setRawData(&glyph, &at, 1);
        painter.drawGlyphRun(QPointF(0, 0), run);
    });
}

Mask makeStrokedMask(const QPainterPath& outline, const Stroke& stroke, int cellWidth, int cellHeight,
                     double baseline, int scale)
{
    return maskOf(cellWidth, cellHeight, scale, [&](QPainter& painter) {
        painter.translate(cellWidth, cellHeight + baseline);
        drawStroked(painter, outline, stroke, Qt::white);
    });
}

void drawStroked(QPainter& painter, const QPainterPath& outline, const Stroke& stroke, const QColor& color)
{
    const bool smooth = painter.testRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (stroke.fill)
        painter.fillPath(outline, color);
    painter.strokePath(outline, QPen(color, stroke.width));
    painter.setRenderHint(QPainter::Antialiasing, smooth);
}

void fill(const Target& target, const QRect& rect, std::uint32_t argb)
{
    using Pixels4 = std::uint32_t __attribute__((vector_size(16)));
    const Pixels4 block = {argb, argb, argb, argb};
    for (const QRect& clip : target.clip)
    {
        const QRect r = rect & clip;
        if (r.isEmpty())
            continue;
        const auto width = static_cast<std::size_t>(r.width());
        for (int y = r.top(); y <= r.bottom(); ++y)
        {
            std::uint32_t* p = target.bits + y * target.stride + r.left();
            std::size_t i = 0;
            for (; i + 4 <= width; i += 4)
                std::memcpy(p + i, &block, sizeof block);
            for (; i < width; ++i)
                p[i] = argb;
        }
    }
}

void blend(const Target& target, const Mask& mask, QPoint origin, std::uint32_t argb)
{
    if (mask.width == 0)
        return;
    const QRect box(origin.x() + mask.left, origin.y() + mask.top, mask.width, mask.height);
#if defined(__x86_64__) && defined(__GNUC__)
    if (HasAvx2)
    {
        blendBoxWide(target, mask, box, argb);
        return;
    }
#endif
    blendBox<2>(target, mask, box, argb);
}

} // namespace vavudud::view::raster
