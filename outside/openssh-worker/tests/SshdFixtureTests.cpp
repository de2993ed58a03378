// The test server's sessions leave the machine's login records as they found them: sshd run as root
// records each session with a terminal, and the fixture's server records them in a folder of its own.

#include "Sshd.hpp"

#include <gtest/gtest.h>

#include <lastlog.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using worker::testing::runShell;
using worker::testing::Sshd;

// The records of a file of utmp records (wtmp, utmp); none when there is no such file.
std::vector<utmp> recordsIn(const fs::path& file)
{
    std::vector<utmp> records;
    std::ifstream in(file, std::ios::binary);
    utmp record{};
    while (in.read(reinterpret_cast<char*>(&record), sizeof record))
        records.push_back(record);
    return records;
}

// The same record: the same process on the same terminal at the same moment.
bool same(const utmp& a, const utmp& b)
{
    return a.ut_type == b.ut_type && a.ut_pid == b.ut_pid && a.ut_tv.tv_sec == b.ut_tv.tv_sec &&
           a.ut_tv.tv_usec == b.ut_tv.tv_usec && std::strncmp(a.ut_line, b.ut_line, sizeof a.ut_line) == 0;
}

// The account's last login as a lastlog file holds it; a blank one when the file has none.
lastlog lastLoginIn(const fs::path& file, uid_t uid)
{
    lastlog entry{};
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(uid) * static_cast<std::streamoff>(sizeof entry));
    if (!in.read(reinterpret_cast<char*>(&entry), sizeof entry))
        entry = lastlog{};
    return entry;
}

TEST(SshdFixture, ASessionWithATerminalIsRecordedInTheFixturesFolderNotInTheMachines)
{
    if (auto why = Sshd::unavailable())
        GTEST_SKIP() << *why;
    if (::getuid() != 0)
        GTEST_SKIP() << "sshd writes login records only when it runs as root";
    Sshd server;
    const fs::path records = server.loginRecords();
    if (!fs::exists(records))
        GTEST_SKIP() << "no private mount namespace for the test server on this machine";

    runShell(
        "ssh -tt -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o LogLevel=ERROR -i '" +
        server.key().string() + "' -p " + std::to_string(server.port()) + " " + server.destination() +
        " true </dev/null >/dev/null");
    // The server writes the session's end once it has gone.
    EXPECT_EQ(server.endOutlivingSessions(), "");

    // The session was recorded: in the fixture's folder.
    const auto ours = recordsIn(records / "wtmp");
    ASSERT_FALSE(ours.empty()) << "the server recorded no session in " << records;
    EXPECT_EQ(ours.front().ut_type, USER_PROCESS);
    EXPECT_EQ(std::string(ours.front().ut_user, strnlen(ours.front().ut_user, sizeof ours.front().ut_user)),
              server.user());
    const lastlog ourLast = lastLoginIn(records / "lastlog", ::getuid());

    // None of it in the machine's records (others may log in meanwhile: only this session's records count).
    for (const char* machine : {"/var/log/wtmp", "/var/run/utmp"})
        for (const auto& record : recordsIn(machine))
            for (const auto& own : ours)
                EXPECT_FALSE(same(record, own))
                    << machine << " holds the test session's record of " << own.ut_line;
    const lastlog machineLast = lastLoginIn("/var/log/lastlog", ::getuid());
    EXPECT_FALSE(ourLast.ll_time != 0 && machineLast.ll_time == ourLast.ll_time &&
                 std::strncmp(machineLast.ll_line, ourLast.ll_line, sizeof ourLast.ll_line) == 0)
        << "/var/log/lastlog holds the test session's login";
}

} // namespace
