#pragma once
// Moving a moment by the local time zone's offset from GMT, for code that stores local wall-clock
// time in a GMT field and back.

#include <chrono>

namespace misc
{

using Date = std::chrono::system_clock::time_point;

// The date moved forward by the local offset from GMT at that date (seconds east of GMT).
[[nodiscard]] Date shiftedFromGMT(Date date);
// The date moved back by the local offset at that date. The inverse of shiftedFromGMT except across a
// change of offset (daylight saving time).
[[nodiscard]] Date shiftedToGMT(Date date);

} // namespace misc
