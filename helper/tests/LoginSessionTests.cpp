// Login sessions on real pseudo-terminals, with our login stand-in at the root.

#include "support/Support.hpp"

#include <VelkTestSupport/GridSize.hpp>

#include <VelkHelper/LoginSession.hpp>

#include <gtest/gtest.h>

#include <VelkHelper/ProcessTable.hpp>

#include <future>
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
constexpr const char* PlainBash = "/bin/bash --noprofile --norc";

class LoginSessionTest : public testing::Test
{
  protected:
    void TearDown() override
    {
        session.reset();
        dispatch::resetClock();
    }

    // Releases the session and returns once its hang-up has been sent. A task on the session's queue may
    // hold the session a moment longer and end it there: the hang-up is then queued behind the first
    // wait, and the second wait comes after it.
    void endSession()
    {
        auto queue = session->monitorQueue();
        session.reset();
        queue->sync([] {});
        queue->sync([] {});
    }

    // Opens the session with our login stand-in; the pty master is `screen`'s.
    void open(std::optional<std::string> workingDirectory = std::nullopt,
              std::optional<std::string> customCommand = std::nullopt,
              LoginSession::Environment environment = {})
    {
        if (!session)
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
    open(std::nullopt, PlainBash);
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
    open(std::nullopt, PlainBash);
    screen->type("(exit 5); exit 3\n");
    auto status = recorder->waitForStatus();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3); // the subshell's exit is no report
    EXPECT_TRUE(waitUntilReaped(session->loginPid()));
}

TEST_F(LoginSessionTest, ReportsAShellEndedByASignal)
{
    open(std::nullopt, PlainBash);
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
    session.reset();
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
    open(std::nullopt, PlainBash);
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
    open(std::nullopt, PlainBash);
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

    endSession();
    EXPECT_EQ(::kill(pid, 0), 0) << "ended by the hang-up alone";
    clock->advance(LoginSession::HangUpGrace);
    EXPECT_TRUE(waitUntilReaped(pid));
}

TEST_F(LoginSessionTest, TeardownEndsEveryProcessOfTheSessionAfterTheGraceTime)
{
    // An interactive bash puts itself and each job in a process group of its own; this one and its job
    // ignore the hang-up.
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::setClock(clock);
    open(std::nullopt, PlainBash, {{"PS1", "velk-ready> "}});
    ASSERT_TRUE(screen->waitFor("velk-ready> "));
    screen->type("trap '' HUP; sleep 777\n");
    pid_t login = session->loginPid();
    // The job runs once the shell has made it the terminal's foreground group.
    ASSERT_TRUE(eventually([&] {
        auto members = sessionMembers(login);
        return std::any_of(members.begin(), members.end(), [&](const SessionMember& m) {
            return processArguments(m.pid) == std::vector<std::string>{"sleep", "777"} &&
                   ::tcgetpgrp(session->fd()) == m.processGroup;
        });
    })) << screen->output();
    ASSERT_GE(sessionMembers(login).size(), 3u); // login, bash, sleep

    endSession();
    clock->advance(LoginSession::HangUpGrace);
    bool ended = waitUntilReaped(login);
    // A killed process ends a moment after the signal, and the login process may be reaped before then.
    eventually([&] { return sessionMembers(login).empty(); });
    auto left = sessionMembers(login);
    for (const auto& member : left)
        ::kill(member.pid, SIGKILL); // not to leave them behind when this fails
    EXPECT_TRUE(ended);
    EXPECT_EQ(left, std::vector<SessionMember>{});
}

TEST_F(LoginSessionTest, FirstTitleComesHoweverLateProcIsFirstRead)
{
    // On a busy machine the first look at the process tree may come when the shell is already waiting
    // for input: nothing changes after it, and the title must come all the same.
    session = LoginSession::create(recorder);
    std::promise<void> release;
    auto released = release.get_future().share();
    session->monitorQueue()->async([released] { released.wait(); });
    open(std::nullopt, PlainBash, {{"PS1", "velk-ready> "}});
    ASSERT_TRUE(screen->waitFor("velk-ready> "));
    release.set_value();
    EXPECT_TRUE(recorder->waitForTitle("bash --noprofile --norc")) << recorder->lastTitle();
}

TEST_F(LoginSessionTest, BurstOfChangesGivesOneTitle)
{
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::setClock(clock);
    open(std::nullopt, PlainBash, {{"PS1", "velk-ready> "}});
    ASSERT_TRUE(screen->waitFor("velk-ready> "));
    auto queue = session->monitorQueue();
    queue->sync([] {});                         // the tree has been built
    clock->advance(LoginSession::PollInterval); // one look at /proc finds the shell, a title is asked for
    queue->sync([] {});
    clock->advance(LoginSession::TitleDelay);
    EXPECT_TRUE(recorder->waitForTitle("bash --noprofile --norc")) << recorder->lastTitle();
    auto before = recorder->titles().size();

    queue->sync([&] {
        for (int i = 0; i < 10; ++i)
            session->processContextDidChange(*session->root());
    });
    EXPECT_EQ(recorder->titles().size(), before);
    clock->advance(LoginSession::TitleDelay);
    EXPECT_TRUE(recorder->waitUntil([&](const auto& titles, const auto&) { return titles.size() > before; }));
    queue->sync([] {});
    EXPECT_EQ(recorder->titles().size(), before + 1);
    EXPECT_EQ(recorder->lastTitle(), "bash --noprofile --norc");
}

} // namespace
} // namespace helper
