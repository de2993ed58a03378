#include "Xpc/Log.hpp"

#include <Logging/Logging.hpp>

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
        logging::Logger("xpc").log(level == LogLevel::Error ? logging::Level::Error : logging::Level::Info,
                                   message);
}

} // namespace xpc
