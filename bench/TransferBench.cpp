// A 256 MiB get and put through the application's transfer (TransferTask, the real helper, the sftp worker
// and its ssh transport worker) against plain `sftp` in batch mode, both against one throwaway sshd on
// 127.0.0.1. Each iteration moves the whole file once; bytes_per_second is the figure to compare.

#include "SessionsSupport.hpp"
#include "Sshd.hpp"

#include <VelkTransfersCore/TransferManager.hpp>

#include <Dispatch/Dispatch.hpp>
#include <VelkProfiles/ParameterBuilder.hpp>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <random>

// Declared here for posix_spawnp, so each sftp child inherits this process's environment,
// including the XDG_DATA_HOME that Setup sets.
extern char** environ;

namespace
{

namespace fs = std::filesystem;
using namespace velk::transfers;
using worker::testing::Sshd;

// 256 MiB. This is the default size for runTask and runSftp, and the figure that a finished task's
// progressBytesSoFar must equal.
constexpr std::size_t FileSize = 256 * 1024 * 1024;

// A function-local static, so the server starts on the first call and every benchmark and Setup
// talk to the same port, user and host key.
Sshd& sshd()
{
    static Sshd server;
    return server;
}

// Everything both sides share, made once: the data folder, the file, the helper.
struct Setup
{
    // Members initialise in declaration order, so `data` exists before the paths below are built
    // from it.
    fs::path data = e2e::makeTemporaryFolder("velk-transfer-bench");
    fs::path remote = data / "remote";
    fs::path local = data / "local";
    fs::path key = data / "Q7RM2XZK4P.io.velkssh.ssh" / ".ssh" / "privatekey" / "id_bench";
    fs::path knownHosts = data / "Q7RM2XZK4P.io.velkssh.ssh" / ".ssh" / "known_hosts";
    std::unique_ptr<sessions::test::HelperBundle> bundle;
    std::shared_ptr<TransferManager> manager;
    TransferProfileFields profile;

