/*
 * Tests RotatingFileHandler in a fresh temporary directory with a clock the test moves by hand.
 * Covered are name and line formats, strict name parsing, file and directory permissions, raw
 * mode, rotation by size and age, and pruning by count and total size. Also covered are continuing
 * a file after a restart and keeping lines whole under concurrent writes. Tests that keep the
 * default options expect rotation at 1 MiB or 24 hours and at most five files within 20 MiB.
 */
#include "Logging/RotatingFileHandler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logging::RotatingFileHandler;
using logging::TimePoint;

namespace
{

constexpr std::string_view Identifier = "io.velkssh.shell-beta";
constexpr std::uint64_t MiB = 1024 * 1024;

TimePoint at(int year, unsigned month, unsigned day, std::chrono::milliseconds timeOfDay)
{
    return std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month} /
                                 std::chrono::day{day}} +
           timeOfDay;
}

// A clock the test moves by hand.
class ManualClock
{
  public:
    // Stored as an atomic tick count so several threads can advance and read it at once.
    explicit ManualClock(TimePoint start) : now_(start.time_since_epoch().count()) {}
    logging::Clock clock()
    {
        // The returned clock captures this, so the ManualClock must outlive any handler that uses
        // it; as a fixture member it does.
        return [this] { return TimePoint(TimePoint::duration(now_.load())); };
    }
    void advance(std::chrono::milliseconds by)
    {
        // Atomic +=, so concurrent advances are never lost.
        now_ += std::chrono::duration_cast<TimePoint::duration>(by).count();
    }
    TimePoint now() const { return TimePoint(TimePoint::duration(now_.load())); }

  private:
    std::atomic<TimePoint::rep> now_;
};

class RotatingFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the Xs in place. dir is a subdirectory not yet created, so tests can
        // watch the handler create it.
        std::string pattern = (fs::temp_directory_path() / "velk-logging-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        dir = root / "logs";
    }
    void TearDown() override { fs::remove_all(root); }

    RotatingFileHandler::Options options()
    {
        RotatingFileHandler::Options o;
        o.directory = dir;
        o.identifier = std::string(Identifier);
        o.clock = clock.clock();
        return o;
    }

    // Our log files, oldest first, with their sizes.
    std::vector<std::pair<std::string, std::uint64_t>> files() const
    {
        std::vector<std::pair<std::string, std::uint64_t>> result;
        // Lists every entry in dir, including other programs' files. Fixed-width, zero-padded
        // stamps make name order equal to start order.
        for (const auto& entry : fs::directory_iterator(dir))
            result.emplace_back(entry.path().filename().string(), entry.file_size());
        std::sort(result.begin(), result.end());
        return result;
    }

    static std::vector<std::string> lines(const fs::path& file)
    {
        std::ifstream in(file);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }

    fs::path root, dir;
    // 2026-12-12 18:46:06.123 UTC, the stamp expected in the tests' file names.
    ManualClock clock{at(2026, 12, 12, 18h + 46min + 6s + 123ms)};
};

TEST(RotatingFileNames, NameAndLineFormats)
{
    const TimePoint t = at(2026, 2, 3, 4h + 5min + 6s + 7ms);
    EXPECT_EQ(RotatingFileHandler::fileName(Identifier, t),
              "io.velkssh.shell-beta 2026-02-03--04-05-06-007.log");
    // Two blanks separate the stamp from the message.
    EXPECT_EQ(RotatingFileHandler::formatLine(t, "connected"), "2026/02/03 04:05:06:007  connected");
    EXPECT_EQ(
        RotatingFileHandler::parseFileName(Identifier, "io.velkssh.shell-beta 2026-02-03--04-05-06-007.log"),
        t);
}

TEST(RotatingFileNames, OnlyOurOwnNamesAreRecognised)
{
    for (const char* name : {
             "io.velkssh.shell-beta 2026-02-03--04-05-06-007.txt",
             "io.velkssh.shell-beta 2026-02-03-04-05-06-007.log",   // one dash too few
             "io.velkssh.shell-beta  2026-02-03--04-05-06-007.log", // two blanks
             "io.velkssh.shell-betaX2026-02-03--04-05-06-007.log",
             "other.app 2026-02-03--04-05-06-007.log",
             "io.velkssh.shell-beta 2026-02-30--04-05-06-007.log", // no such day
             "io.velkssh.shell-beta 2026-13-03--04-05-06-007.log",
             "io.velkssh.shell-beta 2026-02-03--24-05-06-007.log",
             "io.velkssh.shell-beta 2026-02-03--04-05-06-0a7.log",
             "io.velkssh.shell-beta 2026-02-03--04-05-06-007.log.gz",
         })
        EXPECT_FALSE(RotatingFileHandler::parseFileName(Identifier, name)) << name;
}

