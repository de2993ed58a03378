// The transfer list of a heavy user, ten thousand rows of the longest ordinary form (a download with its
// options, a status line and a failure), as the application keeps it in "Transfers.plist": the save
// (every row to its entry, the XML and the atomic write) and the read at start (check, parse and one task
// per row). Both run on the main thread; `bytes` and `nodes` say what the file holds.

#include <VelkTransfersCore/TransferManager.hpp>

#include <Dispatch/Dispatch.hpp>
#include <VelkCore/CarefulIo.hpp>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace
{

namespace fs = std::filesystem;
using namespace velk::transfers;

constexpr std::size_t Rows = 10000;

fs::path folder()
{
    static const fs::path made = [] {
        char name[] = "/tmp/velk-transfer-list-bench-XXXXXX";
        return fs::path(::mkdtemp(name));
    }();
    return made;
}

TransferManager::TaskFactory factory()
{
    return [](TransferModel model) { return TransferTask::create(std::move(model), folder() / "logs"); };
}

std::shared_ptr<TransferManager> tenThousandRows(const fs::path& list)
{
    auto manager = TransferManager::create(list, factory());
    TransferProfileFields profile;
    profile.name = "build server";
    profile.sshURL = "ssh://deploy@build.example.org:2222";
    profile.xpcParams = {"-oIdentityFile=/home/user/.ssh/id_ed25519",
                         "-oServerAliveInterval=30",
                         "-oCompression=yes",
                         "-p",
                         "2222",
                         "deploy@build.example.org"};
    profile.command = "sftp -oIdentityFile=/home/user/.ssh/id_ed25519 -oServerAliveInterval=30 "
                      "-oCompression=yes -P 2222 deploy@build.example.org";
    for (std::size_t i = 0; i < Rows; ++i)
    {
        auto task = manager->addTask(profile, folder() / "Downloads",
                                     "/srv/releases/2026/artifact-" + std::to_string(i) + ".tar.gz", true);
        task->model().progressTotalToLoad = 1 << 20;
        task->model().progressBytesSoFar = 1 << 19;
        task->model().failureReason = "Connection closed by 203.0.113.7 port 2222";
        task->setProgressMessage("Error — Connection closed by 203.0.113.7 port 2222");
    }
    return manager;
}

void BM_SaveTenThousandRows(benchmark::State& state)
{
    const auto list = folder() / "Save.plist";
    auto manager = tenThousandRows(list);
    for (auto _ : state)
        benchmark::DoNotOptimize(manager->save(false));
    state.counters["bytes"] = static_cast<double>(fs::file_size(list));
}
BENCHMARK(BM_SaveTenThousandRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadTenThousandRows(benchmark::State& state)
{
    const auto list = folder() / "Read.plist";
    (void)tenThousandRows(list)->save(false);
    auto bytes = velk::readRegularFile(list, TransferListLimits.maxSize);
    auto parsed = foundation::parsePropertyList(*bytes, TransferListLimits);
    std::size_t rows = 0;
    for (auto _ : state)
    {
        auto manager = TransferManager::create(list, factory());
        rows = manager->tasks().size();
        benchmark::DoNotOptimize(manager);
        // Not timed: the manager saves its list when it goes.
        state.PauseTiming();
        manager.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["bytes"] = static_cast<double>(bytes->size());
    state.counters["nodes"] = static_cast<double>(foundation::propertyListNodeCount(*parsed));
}
BENCHMARK(BM_ReadTenThousandRows)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
