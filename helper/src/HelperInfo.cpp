/*
 * Turns the bundle's version strings into the numbers and text the helper sends to clients. Each
 * parser gives 0 rather than failing when its input is absent or malformed.
 */
#include "VelkHelper/HelperInfo.hpp"

#include <charconv>
#include <string_view>

namespace helper
{

// Uses the first non-empty piece before a dash, and all of that piece must parse. "2.5-beta" gives
// 2.5. "-3.1" skips the empty first piece and gives 3.1. "2.5.1" gives 0, because parsing stops at
// the second dot.
double helperProtocolVersion(const std::optional<std::string>& shortVersion)
{
    if (!shortVersion)
        return 0;
    std::string_view rest(*shortVersion);
    std::string_view piece;
    while (!rest.empty() && piece.empty())
    {
        auto dash = rest.find('-');
        piece = rest.substr(0, dash);
        rest.remove_prefix(dash == std::string_view::npos ? rest.size() : dash + 1);
    }
    if (piece.empty())
        return 0;
    double value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size())
        return 0;
    return value;
}

// The whole string must be an integer: "42" gives 42, "42a" gives 0.
std::int64_t helperBuildNumber(const std::optional<std::string>& bundleVersion)
{
    if (!bundleVersion || bundleVersion->empty())
        return 0;
    std::int64_t value = 0;
    const char* first = bundleVersion->data();
    const char* last = first + bundleVersion->size();
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last)
        return 0;
    return value;
}

// Build 42 ends the text with " (r42)". A missing short version leaves two spaces before it.
std::string helperDescription(const std::optional<std::string>& shortVersion, std::int64_t buildNumber)
{
    return "Embeded Helper " + shortVersion.value_or("") + " (r" + std::to_string(buildNumber) + ")";
}

} // namespace helper
