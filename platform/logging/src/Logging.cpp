#include "Logging/Logging.hpp"

#include "UtcTime.hpp"

#include <cerrno>
#include <unistd.h>

namespace logging
{

std::string_view levelName(Level level)
{
    switch (level)
    {
        case Level::Trace: return "trace";
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Notice: return "notice";
        case Level::Warning: return "warning";
        case Level::Error: return "error";
        case Level::Critical: return "critical";
    }
    return "unknown";
}

Logger::Logger(std::string label, Level logLevel)
    : Logger(std::move(label), StreamHandler::standardError(), logLevel)
{
}

Logger::Logger(std::string label, std::shared_ptr<Handler> handler, Level logLevel)
    : label_(std::move(label)), handler_(std::move(handler)), logLevel_(logLevel)
{
}

void Logger::log(Level level, std::string message, const Metadata& extra) const
{
    log(level, std::move(message), extra, {});
}

void Logger::log(Level level, std::string message, const Metadata& extra, std::string source) const
{
    if (!isEnabled(level) || !handler_)
        return;
    Record record{
        level, label_, std::move(message), metadata_, std::chrono::system_clock::now(), std::move(source)};
    for (const auto& [key, value] : extra)
        record.metadata[key] = value;
    handler_->log(record);
}

StreamHandler::StreamHandler(int fd) : fd_(fd) {}

std::shared_ptr<StreamHandler> StreamHandler::standardError()
{
    static const auto handler = std::make_shared<StreamHandler>(STDERR_FILENO);
    return handler;
}

std::string StreamHandler::formatLine(const Record& record)
{
    const auto t = detail::toUtc(record.time);
    std::string line =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {} {}: {}", t.year, t.month, t.day, t.hour,
                    t.minute, t.second, t.millisecond, levelName(record.level), record.label, record.message);
    for (const auto& [key, value] : record.metadata)
        line += fmt::format(" {}={}", key, value);
    return line;
}

void StreamHandler::log(const Record& record)
{
    const std::string line = formatLine(record) + "\n";
    std::lock_guard lock(mutex_);
    std::string_view rest = line;
    while (!rest.empty())
    {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere left to report a failure of the error stream
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace logging
