#pragma once
// The thread checks of the sessions: a step run on the wrong thread is a programming error that stops the
// program.

#include <Dispatch/Dispatch.hpp>
#include <VelkCore/Fatal.hpp>

#include <string>
#include <string_view>

namespace velk::sessions::detail
{

inline void requireMainThread(const char* operation)
{
    if (!dispatch::isMainThread())
        velk::fatal("{} must run on the main thread", operation);
}

inline void requireNotMainThread(const char* operation)
{
    if (dispatch::isMainThread())
        velk::fatal("{} must not run on the main thread", operation);
}

inline void requireQueue(const dispatch::Queue& queue, const char* operation)
{
    if (!queue.isCurrent())
        velk::fatal("{} must run on the queue {}", operation, queue.label());
}

// Blanks and line breaks, as messages are trimmed of them.
inline constexpr std::string_view Blanks = " \t\n\r\v\f";

// The text trimmed of `characters` at both ends.
std::string trimmed(std::string_view text, std::string_view characters = Blanks);

} // namespace velk::sessions::detail
