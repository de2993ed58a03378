#pragma once
// The shape of the terminal cursor: a value of its own, so that preferences can name it without the
// terminal engine.

#include <cstdint>

namespace misc
{

enum class CursorShape : std::uint8_t
{
    block,
    beam,
    underline,
};

} // namespace misc
