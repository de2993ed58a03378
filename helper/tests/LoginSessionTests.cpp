// Login sessions on real pseudo-terminals, with our login stand-in at the root.

#include "Support.hpp"

#include <VelkTestSupport/GridSize.hpp>

#include <VelkHelper/LoginSession.hpp>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>

namespace helper
{
namespace
{

using namespace test;

std::string loginShell()
{
    passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_shell && *entry->pw_shell ? entry->pw_shell : "/bin/sh";
}

std::string home()
{
    passwd* entry = ::getpwuid(::getuid());
    return entry->pw_dir;
}

// A bash without start-up files, so the prompt and titles do not depend on the machine.
constexpr const char* plainBash = "/bin/bash --noprofile --norc";

class LoginSessionTest : public testing::Test
{
  protected:
    void TearDown() override
    {
        session.reset();
        dispatch::resetClock();
    }

    // Opens the session with our login stand-in; the pty master is `screen`'s.
    void open(std::optional<std::string> workingDirectory = std::nullopt,
              std::optional<std::string> customCommand = std::nullopt,
              LoginSession::Environment environment = {})
    {
        session = LoginSession::create(recorder);
        session->setLoginProcessName(VELK_TEST_LOGIN);
        auto [fd, name] =
            session->open(velk::test::gridSize(80, 24), workingDirectory, customCommand, environment);
        ASSERT_TRUE(name);
        ASSERT_GT(fd, 0);
        EXPECT_TRUE(name->starts_with("/dev/pts/"));
        screen.emplace(fd);
    }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<LoginSession> session;
    std::optional<Screen> screen;
};

TEST_F(LoginSessionTest, LoginShellRunsTypedCommandsAndIsTitledAsALoginShell)
{
    open();
    screen->type("echo velk-$((6*7))\n");
    EXPECT_TRUE(screen->waitFor("velk-42")) << screen->output();
    auto shellName = std::filesystem::path(loginShell()).filename().string();
    EXPECT_TRUE(recorder->waitForTitle("-" + shellName)) << recorder->lastTitle();
}

TEST_F(LoginSessionTest, TitleFollowsTheForegroundJob)
{
    open(std::nullopt, plainBash);
    EXPECT_TRUE(recorder->waitForTitle("bash --noprofile --norc")) << recorder->lastTitle();

    screen->type("sleep 30\n");
    EXPECT_TRUE(recorder->waitForTitle("sleep 30")) << recorder->lastTitle();
    screen->type("\x03"); // Ctrl-C ends the job
    EXPECT_TRUE(recorder->waitForTitle("bash --noprofile --norc")) << recorder->lastTitle();

    // A foreground job with a child: its command line, then the last descendant's name.
    screen->type("sh -c 'sleep 31; true'\n");
    EXPECT_TRUE(recorder->waitForTitle("sh -c sleep 31; true \u25B8 sleep")) << recorder->lastTitle();
    screen->type("\x03");
    EXPECT_TRUE(recorder->waitForTitle("bash --noprofile --norc")) << recorder->lastTitle();
}

TEST_F(LoginSessionTest, ReportsTheLoginProcessExitStatus)
{
    open(std::nullopt, plainBash);
    screen->type("(exit 5); exit 3\n");
    auto status = recorder->waitForStatus();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3); // the subshell's exit is no report
    EXPECT_TRUE(waitUntilReaped(session->loginPid()));
}

TEST_F(LoginSessionTest, ReportsAShellEndedByASignal)
{
    open(std::nullopt, plainBash);
    screen->type("kill -KILL $$\n"); // an interactive shell ignores SIGTERM
    auto status = recorder->waitForStatus();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST_F(LoginSessionTest, WorkingDirectoryAndEnvironmentReachTheCommand)
{
    TemporaryFolder folder;
    auto show = folder.script("show", "echo \"cwd=$(pwd) PWD=$PWD mark=$VELK_MARK\"");

    open(folder.path().string(), show.string(), {{"VELK_MARK", "m1"}});
    EXPECT_TRUE(
        screen->waitFor("cwd=" + folder.path().string() + " PWD=" + folder.path().string() + " mark=m1"))
        << screen->output();
    ASSERT_TRUE(recorder->waitForStatus());

    // Without a working directory the login program starts in the home folder.
    recorder = std::make_shared<Recorder>();
    open(std::nullopt, show.string());
    EXPECT_TRUE(screen->waitFor("cwd=" + home() + " ")) << screen->output();
}

TEST_F(LoginSessionTest, TildeWorkingDirectoryIsTheHomeFolder)
{
    open("~", "/bin/pwd");
    EXPECT_TRUE(screen->waitFor(home() + "\r\n")) << screen->output();
}

TEST_F(LoginSessionTest, FailedExecShowsTheErrorAndEndsWith255)
{
    session = LoginSession::create(recorder);
    session->setLoginProcessName("/nonexistent/login");
    auto [fd, name] = session->open(velk::test::gridSize(80, 24), std::nullopt, std::nullopt, {});
    ASSERT_TRUE(name);
    Screen failed(fd);
    EXPECT_TRUE(failed.waitFor("## exec failed, path=/nonexistent/login error=No such file or directory ##"))
        << failed.output();
    auto status = recorder->waitForStatus();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 255);
}

TEST_F(LoginSessionTest, SecondOpenChangesNothing)
{
    open(std::nullopt, plainBash);
    int fd = session->fd();
    pid_t pid = session->loginPid();
    auto again = session->open(velk::test::gridSize(80, 24), std::nullopt, std::nullopt, {});
    EXPECT_EQ(again.first, 0);
    EXPECT_FALSE(again.second);
    EXPECT_EQ(session->fd(), fd);
    EXPECT_EQ(session->loginPid(), pid);
}

TEST_F(LoginSessionTest, TeardownHangsUpAndReaps)
{
    open(std::nullopt, plainBash);
    screen->type("echo ready-$((6*7))\n"); // the terminal echoes the typing: wait for the shell's answer
    ASSERT_TRUE(screen->waitFor("ready-42"));
    pid_t pid = session->loginPid();
    session.reset();
    EXPECT_TRUE(waitUntilReaped(pid));
    EXPECT_TRUE(recorder->titles().size() < 100); // and nothing was reported to a gone delegate
}

TEST_F(LoginSessionTest, TeardownKillsWhatIgnoresTheHangUpAfterTheGraceTime)
{
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::setClock(clock);
    TemporaryFolder folder;
    auto stubborn = folder.script("stubborn", "trap '' HUP; echo ready; exec sleep 1000");
    open(std::nullopt, stubborn.string());
    ASSERT_TRUE(screen->waitFor("ready"));
    pid_t pid = session->loginPid();
    auto queue = session->monitorQueue();

    session.reset();
    queue->sync([] {}); // the hang-up has been sent
    EXPECT_EQ(::kill(pid, 0), 0) << "ended by the hang-up alone";
    clock->advance(LoginSession::hangUpGrace);
    EXPECT_TRUE(waitUntilReaped(pid));
}

TEST_F(LoginSessionTest, BurstOfChangesGivesOneTitle)
{
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::setClock(clock);
    open(std::nullopt, plainBash);
    screen->type("echo ready-$((6*7))\n"); // the terminal echoes the typing: wait for the shell's answer
    ASSERT_TRUE(screen->waitFor("ready-42"));
    auto queue = session->monitorQueue();
    queue->sync([] {});                         // the tree has been built
    clock->advance(LoginSession::pollInterval); // one look at /proc finds the shell and asks for a title
    queue->sync([] {});
    queue->sync([&] {
        for (int i = 0; i < 10; ++i)
            session->processContextDidChange(*session->root());
    });
    EXPECT_EQ(recorder->titles(), std::vector<std::string>{});
    clock->advance(LoginSession::titleDelay);
    EXPECT_TRUE(recorder->waitUntil([](const auto& titles, const auto&) { return !titles.empty(); }));
    queue->sync([] {});
    EXPECT_EQ(recorder->titles(), std::vector<std::string>{"bash --noprofile --norc"});
}

} // namespace
} // namespace helper
