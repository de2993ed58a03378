#pragma once
// The colour value the engine passes around: the shared colour type of the utility library.

#include <Misc/Color.hpp>

namespace vavudud
{

using Color = misc::Color;

} // namespace vavudud
