#pragma once
// The thread checks of the sessions: a step run on the wrong thread is a programming error that stops the
// program.

#include <Dispatch/Dispatch.hpp>
#include <VelkCore/Fatal.hpp>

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

} // namespace velk::sessions::detail
