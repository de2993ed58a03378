// The fetched-results controller's reports, applied the way the lists apply them, must turn the old
// layout into the new one.

#include "TestModel.hpp"

#include <DeroData/FetchedResultsController.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace derodata;
using namespace derodata::testing;

namespace
{

using Layout = std::vector<std::pair<std::string, std::vector<std::string>>>; // section name, object names

std::string nameOf(const ObjectPtr& object) { return object->get<std::string>("name").value_or("<nil>"); }

// Turns the controller's sections into section names, each with its object names in order. It
// calls value() on sections(), so it needs a fetch that has already been performed.
Layout layoutOf(const FetchedResultsController& controller)
{
    Layout layout;
    for (auto& section : controller.sections().value())
    {
        layout.emplace_back(section.name, std::vector<std::string>{});
        for (auto& object : section.objects)
            layout.back().second.push_back(nameOf(object));
    }
    return layout;
}

// A delegate that records one batch of reports and checks that each report arrives between a
// will-change and a did-change call.
struct Recorder : FetchedResultsControllerDelegate
{
    struct Row
    {
        std::string name;
        ChangeType type;
        std::optional<IndexPath> from, to;
    };
    // Counts completed batches; open is true between controllerWillChangeContent and
    // controllerDidChangeContent, so nested or stray calls fail the EXPECTs.
    int batches = 0;
    bool open = false;
    // sections keeps each section change by index for apply; sectionNames keeps the same changes
    // by name for comparison with a Case's expected strings.
    std::vector<std::pair<std::size_t, ChangeType>> sections;
    std::vector<std::pair<std::string, ChangeType>> sectionNames;
    std::vector<Row> rows;

    void controllerWillChangeContent(FetchedResultsController&) override
    {
        EXPECT_FALSE(open);
        open = true;
    }
    void controllerDidChangeSection(FetchedResultsController&, const SectionInfo& section, std::size_t index,
                                    ChangeType type) override
    {
        EXPECT_TRUE(open);
        sections.emplace_back(index, type);
        sectionNames.emplace_back(section.name, type);
    }
    void controllerDidChangeObject(FetchedResultsController&, const ObjectPtr& object,
                                   std::optional<IndexPath> from, ChangeType type,
                                   std::optional<IndexPath> to) override
    {
        EXPECT_TRUE(open);
        rows.push_back({nameOf(object), type, from, to});
    }
    void controllerDidChangeContent(FetchedResultsController&) override
    {
        EXPECT_TRUE(open);
        open = false;
        ++batches;
    }

    // Applies the batch as a table does: deletions by old path (descending), deleted sections, inserted
    // sections, insertions by new path (ascending); moves are a deletion plus an insertion.
    Layout apply(Layout layout, const Layout& after) const
    {
        // Each report is sorted into buckets: a Move contributes its old path to deleted and its
        // new path to inserted, and an Update is replaced at its new path.
        std::vector<IndexPath> deleted;
        std::vector<std::pair<IndexPath, std::string>> inserted, updated;
        std::vector<std::size_t> deletedSections, insertedSections;
        for (auto& row : rows)
        {
            if (row.type == ChangeType::Delete || row.type == ChangeType::Move)
                deleted.push_back(*row.from);
            if (row.type == ChangeType::Insert || row.type == ChangeType::Move)
                inserted.emplace_back(*row.to, row.name);
            if (row.type == ChangeType::Update)
                updated.emplace_back(*row.to, row.name);
        }
        for (auto& [index, type] : sections)
            (type == ChangeType::Delete ? deletedSections : insertedSections).push_back(index);
        // Deletions run from the highest path down, so erasing one row never shifts a row still
        // waiting to be erased: with 0:1 and 0:3, erasing 0:3 first leaves 0:1 where it was.
        std::sort(deleted.rbegin(), deleted.rend());
        // Insertions run from the lowest path up, so each row lands on its final index: inserting
        // at 0:1 and then 0:2 puts both where the new layout has them.
        std::sort(inserted.begin(), inserted.end());
        std::sort(deletedSections.rbegin(), deletedSections.rend());
        std::sort(insertedSections.begin(), insertedSections.end());
        for (auto& path : deleted)
        {
            auto& items = layout.at(path.section).second;
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(path.item));
        }
        for (auto index : deletedSections)
        {
            // By the time sections are removed, every deleted row has already been erased, so a
            // deleted section must be empty; anything left means a row was not reported.
            EXPECT_TRUE(layout.at(index).second.empty()) << "section deleted before its rows";
            layout.erase(layout.begin() + static_cast<std::ptrdiff_t>(index));
        }
        for (auto index : insertedSections)
            layout.insert(layout.begin() + static_cast<std::ptrdiff_t>(index), {after.at(index).first, {}});
        for (auto& [path, name] : inserted)
        {
            auto& items = layout.at(path.section).second;
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(path.item), name);
        }
        // An update is reloaded in place (a rename that keeps its row shows the new name).
        for (auto& [path, name] : updated)
            layout.at(path.section).second.at(path.item) = name;
        return layout;
    }
};

