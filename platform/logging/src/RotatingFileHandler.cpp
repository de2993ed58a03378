/*
 * Writes log lines into one directory, in files named "<identifier> <UTC start stamp>.log", and
 * rotates and prunes them. On the first write it creates the directory and either reopens its
 * newest own file, if that file is younger than maxFileAge and under maxFileSize, or starts a new
 * one. Each later write starts a new file when the line would push a nonempty file past
 * maxFileSize or the file has reached maxFileAge. Every new or reopened file triggers prune, which
 * deletes its oldest own files beyond maxFiles or maxTotalSize. Names are recognised only through
 * a strict parse that must round-trip the stamp, so other files are left alone. One mutex guards
 * the descriptor and the current file's state.
 */
#include "Logging/RotatingFileHandler.hpp"

#include "Foundation/Locations.hpp"
#include "UtcTime.hpp"

#include <VelkCore/CarefulIo.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace logging
{

namespace
{

// "yyyy-MM-dd--HH-mm-ss-SSS"
std::string fileStamp(TimePoint time)
{
    const auto t = detail::toUtc(time);
    return fmt::format("{:04}-{:02}-{:02}--{:02}-{:02}-{:02}-{:03}", t.year, t.month, t.day, t.hour, t.minute,
                       t.second, t.millisecond);
}

constexpr std::string_view Extension = ".log";
// 10 date characters, 2 dashes, then 12 for HH-mm-ss-SSS.
constexpr std::size_t StampLength = 24; // "yyyy-MM-dd--HH-mm-ss-SSS"

// Accepts only ASCII digits; empty text gives 0 and true. Callers pass fixed slices of 2 to 4
// characters, so the int cannot overflow.
bool parseNumber(std::string_view text, int& value)
{
    value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

} // namespace

RotatingFileHandler::RotatingFileHandler(Options options) : options_(std::move(options)) {}

RotatingFileHandler::~RotatingFileHandler() = default;

std::string RotatingFileHandler::fileName(std::string_view identifier, TimePoint time)
{
    return fmt::format("{} {}{}", identifier, fileStamp(time), Extension);
}

std::optional<TimePoint> RotatingFileHandler::parseFileName(std::string_view identifier,
                                                            std::string_view name)
{
    // The exact length is checked first so the fixed offsets below stay inside name. A
    // 21-character identifier needs a name of exactly 21 + 1 + 24 + 4 = 50 characters.
    if (name.size() != identifier.size() + 1 + StampLength + Extension.size() ||
        !name.starts_with(identifier) || name[identifier.size()] != ' ' || !name.ends_with(Extension))
        return std::nullopt;
    const std::string_view stamp = name.substr(identifier.size() + 1, StampLength);
    detail::UtcTime t;
    // Reads the digit groups at offsets 0, 5, 8, 12, 15, 18 and 21. The separators between them
    // are not checked here; the round trip below catches them.
    if (!parseNumber(stamp.substr(0, 4), t.year) || !parseNumber(stamp.substr(5, 2), t.month) ||
        !parseNumber(stamp.substr(8, 2), t.day) || !parseNumber(stamp.substr(12, 2), t.hour) ||
        !parseNumber(stamp.substr(15, 2), t.minute) || !parseNumber(stamp.substr(18, 2), t.second) ||
        !parseNumber(stamp.substr(21, 3), t.millisecond))
        return std::nullopt;
    // timegm would otherwise normalise fields such as hour 24 into the next day instead of
    // refusing them.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
        t.second > 59)
        return std::nullopt;
    const TimePoint time = detail::fromUtc(t);
    // Separators, and dates that do not exist (30 February), fail the round trip.
    if (fileStamp(time) != stamp)
        return std::nullopt;
    return time;
}

std::string RotatingFileHandler::formatLine(TimePoint time, std::string_view message)
{
    const auto t = detail::toUtc(time);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}:{:03}  {}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second, t.millisecond, message);
}

void RotatingFileHandler::log(const Record& record) { write(record.message); }

