// Object store: fetch-and-sort of 10,000 profiles, one save of 1,000 inserted profiles, and inserting
// 1,000 or 10,000 profiles before a save, on a real SQLite file in a temporary folder.

#include <DeroData/Context.hpp>
#include <DeroData/PersistentContainer.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

using namespace derodata;

namespace
{

// Builds the schema every TempStore loads: Profile and Tag, linked by to-many relationships that
// name each other as inverses and nullify on delete. Profile's port and priority carry default
// values of 22 and 0.
std::shared_ptr<const Model> profileModel()
{
    Model model("VelkSSH");
    model.addEntity("Profile")
        .addAttribute({"uuid", AttributeType::UUID, false, {}})
        .addAttribute({"name", AttributeType::String, true, {}})
        .addAttribute({"address", AttributeType::String, true, {}})
        .addAttribute({"port", AttributeType::Integer32, true, Value(std::int64_t{22})})
        .addAttribute({"priority", AttributeType::Integer16, true, Value(std::int64_t{0})})
        .addAttribute({"options", AttributeType::Dictionary, true, {}})
        .addRelationship({"tags", "Tag", "profiles", true, true, DeleteRule::Nullify});
    model.addEntity("Tag")
        .addAttribute({"name", AttributeType::String, true, {}})
        .addRelationship({"profiles", "Profile", "tags", true, true, DeleteRule::Nullify});
    return std::move(model).finish();
}

// Each instance owns a fresh temporary folder and a container whose first store description points
// at a SQLite file inside it. Any failure aborts the process, so a benchmark never runs against a
// half-made store.
struct TempStore
{
    std::filesystem::path dir;
    std::unique_ptr<PersistentContainer> container;

    TempStore()
    {
        auto pattern = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the real folder name.
        if (!::mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
        container = std::make_unique<PersistentContainer>("VelkSSH", profileModel());
        // The URL is set before loadPersistentStores, so the store file is created in the folder
        // that the destructor removes.
        container->persistentStoreDescriptions().front().url = (dir / "VelkSSH.sqlite").string();
        container->loadPersistentStores([](const StoreDescription&, const std::optional<Error>& error) {
            if (error)
                std::abort();
        });
    }
    ~TempStore()
    {
        // The container goes first, so nothing still holds the SQLite file when its folder is
        // deleted.
        container.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Each name has ten random letters. Subtracting 32 turns the first one to upper case, for example
// 'k' (107) becomes 'K' (75). Every 50th profile (i = 0, 50, 100…) gets priority 32767 and the
// others get 0, which gives the sort two groups. The generator is shared, so later calls produce
// new names.
void insertProfiles(Context& context, int count, std::mt19937& random)
{
    std::uniform_int_distribution<int> letter('a', 'z');
    for (int i = 0; i < count; ++i)
    {
        auto profile = context.insertNewObject("Profile");
        std::string name;
        for (int k = 0; k < 10; ++k)
            name.push_back(static_cast<char>(k == 0 ? letter(random) - 32 : letter(random)));
        profile->set("uuid", Uuid::random());
        profile->set("name", name);
        profile->set("address", name + ".example.net");
        profile->set("priority", std::int64_t{i % 50 == 0 ? 32767 : 0});
        profile->set("options",
                     StringDictionary{{"ServerAliveInterval", "15"}, {"ServerAliveCountMax", "3"}});
    }
}

// Sorts by priority with the flag false (name's flag is true), then by name compared localized and
// case-insensitively.
FetchRequest standardOrder()
{
    FetchRequest request("Profile");
    request.sortDescriptors = {{"priority", false, SortComparison::Default},
                               {"name", true, SortComparison::LocalizedCaseInsensitive}};
    return request;
}

// A fresh context each time: every profile is read into the object graph, then sorted.
void BM_FetchAndSort10000Profiles(benchmark::State& state)
{
    TempStore store;
    // A fixed seed gives the same 10,000 names on every run.
    std::mt19937 random(42);
    {
        auto context = store.container->viewContext();
        insertProfiles(*context, 10000, random);
        if (!context->save())
            std::abort();
    }
    for (auto _ : state)
    {
        // A new background context holds no objects, so every iteration reads all rows again.
        // performAndWait runs the fetch on that context's queue and blocks until it finishes.
        auto context = store.container->newBackgroundContext();
        std::size_t found = 0;
        context->performAndWait([&] { found = context->fetch(standardOrder())->size(); });
        // A wrong count aborts the run, so a broken fetch cannot report a fast time.
        if (found != 10000)
            std::abort();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_FetchAndSort10000Profiles)->Unit(benchmark::kMillisecond);

// The same fetch again in a context that already holds the objects (a list refetching).
void BM_RefetchAndSort10000Profiles(benchmark::State& state)
{
    TempStore store;
    std::mt19937 random(42);
    // This context is reused, so after the save it keeps the inserted objects across iterations.
    auto context = store.container->viewContext();
    insertProfiles(*context, 10000, random);
    if (!context->save())
        std::abort();
    for (auto _ : state)
        benchmark::DoNotOptimize(context->fetch(standardOrder())->size());
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RefetchAndSort10000Profiles)->Unit(benchmark::kMillisecond);

// One save (one transaction) of 1,000 new profiles; the inserts themselves are not timed.
void BM_Save1000Inserts(benchmark::State& state)
{
    TempStore store;
    std::mt19937 random(7);
    auto context = store.container->viewContext();
    for (auto _ : state)
    {
        // Making the profiles is excluded from the timing. Each iteration adds 1,000 more to the
        // same file, so later saves go into a larger database.
        state.PauseTiming();
        insertProfiles(*context, 1000, random);
        state.ResumeTiming();
        if (!context->save())
            std::abort();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Save1000Inserts)->Unit(benchmark::kMillisecond);

// Inserting and filling N profiles before a save: every edit asks whether its object is a pending
// insert, so the time per profile must not grow with N.
void BM_InsertProfilesBeforeSave(benchmark::State& state)
{
    TempStore store;
    std::mt19937 random(7);
    for (auto _ : state)
    {
        state.PauseTiming();
        // Creating and dropping the context are not timed. The context is never saved, and
        // dropping it keeps its N pending inserts out of the next iteration.
        auto context = store.container->newBackgroundContext();
        state.ResumeTiming();
        context->performAndWait([&] {
            insertProfiles(*context, static_cast<int>(state.range(0)), random);
            context->processPendingChanges();
        });
        state.PauseTiming();
        context.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Compare items per second between 1,000 and 10,000; a lower rate at 10,000 means the cost per
// profile grows with N.
BENCHMARK(BM_InsertProfilesBeforeSave)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
