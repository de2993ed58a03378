#pragma once
// Light or dark: Qt 6.4 reports no colour scheme, so the palette's window colour decides. Main thread.

#include <QPalette>

namespace misc::ui
{

// Light when the palette's window colour has a darkness below 0.5.
[[nodiscard]] bool isLightAppearance(const QPalette& palette);
// The application palette's answer; follows a palette change on the next call.
[[nodiscard]] bool isLightAppearance();

} // namespace misc::ui
