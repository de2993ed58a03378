#pragma once
// Dates as the user's locale writes them.

#include <chrono>
#include <string>

namespace velk::app
{

// ICU's medium date and time in the current locale ("Dec 13, 2026, 4:30:00 AM"); empty when ICU has no
// formatter for it.
[[nodiscard]] std::string mediumDateTimeString(std::chrono::system_clock::time_point when);

} // namespace velk::app
