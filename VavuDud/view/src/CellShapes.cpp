#include "CellShapes.hpp"

#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <array>
#include <cmath>

namespace vavudud::view::shapes
{
namespace
{

// The four arms of a line character, up, right, down, left: 0 none, 1 light, 2 heavy, 3 double.
// Dashed lines, arcs and diagonals are drawn by their own rules and have no entry (0).
constexpr std::array<const char*, 0x80> Arms = {
    "0101",  "0202",  "1010",  "2020",  nullptr, nullptr, nullptr, nullptr, // 2500
    nullptr, nullptr, nullptr, nullptr, "0110",  "0210",  "0120",  "0220",  // 2508
    "0011",  "0012",  "0021",  "0022",  "1100",  "1200",  "2100",  "2200",  // 2510
    "1001",  "1002",  "2001",  "2002",  "1110",  "1210",  "2110",  "1120",  // 2518
    "2120",  "2210",  "1220",  "2220",  "1011",  "1012",  "2011",  "1021",  // 2520
    "2021",  "2012",  "1022",  "2022",  "0111",  "0112",  "0211",  "0212",  // 2528
    "0121",  "0122",  "0221",  "0222",  "1101",  "1102",  "1201",  "1202",  // 2530
    "2101",  "2102",  "2201",  "2202",  "1111",  "1112",  "1211",  "1212",  // 2538
    "2111",  "1121",  "2121",  "2112",  "2211",  "1122",  "1221",  "2212",  // 2540
    "1222",  "2122",  "2221",  "2222",  nullptr, nullptr, nullptr, nullptr, // 2548
    "0303",  "3030",  "0310",  "0130",  "0330",  "0013",  "0031",  "0033",  // 2550
    "1300",  "3100",  "3300",  "1003",  "3001",  "3003",  "1310",  "3130",  // 2558
    "3330",  "1013",  "3031",  "3033",  "0313",  "0131",  "0333",  "1303",  // 2560
    "3101",  "3303",  "1313",  "3131",  "3333",  nullptr, nullptr, nullptr, // 2568
    nullptr, nullptr, nullptr, nullptr, "0001",  "1000",  "0100",  "0010",  // 2570
    "0002",  "2000",  "0200",  "0020",  "0201",  "1020",  "0102",  "2010",  // 2578
};

struct Metrics
{
    QRectF cell;
    double light = 1, heavy = 2, gap = 2; // stroke widths, and the distance of a double line's strokes
    double cx = 0, cy = 0;                // the centre, on whole pixels for a sharp light stroke
};

Metrics metricsOf(const QRectF& cell)
{
    Metrics m;
    m.cell = cell;
    m.light = std::max(1.0, std::round(std::min(cell.width(), cell.height()) / 10));
    m.heavy = m.light * 2 + 1;
    m.gap = m.light + std::max(1.0, std::round(cell.width() / 8));
    m.cx = cell.left() + std::floor(cell.width() / 2);
    m.cy = cell.top() + std::floor(cell.height() / 2);
    return m;
}

double widthOf(const Metrics& m, int weight) { return weight == 2 ? m.heavy : m.light; }

// A horizontal stroke of `width` centred `offset` below the centre, from x0 to x1.
void horizontal(QPainter& p, const Metrics& m, double x0, double x1, double width, double offset,
                const QColor& color)
{
    const double y = std::round(m.cy + offset - width / 2);
    p.fillRect(QRectF(x0, y, x1 - x0, width), color);
}

void vertical(QPainter& p, const Metrics& m, double y0, double y1, double width, double offset,
              const QColor& color)
{
    const double x = std::round(m.cx + offset - width / 2);
    p.fillRect(QRectF(x, y0, width, y1 - y0), color);
}

void drawArms(QPainter& p, const Metrics& m, const char* arms, const QColor& color)
{
    const int up = arms[0] - '0', right = arms[1] - '0', down = arms[2] - '0', left = arms[3] - '0';
    // Arms run from their edge past the centre far enough to cover the crossing arms.
    const auto reach = [&](int a, int b) {
        double r = 0;
        for (const int w : {a, b})
            r = std::max(r, w == 3 ? m.gap + m.light / 2 : w ? widthOf(m, w) / 2 : 0.0);
        return std::ceil(r);
    };
    const double hReach = reach(up, down), vReach = reach(left, right);
    const QRectF& c = m.cell;
    auto arm = [&](int weight, bool isHorizontal, double from, double to) {
        if (weight == 0)
            return;
        const double a = std::min(from, to), b = std::max(from, to);
        const auto stroke = [&](double width, double offset) {
            if (isHorizontal)
                horizontal(p, m, a, b, width, offset, color);
            else
                vertical(p, m, a, b, width, offset, color);
        };
        if (weight == 3)
        {
            stroke(m.light, -m.gap);
            stroke(m.light, m.gap);
        }
        else
            stroke(widthOf(m, weight), 0);
    };
    arm(left, true, c.left(), m.cx + hReach);
    arm(right, true, m.cx - hReach, c.right());
    arm(up, false, c.top(), m.cy + vReach);
    arm(down, false, m.cy - vReach, c.bottom());
}

void drawDashes(QPainter& p, const Metrics& m, char16_t c, const QColor& color)
{
    // 2504–250B: triple then quadruple dashes, light and heavy, horizontal and vertical in turn;
    // 254C–254F: double dashes.
    const int index = c >= 0x254c ? c - 0x254c : (c - 0x2504) % 4;
    const int count = c >= 0x254c ? 2 : c < 0x2508 ? 3 : 4;
    const bool heavy = index % 2 == 1;
    const bool isHorizontal = index < 2;
    const double width = heavy ? m.heavy : m.light;
    const double length = isHorizontal ? m.cell.width() : m.cell.height();
    const double start = isHorizontal ? m.cell.left() : m.cell.top();
    const double step = length / count;
    for (int i = 0; i < count; ++i)
    {
        const double a = std::round(start + i * step + step / 4);
        const double b = std::round(start + i * step + step * 3 / 4);
        if (isHorizontal)
            horizontal(p, m, a, b, width, 0, color);
        else
            vertical(p, m, a, b, width, 0, color);
    }
}

void drawCurveOrDiagonal(QPainter& p, const Metrics& m, char16_t c, const QColor& color)
{
    const QRectF& r = m.cell;
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(color, m.light, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Stroke centres, half a pixel in for a sharp light stroke.
    const double x = std::round(m.cx - m.light / 2) + m.light / 2;
    const double y = std::round(m.cy - m.light / 2) + m.light / 2;
    if (c <= 0x2570)
    {
        // Arcs from the centre lines to the edges: down and right, down and left, up and left, up and right.
        const double radius = std::min(r.width(), r.height()) / 2;
        const bool down = c == 0x256d || c == 0x256e;
        const bool rightward = c == 0x256d || c == 0x2570;
        const double vy = down ? r.bottom() : r.top();
        const double hx = rightward ? r.right() : r.left();
        QPainterPath path;
        path.moveTo(x, vy);
        path.lineTo(x, y + (down ? radius : -radius));
        path.quadTo(x, y, x + (rightward ? radius : -radius), y);
        path.lineTo(hx, y);
        p.drawPath(path);
    }
    else
    {
        if (c != 0x2572)
            p.drawLine(QPointF(r.right(), r.top()), QPointF(r.left(), r.bottom()));
        if (c != 0x2571)
            p.drawLine(QPointF(r.left(), r.top()), QPointF(r.right(), r.bottom()));
    }
    p.restore();
}

// Block elements: a part of the cell in eighths, quadrants, or the whole cell in a shade.
void drawBlock(QPainter& p, const QRectF& r, char16_t c, const QColor& color)
{
    // Edges at whole pixels, so neighbouring cells meet with no seam.
    const auto xAt = [&](double f) { return std::round(r.left() + r.width() * f); };
    const auto yAt = [&](double f) { return std::round(r.top() + r.height() * f); };
    const auto part = [&](double x0, double y0, double x1, double y1) {
        p.fillRect(QRectF(QPointF(xAt(x0), yAt(y0)), QPointF(xAt(x1), yAt(y1))), color);
    };
    if (c == 0x2580)
        return part(0, 0, 1, 0.5);
    if (c >= 0x2581 && c <= 0x2588)
        return part(0, 1 - (c - 0x2580) / 8.0, 1, 1);
    if (c >= 0x2589 && c <= 0x258f)
        return part(0, 0, (0x2590 - c) / 8.0, 1);
    if (c == 0x2590)
        return part(0.5, 0, 1, 1);
    if (c >= 0x2591 && c <= 0x2593)
    {
        QColor shade = color;
        shade.setAlphaF(color.alphaF() * (c - 0x2590) / 4.0);
        p.fillRect(QRectF(QPointF(xAt(0), yAt(0)), QPointF(xAt(1), yAt(1))), shade);
        return;
    }
    if (c == 0x2594)
        return part(0, 0, 1, 1.0 / 8);
    if (c == 0x2595)
        return part(7.0 / 8, 0, 1, 1);
    // Quadrants 2596–259F: upper left 1, upper right 2, lower left 4, lower right 8.
    static constexpr std::array<int, 10> Quadrants = {4,         8,         1, 1 | 4 | 8, 1 | 8,
                                                      1 | 2 | 4, 1 | 2 | 8, 2, 2 | 4,     2 | 4 | 8};
    const int q = Quadrants[static_cast<std::size_t>(c - 0x2596)];
    if (q & 1)
        part(0, 0, 0.5, 0.5);
    if (q & 2)
        part(0.5, 0, 1, 0.5);
    if (q & 4)
        part(0, 0.5, 0.5, 1);
    if (q & 8)
        part(0.5, 0.5, 1, 1);
}

} // namespace

void drawCellShape(QPainter& painter, char16_t c, const QRectF& cell, const QColor& color)
{
    if (c >= 0x2580)
        return drawBlock(painter, cell, c, color);
    const Metrics m = metricsOf(cell);
    if (const char* arms = Arms[static_cast<std::size_t>(c - 0x2500)])
        return drawArms(painter, m, arms, color);
    if ((c >= 0x2504 && c <= 0x250b) || (c >= 0x254c && c <= 0x254f))
        return drawDashes(painter, m, c, color);
    drawCurveOrDiagonal(painter, m, c, color);
}

} // namespace vavudud::view::shapes
