// Worker tasks: captured standard error, the way they ended, termination.

#include "support/Support.hpp"

#include <VelkHelper/WorkerProcess.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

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
        if (end.wait_for(Patience) != std::future_status::ready)
            return std::nullopt;
        return end.get();
    }
};

TEST(WorkerProcess, KilledBySignalKeepsTheEndOfWhatItWroteToStandardError)
{
    Launched worker;
    // Enough text to fill a pipe many times over: the capture keeps up, but keeps only the last part,
    // starting at a whole character.
    ASSERT_TRUE(worker.launch(
        "/bin/sh", {"-c", "yes '\303\274' | head -c 999999 >&2; printf 'last words\n' >&2; kill -TERM $$"}));
    EXPECT_GT(worker.task->processIdentifier(), 0);
    auto end = worker.waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->bySignal);
    EXPECT_EQ(end->code, SIGTERM);
    const std::string& kept = end->standardError;
    EXPECT_LE(kept.size(), WorkerProcess::StandardErrorLimit);
    EXPECT_GE(kept.size(), WorkerProcess::StandardErrorLimit - 3);
    ASSERT_TRUE(kept.ends_with("\xc3\xbc\nlast words\n")) << kept.substr(kept.size() - 20);
    EXPECT_NE(static_cast<unsigned char>(kept.front()) & 0xC0, 0x80);
    std::string line = "\xc3\xbc\n";
    EXPECT_EQ(kept.find_first_not_of(line), kept.size() - 11); // nothing but whole lines before the last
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

TEST(WorkerProcess, TheProgramsFirstWordFindsItsPid)
{
    // The program speaks first through a file, as a worker does through the helper's service; whoever
    // hears it asks the task for its pid, perhaps before launch() has returned.
    TemporaryFolder folder;
    const auto said = folder.path() / "pid";
    Launched worker;
    std::string seen;
    pid_t known = 0;
    std::thread listener([&] {
        (void)eventually([&] {
            std::ifstream(said) >> seen;
            return !seen.empty();
        });
        known = worker.task->processIdentifier();
    });
    auto launched =
        worker.launch("/bin/sh", {"-c", "echo $$ > \"$0.new\" && mv \"$0.new\" \"$0\"", said.string()});
    listener.join();
    ASSERT_TRUE(launched);
    EXPECT_EQ(seen, std::to_string(known));
    EXPECT_TRUE(worker.waitForEnd());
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
