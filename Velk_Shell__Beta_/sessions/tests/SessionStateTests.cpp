/*
 * Checks the helpers that read raw wait statuses against hand-built values and the system macros.
 * It also checks that each session state's text, status image and log level match a table whose
 * order is the enum's numbering, and that raw SFTP command values map to the enum only within 1 to
 * 27. The last check is that the session-log separator is seventy en dashes.
 */
#include <VelkSessions/OpenSSHLauncher.hpp>
#include <VelkSessions/SessionState.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace
{

using namespace velk::sessions;
using logging::Level;

struct WaitCase
{
    const char* name;
    std::int32_t status;
    bool exited, cleanly, signaled;
    int code, signal;
};

class WaitStatus : public testing::TestWithParam<WaitCase>
{
};

TEST_P(WaitStatus, ReadsLikeTheSystemMacros)
{
    const auto& c = GetParam();
    // A status of 256 has zero low bits and 1 in the next byte, so it reads as exited with code 1,
    // which is not a clean exit.
    EXPECT_EQ(waitStatusExited(c.status), c.exited);
    EXPECT_EQ(waitStatusExitedCleanly(c.status), c.cleanly);
    EXPECT_EQ(waitStatusSignaled(c.status), c.signaled);
    EXPECT_EQ(waitStatusExitCode(c.status), c.code);
    EXPECT_EQ(waitStatusTermSignal(c.status), c.signal);
    // Linux encodes statuses as the rules expect.
    EXPECT_EQ(waitStatusExited(c.status), WIFEXITED(c.status));
    EXPECT_EQ(waitStatusSignaled(c.status), WIFSIGNALED(c.status));
}

INSTANTIATE_TEST_SUITE_P(Statuses, WaitStatus,
                         testing::Values(WaitCase{"zero", 0, true, true, false, 0, 0},
                                         WaitCase{"code1", 256, true, false, false, 1, 0},
                                         WaitCase{"code255", 0xFF00, true, false, false, 255, 0},
                                         WaitCase{"killed", 9, false, false, true, 0, 9},
                                         WaitCase{"killedWithCore", 0x80 | 11, false, false, true, 0, 11},
                                         WaitCase{"stopped", 0x7F, false, false, false, 0, 0x7F}),
                         [](const auto& param) { return std::string(param.param.name); });

struct StateCase
{
    SessionState state;
    const char* text;
    const char* image;
    Level level;
};

TEST(SessionState, TextImageAndLevelFollowTheTable)
{
    const StateCase cases[] = {
        {SessionState::notConnected, "Not Connected", "NSImageNameStatusNone", Level::Info},
        {SessionState::retrying, "Connection failed, retry after 3s…", "NSImageNameStatusPartiallyAvailable",
         Level::Warning},
        {SessionState::connecting, "Connecting…", "NSImageNameStatusPartiallyAvailable", Level::Info},
        {SessionState::jumping, "Jumping…", "NSImageNameStatusPartiallyAvailable", Level::Info},
        {SessionState::authenticating, "Authenticating…", "NSImageNameStatusPartiallyAvailable",
         Level::Notice},
        {SessionState::connected, "Connected", "NSImageNameStatusAvailable", Level::Info},
        {SessionState::disconnecting, "Disconnecting…", "NSImageNameStatusPartiallyAvailable", Level::Info},
        {SessionState::disconnected, "Disconnected", "NSImageNameStatusNone", Level::Info},
        {SessionState::abnormalDisconnect, "Abnormal Disconnect", "NSImageNameStatusUnavailable",
         Level::Critical},
    };
    int number = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // The table lists the states in enum order, so each state's value must equal its row
        // index, from 0 to 8.
        EXPECT_EQ(static_cast<int>(c.state), number++) << "the order is the numbering";
        EXPECT_EQ(description(c.state), c.text);
        EXPECT_EQ(name(statusImage(c.state)), c.image);
        EXPECT_EQ(logLevel(c.state), c.level);
        // Looked up once and kept.
        EXPECT_EQ(&description(c.state), &description(c.state));
        // Hashing a state must give the same result as hashing its underlying int.
        EXPECT_EQ(std::hash<SessionState>()(c.state), std::hash<int>()(static_cast<int>(c.state)));
    }
}

TEST(SFTPCommand, RawValuesOneToTwentySevenOnly)
{
    // sftpCommand returns an empty optional outside 1 to 27, for zero and negative values alike.
    EXPECT_FALSE(sftpCommand(0));
    EXPECT_FALSE(sftpCommand(28));
    EXPECT_FALSE(sftpCommand(-1));
    EXPECT_EQ(sftpCommand(27), SFTPCommand::I_PROGRESS);
    EXPECT_EQ(sftpCommand(1), SFTPCommand::I_CHDIR);
    // Each raw value in range converts back to the same number.
    for (std::int64_t raw = 1; raw <= 27; ++raw)
        EXPECT_EQ(static_cast<std::int64_t>(*sftpCommand(raw)), raw);
}

TEST(SessionLogSeparator, SeventyEnDashes)
{
    std::string expected;
    // U+2013 takes three bytes in UTF-8, so the expected string holds 210 bytes.
    for (int i = 0; i < 70; ++i)
        expected += "\u2013";
    EXPECT_EQ(SessionLogSeparator, expected);
}

} // namespace
