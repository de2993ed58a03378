#pragma once
// The helper's identity as it tells the application: computed once at start-up from its information
// file and never changed.

#include <cstdint>
#include <optional>
#include <string>

namespace helper
{

struct HelperInfo
{
    std::string serviceName;      // the bundle identifier
    double protocolVersion = 0;   // from the short version
    std::int64_t buildNumber = 0; // from the bundle version
    std::string description;
    std::string workerPath;
};

// The short version's first "-"-separated piece read as a decimal number, whatever the locale; 0 when
// it is missing or that piece is not entirely a number. "6.2" and "6.2-beta" give 6.2; "6.2.1" gives 0.
[[nodiscard]] double helperProtocolVersion(const std::optional<std::string>& shortVersion);
// The bundle version read as a decimal integer; 0 when missing or not a number.
[[nodiscard]] std::int64_t helperBuildNumber(const std::optional<std::string>& bundleVersion);
// "Embeded Helper 6.2 (r812)".
[[nodiscard]] std::string helperDescription(const std::optional<std::string>& shortVersion,
                                            std::int64_t buildNumber);

} // namespace helper
