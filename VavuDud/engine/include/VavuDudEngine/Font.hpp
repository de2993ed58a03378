#pragma once
// The font value and font metrics the engine measures its text with: the utility library's own.

#include <Misc/Font.hpp>

namespace vavudud
{

using misc::CellSize;
using misc::FixedFontMetrics;
using misc::Font;
using misc::FontMetrics;
using misc::fontMetrics;
using misc::setFontMetrics;

} // namespace vavudud
