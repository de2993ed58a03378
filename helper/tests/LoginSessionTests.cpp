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

// Running, and not merely waiting to be reaped.
bool running(pid_t pid)
{
    auto status = processStatus(pid);
    return status && status->state != 'Z';
}

// The processes of the session running `arguments`, by pid.
pid_t memberRunning(pid_t session, const std::vector<std::string>& arguments)
{
    for (const auto& member : sessionMembers(session))
        if (processArguments(member.pid) == arguments)
            return member.pid;
    return 0;
}

TEST_F(LoginSessionTest, TeardownEndsTheLoginProcessThatWaitsForAChildIgnoringTheHangUp)
{
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::setClock(clock);
    TemporaryFolder folder;
    auto stubborn = folder.script("stubborn", "trap '' HUP; echo ready; exec sleep 86400");
    open(std::nullopt, stubborn.string());
    ASSERT_TRUE(screen->waitFor("ready"));
    pid_t pid = session->loginPid();
    pid_t sleeper = 0;
    ASSERT_TRUE(eventually([&] { return (sleeper = memberRunning(pid, {"sleep", "86400"})) != 0; }));

    endSession();
    EXPECT_EQ(::kill(pid, 0), 0) << "ended by the hang-up alone";
    clock->advance(LoginSession::HangUpGrace);
    EXPECT_TRUE(waitUntilReaped(pid));
    // What ignores the hang-up outlives the session, as it would any terminal.
    EXPECT_TRUE(running(sleeper));
    ::kill(sleeper, SIGKILL);
}

// An interactive bash puts itself and each job in a process group of its own. The hang-up reaches the
// login process's group; the shell passes it on to its jobs, and a job it was told to leave alone or that
// ignores the hang-up goes on running.
TEST_F(LoginSessionTest, TeardownLeavesDisownedAndNohupJobsRunning)
{
    open(std::nullopt, PlainBash, {{"PS1", "velk-ready> "}});
    ASSERT_TRUE(screen->waitFor("velk-ready> "));
    screen->type("sleep 86401 & sleep 86402 & disown; nohup sleep 86403 >/dev/null 2>&1 &\n");
    const pid_t login = session->loginPid();
    pid_t job = 0, disowned = 0, nohup = 0;
    ASSERT_TRUE(eventually([&] {
        job = memberRunning(login, {"sleep", "86401"});
        disowned = memberRunning(login, {"sleep", "86402"});
        nohup = memberRunning(login, {"sleep", "86403"}); // nohup has become the sleep it runs
        return job && disowned && nohup;
    })) << screen->output();
    struct Cleanup
    {
        std::vector<pid_t> pids;
        ~Cleanup()
        {
            for (pid_t pid : pids)
                ::kill(pid, SIGKILL);
        }
    } cleanup{{job, disowned, nohup}};

    endSession();
    // The shell ends on the hang-up, and with it the login process; then the teardown is over.
    ASSERT_TRUE(waitUntilReaped(login));
    EXPECT_TRUE(eventually([&] { return !running(job); })) << "the shell's own job outlived it";
    EXPECT_TRUE(running(disowned)) << "the disowned job was ended";
    EXPECT_TRUE(running(nohup)) << "the nohup job was ended";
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
