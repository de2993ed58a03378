#pragma once
// The states an SSH session moves through, with the text, status image and log level each shows, and the
// readers of a process wait status (Linux encodes statuses as the wait macros expect, so the bit rules hold).

#include <Logging/Logging.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velk::sessions
{

enum class SessionState : std::uint8_t
{
    notConnected = 0,
    retrying = 1,
    connecting = 2,
    jumping = 3,
    authenticating = 4,
    connected = 5,
    disconnecting = 6,
    disconnected = 7,
    abnormalDisconnect = 8,
};

// The status images by name; the view maps each to its icon.
enum class StatusImage : std::uint8_t
{
    statusNone,
    statusPartiallyAvailable,
    statusAvailable,
    statusUnavailable,
};

// The catalogue text of the state, looked up once per state and kept. Any thread.
[[nodiscard]] const std::string& description(SessionState state);
[[nodiscard]] StatusImage statusImage(SessionState state);
// The level of the session's log line on entering the state.
[[nodiscard]] logging::Level logLevel(SessionState state);
// "NSImageNameStatusNone" and the like: the image's name as the view knows it.
[[nodiscard]] std::string_view name(StatusImage image);

// A process wait status as waitpid reports it.
[[nodiscard]] constexpr bool waitStatusExited(std::int32_t status) { return (status & 0x7F) == 0; }
[[nodiscard]] constexpr bool waitStatusExitedCleanly(std::int32_t status) { return (status & 0xFF7F) == 0; }
[[nodiscard]] constexpr bool waitStatusSignaled(std::int32_t status)
{
    return (status & 0x7F) != 0 && (status & 0x7F) != 0x7F;
}
[[nodiscard]] constexpr int waitStatusExitCode(std::int32_t status) { return (status >> 8) & 0xFF; }
[[nodiscard]] constexpr int waitStatusTermSignal(std::int32_t status) { return status & 0x7F; }

} // namespace velk::sessions

template <>
struct std::hash<velk::sessions::SessionState>
{
    std::size_t operator()(velk::sessions::SessionState state) const noexcept
    {
        return std::hash<int>()(static_cast<int>(state));
    }
};
