#include "Xpc/Log.hpp"

#include <cstdio>
#include <mutex>

namespace xpc
{

namespace
{
std::mutex logMutex;
LogHandler& handler()
{
    static LogHandler instance;
    return instance;
}
} // namespace

void setLogHandler(LogHandler h)
{
    std::lock_guard lock(logMutex);
    handler() = std::move(h);
}

void log(LogLevel level, const std::string& message)
{
    LogHandler h;
    {
        std::lock_guard lock(logMutex);
        h = handler();
    }
    if (h)
        h(level, message);
    else if (level != LogLevel::Debug)
        std::fprintf(stderr, "xpc: %s\n", message.c_str());
}

} // namespace xpc
