// Worker tasks: captured standard error, the way they ended, termination.

#include "Support.hpp"

#include <VelkHelper/WorkerProcess.hpp>

#include <gtest/gtest.h>

#include <future>

namespace helper
{
namespace
{

using namespace test;
using Termination = WorkerProcess::Termination;

struct Launched
{
    std::shared_ptr<WorkerProcess> task = WorkerProcess::create();
    std::promise<Termination> ended;
    std::future<Termination> end = ended.get_future();

    velk::Expected<void> launch(const std::string& path, const std::vector<std::string>& arguments)
    {
        return task->launch(path, arguments, [this](const Termination& t) { ended.set_value(t); });
    }
    std::optional<Termination> waitForEnd()
    {
        if (end.wait_for(patience) != std::future_status::ready)
            return std::nullopt;
        return end.get();
    }
};

TEST(WorkerProcess, KilledBySignalKeepsAllItWroteToStandardError)
{
    Launched worker;
    // Enough text to fill a pipe several times: the capture must keep up and lose nothing.
    ASSERT_TRUE(worker.launch(
        "/bin/sh",
        {"-c", "head -c 200000 /dev/zero | tr '\\0' x >&2; printf 'last words\\n' >&2; kill -TERM $$"}));
    EXPECT_GT(worker.task->processIdentifier(), 0);
    auto end = worker.waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->bySignal);
    EXPECT_EQ(end->code, SIGTERM);
    EXPECT_EQ(end->standardError, std::string(200000, 'x') + "last words\n");
    EXPECT_FALSE(worker.task->isRunning());
}

TEST(WorkerProcess, OrdinaryExitGivesItsCodeAndArgumentsArePassed)
{
    Launched worker;
    ASSERT_TRUE(worker.launch(
        "/bin/sh", {"-c", "echo \"$0 $1\" >&2; exit 4", "ssh", "Q7RM2XZK4P.io.velkssh.VelkHelperBeta"}));
    auto end = worker.waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->bySignal);
    EXPECT_EQ(end->code, 4);
    EXPECT_EQ(end->standardError, "ssh Q7RM2XZK4P.io.velkssh.VelkHelperBeta\n");
}

TEST(WorkerProcess, TerminateEndsARunningWorkerAndIsHarmlessAfterwards)
{
    Launched worker;
    ASSERT_TRUE(worker.launch("/bin/sleep", {"1000"}));
    EXPECT_TRUE(worker.task->isRunning());
    worker.task->terminate();
    auto end = worker.waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->bySignal);
    EXPECT_EQ(end->code, SIGTERM);
    worker.task->terminate(); // reaped: nothing is sent to a pid that may be reused
}

TEST(WorkerProcess, MissingProgramFailsToLaunch)
{
    Launched worker;
    auto launched = worker.launch("/nonexistent/io.velkssh.openssh", {"ssh", "x"});
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().code, ENOENT);
    EXPECT_FALSE(worker.task->isRunning());
}

} // namespace
} // namespace helper
