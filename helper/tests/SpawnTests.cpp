// Starting programs: what the child gets and what a failure looks like.

#include "support/Support.hpp"

#include <VelkHelper/ProcessTable.hpp>
#include <VelkHelper/Spawn.hpp>

#include <gtest/gtest.h>

#include <VelkCore/UniqueFd.hpp>

#include <fcntl.h>
#include <sys/wait.h>

namespace helper
{
namespace
{

using namespace test;

using Spawner = std::function<velk::Expected<pid_t>(const SpawnRequest&)>;

// Runs `request` with its standard error on a pipe and gives back what it wrote and its status.
std::pair<std::string, int> run(SpawnRequest request, const Spawner& spawner)
{
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    velk::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    request.standardError = writeEnd.get();
    auto pid = spawner(request);
    writeEnd.reset();
    if (!pid)
        return {pid.error().description(), -1};
    std::string text;
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(*pid, &status, 0);
    return {text, status};
}

std::pair<std::string, int> run(SpawnRequest request, const std::function<void(pid_t)>& started = {})
{
    return run(std::move(request), [&](const SpawnRequest& r) { return spawn(r, started); });
}

// What the child gets is the same whichever way it is started.
struct Way
{
    const char* name;
    Spawner spawner;
};

class EitherWay : public ::testing::TestWithParam<Way>
{
};

INSTANTIATE_TEST_SUITE_P(Spawn, EitherWay,
                         ::testing::Values(Way{"Fork", [](const SpawnRequest& r) { return spawn(r); }},
                                           Way{"WithoutFork", spawnWithoutFork}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_P(EitherWay, ChildGetsOnlyItsStandardDescriptors)
{
    // Left open without close-on-exec, as a careless library might.
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    auto [listing, status] =
        run({.path = "/bin/sh", .arguments = {"sh", "-c", "exec ls /proc/self/fd >&2"}}, GetParam().spawner);
    ::close(stray);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(listing, "0\n1\n2\n3\n"); // 3 is the folder ls reads
}

TEST_P(EitherWay, ChildStartsWithDefaultSignalsAndNoneBlocked)
{
    auto previous = std::signal(SIGUSR1, SIG_IGN);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
    auto [text, status] = run(
        {.path = "/bin/sh", .arguments = {"sh", "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status >&2"}},
        GetParam().spawner);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::signal(SIGUSR1, previous);
    EXPECT_EQ(text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Spawn, StartedRunsBeforeTheChildExecs)
{
    auto own = processArguments(::getpid());
    std::optional<std::vector<std::string>> seen;
    auto [text, status] =
        run({.path = "/bin/true", .arguments = {"true"}}, [&](pid_t pid) { seen = processArguments(pid); });
    EXPECT_EQ(seen, own); // still our copy: the exec waits for the gate
    EXPECT_TRUE(WIFEXITED(status));
}

TEST_P(EitherWay, ExecFailureComesBackAsTheError)
{
    auto [text, status] = run({.path = "/nonexistent/program", .arguments = {"program"}}, GetParam().spawner);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(text, "/nonexistent/program: No such file or directory");
}

TEST(Spawn, EnvironmentAndWorkingDirectoryAreTheChildsOwn)
{
    TemporaryFolder folder;
    auto [text, status] = run({.path = "/bin/sh",
                               .arguments = {"sh", "-c", "echo \"$A $(pwd)\" >&2"},
                               .environment = std::vector<std::string>{"A=1", "PATH=/usr/bin:/bin"},
                               .workingDirectory = folder.path().string()});
    EXPECT_EQ(text, "1 " + folder.path().string() + "\n");

    auto [missing, ignored] = run(
        {.path = "/bin/sh", .arguments = {"sh", "-c", "pwd >&2"}, .workingDirectory = "/nonexistent/folder"});
    EXPECT_EQ(missing, std::filesystem::current_path().string() + "\n");
}

TEST(Spawn, WithoutForkTakesAnEnvironmentButNoFolderOrTerminal)
{
    auto [text, status] = run({.path = "/bin/sh",
                               .arguments = {"sh", "-c", "echo \"$A\" >&2"},
                               .environment = std::vector<std::string>{"A=1", "PATH=/usr/bin:/bin"}},
                              spawnWithoutFork);
    EXPECT_EQ(text, "1\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Refused before anything starts: such a child would silently run in the wrong place.
    EXPECT_FALSE(spawnWithoutFork({.path = "/bin/true", .arguments = {"true"}, .workingDirectory = "/"}));
    EXPECT_FALSE(spawnWithoutFork({.path = "/bin/true", .arguments = {"true"}, .controllingTerminal = 0}));
}

TEST(Spawn, ConcurrentSpawnsFromManyThreadsAllExec)
{
    // Each child holds what the other threads' spawns had open at its fork; none may wait for another.
    constexpr int Threads = 8;
    constexpr int PerThread = 50;
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0, failed = 0, threadsLeft = Threads;
    bool stop = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
    {
        threads.emplace_back([&] {
            for (int i = 0; i < PerThread; ++i)
            {
                {
                    std::lock_guard lock(mutex);
                    if (stop)
                        break;
                }
                auto pid = spawn({.path = "/bin/true", .arguments = {"true"}});
                int status = -1;
                bool ok = pid && ::waitpid(*pid, &status, 0) == *pid && WIFEXITED(status) &&
                          WEXITSTATUS(status) == 0;
                std::lock_guard lock(mutex);
                ++finished;
                failed += ok ? 0 : 1;
                changed.notify_all();
            }
            std::lock_guard lock(mutex);
            --threadsLeft;
            changed.notify_all();
        });
    }
    // 400 fork/exec rounds: a guard against a deadlock, not a speed limit, so it allows for a loaded machine.
    constexpr auto AllSpawnsPatience = std::chrono::minutes(2);
    std::unique_lock lock(mutex);
    bool allDone = changed.wait_for(lock, AllSpawnsPatience, [&] { return threadsLeft == 0; });
    // Stuck children: end them, so that the threads can be joined and the failure reported.
    stop = true;
    while (!changed.wait_for(lock, 100ms, [&] { return threadsLeft == 0; }))
    {
        for (pid_t child : ProcessTable().childrenOf(::getpid()).value_or(std::vector<pid_t>{}))
            ::kill(child, SIGKILL);
    }
    lock.unlock();
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(allDone) << finished << " of " << Threads * PerThread << " finished in time";
    EXPECT_EQ(failed, 0);
}

TEST(FindExecutable, SearchesTheGivenPath)
{
    EXPECT_EQ(findExecutable("/x/y", ""), "/x/y");
    EXPECT_EQ(findExecutable("sh", "/nonexistent:/bin"), "/bin/sh");
    EXPECT_FALSE(findExecutable("sh", "/nonexistent"));
    EXPECT_FALSE(findExecutable("passwd", "/etc")); // not executable
}

} // namespace
} // namespace helper