// Spells a ChangeType as the word used in the Case expectations and in failure messages.
std::string kind(ChangeType type)
{
    switch (type)
    {
        case ChangeType::Insert: return "insert";
        case ChangeType::Delete: return "delete";
        case ChangeType::Move: return "move";
        case ChangeType::Update: return "update";
    }
    return "?";
}

// Checks every batch on its own: a save may announce the edits and then the saved objects, two batches.
struct BatchChecker : Recorder
{
    // The layout the checker believes the controller shows, advanced by each batch it applies.
    Layout current;
    void controllerDidChangeContent(FetchedResultsController& controller) override
    {
        Recorder::controllerDidChangeContent(controller);
        auto after = layoutOf(controller);
        auto before = current;
        current = apply(current, after);
        // On a mismatch the message lists every report as "kind name from->to" and then the layout
        // the batch started from.
        EXPECT_EQ(current, after) << [&] {
            std::string reported;
            for (auto& row : rows)
                reported +=
                    kind(row.type) + " " + row.name + " " +
                    (row.from ? std::to_string(row.from->section) + ":" + std::to_string(row.from->item)
                              : "") +
                    "->" +
                    (row.to ? std::to_string(row.to->section) + ":" + std::to_string(row.to->item) : "") +
                    "; ";
            for (auto& [name, items] : before)
            {
                reported += "\nbefore " + name + ":";
                for (auto& item : items)
                    reported += " " + item;
            }
            return reported;
        }();
        // After the check, current is reset to the controller's real layout, so one bad batch does
        // not cause failures in every batch after it.
        current = after;
        // Recorder keeps adding to these lists, so they are cleared for the next batch to be
        // applied on its own.
        rows.clear();
        sections.clear();
        sectionNames.clear();
    }
};

// Four saved profiles: p1 has priority 32767, and a, b and d have priority 0. Saving and
// processing pending changes before any controller exists means each test starts from stored
// objects with nothing pending. byName stays keyed by the name an object was added under, even
// after a rename.
struct Fixture
{
    TempDir dir;
    std::unique_ptr<PersistentContainer> container = openContainer(dir);
    std::shared_ptr<Context> context = container->viewContext();
    std::map<std::string, ObjectPtr> byName;

    Fixture()
    {
        add("p1", 32767);
        add("a", 0);
        add("b", 0);
        add("d", 0);
        EXPECT_TRUE(context->save());
        context->processPendingChanges();
    }
    ObjectPtr add(const std::string& name, std::int64_t priority)
    {
        auto p = context->insertNewObject("Profile");
        p->set("name", name);
        p->set("priority", priority);
        byName[name] = p;
        return p;
    }
    // Sorts by priority descending, then by name case-insensitively, and groups by "pinned". The
    // tests see the sections named "1" (p1) and "0" (a, b, d), in that order.
    std::unique_ptr<FetchedResultsController> controller(std::optional<Predicate> predicate = std::nullopt)
    {
        FetchRequest request("Profile");
        request.predicate = std::move(predicate);
        request.sortDescriptors = {{"priority", false, SortComparison::Default},
                                   {"name", true, SortComparison::LocalizedCaseInsensitive}};
        return std::make_unique<FetchedResultsController>(context, request, "pinned");
    }
};

struct Case
{
    const char* name;
    std::function<void(Fixture&)> change;
    // Section reports are written "section-kind name" and come before the row reports.
    std::vector<std::string> expected; // "kind name", in report order within each kind
    std::optional<Predicate> predicate = std::nullopt;
};

