// The hosts list over 10,000 profiles: one search keystroke (refetch and rows rebuilt), which the search
// field runs on every key, and one store batch of one profile, which every save and merge applies on the
// main thread. Targets: a keystroke under 50 ms, a batch under one frame (16 ms).

#include <VelkWindowCore/ProfileListModel.hpp>

#include <VelkProfiles/ProfileStack.hpp>

#include <VelkTestSupport/TempHome.hpp>
#include <benchmark/benchmark.h>

#include <string>

namespace
{

using namespace velk;

class Table : public window::ProfileTableView
{
  public:
    std::vector<int> selection;
    int clickedRow() const override { return -1; }
    std::vector<int> selectedRows() const override { return selection; }
    void selectRows(const std::vector<int>& rows) override { selection = rows; }
    void scrollRowToVisible(int) override {}
};

struct Store
{
    velk::test::TempHome home;
    std::unique_ptr<profiles::ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;

    explicit Store(int profiles)
    {
        stack = std::move(*profiles::ProfileStack::open(home.data() / "VelkSSH.sqlite"));
        context = stack->viewContext();
        profiles::Profile::makeDefaultLocalProfile(*context);
        for (int i = 0; i < profiles; ++i)
        {
            auto profile = profiles::Profile::insert(*context);
            profile->setName("host-" + std::to_string(i));
            profile->setAddress("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
            profile->setUser(i % 3 == 0 ? "deploy" : "admin");
            profile->setPinned(i % 50 == 0);
        }
        (void)context->save();
    }
};

void BM_SearchKeystroke(benchmark::State& state)
{
    Store store(static_cast<int>(state.range(0)));
    window::ProfileListModel list(store.context, {});
    Table table;
    list.setTableView(&table);
    (void)list.numberOfRows();
    const std::vector<std::string> typed{"h", "ho", "hos", "host", "host-1", "host-12", "host-1", "host"};
    std::size_t i = 0;
    for (auto _ : state)
    {
        list.setSearchText(typed[i++ % typed.size()]);
        benchmark::DoNotOptimize(list.numberOfRows());
    }
}
BENCHMARK(BM_SearchKeystroke)->Arg(10000)->Unit(benchmark::kMillisecond);

// Arg 1: 1 with the list attached; 0 the same saves with no list, and 2 with only the store's own
// fetched-results controller following them: the baselines to subtract.
void BM_OneProfileBatch(benchmark::State& state)
{
    Store store(static_cast<int>(state.range(0)));
    std::unique_ptr<window::ProfileListModel> list;
    std::unique_ptr<derodata::FetchedResultsController> controller;
    Table table;
    if (state.range(1) == 2)
    {
        controller = profiles::profilesController(store.context);
        (void)controller->performFetch();
    }
    else if (state.range(1) == 1)
    {
        list = std::make_unique<window::ProfileListModel>(store.context, window::ProfileListHooks{});
        list->setTableView(&table);
        (void)list->numberOfRows();
    }
    table.selection = {5};
    int n = 0;
    for (auto _ : state)
    {
        // Insert one, then delete it again: two batches per iteration, timed as one.
        auto profile = profiles::Profile::insert(*store.context);
        profile->setName("new-" + std::to_string(n++));
        profile->setAddress("192.0.2.1");
        (void)store.context->save();
        store.context->deleteObject(profile);
        (void)store.context->save();
    }
    state.counters["batches"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OneProfileBatch)
    ->Args({10000, 0})
    ->Args({10000, 2})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace
