/*
 * Sends this library's log messages to a handler the program installs or, when none is installed,
 * to the shared logging library under the name "xpc", where Debug messages are dropped.
 */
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

logging::Level toLogging(LogLevel level)
{
    switch (level)
    {
        case LogLevel::Debug: return logging::Level::Debug;
        case LogLevel::Info: return logging::Level::Info;
        case LogLevel::Warning: return logging::Level::Warning;
        case LogLevel::Error: return logging::Level::Error;
    }
    return logging::Level::Error;
}
} // namespace

void setLogHandler(LogHandler h)
{
    std::lock_guard lock(logMutex);
    handler() = std::move(h);
}

void log(LogLevel level, const std::string& message)
{
    // The handler is copied under the lock and called only after the lock is released, so a
    // handler that itself logs or calls setLogHandler cannot deadlock on logMutex.
    LogHandler h;
    {
        std::lock_guard lock(logMutex);
        h = handler();
    }
    if (h)
        h(level, message);
    else if (level != LogLevel::Debug)
        logging::Logger("xpc").log(toLogging(level), message);
}

} // namespace xpc
