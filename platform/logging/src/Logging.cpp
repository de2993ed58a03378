/*
 * Routes log records from Logger objects to a Handler. Each Logger filters by its own level, then
 * builds a Record from its label, its metadata merged with per-call extras, and the current time.
 * It hands that Record to its own handler or, when it has none, to the process-wide handler.
 * bootstrap installs the process handler in an atomic shared pointer and sends fatal reports to
 * it. Until bootstrap runs, records go to one shared standard-error StreamHandler. StreamHandler
 * renders a record as one line, either stamped in UTC or bare "label: message", and serialises its
 * writes with a mutex.
 */
#include "Logging/Logging.hpp"

#include "UtcTime.hpp"

#include <VelkCore/CarefulIo.hpp>
#include <VelkCore/Fatal.hpp>

#include <atomic>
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
    // Reached only when level holds a value outside the named enumerators, such as one cast from
    // an integer.
    return "unknown";
}

namespace
{

std::atomic<std::shared_ptr<Handler>>& installedHandler()
{
    // Empty until bootstrap stores a handler. Loads and stores are atomic, so a logger on another
    // thread always reads a whole pointer.
    static std::atomic<std::shared_ptr<Handler>> handler;
    return handler;
}

void logFatal(std::string_view message)
{
    // Goes through whichever handler is installed when the fatal report happens, at Critical with
    // the label "fatal" and empty metadata and source.
    processHandler()->log(
        Record{Level::Critical, "fatal", std::string(message), {}, std::chrono::system_clock::now(), {}});
}

} // namespace

void bootstrap(std::shared_ptr<Handler> handler)
{
    installedHandler().store(std::move(handler));
    // The hook is set again on every bootstrap; tests clear it with nullptr.
    velk::setFatalHook(logFatal);
}

std::shared_ptr<Handler> processHandler()
{
    // The loaded copy holds its own reference, so a concurrent bootstrap cannot destroy the
    // handler while this call still uses it.
    if (auto handler = installedHandler().load())
        return handler;
    return StreamHandler::standardError();
}

Logger::Logger(std::string label, Level logLevel) : label_(std::move(label)), logLevel_(logLevel) {}

Logger::Logger(std::string label, std::shared_ptr<Handler> handler, Level logLevel)
    : label_(std::move(label)), handler_(std::move(handler)), logLevel_(logLevel)
{
}

// Resolved on every call rather than at construction, so a logger made before bootstrap still
// reaches the handler installed later.
std::shared_ptr<Handler> Logger::handler() const { return handler_ ? handler_ : processHandler(); }

void Logger::log(Level level, std::string message, const Metadata& extra) const
{
    log(level, std::move(message), extra, {});
}

void Logger::log(Level level, std::string message, const Metadata& extra, std::string source) const
{
    // Checked before the Record is built, so disabled levels pay for neither the clock read nor
    // the metadata copy.
    if (!isEnabled(level))
        return;
    Record record{
        level, label_, std::move(message), metadata_, std::chrono::system_clock::now(), std::move(source)};
    // Extras overwrite the logger's own entries with the same key: logger session=1 plus extra
    // session=2 gives session=2, for this record only.
    for (const auto& [key, value] : extra)
        record.metadata[key] = value;
    handler()->log(record);
}

StreamHandler::StreamHandler(int fd, Style style) : fd_(fd), style_(style) {}

std::shared_ptr<StreamHandler> StreamHandler::standardError()
{
    static const auto StandardError = std::make_shared<StreamHandler>(STDERR_FILENO);
    return StandardError;
}

std::string StreamHandler::formatLine(const Record& record)
{
    const auto t = detail::toUtc(record.time);
    // For example, "2026-02-03T04:05:06.007Z error l: m". Each metadata entry then follows as "
    // key=value" in the map's iteration order.
    std::string line =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {} {}: {}", t.year, t.month, t.day, t.hour,
                    t.minute, t.second, t.millisecond, levelName(record.level), record.label, record.message);
    for (const auto& [key, value] : record.metadata)
        line += fmt::format(" {}={}", key, value);
    return line;
}

void StreamHandler::log(const Record& record)
{
    // Bare style drops time, level and metadata. Formatting happens before the lock, so only the
    // write itself is serialised.
    const std::string line =
        (style_ == Style::Bare ? record.label + ": " + record.message : formatLine(record)) + "\n";
    std::lock_guard lock(mutex_);
    (void)velk::writeAll(fd_, line); // nowhere left to report a failure of the error stream
}

} // namespace logging
