#pragma once
// The readable copy of terminal text: the grid's filler cells shown as visible marks.

#include <VavuDudEngine/AttributedString.hpp>

namespace vavudud
{

// A copy in which every run of padding cells reads as U+00B7, else every run of tab-skipped cells as
// U+2015, else every run of void cells as U+2023. Each run keeps its length, so positions in the copy
// are positions in `text`.
[[nodiscard]] AttributedString readableCopy(const AttributedString& text);

} // namespace vavudud