TEST_F(RotatingFiles, WritesStampedLinesIntoAPrivateFileNamedByItsStart)
{
    RotatingFileHandler handler(options());
    EXPECT_FALSE(fs::exists(dir)); // nothing before the first line
    handler.write("first");
    clock.advance(1500ms);
    // Only the message is written: level, label and metadata are dropped, and the stamp comes from
    // the handler's clock rather than the record's time.
    handler.log(logging::Record{logging::Level::Info, "label", "second", {{"k", "v"}}, {}, {}});

    const fs::path file = dir / "io.velkssh.shell-beta 2026-12-12--18-46-06-123.log";
    EXPECT_EQ(handler.currentFile(), file);
    EXPECT_EQ(lines(file), (std::vector<std::string>{"2026/12/12 18:46:06:123  first",
                                                     "2026/12/12 18:46:07:623  second"}));
    struct stat st
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // 0600 comes from the open call; 0700 is what the directory is expected to get from
    // createDirectories.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RotatingFiles, RawFilesHoldTheMessagesAsTheyStandAndStillRotate)
{
    auto o = options();
    o.raw = true;
    o.maxFileSize = 8;
    RotatingFileHandler handler(o);
    // Escape bytes are kept as they are, the empty write adds nothing, and "c\n" brings its own
    // line end: 6 + 2 = 8 bytes, exactly the limit, so "next" rotates.
    handler.write("ab\x1b[1m");
    handler.write("");
    handler.write("c\n");
    const auto first = handler.currentFile();
    std::ifstream in(first, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ab\x1b[1mc\n");
    clock.advance(1ms);
    handler.write("next");
    EXPECT_NE(handler.currentFile(), first);
    EXPECT_EQ(files().size(), 2U);
}

TEST_F(RotatingFiles, ANewFileStartsBeforeOneMebibyteIsPassed)
{
    RotatingFileHandler handler(options());
    // 23-character stamp + 2 blanks + 1000 + newline = 1026.
    const std::string message(1000, 'x'); // 1026 bytes a line with stamp, blanks and line end
    constexpr int Lines = 2100;
    for (int i = 0; i < Lines; ++i)
    {
        handler.write(message);
        clock.advance(1ms);
    }
    const auto found = files();
    ASSERT_EQ(found.size(), 3u);
    // 1048576 / 1026 = 1022 lines, which is 1048572 bytes; one more line would pass 1 MiB.
    const std::uint64_t perFile = MiB / 1026 * 1026; // whole lines that fit
    EXPECT_EQ(found[0].second, perFile);
    EXPECT_EQ(found[1].second, perFile);
    // 2100 - 2 × 1022 = 56 lines remain for the third file.
    EXPECT_EQ(found[2].second, Lines * 1026 - 2 * perFile);
    // Each file is named by the time of its first line.
    const auto secondStart = clock.now() - std::chrono::milliseconds(Lines - MiB / 1026);
    EXPECT_EQ(found[1].first, RotatingFileHandler::fileName(Identifier, secondStart));
}

TEST_F(RotatingFiles, ALineLargerThanTheLimitGetsAFileOfItsOwn)
{
    auto o = options();
    o.maxFileSize = 100;
    RotatingFileHandler handler(o);
    handler.write("small");
    clock.advance(1ms);
    handler.write(std::string(300, 'L'));
    handler.write("after"); // same millisecond: the new file's name moves on by one
    const auto found = files();
    ASSERT_EQ(found.size(), 3u);
    // The 300-byte line with its 25-byte stamp and blanks and its newline sits alone in its own
    // file.
    EXPECT_EQ(found[1].second, 300u + 25u + 1u);
    // "after" would push the 326-byte file past 100 bytes, and the name at .124 is taken, so the
    // new file is stamped .125.
    EXPECT_EQ(found[2].first, "io.velkssh.shell-beta 2026-12-12--18-46-06-125.log");
}

TEST_F(RotatingFiles, ANewFileStartsAfterTwentyFourHours)
{
    RotatingFileHandler handler(options());
    handler.write("day one");
    // One millisecond short of maxFileAge keeps the file; reaching it exactly rotates, since the
    // test is >=.
    clock.advance(24h - 1ms);
    handler.write("still day one");
    EXPECT_EQ(files().size(), 1u);
    clock.advance(1ms);
    handler.write("day two");
    const auto found = files();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].first, "io.velkssh.shell-beta 2026-12-13--18-46-06-123.log");
    EXPECT_EQ(lines(dir / found[1].first), std::vector<std::string>{"2026/12/13 18:46:06:123  day two"});
}

TEST_F(RotatingFiles, KeepsOnlyTheNewestFiveFiles)
{
    RotatingFileHandler handler(options());
    std::vector<std::string> names;
    // Each new day rotates, and prune keeps only the five newest names.
    for (int day = 0; day < 8; ++day)
    {
        handler.write("day " + std::to_string(day));
        names.push_back(handler.currentFile().filename().string());
        clock.advance(24h);
    }
    std::vector<std::string> kept;
    for (const auto& [name, size] : files())
        kept.push_back(name);
    EXPECT_EQ(kept, std::vector<std::string>(names.end() - 5, names.end()));
}

TEST_F(RotatingFiles, KeepsNoMoreThanTwentyMebibytesAndLeavesOtherFilesAlone)
{
    fs::create_directories(dir);
    // Large files from an earlier run (sparse: their size is what counts).
    const std::vector<std::string> earlier{"io.velkssh.shell-beta 2026-12-01--00-00-00-000.log",
                                           "io.velkssh.shell-beta 2026-12-02--00-00-00-000.log",
                                           "io.velkssh.shell-beta 2026-12-03--00-00-00-000.log"};
    for (const auto& name : earlier)
    {
        // One byte and then a resize give sparse 9 MiB files, and listing sizes are what pruning
        // counts.
        std::ofstream(dir / name).put('x');
        fs::resize_file(dir / name, 9 * MiB);
    }
    std::ofstream(dir / "notes.txt") << "not a log";
    std::ofstream(dir / "other.app 2026-11-01--00-00-00-000.log") << "someone else's";

    // The newest earlier file started days before the clock, so a new file starts rather than
    // continuing it.
    RotatingFileHandler handler(options());
    handler.write("fresh");

    std::vector<std::string> kept;
    for (const auto& [name, size] : files())
        kept.push_back(name);
    // 9 + 9 MiB and the new file fit in 20 MiB; the oldest 9 MiB would not.
    EXPECT_EQ(kept, (std::vector<std::string>{earlier[1], earlier[2],
                                              "io.velkssh.shell-beta 2026-12-12--18-46-06-123.log",
                                              "notes.txt", "other.app 2026-11-01--00-00-00-000.log"}));
}

TEST_F(RotatingFiles, ContinuesTheNewestFileAfterARestartWhileItIsWithinLimits)
{
    {
        // The scope destroys the first handler before the second opens.
        RotatingFileHandler handler(options());
        handler.write("before restart");
    }
    clock.advance(1h);
    {
        RotatingFileHandler handler(options());
        // One hour later the newest file is within age and size, so the second handler appends to
        // it.
        handler.write("after restart");
    }
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(lines(dir / files()[0].first).size(), 2u);

    clock.advance(24h);
    // 25 hours after that file started, it is past maxFileAge, so a new file begins.
    RotatingFileHandler handler(options());
    handler.write("next day");
    EXPECT_EQ(files().size(), 2u);
}

TEST_F(RotatingFiles, LinesFromManyThreadsStayWhole)
{
    auto o = options();
    o.maxFileSize = 64 * 1024;
    // High count and total limits keep pruning from deleting files, so every line can be counted.
    o.maxFiles = 1000;
    o.maxTotalSize = 100 * MiB;
    RotatingFileHandler handler(o);
    constexpr int Threads = 4, PerThread = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i)
            {
                handler.write(fmt::format("thread {} line {}", t, i));
                clock.advance(1ms);
            }
        });
    for (auto& w : writers)
        w.join();

    const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3}  thread \d line \d+)");
    std::size_t total = 0;
    for (const auto& [name, size] : files())
    {
        // No line is larger than maxFileSize, so no file may exceed it.
        EXPECT_LE(size, 64u * 1024u) << name;
        for (const auto& line : lines(dir / name))
        {
            ++total;
            ASSERT_TRUE(std::regex_match(line, shape)) << line;
        }
    }
    // 4 × 2000 = 8000 whole lines, none lost or split.
    EXPECT_EQ(total, std::size_t(Threads * PerThread));
}

} // namespace
