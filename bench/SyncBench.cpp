// Profile sync over real store files in temporary folders: 10,000 profiles (two tags and a forwarding
// each) from one installation to an empty one, and one edited profile through both merges, in a fresh
// ensemble and after 1,000 earlier saves; and what a user waits for: a profile saved in one installation
// until the other shows it, through the real folder monitors.

#include <SyncFixture.hpp>

#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkSync.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Logging/Logging.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

using namespace derodata;
using namespace derodata::sync;
using namespace derodata::sync::testing;

namespace
{

namespace fs = std::filesystem;

struct TempFolder
{
    fs::path path;
    TempFolder()
    {
        auto pattern = (fs::temp_directory_path() / "sync-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path = pattern;
        fs::create_directories(path / "shared");
    }
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void fill(Installation& installation, int profiles)
{
    installation.change([&](Context& c) {
        std::vector<ObjectPtr> tags;
        for (int t = 0; t < 50; ++t)
            tags.push_back(insertTag(c, "tag " + std::to_string(t)));
        for (int i = 0; i < profiles; ++i)
        {
            auto p = insertProfile(c, "host-" + std::to_string(i), 22 + i % 1000);
            p->set("options", StringDictionary{{"Compression", "yes"}, {"ServerAliveInterval", "30"}});
            p->addToMany("tags", tags[static_cast<std::size_t>(i) % tags.size()]);
            p->addToMany("tags", tags[static_cast<std::size_t>(i * 7 + 3) % tags.size()]);
            insertForwarding(c, p, 8000 + i % 1000);
        }
    });
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_TenThousandProfilesToAnEmptyStore(benchmark::State& state)
{
    for (auto _ : state)
    {
        TempFolder folder;
        Installation a(folder.path / "a", folder.path / "shared");
        fill(a, 10000);
        Installation b(folder.path / "b", folder.path / "shared");
        auto start = std::chrono::steady_clock::now();
        if (a.leech() || a.merge())
            std::abort();
        auto exported = std::chrono::steady_clock::now();
        if (b.leech() || b.merge())
            std::abort();
        auto imported = std::chrono::steady_clock::now();
        state.SetIterationTime(seconds(imported - start));
        state.counters["export_s"] = seconds(exported - start);
        state.counters["import_s"] = seconds(imported - exported);
        if (b.count("Profile") != 10000 || b.count("Forwarding") != 10000)
            std::abort();
    }
}
BENCHMARK(BM_TenThousandProfilesToAnEmptyStore)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// In a store of 10,000 profiles, one profile edited on A, then A's merge and B's merge; `range(0)`
// earlier saves on A first.
void BM_OneEditThroughBothMerges(benchmark::State& state)
{
    TempFolder folder;
    Installation a(folder.path / "a", folder.path / "shared");
    fill(a, 10000);
    Installation b(folder.path / "b", folder.path / "shared");
    if (a.leech() || b.leech() || a.merge() || b.merge() || a.merge())
        std::abort();
    auto first = [&](Context& c) { return c.fetch(FetchRequest("Profile"))->front(); };
    for (std::int64_t i = 0; i < state.range(0); ++i)
    {
        a.change([&](Context& c) { first(c)->set("port", i); });
        if (i % 100 == 99 && a.merge())
            std::abort();
    }
    if (a.merge() || b.merge())
        std::abort();
    std::int64_t port = 100000;
    for (auto _ : state)
    {
        auto start = std::chrono::steady_clock::now();
        ++port;
        a.change([&](Context& c) { first(c)->set("port", port); });
        if (a.merge() || b.merge())
            std::abort();
        state.SetIterationTime(seconds(std::chrono::steady_clock::now() - start));
    }
}
BENCHMARK(BM_OneEditThroughBothMerges)->Arg(0)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Two installations (each its store and VelkSync with the standard engine) over one folder: a profile
// saved in A's view context until B's view context shows it, with nothing done in B. The folder
// monitors' latency is 10 s; the target is at most 12 s.
void BM_ASavesBShowsIt(benchmark::State& state)
{
    using namespace velk::profiles;
    TempFolder folder;
    struct Side
    {
        std::unique_ptr<ProfileStack> stack;
        std::shared_ptr<VelkSync> sync;
    };
    auto open = [&](const char* name) {
        Side side;
        side.stack = ProfileStack::openOrExit(folder.path / name / "VelkSSH.sqlite");
        side.stack->ensureLocalShellProfile();
        VelkSync::Environment environment;
        environment.container = side.stack.get();
        environment.engine = SyncEngine::standard();
        environment.logHandler = std::make_shared<logging::CallbackHandler>([](const logging::Record&) {});
        environment.recoveryFolder = folder.path / name;
        side.sync = VelkSync::make(environment);
        side.sync->start(VelkSync::ServiceType::folder, folder.path / "shared");
        return side;
    };
    auto a = open("a");
    auto b = open("b");
    auto idle = [&] { return !a.sync->isSyncing.value() && !b.sync->isSyncing.value(); };
    if (!dispatch::runMainUntil(idle, std::chrono::seconds(60)))
        std::abort();
    auto shows = [&](const std::string& name) {
        auto request = Profile::fetchRequest();
        request.predicate = Predicate::equal("name", Value(name));
        auto found = b.stack->viewContext()->fetch(request);
        return found && !found->empty();
    };
    int made = 0;
    for (auto _ : state)
    {
        const auto name = "host " + std::to_string(++made);
        auto start = std::chrono::steady_clock::now();
        auto view = a.stack->viewContext();
        Profile::insert(*view)->setName(name);
        if (!view->save() || !dispatch::runMainUntil([&] { return shows(name); }, std::chrono::seconds(60)))
            std::abort();
        state.SetIterationTime(seconds(std::chrono::steady_clock::now() - start));
    }
    a.sync->tearDown();
    b.sync->tearDown();
    dispatch::runMainUntil(idle, std::chrono::seconds(60));
}
BENCHMARK(BM_ASavesBShowsIt)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
