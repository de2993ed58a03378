#pragma once
// The thread checks of the sessions: a step run on the wrong thread is a programming error that stops the
// program.

#include <Dispatch/Dispatch.hpp>
#include <VelkAppCore/Globals.hpp>

#include <string>

namespace velk::sessions::detail
{

inline void requireMainThread(const char* operation)
{
    if (!dispatch::isMainThread())
        app::fatalError(std::string(operation) + " must run on the main thread");
}

inline void requireNotMainThread(const char* operation)
{
    if (dispatch::isMainThread())
        app::fatalError(std::string(operation) + " must not run on the main thread");
}

inline void requireQueue(const dispatch::Queue& queue, const char* operation)
{
    if (!queue.isCurrent())
        app::fatalError(std::string(operation) + " must run on the queue " + queue.label());
}

// The message text trimmed of blanks and line breaks at both ends.
std::string trimmed(std::string_view text);

} // namespace velk::sessions::detail
