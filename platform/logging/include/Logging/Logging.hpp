#pragma once
// The logging front end, the one way to log: loggers with a label, metadata and a minimum level, each
// sending its records to exactly one handler (their own, or the process's handler that main installs).

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace logging
{

enum class Level : int
{
    Trace = 0,
    Debug = 1,
    Info = 2,
    Notice = 3,
    Warning = 4,
    Error = 5,
    Critical = 6,
};

// "trace", "debug", … "critical".
[[nodiscard]] std::string_view levelName(Level level);

using Metadata = std::map<std::string, std::string>;
using TimePoint = std::chrono::system_clock::time_point;
// Where a handler reads the time; tests pass a clock they move by hand.
using Clock = std::function<TimePoint()>;

struct Record
{
    Level level = Level::Info;
    std::string label;
    std::string message;
    Metadata metadata; // the logger's, overridden by the call's
    TimePoint time;
    // Where the line came from, as a connection log tells its lines apart ("stderr", "vanilla"); empty
    // for the default.
    std::string source;
};

// Receives the records of the loggers that use it. log() is called on whatever thread logs, possibly on
// several at once: every handler is thread-safe.
class Handler
{
  public:
    virtual ~Handler() = default;
    virtual void log(const Record& record) = 0;
};

// A logger is a small value: copy it and change the copy's level or metadata freely. Logging through
// one logger from several threads is safe as long as nobody changes that logger meanwhile.
class Logger
{
  public:
    // Logs to the process's handler as it is when a record is sent (see bootstrap()).
    explicit Logger(std::string label, Level logLevel = Level::Info);
    Logger(std::string label, std::shared_ptr<Handler> handler, Level logLevel = Level::Info);

    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] Level logLevel() const { return logLevel_; }
    void setLogLevel(Level level) { logLevel_ = level; }
    // Its own handler, or the process's.
    [[nodiscard]] std::shared_ptr<Handler> handler() const;

    [[nodiscard]] const Metadata& metadata() const { return metadata_; }
    void setMetadata(const std::string& key, std::string value) { metadata_[key] = std::move(value); }
    void removeMetadata(const std::string& key) { metadata_.erase(key); }

    [[nodiscard]] bool isEnabled(Level level) const { return level >= logLevel_; }

    // Sends the message when `level` reaches the logger's level; `extra` adds to (and overrides) the
    // logger's metadata for this record.
    void log(Level level, std::string message, const Metadata& extra = {}) const;
    // The same with a source for the record.
    void log(Level level, std::string message, const Metadata& extra, std::string source) const;

    // Formatting happens only when the level is enabled.
    template <class... Args>
    void trace(fmt::format_string<Args...> format, Args&&... args) const
    {
        logFormatted(Level::Trace, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const
    {
        logFormatted(Level::Debug, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const
    {
        logFormatted(Level::Info, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void notice(fmt::format_string<Args...> format, Args&&... args) const
    {
        logFormatted(Level::Notice, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void warning(fmt::format_string<Args...> format, Args&&... args) const
    {
        logFormatted(Level::Warning, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const
    {
        logFormatted(Level::Error, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    void critical(fmt::format_string<Args...> format, Args&&... args) const
    {
        logFormatted(Level::Critical, format, std::forward<Args>(args)...);
    }

  private:
    template <class... Args>
    void logFormatted(Level level, fmt::format_string<Args...> format, Args&&... args) const
    {
        if (isEnabled(level))
            log(level, fmt::format(format, std::forward<Args>(args)...));
    }

    std::string label_;
    std::shared_ptr<Handler> handler_;
    Level logLevel_;
    Metadata metadata_;
};

// Writes one line per record to a descriptor it does not own (standard error by default):
// "2026-12-12T18:46:06.123Z info io.velkssh.label: message key=value …", or, for the messages of a
// command-line program that a person reads in a terminal, Style::Bare: "label: message".
class StreamHandler final : public Handler
{
  public:
    enum class Style
    {
        Stamped,
        Bare,
    };
    explicit StreamHandler(int fd, Style style = Style::Stamped);
    // The shared handler for standard error.
    static std::shared_ptr<StreamHandler> standardError();

    void log(const Record& record) override;

    [[nodiscard]] static std::string formatLine(const Record& record);

  private:
    std::mutex mutex_;
    int fd_;
    Style style_;
};

// Hands every record to a callback (a session's log view, for one). The callback runs on the logging
// thread and must be thread-safe; a view hops to its own queue itself.
class CallbackHandler final : public Handler
{
  public:
    explicit CallbackHandler(std::function<void(const Record&)> callback) : callback_(std::move(callback)) {}
    void log(const Record& record) override { callback_(record); }

  private:
    std::function<void(const Record&)> callback_;
};

// Installs the process's handler, used by every Logger made without one (standard error until a program
// installs its own; tests never need to). Each program's main calls it once at start-up. It also makes
// velk::fatal report through that handler, as a critical record labelled "fatal". Any thread.
void bootstrap(std::shared_ptr<Handler> handler);
[[nodiscard]] std::shared_ptr<Handler> processHandler();

} // namespace logging
