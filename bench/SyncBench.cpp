// Profile sync over real store files in temporary folders: 10,000 profiles (two tags and a forwarding
// each) from one installation to an empty one, and one edited profile through both merges, in a fresh
// ensemble and after 1,000 earlier saves.

#include <SyncFixture.hpp>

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

} // namespace
