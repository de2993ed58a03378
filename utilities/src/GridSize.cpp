#include "Misc/GridSize.hpp"

#include "Fatal.hpp"

namespace misc
{

namespace detail
{
void gridSizeRangeFailure(const char* field, long long value)
{
    fatal("grid size " + std::string(field) + " " + std::to_string(value) + " is outside 0...65535");
}
} // namespace detail

std::string description(const winsize& size)
{
    return "GridSize(" + std::to_string(size.ws_col) + ", " + std::to_string(size.ws_row) + ")";
}

} // namespace misc
