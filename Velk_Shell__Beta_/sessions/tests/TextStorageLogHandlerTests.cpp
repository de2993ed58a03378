/*
 * Checks that a log handler turns records into coloured lines of a text storage on the main queue.
 * Lines for info and above are stamped with the record's own time, lines from stderr or the
 * vanilla source carry no stamp, and line feeds go between lines but never after the last one. The
 * tests also cover trimming from the front once the storage is past its cap and finding the range
 * of a line, including its line break.
 */
#include <VelkSessions/TextStorageLogHandler.hpp>

#include <VelkTestSupport/TempHome.hpp>

#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>

#include <ctime>

namespace
{

using namespace velk::sessions;
using logging::Level;

// 13:05:09 local time on a fixed day: the handler stamps the record's own time.
logging::TimePoint at(int hour, int minute, int second)
{
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = 11;
    local.tm_mday = 12;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    // The extra 987 milliseconds check that the stamp drops them: 13:05:09.987 is still shown as
    // 13:05:09, not rounded up to 13:05:10.
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(987);
}

logging::Record record(Level level, std::string message, std::string source = {})
{
    logging::Record r;
    r.level = level;
    r.message = std::move(message);
    r.time = at(13, 5, 9);
    r.source = std::move(source);
    return r;
}

std::string text(const LogTextStorage& storage)
{
    std::string out;
    for (char16_t c : storage.string())
        out += static_cast<char>(c < 0x80 ? c : '?');
    return out;
}

TEST(TextStorageLogHandler, StampsSeparatesAndColoursLines)
{
    auto handler = TextStorageLogHandler::create();
    struct Case
    {
        Level level;
        const char* source;
        const char* line;
        LogColor color;
    };
    const Case cases[] = {
        {Level::Info, "", "13:05:09 plain", LogColor::label},
        {Level::Debug, "stderr", "from stderr", LogColor::secondaryLabel},
        {Level::Trace, "vanilla", "separator", LogColor::secondaryLabel},
        {Level::Notice, "worker", "13:05:09 noticed", LogColor::systemGreen},
        {Level::Warning, "", "13:05:09 warned", LogColor::systemOrange},
        {Level::Error, "", "13:05:09 failed", LogColor::red},
        {Level::Critical, "", "13:05:09 fatal", LogColor::alertRed},
    };
    std::string expected;
    std::vector<LogTextStorage::Edit> edits;
    handler->storage().setEditObserver([&](const LogTextStorage::Edit& edit) { edits.push_back(edit); });
    for (const auto& c : cases)
    {
        // The message is the text after the last space, for example "plain" from "13:05:09 plain".
        // "separator" has no space, so npos plus one is 0 and the whole line is kept.
        std::string message = std::string(c.line).substr(std::string(c.line).find_last_of(' ') + 1);
        // The stderr line carries no stamp but does contain a space, so its full text is the
        // message.
        if (std::string(c.line) == "from stderr")
            message = c.line;
        handler->log(record(c.level, message, c.source));
        // The handler applies lines on the main queue, so it is drained before the storage is
        // read.
        dispatch::drainMain();
        // The new line starts one character after the existing text, past the line feed, except
        // for the first line, which starts at 0.
        const auto start = static_cast<std::int64_t>(expected.size() + (expected.empty() ? 0 : 1));
        expected += (expected.empty() ? "" : "\n") + std::string(c.line);
        EXPECT_EQ(text(handler->storage()), expected);
        EXPECT_EQ(handler->storage().colorAt(start), c.color) << c.line;
    }
    // The first line has no line feed before it, the storage never ends with one, and the line feeds carry
    // no colour.
    EXPECT_EQ(edits.front().location, 0);
    // The first line, "13:05:09 plain", is 14 characters long, so index 14 is the line feed after
    // it, and that has no colour.
    EXPECT_EQ(handler->storage().colorAt(14), std::nullopt);
    // Seven lines and six line feeds between them make 13 edits.
    EXPECT_EQ(edits.size(), 2 * std::size(cases) - 1);
}

TEST(TextStorageLogHandler, LinesForAGoneHandlerAreDropped)
{
    auto handler = TextStorageLogHandler::create();
    handler->log(record(Level::Info, "late"));
    handler.reset();
    // Lines still queued when the handler is destroyed are dropped; the test passes if the drain
    // completes without touching the gone handler.
    dispatch::drainMain();
}

TEST(TextStorageLogHandler, TrimsOnlyPastTheCap)
{
    // Lines of 99 characters and a line feed: character 524,288 lies in the line that starts at 524,200.
    auto fill = [](TextStorageLogHandler& handler, std::int64_t total) {
        auto& storage = handler.storage();
        std::u16string line(99, u'x');
        // Each full line and its preceding line feed take 100 characters, so line starts fall on
        // multiples of 100. The rest is padded with 'y' up to the exact total.
        while (storage.length() + 100 <= total)
        {
            if (storage.length() > 0)
                storage.append(u"\n", std::nullopt);
            storage.append(line, LogColor::label);
        }
        storage.append(std::u16string(static_cast<std::size_t>(total - storage.length()), u'y'),
                       LogColor::label);
        ASSERT_EQ(storage.length(), total);
    };

    auto atCap = TextStorageLogHandler::create();
    fill(*atCap, TextStorageLogHandler::MaximumLength);
    // At exactly the cap nothing is trimmed, even though the append of a line feed and "next"
    // takes the length 5 past it. Trimming depends on the length before the append.
    atCap->append(u"next", LogColor::label);
    EXPECT_EQ(atCap->storage().length(), TextStorageLogHandler::MaximumLength + 5)
        << "not trimmed at the cap";

    auto pastCap = TextStorageLogHandler::create();
    fill(*pastCap, TextStorageLogHandler::MaximumLength + 1);
    const auto [start, end] = pastCap->storage().lineRange(524'288);
    EXPECT_EQ(start, 524'200);
    EXPECT_EQ(end, 524'300);
    std::vector<LogTextStorage::Edit> edits;
    pastCap->storage().setEditObserver([&](const LogTextStorage::Edit& edit) { edits.push_back(edit); });
    pastCap->append(u"next", LogColor::red);
    // Trimming removes everything up to and including the line break of the line holding index
    // 524,288, which is 524,300 characters. Then "\n" and "next" add 5.
    EXPECT_EQ(pastCap->storage().length(), TextStorageLogHandler::MaximumLength + 1 - 524'300 + 5);
    // The cut ends on a line boundary, so the storage now starts with a whole line of 'x'.
    EXPECT_EQ(pastCap->storage().string().substr(0, 3), u"xxx");
    EXPECT_TRUE(pastCap->storage().string().ends_with(u"y\nnext"));
    // The three edits are the deletion at the front, the line feed and the new text, in that
    // order.
    ASSERT_EQ(edits.size(), 3u);
    EXPECT_EQ(edits[0].location, 0);
    EXPECT_EQ(edits[0].deleted, 524'300);
    EXPECT_EQ(pastCap->storage().colorAt(pastCap->storage().length() - 1), LogColor::red);
    std::int64_t runs = 0;
    for (const auto& run : pastCap->storage().runs())
        runs += run.length;
    // After the trim, the colour runs still cover exactly every character of the storage.
    EXPECT_EQ(runs, pastCap->storage().length());
}

TEST(LogTextStorage, LineRangeTakesTheLineBreakAlong)
{
    using Range = std::pair<std::int64_t, std::int64_t>;
    LogTextStorage storage;
    // The characters are a0 b1 \r2 \n3 c4 d5 \n6 e7 f8, so a "\r\n" pair stays with its line as
    // one break.
    storage.append(u"ab\r\ncd\nef", LogColor::label);
    EXPECT_EQ(storage.lineRange(0), (Range{0, 4}));
    EXPECT_EQ(storage.lineRange(2), (Range{0, 4}));
    EXPECT_EQ(storage.lineRange(3), (Range{0, 4}));
    EXPECT_EQ(storage.lineRange(4), (Range{4, 7}));
    // The last line has no break, so its range stops at the end of the text, 9.
    EXPECT_EQ(storage.lineRange(8), (Range{7, 9}));
}

} // namespace
