#pragma once
// What the tests that drive a whole Terminal share.

#include <VavuDudEngine/Terminal.hpp>

#include <VelkTestSupport/GridSize.hpp>

namespace vavudud::testing
{

using K = Token::Kind;

} // namespace vavudud::testing
