#pragma once
// The texts a transfer shows, formatted by our own rules (no platform formatter on Linux).

#include <cstdint>
#include <optional>
#include <string>

namespace velk::transfers
{

// A byte count in the file style: decimal units, "Zero KB", "1 byte", "999 bytes", "12 KB" (whole
// kilobytes), "1.5 MB" (one digit), "2.34 GB" and above (two digits); trailing zero digits dropped.
[[nodiscard]] std::string byteCountString(std::int64_t bytes);

// The progress line of a file transfer: "3.1 MB of 10 MB", with " (1.2 MB/s)" when the throughput is
// known and " — 6 s left" when the time remaining is; "3.1 MB" while the total is unknown.
[[nodiscard]] std::string progressDescription(std::int64_t completed, std::int64_t total,
                                              std::optional<std::int64_t> throughput,
                                              std::optional<std::int64_t> secondsRemaining);

} // namespace velk::transfers
