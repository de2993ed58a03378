/*
 * Turns byte counts and seconds into the short texts a transfer row shows. byteCountString uses
 * decimal units with fewer digits for small units, and progressDescription joins done, total, rate
 * and time left into one status line, leaving out any part it lacks.
 */
#include <VelkTransfersCore/Formatters.hpp>

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace velk::transfers
{

// Below 1000 the exact count is shown; above it, KB has no decimals, MB one, and GB and up two,
// with trailing zeros dropped. For example, 1,500,000 gives "1.5 MB".
std::string byteCountString(std::int64_t bytes)
{
    if (bytes == 0)
        return "Zero KB";
    const bool negative = bytes < 0;
    const double magnitude = std::fabs(static_cast<double>(bytes));
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000)
        return sign +
               fmt::format("{} {}", static_cast<std::int64_t>(magnitude), magnitude == 1 ? "byte" : "bytes");
    static constexpr std::array<const char*, 6> Units{"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = magnitude / 1000;
    std::size_t unit = 0;
    // A unit's digit count is used both to round and to print, so the carry check sees the text
    // that will be printed.
    auto digitsOf = [](std::size_t u) { return u == 0 ? 0 : u == 1 ? 1 : 2; };
    // Rounding may carry into the next unit (999.96 KB is 1 MB).
    while (unit + 1 < Units.size() &&
           std::round(value * std::pow(10, digitsOf(unit))) / std::pow(10, digitsOf(unit)) >= 1000)
    {
        value /= 1000;
        ++unit;
    }
    std::string text = fmt::format("{:.{}f}", value, digitsOf(unit));
    // Only a text with a point is trimmed: "100" in KB has none, and trimming it would leave "1".
    if (text.find('.') != std::string::npos)
    {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    return sign + text + " " + Units[unit];
}

namespace
{

std::string durationText(std::int64_t seconds)
{
    // Minutes are rounded up (61 s gives "2 min"), but minutes after whole hours are cut down
    // (3725 s gives "1 h 2 min").
    if (seconds < 60)
        return fmt::format("{} s", seconds);
    if (seconds < 3600)
        return fmt::format("{} min", (seconds + 59) / 60);
    return fmt::format("{} h {} min", seconds / 3600, (seconds % 3600) / 60);
}

} // namespace

std::string progressDescription(std::int64_t completed, std::int64_t total,
                                std::optional<std::int64_t> throughput,
                                std::optional<std::int64_t> secondsRemaining)
{
    std::string text =
        total > 0 ? byteCountString(completed) + " of " + byteCountString(total) : byteCountString(completed);
    if (throughput && *throughput > 0)
        text += " (" + byteCountString(*throughput) + "/s)";
    // A time left without a known total would mean nothing, so it needs total > 0 as well as a
    // value of zero or more.
    if (secondsRemaining && *secondsRemaining >= 0 && total > 0)
        text += " — " + durationText(*secondsRemaining) + " left";
    return text;
}

} // namespace velk::transfers