void RotatingFileHandler::write(std::string_view message)
{
    std::lock_guard lock(mutex_);
    const TimePoint now = options_.clock();
    // Raw mode writes the message bytes unchanged, with no stamp and no line end. So only raw mode
    // can yield an empty line, which is dropped before any directory or file is touched.
    std::string line = options_.raw ? std::string(message) : formatLine(now, message);
    if (!options_.raw)
        line += '\n';
    if (line.empty())
        return;

    // The directory and file are created lazily, at the first nonempty line.
    if (!fd_)
        openCurrent(now);
    if (fd_)
    {
        // The size > 0 test lets a line longer than maxFileSize go alone into a fresh file instead
        // of rotating forever. With limit 100 and 31 bytes written, a 326-byte line starts a new
        // file that then holds 326.
        const bool full = current_.size > 0 && current_.size + line.size() > options_.maxFileSize;
        // Age counts from the start time in the file's name, so a reopened file keeps its original
        // start.
        const bool old = now - current_.started >= options_.maxFileAge;
        if (full || old)
            startNewFile(now);
    }
    if (!fd_)
        return;

    if (!velk::writeAll(fd_.get(), line))
    {
        // current_.size stays unchanged. The next write runs openCurrent again, which may reopen
        // this same file if it is still within limits.
        fd_.reset(); // the next line starts over
        return;
    }
    current_.size += line.size();
}

void RotatingFileHandler::close()
{
    std::lock_guard lock(mutex_);
    fd_.reset();
}

fs::path RotatingFileHandler::currentFile() const
{
    std::lock_guard lock(mutex_);
    return current_.path;
}

void RotatingFileHandler::openCurrent(TimePoint now)
{
    if (!foundation::createDirectories(options_.directory))
        return;
    const auto files = listFiles();
    if (!files.empty())
    {
        const LogFile& newest = files.front();
        const auto age = now - newest.started;
        // A negative age, meaning a file stamped after now, is not continued.
        if (age >= TimePoint::duration::zero() && age < options_.maxFileAge &&
            newest.size < options_.maxFileSize)
        {
            // O_NOFOLLOW refuses a symbolic link at the path, and the fstat check then requires a
            // regular file before the descriptor is adopted.
            fd_.reset(::open(newest.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
            struct stat st
            {
            };
            if (fd_ && ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode))
            {
                current_ = newest;
                // The size comes from the open descriptor rather than the listing, which may be
                // stale.
                current_.size = static_cast<std::uint64_t>(st.st_size);
                prune();
                return;
            }
            fd_.reset();
        }
    }
    // Reached when there is no own file, the newest is too old or too large, or reopening it
    // failed.
    startNewFile(now);
}

void RotatingFileHandler::startNewFile(TimePoint now)
{
    fd_.reset();
    current_ = LogFile{};
    // Two files started within one millisecond would share a name: the later one moves on a millisecond.
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        // O_EXCL makes a taken name fail with EEXIST, so existing files are never overwritten. Up
        // to 1000 consecutive milliseconds are tried. Any other error gives up with fd_ empty, and
        // the line is dropped.
        const TimePoint started = now + std::chrono::milliseconds(attempt);
        const fs::path path = options_.directory / fileName(options_.identifier, started);
        fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
        if (fd_)
        {
            // started is the possibly shifted time, so it matches the name and later age checks.
            current_ = LogFile{path, started, 0};
            prune();
            return;
        }
        if (errno != EEXIST)
            return;
    }
}

std::vector<RotatingFileHandler::LogFile> RotatingFileHandler::listFiles() const
{
    std::vector<LogFile> files;
    std::error_code ec;
    // With an error code, a missing or unreadable directory simply yields no entries.
    for (const auto& entry : fs::directory_iterator(options_.directory, ec))
    {
        std::error_code entryError;
        if (!entry.is_regular_file(entryError))
            continue;
        auto started = parseFileName(options_.identifier, entry.path().filename().string());
        if (!started)
            continue;
        const auto size = entry.file_size(entryError);
        // A file whose size cannot be read counts as 0 bytes.
        files.push_back(LogFile{entry.path(), *started, entryError ? 0 : size});
    }
    // Newest first.
    std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
        // Equal start times fall back to path order, so the result is deterministic.
        return a.started != b.started ? a.started > b.started : a.path > b.path;
    });
    return files;
}

void RotatingFileHandler::prune()
{
    // The current file always stays and counts first; the others, newest first, stay while they fit.
    std::size_t count = 1;
    std::uint64_t total = current_.size;
    bool cut = false;
    for (const LogFile& file : listFiles())
    {
        if (file.path == current_.path)
            continue;
        // Once one file does not fit, it and every older file are removed, even if a smaller older
        // one would fit. Current file plus 9 + 9 MiB stays under 20 MiB; another 9 MiB would not.
        if (!cut && (count + 1 > options_.maxFiles || total + file.size > options_.maxTotalSize))
            cut = true;
        if (cut)
        {
            std::error_code ec;
            // Removal failures are ignored.
            fs::remove(file.path, ec);
            continue;
        }
        ++count;
        total += file.size;
    }
}

} // namespace logging