    // XDG_DATA_HOME is set before the key is installed, the helper bundle starts and the manager
    // is created, so all of them see the throwaway folder.
    Setup()
    {
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        e2e::installPrivateKey(e2e::makeGroupSshFolder(data), sshd().key(), key.filename());
        std::ofstream(knownHosts) << sshd().knownHostsLine();
        fs::create_directories(remote);
        fs::create_directories(local);
        // The fixed seed gives the same file on every run. FileSize is a multiple of 8, so the
        // 8-byte steps fill every byte: i runs 0, 8, …, FileSize − 8.
        std::mt19937_64 random(1);
        std::string bytes(FileSize, '\0');
        for (std::size_t i = 0; i + 8 <= FileSize; i += 8)
        {
            auto v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(remote / "big.bin", std::ios::binary) << bytes;
        // small.bin holds the first 1024 bytes of the same data. up.bin is the source of every
        // put.
        std::ofstream(remote / "small.bin", std::ios::binary) << bytes.substr(0, 1024);
        std::ofstream(local / "up.bin", std::ios::binary) << bytes;

        velk::profiles::SFTPParameterBuilder builder;
        builder.identityFile(key.string());
        builder.append("-v", true);
        builder.destination(sshd().user(), std::string("127.0.0.1"), sshd().port());
        profile.name = "bench";
        profile.xpcParams = builder.xpcParams();
        bundle = std::make_unique<sessions::test::HelperBundle>(
            std::vector<const char*>{VELK_BENCH_WORKER, VELK_BENCH_ASKPASS, VELK_BENCH_LOGIN});
        // Without the helpers no transfer can run, so the process stops here rather than report
        // meaningless figures.
        if (!bundle->start())
            std::abort();
        // Every task the manager makes logs under data/logs. The list itself is kept in
        // data/Transfers.plist.
        manager = TransferManager::create(data / "Transfers.plist", [this](TransferModel model) {
            return TransferTask::create(std::move(model), data / "logs");
        });
    }
    // The manager goes before the helper bundle. The folder removal ignores errors, so a file
    // still in use does not throw from the destructor.
    ~Setup()
    {
        manager.reset();
        bundle.reset();
        std::error_code ignored;
        fs::remove_all(data, ignored);
    }
};

// Made on the first benchmark's call, before its timing loop, so generating the 256 MiB file is
// never timed.
Setup& setup()
{
    static Setup shared;
    return shared;
}

// Removes everything in the folder except entries named big.bin, up.bin or small.bin. A missing
// folder just yields no entries, because the error code is taken.
void clean(const fs::path& folder)
{
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        if (entry.path().filename() != "big.bin" && entry.path().filename() != "up.bin" &&
            entry.path().filename() != "small.bin")
            fs::remove_all(entry.path(), ignored);
}

// Only start-to-finish of the task is timed. Cleaning, adding the task, checking it and removing
// it run with timing paused.
void runTask(benchmark::State& state, bool download, const char* name = "big.bin",
             std::size_t size = FileSize)
{
    auto& s = setup();
    for (auto _ : state)
    {
        state.PauseTiming();
        clean(s.local);
        clean(s.remote);
        auto task = download ? s.manager->addTask(s.profile, s.local, (s.remote / name).string(), true)
                             : s.manager->addTask(s.profile, s.local / "up.bin",
                                                  (s.remote / "put.bin").string(), false);
        state.ResumeTiming();
        task->start(false);
        // A finished task and a failed one both end in notRunning, so success is judged below by
        // the byte count, not by this wait.
        dispatch::runMainUntil([&] { return task->state.value() == TransferState::notRunning; },
                               std::chrono::minutes(5));
        state.PauseTiming();
        if (task->model().progressBytesSoFar != static_cast<std::int64_t>(size))
            state.SkipWithError(("transfer failed: " + task->progressMessage.value()).c_str());
        // Drops the idle task so the manager's list does not grow across iterations.
        s.manager->removeIdleTasks();
        state.ResumeTiming();
    }
    // For example, 3 iterations move 3 × 256 MiB, and the framework divides that by the timed
    // seconds to give bytes_per_second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Timing resumes before the spawn, so sftp's process start, connection and login count, like the
// worker path's own connect.
void runSftp(benchmark::State& state, bool download, const char* name = "big.bin",
             std::size_t size = FileSize)
{
    auto& s = setup();
    const std::string line =
        download ? "get " + (s.remote / name).string() + " " + (s.local / "got.bin").string()
                 : "put " + (s.local / "up.bin").string() + " " + (s.remote / "put.bin").string();
    for (auto _ : state)
    {
        state.PauseTiming();
        clean(s.local);
        clean(s.remote);
        fs::path batch = s.data / "batch";
        std::ofstream(batch) << line << "\n";
        // Points sftp at the same key, known_hosts file, port and user as the worker's profile, so
        // both sides authenticate the same way.
        std::vector<std::string> args{"sftp",
                                      "-q",
                                      "-b",
                                      batch.string(),
                                      "-i",
                                      s.key.string(),
                                      "-oUserKnownHostsFile=" + s.knownHosts.string(),
                                      "-oIdentitiesOnly=yes",
                                      "-P",
                                      std::to_string(sshd().port()),
                                      sshd().user() + "@127.0.0.1"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        state.ResumeTiming();
        pid_t pid = -1;
        int status = 0;
        // An iteration fails if the spawn fails, waitpid returns another pid, or the exit status
        // is anything but zero, including death by a signal.
        if (posix_spawnp(&pid, "sftp", nullptr, nullptr, argv.data(), environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid || status != 0)
            state.SkipWithError("sftp failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_GetThroughWorker(benchmark::State& state) { runTask(state, true); }
void BM_GetPlainSftp(benchmark::State& state) { runSftp(state, true); }
void BM_PutThroughWorker(benchmark::State& state) { runTask(state, false); }
void BM_PutPlainSftp(benchmark::State& state) { runSftp(state, false); }
// The fixed cost of a run: a 1 KiB get.
void BM_SmallGetThroughWorker(benchmark::State& state) { runTask(state, true, "small.bin", 1024); }
void BM_SmallGetPlainSftp(benchmark::State& state) { runSftp(state, true, "small.bin", 1024); }

// Each 256 MiB run is fixed at 3 iterations, and the 1 KiB runs below at 5, so the framework does
// not choose the counts.
BENCHMARK(BM_GetThroughWorker)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GetPlainSftp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PutThroughWorker)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PutPlainSftp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallGetThroughWorker)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SmallGetPlainSftp)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
