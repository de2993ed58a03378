#pragma once
// What the tests that drive a whole Terminal share.

#include <VavuDudEngine/Terminal.hpp>

namespace vavudud::testing
{

using K = Token::Kind;

inline winsize grid(unsigned short columns, unsigned short rows) { return misc::gridSize(columns, rows); }

} // namespace vavudud::testing
