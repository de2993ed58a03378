/*
 * Maps each session state to a localized description, a status image and a log level. All three
 * come from one table indexed by the state's numeric value, so the table's order and its count of
 * nine must match the enum. Status images are named with the platform's standard image names.
 */
#include "VelkSessions/SessionState.hpp"

#include <VelkAppCore/LocalizedStrings.hpp>

#include <array>

namespace velk::sessions
{

namespace
{

using app::LocalizedStrings;

struct StateInfo
{
    // A function, not a string, so the localized text is looked up when it is needed; it returns a
    // reference into the catalogue.
    const std::string& (*text)();
    StatusImage image;
    logging::Level level;
};

// In the order of the states.
constexpr std::array<StateInfo, 9> States{{
    {&LocalizedStrings::sshStatusNotConnected, StatusImage::statusNone, logging::Level::Info},
    {&LocalizedStrings::sshStatusRetrying, StatusImage::statusPartiallyAvailable, logging::Level::Warning},
    {&LocalizedStrings::sshStatusConnecting, StatusImage::statusPartiallyAvailable, logging::Level::Info},
    {&LocalizedStrings::sshStatusJumping, StatusImage::statusPartiallyAvailable, logging::Level::Info},
    {&LocalizedStrings::sshStatusAuthenticating, StatusImage::statusPartiallyAvailable,
     logging::Level::Notice},
    {&LocalizedStrings::sshStatusConnected, StatusImage::statusAvailable, logging::Level::Info},
    {&LocalizedStrings::sshStatusDisconnecting, StatusImage::statusPartiallyAvailable, logging::Level::Info},
    {&LocalizedStrings::sshStatusDisconnected, StatusImage::statusNone, logging::Level::Info},
    {&LocalizedStrings::sshStatusAbnormalDisconnect, StatusImage::statusUnavailable,
     logging::Level::Critical},
}};

// at() throws std::out_of_range for a value past the ninth entry instead of reading beyond the
// table.
const StateInfo& info(SessionState state) { return States.at(static_cast<std::size_t>(state)); }

} // namespace

// The catalogue keeps each entry once it has been looked up.
const std::string& description(SessionState state) { return info(state).text(); }

StatusImage statusImage(SessionState state) { return info(state).image; }

// For example, abnormalDisconnect logs at Critical, which logColor shows as alertRed.
logging::Level logLevel(SessionState state) { return info(state).level; }

std::string_view name(StatusImage image)
{
    switch (image)
    {
        case StatusImage::statusNone: return "NSImageNameStatusNone";
        case StatusImage::statusPartiallyAvailable: return "NSImageNameStatusPartiallyAvailable";
        case StatusImage::statusAvailable: return "NSImageNameStatusAvailable";
        case StatusImage::statusUnavailable: return "NSImageNameStatusUnavailable";
    }
    // Reached only by a value outside the four cases, which falls back to the "none" image.
    return "NSImageNameStatusNone";
}

} // namespace velk::sessions
