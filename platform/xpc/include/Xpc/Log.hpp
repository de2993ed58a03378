#pragma once
// Where the IPC layer reports what it refuses or drops (a foreign peer, a malformed frame, an unknown
// selector). The process's logger (platform/logging) unless a handler is set here.

#include <functional>
#include <string>

namespace xpc
{

enum class LogLevel
{
    Debug,
    Info,
    Warning,
    Error,
};

using LogHandler = std::function<void(LogLevel, const std::string&)>;

// Install before the first connection; called from any queue.
void setLogHandler(LogHandler handler);
void log(LogLevel level, const std::string& message);

} // namespace xpc
