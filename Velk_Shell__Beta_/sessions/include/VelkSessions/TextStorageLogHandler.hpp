#pragma once
// A session's connection log: a logging handler that turns every record into one styled line of a text
// storage, appended on the main thread, and keeps the storage from growing much beyond a million
// characters. The log view shows that very storage and mirrors each edit through its observer.

#include <Logging/Logging.hpp>
#include <Misc/Color.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sessions
{

// The colour of a log line as a role the view maps to its palette; alertRed is the one fixed colour.
enum class LogColor : std::uint8_t
{
    secondaryLabel, // trace, debug
    label,          // info
    systemGreen,    // notice
    systemOrange,   // warning
    red,            // error
    alertRed,       // critical
};
[[nodiscard]] LogColor logColor(logging::Level level);
// Every line is shown in the user's fixed-pitch font with this line-height multiple.
inline constexpr double LogLineHeightMultiple = 1.2;

// UTF-16 text (positions count UTF-16 units, as the view's) with a colour per run; a run without colour
// carries no attributes (the line feeds between lines). Main thread.
class LogTextStorage
{
  public:
    struct Run
    {
        std::int64_t length;
        std::optional<LogColor> color;
    };
    // One change: `deleted` units removed at `location`, then `inserted` put there with `color`.
    struct Edit
    {
        std::int64_t location;
        std::int64_t deleted;
        std::u16string_view inserted;
        std::optional<LogColor> color;
    };
    using EditObserver = std::function<void(const Edit&)>;

    [[nodiscard]] std::u16string_view string() const { return text_; }
    [[nodiscard]] std::int64_t length() const { return static_cast<std::int64_t>(text_.size()); }
    [[nodiscard]] const std::vector<Run>& runs() const { return runs_; }
    [[nodiscard]] std::optional<LogColor> colorAt(std::int64_t index) const;
    // The line holding `index`, its line break included: start and end (exclusive).
    [[nodiscard]] std::pair<std::int64_t, std::int64_t> lineRange(std::int64_t index) const;

    void append(std::u16string_view text, std::optional<LogColor> color);
    void deletePrefix(std::int64_t length);
    void setEditObserver(EditObserver observer) { observer_ = std::move(observer); }

  private:
    std::u16string text_;
    std::vector<Run> runs_;
    EditObserver observer_;
};

class TextStorageLogHandler final : public logging::Handler,
                                    public std::enable_shared_from_this<TextStorageLogHandler>
{
  public:
    // Past this many characters the older half is dropped at a line boundary before the next line.
    static constexpr std::int64_t MaximumLength = 1'048'576;

    [[nodiscard]] static std::shared_ptr<TextStorageLogHandler> create();

    // Any thread. The line is built here and appended on the main queue, in the order logged; lines for a
    // handler that is gone by then are dropped.
    void log(const logging::Record& record) override;

    // Main thread.
    void append(std::u16string_view line, LogColor color);
    [[nodiscard]] LogTextStorage& storage() { return storage_; }

    // Plain stored values, any thread.
    [[nodiscard]] logging::Metadata metadata() const;
    void setMetadata(logging::Metadata metadata);
    [[nodiscard]] std::optional<std::string> metadataValue(const std::string& key) const;
    // Writing none removes the key.
    void setMetadataValue(const std::string& key, std::optional<std::string> value);
    [[nodiscard]] logging::Level logLevel() const;
    void setLogLevel(logging::Level level);

    // "HH:mm:ss " then the message; the sources "stderr" and "vanilla" have no time stamp. Local time.
    [[nodiscard]] static std::string lineText(const logging::Record& record);

  private:
    TextStorageLogHandler() = default;

    mutable std::mutex mutex_; // metadata_ and logLevel_
    logging::Metadata metadata_;
    logging::Level logLevel_ = logging::Level::Trace;
    LogTextStorage storage_; // main thread
};

// What the log view asks an SSH terminal session for.
class TextStorageLogging
{
  public:
    virtual ~TextStorageLogging() = default;
    [[nodiscard]] virtual std::shared_ptr<TextStorageLogHandler> textStorageLogHandler() const = 0;
};

} // namespace velk::sessions
