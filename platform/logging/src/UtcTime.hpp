/*
 * Converts between system-clock time points and UTC calendar fields with milliseconds, using
 * gmtime_r and timegm, for log line and file name stamps.
 */
#pragma once
// Broken-down UTC times with milliseconds, for log stamps.

#include "Logging/Logging.hpp"

#include <ctime>

namespace logging::detail
{

struct UtcTime
{
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};

inline UtcTime toUtc(TimePoint time)
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    // Floor division, so times before 1970 still get a millisecond in 0…999.
    auto seconds = static_cast<std::time_t>(ms / 1000);
    auto millis = static_cast<int>(ms % 1000);
    // -1 ms gives ms / 1000 = 0 and ms % 1000 = -1, corrected to second -1 and millisecond 999,
    // that is 23:59:59.999 on the last day of 1969.
    if (millis < 0)
    {
        millis += 1000;
        seconds -= 1;
    }
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    return UtcTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis};
}

inline TimePoint fromUtc(const UtcTime& utc)
{
    std::tm tm{};
    tm.tm_year = utc.year - 1900;
    tm.tm_mon = utc.month - 1;
    tm.tm_mday = utc.day;
    tm.tm_hour = utc.hour;
    tm.tm_min = utc.minute;
    tm.tm_sec = utc.second;
    const std::time_t seconds = ::timegm(&tm);
    // No field is validated here: timegm normalises out-of-range values, which is why callers
    // compare a round trip.
    return TimePoint(std::chrono::seconds(seconds)) + std::chrono::milliseconds(utc.millisecond);
}

} // namespace logging::detail
