#pragma once
// Grid sizes: the size of a terminal in character cells, carried everywhere in the system's own
// `winsize` record (the record TIOCSWINSZ takes), so no conversion is needed between the engine, the
// view, the session and the helper. Only accessors, constants and comparisons are added here.
//
// The range 0...65535 is a precondition of the setters and of gridSize(): a value outside it is never
// clamped or wrapped, it aborts. Values derived from outside input (host escape sequences, window
// geometry divided by the cell size) go through boundedGridDimension() / boundedGridSize() first.

#include <VelkCore/Fatal.hpp>

#include <sys/ioctl.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace misc
{

namespace detail
{
constexpr std::uint16_t checkedDimension(const char* field, long long value)
{
    if (value < 0 || value > std::numeric_limits<std::uint16_t>::max())
        velk::fatal("grid size {} {} is outside 0...65535", field, value);
    return static_cast<std::uint16_t>(value);
}
} // namespace detail

// A record from columns and rows (columns first); both must lie in 0...65535; pixel fields 0.
constexpr winsize gridSize(long long columns, long long rows)
{
    winsize size{};
    size.ws_col = detail::checkedDimension("columns", columns);
    size.ws_row = detail::checkedDimension("rows", rows);
    return size;
}

constexpr int columns(const winsize& size) { return size.ws_col; }
constexpr int rows(const winsize& size) { return size.ws_row; }
constexpr void setColumns(winsize& size, long long value)
{
    size.ws_col = detail::checkedDimension("columns", value);
}
constexpr void setRows(winsize& size, long long value)
{
    size.ws_row = detail::checkedDimension("rows", value);
}

// Outside input brought into 0...65535: below 0 gives 0, above 65535 gives 65535 (never wrapped),
// and a non-finite measure (a zero cell width, say) gives 0 or 65535 by its sign, NaN 0.
template <class T>
requires std::is_arithmetic_v<T>
constexpr std::uint16_t boundedGridDimension(T value)
{
    constexpr auto Top = std::numeric_limits<std::uint16_t>::max();
    if constexpr (std::is_floating_point_v<T>)
    {
        if (!(value >= 0)) // also NaN
            return 0;
        if (value >= Top) // also +infinity
            return Top;
        return static_cast<std::uint16_t>(value);
    }
    else
    {
        if (std::cmp_less(value, 0))
            return 0;
        if (std::cmp_greater(value, Top))
            return Top;
        return static_cast<std::uint16_t>(value);
    }
}
template <class C, class R>
constexpr winsize boundedGridSize(C columns, R rows)
{
    return gridSize(boundedGridDimension(columns), boundedGridDimension(rows));
}

// Size of a new terminal before its view has measured itself, and of workers without a view.
inline constexpr winsize DefaultGridSize = gridSize(80, 20);
// No size known yet.
inline constexpr winsize ZeroGridSize = gridSize(0, 0);
// Smallest size a terminal screen takes: sizes are raised to it field by field, and a resize to a
// size smaller than it is ignored.
inline constexpr winsize MinimumGridSize = gridSize(2, 1);
// Smallest content size of a terminal view.
inline constexpr winsize MinimumViewGridSize = gridSize(20, 5);

// True when this size has fewer rows OR fewer columns than the other: "does it fall below a minimum
// in either direction", not an ordering by area.
constexpr bool isSmaller(const winsize& size, const winsize& than)
{
    return size.ws_row < than.ws_row || size.ws_col < than.ws_col;
}

// "GridSize(80, 24)": columns first.
std::string description(const winsize& size);

} // namespace misc

// The comparisons live beside the system's record so that argument-dependent lookup finds them.
// Pixel fields take no part. Only < is primitive; the others derive from it, so a <= b means both
// dimensions of a are at most those of b.
constexpr bool operator==(const winsize& a, const winsize& b)
{
    return a.ws_row == b.ws_row && a.ws_col == b.ws_col;
}
constexpr bool operator<(const winsize& a, const winsize& b) { return misc::isSmaller(a, b); }
constexpr bool operator>(const winsize& a, const winsize& b) { return b < a; }
constexpr bool operator<=(const winsize& a, const winsize& b) { return !(b < a); }
constexpr bool operator>=(const winsize& a, const winsize& b) { return !(a < b); }
