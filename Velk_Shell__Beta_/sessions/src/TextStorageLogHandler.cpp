/*
 * Turns log records into coloured UTF-16 lines in an in-memory text store that is updated on the
 * main thread. log may be called from any thread: it formats and converts the line there, then
 * moves to the main queue to append it. Metadata and the level sit behind a mutex. LogTextStorage
 * keeps the text together with runs of one colour whose lengths add up to the text length, and it
 * reports every append and deletion to an observer. Once the store passes MaximumLength,
 * everything up to the end of the middle line is dropped before the next line is added.
 */
#include "VelkSessions/TextStorageLogHandler.hpp"

#include "Threads.hpp"

#include <Dispatch/Dispatch.hpp>
#include <Misc/Utf8.hpp>

#include <fmt/format.h>

#include <ctime>

namespace velk::sessions
{

// A level outside these cases falls back to the plain label colour.
LogColor logColor(logging::Level level)
{
    switch (level)
    {
        case logging::Level::Trace:
        case logging::Level::Debug: return LogColor::secondaryLabel;
        case logging::Level::Info: return LogColor::label;
        case logging::Level::Notice: return LogColor::systemGreen;
        case logging::Level::Warning: return LogColor::systemOrange;
        case logging::Level::Error: return LogColor::red;
        case logging::Level::Critical: return LogColor::alertRed;
    }
    return LogColor::label;
}

// --- LogTextStorage -------------------------------------------------------------------------------------

namespace
{

// Compares UTF-16 code units: besides LF and CR, it accepts U+0085, U+2028 and U+2029.
bool isLineBreak(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

} // namespace

// Walks the runs and subtracts each length. With runs of 5 and 3, index 6 becomes 1 in the second
// run and gets that run's colour. An index past the end gives nullopt.
std::optional<LogColor> LogTextStorage::colorAt(std::int64_t index) const
{
    for (const auto& run : runs_)
    {
        if (index < run.length)
            return run.color;
        index -= run.length;
    }
    return std::nullopt;
}

// Returns the half-open range of the line holding index, including its break. For "ab\r\ncd",
// index 2 or index 3 both give {0,4}, because the "\n" at 3 is stepped back over to the line that
// the "\r" ended. Empty text gives {0,0}, and an index out of range is clamped first.
std::pair<std::int64_t, std::int64_t> LogTextStorage::lineRange(std::int64_t index) const
{
    const auto size = length();
    if (size == 0)
        return {0, 0};
    index = std::clamp<std::int64_t>(index, 0, size - 1);
    std::int64_t start = index;
    // A line break at `index` ends the line that holds it; look for the start before it.
    while (start > 0 && !isLineBreak(text_[static_cast<std::size_t>(start - 1)]))
        --start;
    // "\r\n" is one break: a "\n" right after "\r" belongs to the line the "\r" ended.
    if (start > 0 && start == index && text_[static_cast<std::size_t>(index)] == u'\n' &&
        text_[static_cast<std::size_t>(index - 1)] == u'\r')
    {
        --start;
        while (start > 0 && !isLineBreak(text_[static_cast<std::size_t>(start - 1)]))
            --start;
    }
    std::int64_t end = index;
    while (end < size && !isLineBreak(text_[static_cast<std::size_t>(end)]))
        ++end;
    if (end < size)
    {
        const bool crlf = text_[static_cast<std::size_t>(end)] == u'\r' && end + 1 < size &&
                          text_[static_cast<std::size_t>(end + 1)] == u'\n';
        end += crlf ? 2 : 1;
    }
    return {start, end};
}

// Empty text is skipped, so no zero-length run is ever made. Text with the same colour as the last
// run extends that run. The observer sees the text inserted at the old length.
void LogTextStorage::append(std::u16string_view text, std::optional<LogColor> color)
{
    if (text.empty())
        return;
    const auto location = length();
    text_.append(text);
    if (!runs_.empty() && runs_.back().color == color)
        runs_.back().length += static_cast<std::int64_t>(text.size());
    else
        runs_.push_back(Run{static_cast<std::int64_t>(text.size()), color});
    if (observer_)
        observer_(Edit{location, 0, text, color});
}

// Whole runs inside the deleted prefix are removed, and the first surviving run is shortened. For
// runs of 4 and 6 with count 5, the first run goes and the second becomes 5.
void LogTextStorage::deletePrefix(std::int64_t count)
{
    count = std::clamp<std::int64_t>(count, 0, length());
    if (count == 0)
        return;
    text_.erase(0, static_cast<std::size_t>(count));
    auto remaining = count;
    std::size_t dropped = 0;
    while (dropped < runs_.size() && runs_[dropped].length <= remaining)
        remaining -= runs_[dropped++].length;
    runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(dropped));
    if (remaining > 0 && !runs_.empty())
        runs_.front().length -= remaining;
    if (observer_)
        observer_(Edit{0, count, {}, std::nullopt});
}

// --- TextStorageLogHandler ------------------------------------------------------------------------------

std::shared_ptr<TextStorageLogHandler> TextStorageLogHandler::create()
{
    return std::shared_ptr<TextStorageLogHandler>(new TextStorageLogHandler());
}

// Records from "stderr" and "vanilla" are shown as they are. Every other record gets a local-time
// prefix, for example "09:05:03 message".
std::string TextStorageLogHandler::lineText(const logging::Record& record)
{
    if (record.source == "stderr" || record.source == "vanilla")
        return record.message;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02} {}", local.tm_hour, local.tm_min, local.tm_sec, record.message);
}

void TextStorageLogHandler::log(const logging::Record& record)
{
    auto line = misc::utf8::toUtf16(lineText(record));
    auto color = logColor(record.level);
    // The handler is held weakly, so a line logged after the handler is gone is dropped.
    dispatch::Queue::main().async([weak = weak_from_this(), line = std::move(line), color] {
        if (auto self = weak.lock())
            self->append(line, color);
    });
}

void TextStorageLogHandler::append(std::u16string_view line, LogColor color)
{
    detail::requireMainThread("TextStorageLogHandler::append");
    // Cuts through the end of the line holding the middle character, so the store always starts on
    // a whole line. A separator goes before each line except the first, so the text never ends
    // with a break.
    if (storage_.length() > MaximumLength)
        storage_.deletePrefix(storage_.lineRange(storage_.length() / 2).second);
    if (storage_.length() > 0)
        storage_.append(u"\n", std::nullopt);
    storage_.append(line, color);
}

logging::Metadata TextStorageLogHandler::metadata() const
{
    std::lock_guard lock(mutex_);
    return metadata_;
}

void TextStorageLogHandler::setMetadata(logging::Metadata metadata)
{
    std::lock_guard lock(mutex_);
    metadata_ = std::move(metadata);
}

std::optional<std::string> TextStorageLogHandler::metadataValue(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto it = metadata_.find(key);
    if (it == metadata_.end())
        return std::nullopt;
    return it->second;
}

void TextStorageLogHandler::setMetadataValue(const std::string& key, std::optional<std::string> value)
{
    std::lock_guard lock(mutex_);
    // A nullopt value removes the key.
    if (value)
        metadata_[key] = std::move(*value);
    else
        metadata_.erase(key);
}

logging::Level TextStorageLogHandler::logLevel() const
{
    std::lock_guard lock(mutex_);
    return logLevel_;
}

void TextStorageLogHandler::setLogLevel(logging::Level level)
{
    std::lock_guard lock(mutex_);
    logLevel_ = level;
}

} // namespace velk::sessions
