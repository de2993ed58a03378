/*
 * Moves a time point by the local zone's offset from GMT at that time: shiftedFromGMT adds it and
 * shiftedToGMT subtracts it.
 */
#include "Misc/Date.hpp"

#include <ctime>

namespace misc
{

namespace
{
std::chrono::seconds offsetFromGMT(Date date)
{
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    // A time that cannot be converted gets offset zero, so the date is left unchanged.
    if (localtime_r(&t, &local) == nullptr)
        return std::chrono::seconds(0);
    return std::chrono::seconds(local.tm_gmtoff);
}
} // namespace

Date shiftedFromGMT(Date date) { return date + offsetFromGMT(date); }
Date shiftedToGMT(Date date) { return date - offsetFromGMT(date); }

} // namespace misc