std::vector<Case> cases()
{
    return {
        {"insert", [](Fixture& f) { f.add("c", 0); }, {"insert c"}},
        {"delete", [](Fixture& f) { f.context->deleteObject(f.byName["b"]); }, {"delete b"}},
        {"rename moves within section",
         [](Fixture& f) { f.byName["a"]->set("name", std::string("z")); },
         {"move z"}},
        {"edit keeps place",
         [](Fixture& f) { f.byName["b"]->set("port", std::int64_t{2222}); },
         {"update b"}},
        {"pin moves across sections",
         [](Fixture& f) { f.byName["d"]->set("priority", std::int64_t{32767}); },
         {"move d"}},
        {"unpin last pinned deletes section",
         [](Fixture& f) { f.byName["p1"]->set("priority", std::int64_t{0}); },
         {"section-delete 1", "move p1"}},
        {"delete whole unpinned section",
         [](Fixture& f) {
             // Emptying section "0" reports the section's deletion along with each of its three
             // rows.
             for (auto n : {"a", "b", "d"})
                 f.context->deleteObject(f.byName[n]);
         },
         {"section-delete 0", "delete a", "delete b", "delete d"}},
        {"insert and delete together",
         [](Fixture& f) {
             // The three edits arrive in one batch: aa replaces a, and renaming d to "0d" changes
             // its position, so it is reported as a move.
             f.add("aa", 0);
             f.context->deleteObject(f.byName["a"]);
             f.byName["d"]->set("name", std::string("0d"));
         },
         {"delete a", "insert aa", "move 0d"}},
        {"rename between its neighbours keeps its place",
         [](Fixture& f) { f.byName["b"]->set("name", std::string("c")); },
         {"update c"}},
        {"of two renames that cross one moves",
         [](Fixture& f) {
             // The old order a, b, d becomes c1 (formerly b), c2 (formerly a), d. Moving c1 ahead
             // of c2 is enough, so c2 is reported only as an update.
             f.byName["a"]->set("name", std::string("c2"));
             f.byName["b"]->set("name", std::string("c1"));
         },
         {"move c1", "update c2"}},
        {"rename down past an untouched row",
         [](Fixture& f) { f.byName["a"]->set("name", std::string("e")); },
         {"move e"}},
        {"change outside the predicate is silent",
         [](Fixture& f) { f.add("x-excluded", 0); },
         {},
         Predicate::notEqual("name", Value(std::string("x-excluded")))},
        {"edit into the predicate inserts",
         [](Fixture& f) { f.byName["b"]->set("port", std::int64_t{2222}); },
         {"section-insert 0", "insert b"},
         Predicate::equal("port", Value(std::int64_t{2222}))},
    };
}

class FetchedResultsTable : public ::testing::TestWithParam<Case>
{
};

// Fetch, make the case's change, process pending changes without saving, then check three things.
// The reports must match the expectations. There must be exactly one batch, or none when nothing
// is expected. Replaying the reports on the old layout must give the new layout.
TEST_P(FetchedResultsTable, ReportsTurnTheOldLayoutIntoTheNew)
{
    Fixture fixture;
    auto& c = GetParam();
    auto controller = fixture.controller(c.predicate);
    Recorder recorder;
    controller->setDelegate(&recorder);
    ASSERT_TRUE(controller->performFetch());
    auto before = layoutOf(*controller);

    c.change(fixture);
    fixture.context->processPendingChanges();
    auto after = layoutOf(*controller);

    std::vector<std::string> reported;
    for (auto& [name, type] : recorder.sectionNames)
        reported.push_back("section-" + kind(type) + " " + name);
    for (auto& row : recorder.rows)
        reported.push_back(kind(row.type) + " " + row.name);
    EXPECT_EQ(reported, c.expected);
    EXPECT_EQ(recorder.batches, c.expected.empty() ? 0 : 1);
    EXPECT_EQ(recorder.apply(before, after), after);

    // The reported layout is what a fresh fetch finds.
    auto fresh = fixture.controller(c.predicate);
    ASSERT_TRUE(fresh->performFetch());
    EXPECT_EQ(layoutOf(*fresh), after);
}

