// What one look at a local session's processes costs the helper: the poll its monitor queue runs every
// PollInterval, for one and for five idle shells (our login program with a bash below it), on a machine
// with few other processes and with many ("others": sleeping processes this bench starts). Reported per
// poll of one session: wall time on the monitor queue (the time) and that thread's CPU time ("cpu_us").
// The cost must follow the session's processes, not the machine's.
//
// process-poll-bench [--benchmark_*]

#include <VelkHelper/LoginSession.hpp>
#include <VelkHelper/Spawn.hpp>

#include <Dispatch/Dispatch.hpp>

#include <benchmark/benchmark.h>

#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

class Quiet final : public helper::LoginSessionDelegate
{
  public:
    void loginSessionDidChangeTitle(helper::LoginSession&, const std::string&) override {}
    void loginSessionDidExit(helper::LoginSession&, int) override {}
};

std::chrono::nanoseconds threadCpuTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Whether the session's tree shows the shell below the login process.
bool shellIsUp(helper::LoginSession& session)
{
    return session.monitorQueue()->syncResult([&] {
        const auto& root = session.root();
        return root && !root->children().empty() && root->children().back()->command() == "bash";
    });
}

struct Sessions
{
    std::shared_ptr<Quiet> quiet = std::make_shared<Quiet>();
    std::vector<std::shared_ptr<helper::LoginSession>> sessions;

    bool open(int count)
    {
        winsize size{};
        size.ws_col = 80;
        size.ws_row = 24;
        for (int i = 0; i < count; ++i)
        {
            auto session = helper::LoginSession::create(quiet);
            session->setLoginProcessName(VELK_BENCH_LOGIN);
            auto [fd, name] = session->open(size, std::nullopt, "/bin/bash --noprofile --norc", {});
            if (!name)
                return false;
            sessions.push_back(std::move(session));
        }
        auto deadline = std::chrono::steady_clock::now() + 20s;
        for (const auto& session : sessions)
        {
            while (!shellIsUp(*session))
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(10ms);
            }
        }
        return true;
    }

    ~Sessions()
    {
        std::vector<dispatch::QueuePtr> queues;
        for (const auto& session : sessions)
            queues.push_back(session->monitorQueue());
        sessions.clear();
        // The hang-up runs on each monitor queue: let it start before the program ends.
        for (const auto& queue : queues)
            queue->sync([] {});
    }
};

// Sleeping processes that belong to no session, so that /proc holds many entries.
struct Others
{
    std::vector<pid_t> pids;
    explicit Others(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            auto pid = helper::spawn({.path = "/bin/sleep", .arguments = {"sleep", "1000"}});
            if (pid)
                pids.push_back(*pid);
        }
    }
    ~Others()
    {
        for (pid_t pid : pids)
            ::kill(pid, SIGKILL);
        for (pid_t pid : pids)
            ::waitpid(pid, nullptr, 0);
    }
};

void poll(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    Others others(static_cast<int>(state.range(1)));
    Sessions sessions;
    if (!sessions.open(count))
    {
        state.SkipWithError("the sessions did not start");
        return;
    }
    // What each session keeps open from one poll to the next, as its own poll does.
    std::vector<helper::ProcessFiles> files(sessions.sessions.size());
    std::chrono::nanoseconds cpu{};
    std::int64_t polls = 0;
    for (auto _ : state)
    {
        std::chrono::nanoseconds wall{};
        for (std::size_t i = 0; i < sessions.sessions.size(); ++i)
        {
            const auto& session = sessions.sessions[i];
            session->monitorQueue()->sync([&] {
                auto cpuStart = threadCpuTime();
                auto wallStart = std::chrono::steady_clock::now();
                helper::ProcessTable table(files[i]);
                session->root()->poll(table);
                wall += std::chrono::steady_clock::now() - wallStart;
                cpu += threadCpuTime() - cpuStart;
            });
        }
        polls += count;
        state.SetIterationTime(std::chrono::duration<double>(wall).count() / count);
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        sessions.sessions[i]->monitorQueue()->sync([&] { files[i] = {}; });
    state.counters["cpu_us"] = std::chrono::duration<double, std::micro>(cpu).count() / double(polls);
}

BENCHMARK(poll)
    ->ArgNames({"sessions", "others"})
    ->ArgsProduct({{1, 5}, {0, 1000}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

} // namespace
