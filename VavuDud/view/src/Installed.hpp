#pragma once
// What the application handed to install(), for the view's own sources. Main thread.

#include <string>

namespace vavudud::view
{

// The undo item's text for typed input; empty before install().
[[nodiscard]] const std::string& undoTypingTitle();

} // namespace vavudud::view
