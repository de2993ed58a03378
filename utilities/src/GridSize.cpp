/*
 * Text form of a terminal size, columns first: "GridSize(80, 24)".
 */
#include "Misc/GridSize.hpp"

namespace misc
{

std::string description(const winsize& size)
{
    return "GridSize(" + std::to_string(size.ws_col) + ", " + std::to_string(size.ws_row) + ")";
}

} // namespace misc
