/*
 * Tests level names, level filtering, label and metadata merging, StreamHandler output in both
 * styles, and the process-wide handler that bootstrap installs. Most tests collect records through
 * a CallbackHandler that appends to a local vector.
 */
#include "Logging/Logging.hpp"

#include <VelkCore/Fatal.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using logging::Level;
using logging::Logger;
using logging::Record;

namespace
{

std::shared_ptr<logging::CallbackHandler> collector(std::vector<Record>& records)
{
    // The lambda keeps a reference to records, so the vector must outlive every use of the
    // handler.
    return std::make_shared<logging::CallbackHandler>([&records](const Record& r) { records.push_back(r); });
}

TEST(Logging, LevelsAreNumberedZeroToSix)
{
    const std::vector<std::pair<Level, std::string_view>> levels{
        {Level::Trace, "trace"},      {Level::Debug, "debug"},     {Level::Info, "info"},
        {Level::Notice, "notice"},    {Level::Warning, "warning"}, {Level::Error, "error"},
        {Level::Critical, "critical"}};
    for (std::size_t i = 0; i < levels.size(); ++i)
    {
        // Pins the enumerators to 0 through 6 in declaration order.
        EXPECT_EQ(static_cast<int>(levels[i].first), static_cast<int>(i));
        EXPECT_EQ(logging::levelName(levels[i].first), levels[i].second);
    }
}

TEST(Logger, SendsOnlyRecordsAtOrAboveItsLevel)
{
    std::vector<Record> records;
    // At Notice, only notice and above pass; after setLogLevel(Trace), trace passes too.
    Logger logger("io.velkssh.test", collector(records), Level::Notice);
    logger.trace("t");
    logger.debug("d");
    logger.info("i");
    logger.notice("n {}", 1);
    logger.warning("w {}", 2);
    logger.error("e {}", 3);
    logger.critical("c {}", 4);
    logger.setLogLevel(Level::Trace);
    logger.trace("now {}", "visible");

    std::vector<std::string> messages;
    for (const auto& r : records)
        messages.push_back(std::string(logging::levelName(r.level)) + ":" + r.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"notice:n 1", "warning:w 2", "error:e 3", "critical:c 4",
                                                  "trace:now visible"}));
}

TEST(Logger, CarriesLabelAndMergesMetadata)
{
    std::vector<Record> records;
    Logger logger("io.velkssh.sync", collector(records), Level::Info);
    logger.setMetadata("profile", "alpha");
    logger.setMetadata("session", "1");
    // The call's session=2 overrides the logger's session=1 for this record only.
    logger.log(Level::Info, "saved", {{"session", "2"}, {"objects", "3"}});
    logger.removeMetadata("profile");
    logger.log(Level::Info, "again");

    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].label, "io.velkssh.sync");
    EXPECT_EQ(records[0].metadata,
              (logging::Metadata{{"objects", "3"}, {"profile", "alpha"}, {"session", "2"}}));
    // Shows that the override did not persist and that removeMetadata took profile out.
    EXPECT_EQ(records[1].metadata, (logging::Metadata{{"session", "1"}}));

    // A copy is a logger of its own.
    Logger copy = logger;
    copy.setMetadata("extra", "x");
    EXPECT_FALSE(logger.metadata().contains("extra"));
}

TEST(StreamHandler, WritesOneLinePerRecordWithLevelLabelAndMetadata)
{
    int fds[2];
    // The handler writes to the pipe's write end; the line is read back from the read end after
    // the write end is closed.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto handler = std::make_shared<logging::StreamHandler>(fds[1]);
    Logger logger("io.velkssh.test", handler, Level::Info);
    logger.setMetadata("host", "127.0.0.1");
    logger.warning("lost {} packets", 3);
    ::close(fds[1]);

    char buffer[512];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    ASSERT_GT(n, 0);
    const std::string line(buffer, static_cast<std::size_t>(n));
    // "2026-12-12T18:46:06.123Z warning io.velkssh.test: lost 3 packets host=127.0.0.1\n"
    ASSERT_EQ(line.size(),
              25 + std::string_view("warning io.velkssh.test: lost 3 packets host=127.0.0.1\n").size());
    EXPECT_EQ(line.substr(23), "Z warning io.velkssh.test: lost 3 packets host=127.0.0.1\n");
    // The time varies, so only the separators at 4, 10 and 19 are checked.
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line[19], '.');
}

TEST(StreamHandler, FormatsTheRecordTimeInUtc)
{
    Record record{Level::Error,
                  "l",
                  "m",
                  {},
                  std::chrono::sys_days{std::chrono::year{2026} / 2 / 3} + 4h + 5min + 6s + 7ms,
                  {}};
    // The time is built in UTC through sys_days, so the expected text does not depend on the local
    // time zone.
    EXPECT_EQ(logging::StreamHandler::formatLine(record), "2026-02-03T04:05:06.007Z error l: m");
}

TEST(StreamHandler, BareStyleWritesLabelAndMessageOnly)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Logger logger("login",
                  std::make_shared<logging::StreamHandler>(fds[1], logging::StreamHandler::Style::Bare));
    // Set but absent from the output, because Bare style omits metadata.
    logger.setMetadata("ignored", "yes");
    logger.error("only the calling user may log in here");
    ::close(fds[1]);
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              "login: only the calling user may log in here\n");
}

TEST(Bootstrap, LoggersWithoutAHandlerFollowTheProcessHandler)
{
    std::vector<Record> records;
    // Constructed without a handler, so each call resolves processHandler anew.
    const Logger early("io.velkssh.early"); // made before the program installs its handler
    logging::bootstrap(collector(records));
    early.error("after {}", "bootstrap");
    Logger("io.velkssh.late").warning("too");
    // Restores the standard-error handler and clears the fatal hook, so later tests never reach
    // this local vector after it is gone.
    logging::bootstrap(logging::StreamHandler::standardError());
    velk::setFatalHook(nullptr);

    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].label, "io.velkssh.early");
    EXPECT_EQ(records[0].message, "after bootstrap");
    EXPECT_EQ(records[1].label, "io.velkssh.late");
}

TEST(BootstrapDeathTest, FatalReportsThroughTheProcessHandler)
{
    // EXPECT_DEATH runs the block in a child process, so this bootstrap does not affect the
    // parent, and the pattern is matched against the child's standard error.
    EXPECT_DEATH(
        {
            logging::bootstrap(
                std::make_shared<logging::StreamHandler>(STDERR_FILENO, logging::StreamHandler::Style::Bare));
            velk::fatal("queue {} used off its thread", "io.velkssh.q");
        },
        "fatal: queue io.velkssh.q used off its thread");
    // With the stamped handler, the fatal report appears as a critical record labelled "fatal".
    EXPECT_DEATH(
        {
            logging::bootstrap(logging::StreamHandler::standardError());
            velk::fatal("stamped");
        },
        "Z critical fatal: stamped");
}

} // namespace
