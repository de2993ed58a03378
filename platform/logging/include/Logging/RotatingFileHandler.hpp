#pragma once
// Log files that rotate by size and age and clear out their oldest siblings.

#include "Logging/Logging.hpp"

#include "VelkCore/UniqueFd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace logging
{

// Writes "<UTC yyyy/MM/dd HH:mm:ss:SSS>  <message>" lines into files named
// "<identifier> <UTC yyyy-MM-dd--HH-mm-ss-SSS>.log" inside one folder. The stamp in a file's name is when
// the file was started. A new file starts when the next line would take the current one past
// maxFileSize (one line larger than that gets a file of its own) or once the current file is maxFileAge
// old; then the oldest files of this identifier go until at most maxFiles remain and together they hold
// no more than maxTotalSize. On start the newest file is continued while it is within both limits.
// Thread-safe; files are private to the user (0600, folder 0700).
class RotatingFileHandler final : public Handler
{
  public:
    struct Options
    {
        std::filesystem::path directory;
        std::string identifier; // the program's bundle identifier
        std::uint64_t maxFileSize = std::uint64_t{1024} * 1024;
        std::chrono::milliseconds maxFileAge = std::chrono::hours(24);
        std::size_t maxFiles = 5;
        std::uint64_t maxTotalSize = std::uint64_t{20} * 1024 * 1024;
        Clock clock = [] { return std::chrono::system_clock::now(); };
        // Raw files (the terminal tabs' output tracking): each message is written as it stands, with no
        // time stamp and no line break, so a file is the plain concatenation of the messages.
        bool raw = false;
    };

    explicit RotatingFileHandler(Options options);
    ~RotatingFileHandler() override;

    // Writes the record's message (level, label and metadata are not part of the line).
    void log(const Record& record) override;
    // Writes one line with the message at the clock's time (the message alone in raw mode). Lines that
    // cannot be written are dropped; the next line opens the file anew.
    void write(std::string_view message);

    // Closes the current file; the next line opens it again (or starts a new one by the rules above).
    void close();

    // The file being written, empty before the first line.
    [[nodiscard]] std::filesystem::path currentFile() const;

    // "<identifier> yyyy-MM-dd--HH-mm-ss-SSS.log" in UTC.
    [[nodiscard]] static std::string fileName(std::string_view identifier, TimePoint time);
    // When the file of that name was started, or nothing when the name is not one of ours.
    [[nodiscard]] static std::optional<TimePoint> parseFileName(std::string_view identifier,
                                                                std::string_view name);
    // "yyyy/MM/dd HH:mm:ss:SSS  message" in UTC, without the line end.
    [[nodiscard]] static std::string formatLine(TimePoint time, std::string_view message);

  private:
    struct LogFile
    {
        std::filesystem::path path;
        TimePoint started;
        std::uint64_t size = 0;
    };

    void openCurrent(TimePoint now);
    void startNewFile(TimePoint now);
    void prune();
    [[nodiscard]] std::vector<LogFile> listFiles() const;

    const Options options_;
    mutable std::mutex mutex_; // guards everything below
    velk::UniqueFd fd_;
    LogFile current_;
};

} // namespace logging