// Builds each case's test name by replacing every character that is not a letter or digit with
// '_': "insert and delete together" becomes "insert_and_delete_together".
INSTANTIATE_TEST_SUITE_P(Changes, FetchedResultsTable, ::testing::ValuesIn(cases()), [](const auto& param) {
    std::string name;
    for (char ch : std::string(param.param.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// Random rounds of inserts, deletes, renames (with many equal names), pins and edits, each checked
// against its reports and against a fresh fetch: a change sorts only the touched objects into the
// results, and that must agree with sorting everything.
TEST(FetchedResults, RandomChangesAgreeWithAFreshFetch)
{
    // Odd seeds watch all objects. Even seeds filter out port 1, so the random port edits also
    // move objects into and out of the results.
    for (unsigned seed = 1; seed <= 8; ++seed)
    {
        const bool filtered = seed % 2 == 0;
        SCOPED_TRACE(std::string(filtered ? "with a predicate" : "all objects") + ", seed " +
                     std::to_string(seed));
        Fixture fixture;
        std::mt19937 random(seed);
        auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
        // Repeated base names with short suffixes make equal names common: an add gives a name
        // like "d2", a rename adds "1" and an insert adds "0", so sorting often has to break ties.
        const std::vector<std::string> names{"a", "b", "b", "c", "d", "d", "d", "e", "f", "g"};
        // In creation order, so that every run makes the same edits.
        std::vector<ObjectPtr> pool;
        // std::map yields the fixture's objects by name (a, b, d, p1), the same order on every
        // run.
        for (auto& [name, object] : fixture.byName)
            pool.push_back(object);
        // Adds 30 more profiles; pick(4) is zero one time in four, so about a quarter of them are
        // pinned.
        for (int i = 0; i < 30; ++i)
            pool.push_back(fixture.add(names[static_cast<std::size_t>(pick(10))] + std::to_string(pick(3)),
                                       pick(4) ? 0 : 32767));
        ASSERT_TRUE(fixture.context->save());
        fixture.context->processPendingChanges();
        std::optional<Predicate> predicate;
        if (filtered)
            predicate = Predicate::notEqual("port", Value(std::int64_t{1}));
        auto controller = fixture.controller(predicate);
        ASSERT_TRUE(controller->performFetch());
        BatchChecker checker;
        checker.current = layoutOf(*controller);
        controller->setDelegate(&checker);
        for (int round = 0; round < 60; ++round)
        {
            SCOPED_TRACE(round);
            std::vector<ObjectPtr> live;
            for (auto& object : pool)
                if (!object->isDeleted())
                    live.push_back(object);
            for (int edits = 1 + pick(4); edits > 0 && !live.empty(); --edits)
            {
                auto object = live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))];
                // Each edit does one of five things: insert a new profile, delete, rename, pin or
                // unpin, or set port to 0 or 1.
                switch (pick(5))
                {
                    case 0:
                        pool.push_back(fixture.add(names[static_cast<std::size_t>(pick(10))] + "0", 0));
                        break;
                    case 1: fixture.context->deleteObject(object); break;
                    case 2: object->set("name", names[static_cast<std::size_t>(pick(10))] + "1"); break;
                    case 3: object->set("priority", std::int64_t{pick(2) ? 0 : 32767}); break;
                    case 4: object->set("port", std::int64_t{pick(2)}); break;
                }
            }
            // Only about half the rounds save, so batches come from both unsaved changes and
            // saves. processPendingChanges then delivers the reports either way.
            if (pick(2))
            {
                ASSERT_TRUE(fixture.context->save());
            }
            fixture.context->processPendingChanges();
            auto after = layoutOf(*controller);
            // The checker has applied every batch from this round, so any remaining difference is
            // a change the controller made without reporting it.
            EXPECT_EQ(checker.current, after) << "a change without its report";
            checker.current = after;
            auto fresh = fixture.controller(predicate);
            ASSERT_TRUE(fresh->performFetch());
            ASSERT_EQ(layoutOf(*fresh), after);
        }
    }
}

TEST(FetchedResults, SectionsAndMergedChangesFromAnotherContext)
{
    Fixture fixture;
    auto controller = fixture.controller();
    // Before performFetch both accessors are empty.
    EXPECT_FALSE(controller->sections());
    EXPECT_FALSE(controller->fetchedObjects());
    ASSERT_TRUE(controller->performFetch());
    ASSERT_EQ(controller->sections()->size(), 2u);
    EXPECT_EQ((*controller->sections())[0].name, "1");
    EXPECT_EQ((*controller->sections())[0].indexTitle, "1");
    // Section 1 is the unpinned one and holds a, b, d by name, so b is item 1 and d is item 2. A
    // section index past the end returns nullptr instead of an object.
    EXPECT_EQ(controller->indexPath(fixture.byName["b"]), (IndexPath{1, 1}));
    EXPECT_EQ(controller->object({1, 2}), fixture.byName["d"]);
    EXPECT_EQ(controller->object({5, 0}), nullptr);

    fixture.context->setAutomaticallyMergesChangesFromParent(true);
    Recorder recorder;
    controller->setDelegate(&recorder);
    auto background = fixture.container->newBackgroundContext();
    // The background context pins a and inserts e, then saves. With automatic merging on, the view
    // context takes those changes on the main queue, and runMainUntil runs that queue until the
    // controller has reported one batch.
    background->performAndWait([&] {
        FetchRequest request("Profile");
        request.predicate = Predicate::equal("name", Value(std::string("a")));
        auto found = background->fetch(request);
        ASSERT_EQ(found->size(), 1u);
        found->front()->set("priority", std::int64_t{32767});
        background->insertNewObject("Profile")->set("name", std::string("e"));
        ASSERT_TRUE(background->save());
    });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return recorder.batches == 1; }));
    auto after = layoutOf(*controller);
    EXPECT_EQ(after, (Layout{{"1", {"a", "p1"}}, {"0", {"b", "d", "e"}}}));

    // Refetch with a new predicate: no reports, new results.
    controller->fetchRequest().predicate = Predicate::equal("priority", Value(std::int64_t{0}));
    // Changing the request and fetching again replaces the results without any delegate calls, so
    // the batch count stays at 1.
    ASSERT_TRUE(controller->performFetch());
    EXPECT_EQ(layoutOf(*controller), (Layout{{"0", {"b", "d", "e"}}}));
    EXPECT_EQ(recorder.batches, 1);
}

} // namespace
