// The login stand-in on its own: who it serves, where it starts, how it ends.

#include "support/Support.hpp"

#include <VelkHelper/Spawn.hpp>

#include <VelkCore/UniqueFd.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>

namespace helper
{
namespace
{

using namespace test;

struct Run
{
    std::string standardError;
    int status = -1;
};

// Runs the login program with "login" as argv[0], collects all it writes to standard error, and
// returns that together with its wait status.
Run runLogin(std::vector<std::string> arguments, std::optional<std::string> workingDirectory = std::nullopt)
{
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    velk::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    arguments.insert(arguments.begin(), "login");
    auto pid = spawn({.path = VELK_TEST_LOGIN,
                      .arguments = arguments,
                      .workingDirectory = workingDirectory,
                      .standardError = writeEnd.get()});
    // The parent's write end must close here, or the read loop would never see end of file.
    writeEnd.reset();
    EXPECT_TRUE(pid);
    Run run;
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0)
        run.standardError.append(buffer, static_cast<std::size_t>(n));
    ::waitpid(*pid, &run.status, 0);
    return run;
}

std::string user() { return ::getpwuid(::getuid())->pw_name; }

std::string home() { return ::getpwuid(::getuid())->pw_dir; }

// A user other than the caller, or -p without -f, ends with status 1 and a one-line message.
TEST(LoginProgram, ServesOnlyTheCallingUserAndOnlyWithoutAuthentication)
{
    auto other = runLogin({"-pf", "velk-nobody-at-all"});
    EXPECT_EQ(WEXITSTATUS(other.status), 1);
    EXPECT_EQ(other.standardError, "login: only the calling user may log in here\n");

    auto withPassword = runLogin({"-p", user()});
    EXPECT_EQ(WEXITSTATUS(withPassword.status), 1);
    EXPECT_EQ(withPassword.standardError, "login: authentication is not supported; use -f\n");

    // No user name also ends with 1; its message is not checked.
    auto noUser = runLogin({"-pf"});
    EXPECT_EQ(WEXITSTATUS(noUser.status), 1);
}

TEST(LoginProgram, RunsTheCommandWithTheAccountsVariablesAndItsExitCode)
{
    // The shell's line goes to standard error, which is the pipe; its exit code 7 comes back as
    // the login program's own.
    auto run =
        runLogin({"-pfq", user(), "/bin/sh", "-c", "echo \"$HOME $USER $LOGNAME $(pwd)\" >&2; exit 7"});
    EXPECT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 7);
    EXPECT_EQ(run.standardError, home() + " " + user() + " " + user() + " " + home() + "\n");
}

TEST(LoginProgram, KeepsTheWorkingDirectoryOnlyWithL)
{
    TemporaryFolder folder;
    // Both runs are spawned in the folder; only the one with l stays there, and the other starts
    // in the home folder.
    auto kept = runLogin({"-pfl", user(), "/bin/sh", "-c", "pwd >&2"}, folder.path().string());
    EXPECT_EQ(kept.standardError, folder.path().string() + "\n");
    auto atHome = runLogin({"-pf", user(), "/bin/sh", "-c", "pwd >&2"}, folder.path().string());
    EXPECT_EQ(atHome.standardError, home() + "\n");
}

TEST(LoginProgram, EndsWithTheSignalThatEndedItsChild)
{
    // The shell sends SIGTERM to itself, and the login program ends by that signal rather than
    // with a code.
    auto run = runLogin({"-pf", user(), "/bin/sh", "-c", "kill -TERM $$"});
    EXPECT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), SIGTERM);
}

TEST(LoginProgram, MissingCommandEndsWith127)
{
    // A command that cannot be run gives 127 and the system's error text after its path.
    auto run = runLogin({"-pf", user(), "/nonexistent/command"});
    EXPECT_EQ(WEXITSTATUS(run.status), 127);
    EXPECT_EQ(run.standardError, "login: /nonexistent/command: No such file or directory\n");
}

} // namespace
} // namespace helper
