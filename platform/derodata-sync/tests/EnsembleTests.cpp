// Two (or more) installations: each a store file in its own data folder, all over one shared folder.

#include <SyncFixture.hpp>

#include <DeroDataSync/EventFile.hpp>
#include <Dispatch/Dispatch.hpp>
#include <Foundation/PropertyList.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

namespace derodata::sync::testing
{
namespace
{

namespace fs = std::filesystem;

class EnsembleTest : public ::testing::Test
{
  protected:
    fs::path shared() const { return dir_ / "shared"; }
    fs::path ensemble() const { return shared() / "VelkSyncData"; }

    std::unique_ptr<Installation> install(const std::string& name,
                                          PersistentStoreEnsemble::Options options = {})
    {
        fs::create_directories(shared());
        return std::make_unique<Installation>(dir_ / name, shared(), options);
    }

    // Merges each in turn until neither imports anything new.
    static void converge(const std::vector<Installation*>& installations)
    {
        for (int round = 0; round < 3; ++round)
            for (auto* installation : installations)
                ASSERT_FALSE(installation->merge());
    }

    static std::vector<std::string> files(const fs::path& folder)
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& entry : fs::directory_iterator(folder, ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string readFile(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    velk::test::TempDir dir_;
};

std::string uuidText(const ObjectPtr& object) { return object->get<Uuid>("uuid")->uuidString(); }

TEST_F(EnsembleTest, InsertsUpdatesDeletesTagsAndForwardingsConverge)
{
    auto a = install("a");
    std::string web, db;
    a->change([&](Context& c) {
        auto p1 = insertProfile(c, "web", 22);
        auto p2 = insertProfile(c, "db", 2222);
        auto tag = insertTag(c, "work");
        p1->addToMany("tags", tag);
        p2->addToMany("tags", tag);
        insertForwarding(c, p1, 8080);
        web = uuidText(p1);
        db = uuidText(p2);
    });
    ASSERT_FALSE(a->leech());
    auto b = install("b");
    b->change([&](Context& c) { insertProfile(c, "b-only", 23); });
    ASSERT_FALSE(b->leech());
    converge({a.get(), b.get()});
    EXPECT_EQ(a->count("Profile"), 3u);
    EXPECT_EQ(a->dump(), b->dump());

    // The shared layout: each store's registration, its events under the shared name shape.
    for (auto* installation : {a.get(), b.get()})
    {
        const auto id = installation->ensemble->storeIdentifier();
        auto registration = foundation::readPropertyList(ensemble() / "stores" / id);
        ASSERT_TRUE(registration);
        ASSERT_TRUE(registration->member("storeIdentifier"));
        EXPECT_EQ(*registration->member("storeIdentifier")->string(), id);
        ASSERT_TRUE(registration->member("leechDate"));
        EXPECT_TRUE(registration->member("leechDate")->get<foundation::PropertyValue::Date>());
        const auto events = files(ensemble() / "events");
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const std::string& name) {
            auto parsed = parseEventFileName(name);
            return parsed && parsed->storeIdentifier == id && parsed->revision == 1;
        }));
    }
    for (auto folder : {"stores", "events", "baselines", "data"})
        EXPECT_TRUE(fs::is_directory(ensemble() / folder)) << folder;

    // Edits on B travel to A: a rename, a removed tag, a new tag, a deletion with its forwardings.
    b->change([&](Context& c) {
        auto p1 = Installation::find(c, "Profile", web);
        auto p2 = Installation::find(c, "Profile", db);
        p1->set("name", std::string("web-renamed"));
        auto tags = p1->toMany("tags");
        p1->removeFromMany("tags", tags.front());
        p2->addToMany("tags", insertTag(c, "home"));
        c.deleteObject(p1);
    });
    converge({a.get(), b.get()});
    EXPECT_EQ(a->dump(), b->dump());
    EXPECT_EQ(a->count("Profile"), 2u);
    EXPECT_EQ(a->count("Forwarding"), 0u);
    EXPECT_EQ(a->count("Tag"), 2u);

    // And from A to B: a tag removed from the tag's side.
    a->change([&](Context& c) {
        auto p2 = Installation::find(c, "Profile", db);
        for (auto& tag : p2->toMany("tags"))
            tag->removeFromMany("profiles", p2);
        insertForwarding(c, p2, 9090);
    });
    converge({a.get(), b.get()});
    EXPECT_EQ(a->dump(), b->dump());
    EXPECT_EQ(b->count("Forwarding"), 1u);
}

TEST_F(EnsembleTest, ConcurrentEditsKeepBothPropertiesAndOneWinnerPerProperty)
{
    auto a = install("a");
    std::string id;
    a->change([&](Context& c) { id = uuidText(insertProfile(c, "host", 22)); });
    ASSERT_FALSE(a->leech());
    auto b = install("b");
    ASSERT_FALSE(b->leech());
    converge({a.get(), b.get()});

    a->change([&](Context& c) {
        auto p = Installation::find(c, "Profile", id);
        p->set("name", std::string("from-a"));
        p->set("note", std::string("note-a"));
    });
    b->change([&](Context& c) {
        auto p = Installation::find(c, "Profile", id);
        p->set("port", std::int64_t{2200});
        p->set("note", std::string("note-b"));
    });
    converge({a.get(), b.get()});
    EXPECT_EQ(a->dump(), b->dump());
    auto dump = a->dump();
    EXPECT_NE(dump.find("name=\"from-a\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("port=2200"), std::string::npos) << dump;
    EXPECT_TRUE(dump.find("note=\"note-a\"") != std::string::npos ||
                dump.find("note=\"note-b\"") != std::string::npos);
}

// A deletion wins over an edit made at the same time elsewhere: the edited profile stays deleted on
// every store. Only inserting the same identifier again after the deletion brings it back.
TEST_F(EnsembleTest, DeletionWinsOverAConcurrentEdit)
{
    auto a = install("a");
    std::string id;
    a->change([&](Context& c) {
        auto p = insertProfile(c, "host", 22);
        insertForwarding(c, p, 1000);
        id = uuidText(p);
    });
    ASSERT_FALSE(a->leech());
    auto b = install("b");
    ASSERT_FALSE(b->leech());
    converge({a.get(), b.get()});

    a->change([&](Context& c) { c.deleteObject(Installation::find(c, "Profile", id)); });
    // B has not seen the deletion and edits twice, so its edit carries the higher count.
    b->change([&](Context& c) { Installation::find(c, "Profile", id)->set("name", std::string("edited")); });
    b->change([&](Context& c) { Installation::find(c, "Profile", id)->set("port", std::int64_t{23}); });
    converge({a.get(), b.get()});
    EXPECT_EQ(a->count("Profile"), 0u);
    EXPECT_EQ(b->count("Profile"), 0u);
    EXPECT_EQ(b->count("Forwarding"), 0u);
    EXPECT_EQ(a->dump(), b->dump());

    // Re-inserting the same identifier later brings it back everywhere, with the new values only.
    b->change([&](Context& c) { insertProfile(c, "again", 2022, id); });
    converge({a.get(), b.get()});
    EXPECT_EQ(a->count("Profile"), 1u);
    EXPECT_EQ(a->dump(), b->dump());
}

TEST_F(EnsembleTest, ShuffledArrivalGivesTheSameStore)
{
    auto a = install("a");
    auto b = install("b");
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(b->leech());
    std::string id;
    a->change([&](Context& c) { id = uuidText(insertProfile(c, "x", 1)); });
    converge({a.get(), b.get()});
    for (int i = 0; i < 4; ++i)
    {
        a->change(
            [&](Context& c) { Installation::find(c, "Profile", id)->set("name", "a" + std::to_string(i)); });
        b->change([&](Context& c) {
            auto p = Installation::find(c, "Profile", id);
            p->set("port", std::int64_t{100 + i});
            p->set("name", "b" + std::to_string(i));
            insertTag(c, "t" + std::to_string(i))->addToMany("profiles", p);
        });
        if (i == 1)
            b->change([&](Context& c) {
                auto p = Installation::find(c, "Profile", id);
                p->removeFromMany("tags", p->toMany("tags").front());
            });
    }
    converge({a.get(), b.get()});
    ASSERT_EQ(a->dump(), b->dump());

    // Two late joiners see the same files arrive in different orders, one at a time.
    auto events = files(ensemble() / "events");
    std::vector<std::string> dumps;
    for (int order = 0; order < 3; ++order)
    {
        auto root = dir_ / ("late" + std::to_string(order));
        fs::create_directories(root);
        Installation c(dir_ / ("c" + std::to_string(order)), root);
        ASSERT_FALSE(c.leech());
        auto shuffled = events;
        std::mt19937 random(static_cast<unsigned>(order));
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        if (order == 1)
            std::reverse(shuffled.begin(), shuffled.end());
        fs::create_directories(root / "VelkSyncData" / "events");
        for (auto& name : shuffled)
        {
            fs::copy_file(ensemble() / "events" / name, root / "VelkSyncData" / "events" / name);
            ASSERT_FALSE(c.merge());
        }
        dumps.push_back(c.dump());
    }
    EXPECT_EQ(dumps[0], a->dump());
    EXPECT_EQ(dumps[1], a->dump());
    EXPECT_EQ(dumps[2], a->dump());
}

// A forwarding set on a profile from another store may arrive before that profile does: the link is made
// once the profile arrives, and a restart then finds nothing to record (it would else record the link as
// removed, for every store).
TEST_F(EnsembleTest, LinkToAnObjectThatArrivesLaterIsMadeWhenItArrives)
{
    auto a = install("a");
    auto b = install("b");
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(b->leech());
    std::string profile;
    a->change([&](Context& c) { profile = uuidText(insertProfile(c, "web", 22)); });
    converge({a.get(), b.get()});
    b->change([&](Context& c) { insertForwarding(c, Installation::find(c, "Profile", profile), 8080); });
    converge({a.get(), b.get()});
    ASSERT_NE(a->dump().find("profile=[" + profile), std::string::npos);

    // A late joiner gets b's events first, then a's.
    auto root = dir_ / "late";
    fs::create_directories(root / "VelkSyncData" / "events");
    auto late = std::make_unique<Installation>(dir_ / "c", root);
    ASSERT_FALSE(late->leech());
    const auto fromA = a->ensemble->storeIdentifier();
    for (bool first : {true, false})
    {
        for (auto& name : files(ensemble() / "events"))
            if ((parseEventFileName(name)->storeIdentifier == fromA) != first)
                fs::copy_file(ensemble() / "events" / name, root / "VelkSyncData" / "events" / name);
        ASSERT_FALSE(late->merge());
    }
    EXPECT_EQ(late->dump(), a->dump());

    late.reset();
    late = std::make_unique<Installation>(dir_ / "c", root);
    ASSERT_FALSE(late->merge());
    for (auto& name : files(root / "VelkSyncData" / "events"))
        if (!fs::exists(ensemble() / "events" / name))
            fs::copy_file(root / "VelkSyncData" / "events" / name, ensemble() / "events" / name);
    converge({a.get(), b.get()});
    EXPECT_EQ(late->dump(), a->dump());
    EXPECT_NE(a->dump().find("profile=[" + profile), std::string::npos);
}

TEST_F(EnsembleTest, LargeValueTravelsThroughADataFile)
{
    auto a = install("a");
    auto b = install("b");
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(b->leech());
    std::string big(20000, 'x');
    big += "end";
    a->change([&](Context& c) { insertProfile(c, "big", 22)->set("note", big); });
    ASSERT_FALSE(a->merge());
    EXPECT_EQ(files(ensemble() / "data").size(), 1u);
    ASSERT_FALSE(b->merge());
    EXPECT_NE(b->dump().find(big), std::string::npos);
    EXPECT_EQ(a->dump(), b->dump());
}

TEST_F(EnsembleTest, PausedMergeSavesNothingAndLosesNothing)
{
    auto a = install("a");
    auto b = install("b");
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(b->leech());
    a->change([&](Context& c) { insertProfile(c, "p", 22); });
    ASSERT_FALSE(a->merge());
    b->delegate->paused = true;
    ASSERT_FALSE(b->merge());
    EXPECT_EQ(b->count("Profile"), 0u);
    ASSERT_FALSE(b->merge());
    EXPECT_EQ(b->count("Profile"), 0u);
    b->delegate->paused = false;
    ASSERT_FALSE(b->merge());
    EXPECT_EQ(b->count("Profile"), 1u);
    EXPECT_EQ(a->dump(), b->dump());
}

// B's shared folder goes away (an unmounted share) while A saves a thousand times and folds its history
// into a baseline, and B edits; both edits survive when the folder is back.
TEST_F(EnsembleTest, OfflineStoreCatchesUpThroughABaseline)
{
    PersistentStoreEnsemble::Options options;
    options.rebaseEventCount = 50;
    auto a = install("a", options);
    std::string id, other;
    a->change([&](Context& c) {
        id = uuidText(insertProfile(c, "shared", 22));
        other = uuidText(insertProfile(c, "other", 22));
    });
    ASSERT_FALSE(a->leech());
    fs::create_directories(dir_ / "b-share");
    Installation b(dir_ / "b", dir_ / "b-share", options);
    // B sees the same folder through its own mount point.
    fs::remove(dir_ / "b-share");
    fs::create_directory_symlink(shared(), dir_ / "b-share");
    ASSERT_FALSE(b.leech());
    converge({a.get(), &b});

    fs::remove(dir_ / "b-share"); // unmounted
    for (int i = 0; i < 1000; ++i)
    {
        a->change([&](Context& c) { Installation::find(c, "Profile", other)->set("port", std::int64_t{i}); });
        if (i % 100 == 99)
        {
            ASSERT_FALSE(a->merge());
        }
    }
    a->change([&](Context& c) { Installation::find(c, "Profile", id)->set("name", std::string("a-name")); });
    ASSERT_FALSE(a->merge());
    EXPECT_FALSE(files(ensemble() / "baselines").empty());
    EXPECT_LT(files(ensemble() / "events").size(), 100u);

    b.change([&](Context& c) { Installation::find(c, "Profile", id)->set("note", std::string("b-note")); });
    auto failed = b.merge();
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->description().find("b-share"), std::string::npos);

    fs::create_directory_symlink(shared(), dir_ / "b-share"); // back
    converge({a.get(), &b});
    EXPECT_EQ(a->dump(), b.dump());
    auto dump = b.dump();
    EXPECT_NE(dump.find("name=\"a-name\""), std::string::npos);
    EXPECT_NE(dump.find("note=\"b-note\""), std::string::npos);
    EXPECT_NE(dump.find("port=999"), std::string::npos);
}

Event sampleEvent(const Model& model, const std::string& store, std::int64_t revision,
                  const std::string& uuid)
{
    Event event;
    event.type = EventType::Save;
    event.uniqueIdentifier = Uuid::random().uuidString();
    event.globalCount = 50;
    event.revision = {store, revision};
    auto key = std::make_shared<const ChangeKey>(ChangeKey{50, 1.0, store, 1});
    ObjectChange change;
    change.type = ChangeType::Insert;
    change.entity = model.entity("Profile");
    change.globalIdentifier = uuid;
    change.inserted = key;
    change.properties.push_back(
        {"uuid", PropertyKind::Attribute, key, Value(*Uuid::parse(uuid)), {}, {}, {}, {}});
    change.properties.push_back(
        {"name", PropertyKind::Attribute, key, Value(std::string("foreign")), {}, {}, {}, {}});
    event.objectChanges.push_back(change);
    return event;
}

TEST_F(EnsembleTest, UnsoundFilesAreRefusedWholeKeptAndRetried)
{
    auto b = install("b");
    ASSERT_FALSE(b->leech());
    const auto& model = *syncModel();
    const std::string store = "0F0F0F0F-AAAA-BBBB-CCCC-000000000001";
    auto events = ensemble() / "events";
    auto good = encodeEvent(sampleEvent(model, store, 1, Uuid::random().uuidString()), model);

    auto truncatedName = eventFileName(50, store, 1);
    std::ofstream(events / truncatedName, std::ios::binary) << good.substr(0, good.size() - 7);
    std::ofstream(events / eventFileName(50, store, 2), std::ios::binary) << "garbage, not an event";
    auto flipped = encodeEvent(sampleEvent(model, store, 3, Uuid::random().uuidString()), model);
    flipped[flipped.size() - 3] ^= 1;
    std::ofstream(events / eventFileName(50, store, 3), std::ios::binary) << flipped;
    {
        std::ofstream(events / eventFileName(50, store, 4)) << "x";
    }
    fs::resize_file(events / eventFileName(50, store, 4), MaxEventFileSize + 1);
    Model newer("VelkSSH");
    newer.addEntity("Profile")
        .addAttribute({"uuid", AttributeType::UUID, true, {}})
        .addAttribute({"name", AttributeType::String, true, {}})
        .addAttribute({"colour", AttributeType::String, true, {}});
    auto newerModel = std::move(newer).finish();
    std::ofstream(events / eventFileName(50, store, 5), std::ios::binary)
        << encodeEvent(sampleEvent(*newerModel, store, 5, Uuid::random().uuidString()), *newerModel);
    auto escaping = sampleEvent(model, store, 6, Uuid::random().uuidString());
    escaping.objectChanges[0].properties[1].filename = "../escape";
    std::ofstream(events / eventFileName(50, store, 6), std::ios::binary) << encodeEvent(escaping, model);
    // A conflict copy a sync tool made, and its temporary file: not event files at all.
    std::ofstream(events / ("50_" + store + "_7 (conflict).cdeevent"), std::ios::binary) << good;
    std::ofstream(events / ".syncthing.50_x_1.cdeevent.tmp", std::ios::binary) << good;

    auto before = files(events);
    ASSERT_FALSE(b->merge());
    EXPECT_EQ(b->count("Profile"), 0u);
    EXPECT_EQ(files(events), before);
    ASSERT_FALSE(b->merge());
    EXPECT_EQ(b->count("Profile"), 0u);

    // The sync tool finishes the copy: the complete file applies.
    std::ofstream(events / truncatedName, std::ios::binary | std::ios::trunc) << good;
    ASSERT_FALSE(b->merge());
    EXPECT_EQ(b->count("Profile"), 1u);
    EXPECT_NE(b->dump().find("foreign"), std::string::npos);
}

TEST_F(EnsembleTest, EventFileNamesFollowTheSharedShape)
{
    struct Case
    {
        std::string name;
        bool valid;
        EventFileName::Kind kind;
    };
    for (auto& c : std::vector<Case>{
             {"12_ABC-DEF_3.cdeevent", true, EventFileName::Kind::Event},
             {"12_BASE-ID_ABCDEFGH.cdeevent", true, EventFileName::Kind::Baseline},
             {"12_BASE-ID.cdeevent", true, EventFileName::Kind::Baseline},
             {"12_ABC_3 (conflict).cdeevent", false, {}},
             {"12_ABC_3.cdeevent.tmp", false, {}},
             {".12_ABC_3.cdeevent", false, {}},
             {"x_ABC_3.cdeevent", false, {}},
             {"12_A/B_3.cdeevent", false, {}},
             {"12_ABC_3_4.cdeevent", false, {}},
         })
    {
        auto parsed = parseEventFileName(c.name);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
        if (parsed && c.valid)
        {
            EXPECT_EQ(parsed->kind, c.kind) << c.name;
        }
    }
    EXPECT_EQ(eventFileName(7, "AB-CD", 2), "7_AB-CD_2.cdeevent");
    EXPECT_EQ(baselineFileName(7, "U1", "ABCDEFGHIJ"), "7_U1_ABCDEFGH.cdeevent");
}

TEST_F(EnsembleTest, RemovedRegistrationDetachesWithoutLosingProfilesAndANewStartConverges)
{
    auto a = install("a");
    a->change([&](Context& c) { insertProfile(c, "a1", 22); });
    ASSERT_FALSE(a->leech());
    auto b = install("b");
    b->change([&](Context& c) { insertProfile(c, "b1", 22); });
    ASSERT_FALSE(b->leech());
    converge({a.get(), b.get()});
    ASSERT_EQ(b->count("Profile"), 2u);

    fs::remove(ensemble() / "stores" / b->ensemble->storeIdentifier());
    auto error = b->merge();
    ASSERT_TRUE(error);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return b->delegate->detached.load() == 1; }));
    EXPECT_FALSE(b->ensemble->isLeeched());
    EXPECT_EQ(b->count("Profile"), 2u);

    b->change([&](Context& c) { insertProfile(c, "b2", 22); });
    ASSERT_FALSE(b->leech());
    converge({a.get(), b.get()});
    EXPECT_EQ(a->count("Profile"), 3u);
    EXPECT_EQ(a->dump(), b->dump());
}

TEST_F(EnsembleTest, MissingFolderFailsTheMergeAndKeepsChangesPending)
{
    auto a = install("a");
    ASSERT_FALSE(a->leech());
    a->change([&](Context& c) { insertProfile(c, "p", 22); });
    fs::rename(shared(), dir_ / "away");
    auto error = a->merge();
    ASSERT_TRUE(error);
    EXPECT_TRUE(a->ensemble->isLeeched());
    EXPECT_FALSE(fs::exists(shared())); // the user's folder is never made by us
    fs::rename(dir_ / "away", shared());
    ASSERT_FALSE(a->merge());
    auto b = install("b");
    ASSERT_FALSE(b->leech());
    ASSERT_FALSE(b->merge());
    EXPECT_EQ(b->count("Profile"), 1u);
}

// Saves that no ensemble saw (sync started later, or the program ended before a save was recorded)
// are found when the engine next reads its state.
TEST_F(EnsembleTest, SavesNoEnsembleSawAreRecordedOnTheNextStart)
{
    auto a = install("a");
    auto b = install("b");
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(b->leech());
    std::string id;
    a->change([&](Context& c) { id = uuidText(insertProfile(c, "p", 22)); });
    converge({a.get(), b.get()});
    a.reset();
    {
        auto container = std::make_unique<PersistentContainer>("VelkSSH", syncModel());
        container->persistentStoreDescriptions().front().url = (dir_ / "a" / "VelkSSH.sqlite").string();
        container->loadPersistentStores([](const StoreDescription&, const std::optional<Error>&) {});
        auto c = container->newBackgroundContext();
        c->performAndWait([&] {
            Installation::find(*c, "Profile", id)->set("name", std::string("unseen edit"));
            insertProfile(*c, "unseen insert", 23);
            ASSERT_TRUE(c->save());
        });
    }
    a = install("a");
    converge({a.get(), b.get()});
    EXPECT_EQ(a->dump(), b->dump());
    EXPECT_NE(b->dump().find("unseen edit"), std::string::npos);
    EXPECT_NE(b->dump().find("unseen insert"), std::string::npos);
}

// A local save that lands on an object while a merge writes it is neither lost nor left different from
// what the other stores get.
TEST_F(EnsembleTest, LocalSaveDuringAMergeIsKept)
{
    auto a = install("a");
    auto b = install("b");
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(b->leech());
    std::string id;
    a->change([&](Context& c) { id = uuidText(insertProfile(c, "p", 22)); });
    converge({a.get(), b.get()});
    a->change([&](Context& c) { Installation::find(c, "Profile", id)->set("name", std::string("remote")); });
    ASSERT_FALSE(a->merge());

    struct Interfering : UuidDelegate
    {
        std::function<void()> once;
        bool shouldSaveMergedChanges(Context&, Context&) override
        {
            if (auto hook = std::exchange(once, nullptr))
                hook();
            return true;
        }
    };
    auto interfering = std::make_shared<Interfering>();
    interfering->once = [&] {
        auto c = b->container->newBackgroundContext();
        c->performAndWait([&] {
            auto p = Installation::find(*c, "Profile", id);
            p->set("name", std::string("local"));
            p->set("port", std::int64_t{2022});
            ASSERT_TRUE(c->save());
        });
    };
    b->ensemble->setDelegate(interfering);
    ASSERT_FALSE(b->merge());
    converge({a.get(), b.get()});
    EXPECT_EQ(a->dump(), b->dump());
    EXPECT_NE(b->dump().find("port=2022"), std::string::npos);
}

TEST_F(EnsembleTest, AMergeSavedAfterItsRepairIsAnnounced)
{
    auto a = install("a");
    auto b = install("b");
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(b->leech());
    std::string id;
    a->change([&](Context& c) { id = uuidText(insertProfile(c, "p", 22)); });
    converge({a.get(), b.get()});
    a->change([&](Context& c) { Installation::find(c, "Profile", id)->set("name", std::string("remote")); });
    ASSERT_FALSE(a->merge());

    // The first save of b's merge fails validation; the delegate repairs it and the merge saves again.
    struct Repairing : UuidDelegate
    {
        std::string id;
        bool broken = false;
        std::vector<DidSavePtr> announced;
        bool shouldSaveMergedChanges(Context& saving, Context&) override
        {
            if (!std::exchange(broken, true))
                saving.performAndWait(
                    [&] { Installation::find(saving, "Profile", id)->set("port", std::int64_t{1} << 40); });
            return true;
        }
        bool repairFailedMergeSave(const Error& error, Context&, Context& reparation) override
        {
            reparation.performAndWait([&] {
                if (auto object = reparation.existingObject(*error.object))
                    (*object)->set("port", std::int64_t{22});
            });
            return true;
        }
        void didSaveMergedChanges(const DidSavePtr& changes) override { announced.push_back(changes); }
    };
    auto repairing = std::make_shared<Repairing>();
    repairing->id = id;
    b->ensemble->setDelegate(repairing);
    ASSERT_FALSE(b->merge());
    EXPECT_TRUE(repairing->broken);
    EXPECT_NE(b->dump().find("remote"), std::string::npos) << b->dump();
    // The view contexts learn of a merge through this announcement: a repaired one is no exception.
    ASSERT_EQ(repairing->announced.size(), 1u);
    EXPECT_EQ(repairing->announced.front()->updated.size(), 1u);
    converge({a.get(), b.get()});
    EXPECT_EQ(a->dump(), b->dump());
}

// Three installations make random edits (inserts, renames, deletions, tags both ways, forwardings) and
// merge in random orders, with one of them paused now and then; in the end every store is the same.
class RandomEditsConverge : public EnsembleTest, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(RandomEditsConverge, EveryStoreEndsTheSame)
{
    PersistentStoreEnsemble::Options options;
    options.rebaseEventCount = 12;
    std::vector<std::unique_ptr<Installation>> stores;
    for (auto name : {"r0", "r1", "r2"})
    {
        stores.push_back(install(name, options));
        ASSERT_FALSE(stores.back()->leech());
    }
    std::mt19937 random(GetParam());
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto any = [&](Context& c, const char* entity) -> ObjectPtr {
        auto objects = c.fetch(FetchRequest(entity));
        return objects->empty() ? nullptr : (*objects)[pick(objects->size())];
    };
    for (int step = 0; step < 120; ++step)
    {
        auto& store = *stores[pick(stores.size())];
        switch (pick(9))
        {
            case 0:
            case 1:
                store.change([&](Context& c) { insertProfile(c, "p" + std::to_string(step), step); });
                break;
            case 2:
                store.change([&](Context& c) {
                    if (auto p = any(c, "Profile"))
                        p->set("name", "n" + std::to_string(step));
                });
                break;
            case 3:
                store.change([&](Context& c) {
                    if (auto p = any(c, "Profile"))
                        c.deleteObject(p);
                });
                break;
            case 4:
                store.change([&](Context& c) {
                    auto p = any(c, "Profile");
                    auto t = any(c, "Tag");
                    if (p && (!t || pick(2) == 0))
                        t = insertTag(c, "t" + std::to_string(step));
                    if (p && t)
                        p->addToMany("tags", t);
                });
                break;
            case 5:
                store.change([&](Context& c) {
                    if (auto t = any(c, "Tag"); t && !t->toMany("profiles").empty())
                        t->removeFromMany("profiles", t->toMany("profiles").front());
                });
                break;
            case 6:
                store.change([&](Context& c) {
                    if (auto p = any(c, "Profile"))
                        insertForwarding(c, p, step);
                });
                break;
            case 7:
                store.change([&](Context& c) {
                    auto f = any(c, "Forwarding");
                    auto p = any(c, "Profile");
                    if (f && p)
                        f->setToOne("profile", p);
                });
                break;
            default:
                store.delegate->paused = pick(4) == 0;
                ASSERT_FALSE(store.merge());
                store.delegate->paused = false;
                break;
        }
    }
    converge({stores[0].get(), stores[1].get(), stores[2].get()});
    auto expected = stores[0]->dump();
    EXPECT_EQ(stores[1]->dump(), expected);
    EXPECT_EQ(stores[2]->dump(), expected);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomEditsConverge, ::testing::Range(1u, 9u));

// What an installation did while sync was off survives turning it on again, on every store: the edit
// was made after seeing everything the other store had written, so it wins over it, property by
// property; what the other store changed meanwhile on other properties stays.
struct WhileDetachedCase
{
    const char* name;
    std::function<void(Context&, const std::string& id)> edit;
    std::function<void(Installation&, const std::string& id)> expect;
};

class EditWhileDetached : public EnsembleTest, public ::testing::WithParamInterface<WhileDetachedCase>
{
};

TEST_P(EditWhileDetached, SurvivesAttachingAgain)
{
    auto a = install("a");
    auto b = install("b");
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(b->leech());
    std::string id;
    a->change([&](Context& c) { id = uuidText(insertProfile(c, "web", 22)); });
    converge({a.get(), b.get()});
    for (auto name : {"b1", "b2", "b3"})
    {
        b->change([&](Context& c) { Installation::find(c, "Profile", id)->set("name", std::string(name)); });
        converge({a.get(), b.get()});
    }
    ASSERT_FALSE(a->deleech());
    a->change([&](Context& c) { GetParam().edit(c, id); });
    b->change([&](Context& c) {
        if (auto p = Installation::find(c, "Profile", id))
        {
            p->set("port", std::int64_t{2200});
        }
    });
    ASSERT_FALSE(b->merge());
    ASSERT_FALSE(a->leech());
    converge({a.get(), b.get()});
    EXPECT_EQ(a->dump(), b->dump());
    GetParam().expect(*a, id);

    // Turning off and on again with nothing done in between changes nothing and leaves no stray files
    // of the earlier identity.
    const auto before = a->dump();
    ASSERT_FALSE(a->deleech());
    ASSERT_FALSE(a->leech());
    converge({a.get(), b.get()});
    EXPECT_EQ(a->dump(), before);
    EXPECT_EQ(b->dump(), before);
    const auto self = a->ensemble->storeIdentifier();
    for (auto& name : files(ensemble() / "events"))
        if (auto parsed = parseEventFileName(name); parsed && parsed->storeIdentifier != self)
        {
            EXPECT_EQ(parsed->storeIdentifier, b->ensemble->storeIdentifier()) << name;
        }
    EXPECT_EQ(files(ensemble() / "stores").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, EditWhileDetached,
    ::testing::Values(
        WhileDetachedCase{
            "Rename",
            [](Context& c, const std::string& id) {
                Installation::find(c, "Profile", id)->set("name", std::string("edited while off"));
            },
            [](Installation& a, const std::string&) {
                auto dump = a.dump();
                EXPECT_NE(dump.find("name=\"edited while off\""), std::string::npos) << dump;
                EXPECT_NE(dump.find("port=2200"), std::string::npos) << dump;
            }},
        WhileDetachedCase{
            "Delete",
            [](Context& c, const std::string& id) { c.deleteObject(Installation::find(c, "Profile", id)); },
            [](Installation& a, const std::string&) { EXPECT_EQ(a.count("Profile"), 0u); }},
        WhileDetachedCase{"Insert",
                          [](Context& c, const std::string&) {
                              insertForwarding(c, insertProfile(c, "made while off", 23), 7000);
                          },
                          [](Installation& a, const std::string&) {
                              EXPECT_EQ(a.count("Profile"), 2u);
                              EXPECT_EQ(a.count("Forwarding"), 1u);
                          }},
        // A link from an object the store held to one made while off.
        WhileDetachedCase{
            "TagMadeForAnEarlierProfile",
            [](Context& c, const std::string& id) {
                Installation::find(c, "Profile", id)->addToMany("tags", insertTag(c, "made while off"));
            },
            [](Installation& a, const std::string&) {
                auto dump = a.dump();
                EXPECT_EQ(a.count("Tag"), 1u);
                EXPECT_EQ(dump.find("tags=[]"), std::string::npos) << dump;
            }}),
    [](const auto& test) { return std::string(test.param.name); });

// An installation that used the application before joining keeps the edits its user made of an object
// every installation has under one identifier (the default local profile), and only those: the values it
// made the object with take the folder's. What each side had besides reaches the other.
TEST_F(EnsembleTest, FirstJoinKeepsOnlyTheJoiningStoresEditsOfASharedObject)
{
    const std::string fixed = "4D0B6B47-3D0D-4C3B-9C56-5C8A9F0F0D11";
    auto b = install("b");
    b->change([&](Context& c) {
        insertProfile(c, "Local Shell", 0, fixed);
        insertProfile(c, "b-host", 22);
    });
    ASSERT_FALSE(b->leech());
    for (auto name : {"b renamed", "b renamed again"})
    {
        b->change(
            [&](Context& c) { Installation::find(c, "Profile", fixed)->set("name", std::string(name)); });
        ASSERT_FALSE(b->merge());
    }
    auto a = install("a");
    a->change([&](Context& c) {
        insertProfile(c, "Local Shell", 0, fixed);
        insertProfile(c, "a-host", 22);
    });
    a->change([&](Context& c) {
        auto shell = Installation::find(c, "Profile", fixed);
        shell->set("note", std::string("a's own note"));
        // A tag of A's own on the shared object: a new object of A's, and a change of the shared one.
        shell->addToMany("tags", insertTag(c, "a's tag"));
    });
    ASSERT_FALSE(a->leech());
    converge({a.get(), b.get()});
    EXPECT_EQ(a->dump(), b->dump());
    EXPECT_EQ(b->count("Profile"), 3u);
    EXPECT_EQ(b->count("Tag"), 1u);
    auto dump = b->dump();
    EXPECT_NE(dump.find("name=\"b renamed again\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("note=\"a's own note\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("port=0"), std::string::npos) << dump;

    // After joining, edits order as usual: B's next rename wins.
    b->change(
        [&](Context& c) { Installation::find(c, "Profile", fixed)->set("name", std::string("later")); });
    converge({a.get(), b.get()});
    EXPECT_NE(a->dump().find("name=\"later\""), std::string::npos);
}

// A fresh installation joins an ensemble whose stores had customised the object every installation
// makes the same way (A's default local profile) and deleted a profile the joiner holds a copy of (an
// import of a backup made before the deletion). Joining changes neither; the joiner's own new profile
// still reaches every store. Also when the joiner ends before its first merge and starts again.
class FreshJoiner : public EnsembleTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(FreshJoiner, UndoesNothingTheFolderHolds)
{
    const std::string shell = "1E53939A-CBB0-4856-9915-7BD250382165";
    const std::string doomed = "0B9E22A1-5E0B-4F6B-A7C4-1B0F3A6B2C11";
    auto a = install("a");
    auto c = install("c");
    a->change([&](Context& context) {
        insertProfile(context, "Local Default", 0, shell);
        insertProfile(context, "old host", 22, doomed);
    });
    c->change([&](Context& context) { insertProfile(context, "Local Default", 0, shell); });
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(c->leech());
    converge({a.get(), c.get()});
    a->change([&](Context& context) {
        auto profile = Installation::find(context, "Profile", shell);
        profile->set("name", std::string("My shell"));
        profile->set("note", std::string("solarized, ~/src"));
        context.deleteObject(Installation::find(context, "Profile", doomed));
    });
    converge({a.get(), c.get()});
    const auto before = a->dump();

    auto b = install("b");
    b->change([&](Context& context) {
        insertProfile(context, "Local Default", 0, shell);
        insertProfile(context, "old host", 22, doomed); // the backup's copy
        insertProfile(context, "b's own", 2200);
    });
    ASSERT_FALSE(b->leech());
    if (GetParam())
    {
        b.reset();
        b = install("b");
        ASSERT_TRUE(b->ensemble->isLeeched());
    }
    converge({b.get(), a.get(), c.get()});
    for (auto* store : {a.get(), b.get(), c.get()})
    {
        auto dump = store->dump();
        EXPECT_NE(dump.find("name=\"My shell\""), std::string::npos) << dump;
        EXPECT_NE(dump.find("note=\"solarized, ~/src\""), std::string::npos) << dump;
        EXPECT_EQ(dump.find("old host"), std::string::npos) << dump;
        EXPECT_NE(dump.find("b's own"), std::string::npos) << dump;
        EXPECT_EQ(store->count("Profile"), 2u);
    }
    EXPECT_EQ(a->dump(), b->dump());
    EXPECT_EQ(c->dump(), b->dump());
    EXPECT_NE(before.find("My shell"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Joins, FreshJoiner, ::testing::Values(false, true), [](const auto& test) {
    return test.param ? "RestartedBeforeItsFirstMerge" : "Running";
});

// A fresh installation joins after changing some entries of a dictionary attribute of the object every
// installation has (its default local profile's terminal options): only the entries its user changed
// travel; every other entry keeps what the folder holds, on every store. Also when the joiner ends before
// its first merge and starts again.
struct EntryJoinCase
{
    const char* name;
    std::optional<StringDictionary> folder; // what the other installation made of the options
    std::function<void(StringDictionary&)> joinerEdit;
    StringDictionary expected;
    bool restart = false;
};

class DictionaryJoin : public EnsembleTest, public ::testing::WithParamInterface<EntryJoinCase>
{
};

const StringDictionary CustomisedOptions{
    {"ColorScheme", "Dracula"}, {"WorkingDirectory", "~/src"}, {"CloseOnExit", "never"}};

TEST_P(DictionaryJoin, OnlyTheJoinersChangedEntriesTravel)
{
    const std::string shell = "1E53939A-CBB0-4856-9915-7BD250382165";
    const auto& param = GetParam();
    auto a = install("a");
    a->change([&](Context& context) {
        insertProfile(context, "Local Default", 0, shell)
            ->set("options", StringDictionary{{"ColorScheme", "Solarized"}});
    });
    ASSERT_FALSE(a->leech());
    a->change([&](Context& context) {
        auto profile = Installation::find(context, "Profile", shell);
        profile->set("name", std::string("My shell"));
        profile->set("options", param.folder ? Value(*param.folder) : Value());
    });
    ASSERT_FALSE(a->merge());

    auto b = install("b");
    b->change([&](Context& context) {
        insertProfile(context, "Local Default", 0, shell)
            ->set("options", StringDictionary{{"ColorScheme", "Solarized"}});
    });
    b->change([&](Context& context) {
        auto profile = Installation::find(context, "Profile", shell);
        auto options = *profile->get<StringDictionary>("options");
        param.joinerEdit(options);
        profile->set("options", options);
    });
    ASSERT_FALSE(b->leech());
    if (param.restart)
    {
        b.reset();
        b = install("b");
    }
    converge({b.get(), a.get()});
    for (auto* store : {a.get(), b.get()})
    {
        auto context = store->container->newBackgroundContext();
        context->performAndWait([&] {
            auto profile = Installation::find(*context, "Profile", shell);
            ASSERT_TRUE(profile);
            EXPECT_EQ(profile->get<StringDictionary>("options"), param.expected);
            EXPECT_EQ(profile->get<std::string>("name"), "My shell");
        });
    }
    EXPECT_EQ(a->dump(), b->dump());

    // After joining, a change of the options orders as usual: A's next one wins whole, everywhere.
    const StringDictionary later{{"ColorScheme", "Nord"}};
    a->change([&](Context& c) { Installation::find(c, "Profile", shell)->set("options", later); });
    converge({a.get(), b.get()});
    auto context = b->container->newBackgroundContext();
    context->performAndWait([&] {
        EXPECT_EQ(Installation::find(*context, "Profile", shell)->get<StringDictionary>("options"), later);
    });
    EXPECT_EQ(a->dump(), b->dump());
}

INSTANTIATE_TEST_SUITE_P(
    Joins, DictionaryJoin,
    ::testing::Values(
        EntryJoinCase{"ChangedOne",
                      CustomisedOptions,
                      [](StringDictionary& o) { o["CloseOnExit"] = "always"; },
                      {{"ColorScheme", "Dracula"}, {"WorkingDirectory", "~/src"}, {"CloseOnExit", "always"}}},
        EntryJoinCase{"ChangedOneRestartedBeforeItsFirstMerge",
                      CustomisedOptions,
                      [](StringDictionary& o) { o["CloseOnExit"] = "always"; },
                      {{"ColorScheme", "Dracula"}, {"WorkingDirectory", "~/src"}, {"CloseOnExit", "always"}},
                      true},
        EntryJoinCase{"AddedOne",
                      CustomisedOptions,
                      [](StringDictionary& o) { o["Bell"] = "visual"; },
                      {{"ColorScheme", "Dracula"},
                       {"WorkingDirectory", "~/src"},
                       {"CloseOnExit", "never"},
                       {"Bell", "visual"}}},
        EntryJoinCase{"RemovedOne",
                      CustomisedOptions,
                      [](StringDictionary& o) { o.erase("ColorScheme"); },
                      {{"WorkingDirectory", "~/src"}, {"CloseOnExit", "never"}}},
        EntryJoinCase{"FolderHasNone",
                      std::nullopt,
                      [](StringDictionary& o) { o["CloseOnExit"] = "always"; },
                      {{"CloseOnExit", "always"}}}),
    [](const auto& test) { return std::string(test.param.name); });

// The store marks which entries of a dictionary its user changed since the row was inserted, across
// saves and a restart; a change to no dictionary at all marks the attribute whole.
TEST_F(EnsembleTest, StoreMarksChangedDictionaryEntries)
{
    auto a = install("a");
    std::string id;
    a->change([&](Context& c) {
        id = uuidText(insertProfile(c, "p", 22));
        Installation::find(c, "Profile", id)->set("options", StringDictionary{{"A", "1"}, {"B", "2"}});
    });
    a->change([&](Context& c) {
        Installation::find(c, "Profile", id)->set("options", StringDictionary{{"A", "1"}, {"B", "3"}});
    });
    a->change([&](Context& c) {
        Installation::find(c, "Profile", id)
            ->set("options", StringDictionary{{"A", "1"}, {"B", "3"}, {"C,{;%}", "4"}});
    });
    auto marks = [&] {
        std::optional<std::set<std::string>> entries;
        auto context = a->container->newBackgroundContext();
        context->performAndWait([&] {
            auto profile = Installation::find(*context, "Profile", id);
            const auto index = *profile->entity().attributeIndex("options");
            EXPECT_TRUE(profile->state().changedSinceInsertAt(index));
            if (auto* changed = profile->state().changedEntriesAt(index))
                entries = *changed;
        });
        return entries;
    };
    EXPECT_EQ(marks(), (std::set<std::string>{"B", "C,{;%}"}));
    // Read back from the file by a new container.
    a.reset();
    a = install("a");
    EXPECT_EQ(marks(), (std::set<std::string>{"B", "C,{;%}"}));
    a->change([&](Context& c) { Installation::find(c, "Profile", id)->set("options", Value()); });
    a->change([&](Context& c) {
        Installation::find(c, "Profile", id)->set("options", StringDictionary{{"D", "5"}});
    });
    EXPECT_EQ(marks(), std::nullopt);
}

// Event files that carry dictionary entries are of the second format version, and the others of the first,
// so installations that know no entries still read every event without them.
TEST_F(EnsembleTest, OnlyEventsWithEntriesUseTheSecondFormatVersion)
{
    const std::string shell = "1E53939A-CBB0-4856-9915-7BD250382165";
    auto a = install("a");
    a->change([&](Context& c) { insertProfile(c, "Local Default", 0, shell); });
    ASSERT_FALSE(a->leech());
    auto b = install("b");
    b->change([&](Context& c) { insertProfile(c, "Local Default", 0, shell); });
    b->change([&](Context& c) {
        Installation::find(c, "Profile", shell)->set("options", StringDictionary{{"CloseOnExit", "always"}});
    });
    ASSERT_FALSE(b->leech());
    std::map<std::string, std::uint32_t> versions;
    for (auto& name : files(ensemble() / "events"))
    {
        auto bytes = readFile(ensemble() / "events" / name);
        ASSERT_GE(bytes.size(), 12u);
        versions[parseEventFileName(name)->storeIdentifier] = static_cast<unsigned char>(bytes[8]);
    }
    EXPECT_EQ(versions[a->ensemble->storeIdentifier()], FirstEventFormatVersion);
    EXPECT_EQ(versions[b->ensemble->storeIdentifier()], EventFormatVersion);
}

// Tags of one name that two installations made before they met become one, on every store, whatever the
// order of the merges: the lowest identifier stays with the profiles of both, a profile added meanwhile to
// the other one included.
class TagsOfOneName : public EnsembleTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(TagsOfOneName, MeetAsOne)
{
    PersistentStoreEnsemble::Options options;
    options.identifyingAttributes = {{"Tag", "name"}};
    std::vector<std::unique_ptr<Installation>> stores;
    std::vector<std::string> tags, profiles;
    for (auto name : {"a", "b", "c"})
    {
        auto store = install(name, options);
        store->change([&](Context& c) {
            auto profile = insertProfile(c, std::string(name) + "-host", 22);
            auto tag = insertTag(c, "lab");
            profile->addToMany("tags", tag);
            profiles.push_back(uuidText(profile));
            tags.push_back(uuidText(tag));
        });
        ASSERT_FALSE(store->leech());
        stores.push_back(std::move(store));
    }
    // The merges in an order of the case's own; after the first, C adds a profile to its tag "lab" (its
    // own while it has not merged, which the first merge may have folded into another already).
    std::vector<std::size_t> order{0, 1, 2};
    for (int i = 0; i < GetParam(); ++i)
        std::next_permutation(order.begin(), order.end());
    ASSERT_FALSE(stores[order[0]]->merge());
    stores[2]->change([&](Context& c) {
        auto late = insertProfile(c, "c-late", 22);
        auto lab = c.fetch(FetchRequest("Tag"));
        ASSERT_TRUE(lab && lab->size() == 1);
        late->addToMany("tags", lab->front());
        profiles.push_back(uuidText(late));
    });
    for (auto index : order)
        ASSERT_FALSE(stores[index]->merge());
    converge({stores[0].get(), stores[1].get(), stores[2].get()});
    const auto kept = *std::min_element(tags.begin(), tags.end());
    for (auto& store : stores)
    {
        EXPECT_EQ(store->dump(), stores[0]->dump());
        EXPECT_EQ(store->count("Tag"), 1u);
        auto context = store->container->newBackgroundContext();
        context->performAndWait([&] {
            auto tag = Installation::find(*context, "Tag", kept);
            ASSERT_TRUE(tag);
            std::set<std::string> members;
            for (auto& profile : tag->toMany("profiles"))
                members.insert(uuidText(profile));
            EXPECT_EQ(members, std::set<std::string>(profiles.begin(), profiles.end()));
        });
    }
}

INSTANTIATE_TEST_SUITE_P(MergeOrders, TagsOfOneName, ::testing::Range(0, 6));

// One installation's own tags of one name (a second "Unnamed Tag" made while the first is being named)
// stay apart through every merge, and each keeps the name it is given; a tag of one name that another
// installation made still meets one of them.
TEST_F(EnsembleTest, OneInstallationsTagsOfOneNameStayApart)
{
    PersistentStoreEnsemble::Options options;
    options.identifyingAttributes = {{"Tag", "name"}};
    auto a = install("a", options);
    auto b = install("b", options);
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(b->leech());
    std::vector<std::string> unnamed;
    for (int i = 0; i < 2; ++i)
    {
        a->change([&](Context& c) { unnamed.push_back(uuidText(insertTag(c, "Unnamed Tag"))); });
        converge({a.get(), b.get()});
    }
    EXPECT_EQ(a->count("Tag"), 2u);
    EXPECT_EQ(b->count("Tag"), 2u);
    b->change([&](Context& c) { insertTag(c, "web"); });
    a->change([&](Context& c) { Installation::find(c, "Tag", unnamed[0])->set("name", std::string("web")); });
    a->change([&](Context& c) { Installation::find(c, "Tag", unnamed[1])->set("name", std::string("db")); });
    converge({a.get(), b.get()});
    EXPECT_EQ(a->dump(), b->dump());
    EXPECT_EQ(a->count("Tag"), 2u) << a->dump();
    const auto dump = a->dump();
    EXPECT_NE(dump.find("name=\"web\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("name=\"db\""), std::string::npos) << dump;
}

// A and B sync through one folder; B's user changed one option of the profile both hold, and both merged
// it. A moves sync to another folder and edits the profile there; then B moves there too (also after its
// engine state was lost). Both end with A's edits and B's option: what B merged is not sent again as B's
// own newer edit.
class FolderMove : public EnsembleTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(FolderMove, KeepsTheEditsMadeInTheNewFolderFirst)
{
    const std::string shell = "3F2C1A52-7B0E-4E55-9D0A-6B4C2E8F1A20";
    const auto elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    auto a = install("a");
    auto b = install("b");
    for (auto* store : {a.get(), b.get()})
        store->change([&](Context& c) {
            insertProfile(c, "Local Default", 0, shell)->set("options", StringDictionary{{"k0", "factory"}});
        });
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(a->merge());
    ASSERT_FALSE(b->leech());
    converge({a.get(), b.get()});
    a->change(
        [&](Context& c) { Installation::find(c, "Profile", shell)->set("note", std::string("from a")); });
    b->change([&](Context& c) {
        Installation::find(c, "Profile", shell)
            ->set("options", StringDictionary{{"k0", "factory"}, {"k1", "b's own"}});
    });
    converge({a.get(), b.get()});

    ASSERT_FALSE(a->deleech());
    a->useFolder(elsewhere);
    ASSERT_FALSE(a->leech());
    a->change([&](Context& c) {
        auto profile = Installation::find(c, "Profile", shell);
        profile->set("name", std::string("A-final"));
        profile->set("note", std::string("~/new"));
    });
    ASSERT_FALSE(a->merge());

    ASSERT_FALSE(b->deleech());
    if (GetParam())
        b->forgetEngineState();
    b->useFolder(elsewhere);
    ASSERT_FALSE(b->leech());
    converge({a.get(), b.get()});
    for (auto* store : {a.get(), b.get()})
    {
        auto dump = store->dump();
        EXPECT_NE(dump.find("name=\"A-final\""), std::string::npos) << dump;
        EXPECT_NE(dump.find("note=\"~/new\""), std::string::npos) << dump;
        auto context = store->container->newBackgroundContext();
        context->performAndWait([&] {
            const auto options =
                Installation::find(*context, "Profile", shell)->get<StringDictionary>("options");
            EXPECT_EQ(options, (StringDictionary{{"k0", "factory"}, {"k1", "b's own"}}));
        });
    }
    EXPECT_EQ(a->dump(), b->dump());
}

INSTANTIATE_TEST_SUITE_P(EngineState, FolderMove, ::testing::Bool(), [](const auto& test) {
    return test.param ? std::string("Forgotten") : std::string("Kept");
});

// A FIFO (or anything else that is no regular file) under an event's name is refused without waiting for
// a writer: the merge ends, and the next real event still arrives.
TEST_F(EnsembleTest, FifoUnderAnEventNameNeitherBlocksNorStopsMerging)
{
    auto a = install("a");
    auto b = install("b");
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(b->leech());
    ASSERT_EQ(
        ::mkfifo(
            (ensemble() / "events" / ("99999_" + b->ensemble->storeIdentifier() + "_99999.cdeevent")).c_str(),
            0600),
        0);
    ASSERT_EQ(::mkfifo((ensemble() / "baselines" / "99999_FIFO.cdeevent").c_str(), 0600), 0);
    b->change([&](Context& c) { insertProfile(c, "after the fifo", 22); });
    ASSERT_FALSE(b->merge());
    ASSERT_FALSE(a->merge());
    EXPECT_EQ(a->count("Profile"), 1u);
}

// Three installations edit, delete, detach and attach again at random, and merge while the others' files
// have arrived only in part (some held back at random, as a file-sharing service delivers them); now and
// then a fresh installation joins, holding copies of profiles from a backup of one of them (made after
// that one's merge) besides a profile of its own, a copy maybe renamed before joining. Installations move
// between two shared folders (detach, attach to the other one, editing in either meanwhile), and now and
// then one attaches again after its engine state was lost. In the end all move into one folder, one after
// the other: every store is the same, nothing is lost that no delete had removed (a joiner's copy brings
// nothing back), and each name is a write that no later write had seen and replaced (an untouched copy's
// old name never wins, and neither does a value a store merged and then carried to another folder).
class RandomDetachAndArrival : public EnsembleTest, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(RandomDetachAndArrival, NothingLostAndLastWriteWins)
{
    PersistentStoreEnsemble::Options options;
    options.rebaseEventCount = 15;
    options.identifyingAttributes = {{"Tag", "name"}};
    std::vector<std::unique_ptr<Installation>> stores;
    std::vector<bool> attached;
    const std::vector<fs::path> folders{shared(), dir_ / "elsewhere"};
    fs::create_directories(folders[1]);
    std::vector<std::size_t> folderOf; // by store
    for (auto name : {"r0", "r1", "r2"})
    {
        stores.push_back(install(name, options));
        ASSERT_FALSE(stores.back()->leech());
        attached.push_back(true);
        folderOf.push_back(0);
    }
    std::mt19937 random(GetParam());
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto any = [&](Context& c, const char* entity) -> ObjectPtr {
        auto objects = c.fetch(FetchRequest(entity));
        return objects->empty() ? nullptr : (*objects)[pick(objects->size())];
    };
    std::set<std::string> inserted;     // every object made, by uuid
    std::set<std::string> deleted;      // removed by a delete that saw them (cascades included)
    std::set<std::string> replacedName; // names a later write had seen and replaced
    // Option values likewise (every write of options gives each entry a value never used before), and
    // the option a joiner changed before joining, by profile, until a later write of that profile's
    // options.
    std::set<std::string> replacedOption;
    std::map<std::string, std::pair<std::string, std::string>> joinerOption;
    const std::vector<std::string> tagNames{"lab", "web", "db"}; // names several stores make tags of
    // The profiles each forwarding belonged to: deleting one of them takes the forwardings the deleting
    // store gets to know of with it (the delete rule), seen or not.
    std::map<std::string, std::set<std::string>> owners;
    int writes = 0;
    auto rename = [&](const ObjectPtr& p, std::size_t store) {
        replacedName.insert(*p->get<std::string>("name"));
        p->set("name", "s" + std::to_string(store) + "w" + std::to_string(++writes));
    };
    // Holds back a random part of the other stores' event and baseline files during one merge.
    auto mergeWithPartialArrival = [&](std::size_t index) {
        auto held = dir_ / "held";
        fs::create_directories(held);
        std::vector<std::pair<fs::path, fs::path>> moved;
        const auto self = stores[index]->ensemble->storeIdentifier();
        const auto ensembleFolder = folders[folderOf[index]] / "VelkSyncData";
        for (auto folder : {"events", "baselines"})
            for (auto& name : files(ensembleFolder / folder))
            {
                auto parsed = parseEventFileName(name);
                if (!parsed ||
                    (parsed->kind == EventFileName::Kind::Event && parsed->storeIdentifier == self) ||
                    pick(3) != 0)
                    continue;
                auto to = held / (std::string(folder) + "-" + name);
                fs::rename(ensembleFolder / folder / name, to);
                moved.emplace_back(to, ensembleFolder / folder / name);
            }
        auto error = stores[index]->merge();
        for (auto& [from, to] : moved)
            fs::rename(from, to);
        return error;
    };
    struct Copy
    {
        std::string uuid, name;
        std::int64_t port;
        Value options;
    };
    // A store's tag of that name, made when it has none (the tag pane refuses a second one).
    auto tagNamed = [&](Context& c, const std::string& name) {
        FetchRequest request("Tag");
        request.predicate = Predicate::equal("name", Value(name));
        auto found = c.fetch(request);
        return found && !found->empty() ? found->front() : insertTag(c, name);
    };
    std::vector<Copy> backup;
    int joiners = 0;
    for (int step = 0; step < 150; ++step)
    {
        const auto index = pick(stores.size());
        auto& store = *stores[index];
        switch (pick(16))
        {
            case 0:
            case 1:
                store.change([&](Context& c) {
                    auto p =
                        insertProfile(c, "s" + std::to_string(index) + "w" + std::to_string(++writes), step);
                    inserted.insert(uuidText(p));
                    if (pick(2) == 0)
                    {
                        auto f = uuidText(insertForwarding(c, p, step));
                        inserted.insert(f);
                        owners[f].insert(uuidText(p));
                    }
                    if (pick(3) == 0)
                    {
                        auto t = insertTag(c, "t" + std::to_string(step));
                        inserted.insert(uuidText(t));
                        p->addToMany("tags", t);
                    }
                });
                break;
            case 2:
            case 3:
                store.change([&](Context& c) {
                    if (auto p = any(c, "Profile"))
                        rename(p, index);
                });
                break;
            case 4:
                store.change([&](Context& c) {
                    if (auto p = any(c, "Profile"))
                    {
                        deleted.insert(uuidText(p));
                        for (auto& f : p->toMany("forwardings"))
                            deleted.insert(uuidText(f));
                        c.deleteObject(p);
                    }
                });
                break;
            case 5:
                store.change([&](Context& c) {
                    auto f = any(c, "Forwarding");
                    auto p = any(c, "Profile");
                    if (f && p)
                    {
                        f->setToOne("profile", p);
                        owners[uuidText(f)].insert(uuidText(p));
                    }
                });
                break;
            case 6:
                if (attached[index])
                {
                    // Never all three off at once: someone keeps the ensemble going.
                    if (std::count(attached.begin(), attached.end(), true) > 1)
                    {
                        ASSERT_FALSE(store.deleech());
                        attached[index] = false;
                    }
                }
                else
                {
                    ASSERT_FALSE(store.leech());
                    attached[index] = true;
                }
                break;
            case 7:
                // A backup of this store once it has shared everything it knows.
                if (attached[index])
                {
                    ASSERT_FALSE(store.merge());
                    backup.clear();
                    auto context = store.container->newBackgroundContext();
                    context->performAndWait([&] {
                        auto profiles = context->fetch(FetchRequest("Profile"));
                        for (auto& p : *profiles)
                            backup.push_back({uuidText(p), *p->get<std::string>("name"),
                                              *p->get<std::int64_t>("port"), p->attributeValue("options")});
                    });
                }
                break;
            case 8:
                if (joiners < 2 && !backup.empty())
                {
                    const auto name = "j" + std::to_string(joiners++);
                    auto joiner = install(name, options);
                    joiner->change([&](Context& c) {
                        for (auto& copy : backup)
                            insertProfile(c, copy.name, copy.port, copy.uuid)->set("options", copy.options);
                        auto own = insertProfile(c, name + "w" + std::to_string(++writes), step);
                        inserted.insert(uuidText(own));
                        // Both made a tag of one name before joining.
                        if (pick(2) == 0)
                            own->addToMany("tags", tagNamed(c, tagNames[pick(tagNames.size())]));
                    });
                    if (pick(2) == 0)
                        joiner->change([&](Context& c) {
                            rename(Installation::find(c, "Profile", backup[pick(backup.size())].uuid),
                                   stores.size());
                        });
                    if (pick(2) == 0)
                        // The joiner changed one option of a shared profile.
                        joiner->change([&](Context& c) {
                            auto p = Installation::find(c, "Profile", backup[pick(backup.size())].uuid);
                            auto values = p->get<StringDictionary>("options").value_or(StringDictionary{});
                            const auto key = "k" + std::to_string(pick(3));
                            if (auto it = values.find(key); it != values.end())
                                replacedOption.insert(it->second);
                            values[key] = "j" + std::to_string(++writes);
                            joinerOption[uuidText(p)] = {key, values[key]};
                            p->set("options", values);
                        });
                    const auto folder = pick(folders.size());
                    if (folder != 0)
                        joiner->useFolder(folders[folder]);
                    ASSERT_FALSE(joiner->leech());
                    stores.push_back(std::move(joiner));
                    attached.push_back(true);
                    folderOf.push_back(folder);
                }
                break;
            case 9:
                store.change([&](Context& c) {
                    auto p = any(c, "Profile");
                    if (!p)
                        return;
                    StringDictionary fresh;
                    for (auto& [key, value] :
                         p->get<StringDictionary>("options").value_or(StringDictionary{}))
                        replacedOption.insert(value);
                    for (auto key : {"k0", "k1", "k2"})
                        fresh[key] = "s" + std::to_string(index) + "w" + std::to_string(++writes);
                    p->set("options", fresh);
                    joinerOption.erase(uuidText(p));
                });
                break;
            case 10:
                store.change([&](Context& c) {
                    if (auto p = any(c, "Profile"))
                        p->addToMany("tags", tagNamed(c, tagNames[pick(tagNames.size())]));
                });
                break;
            case 11:
                // Sync moves to the other folder (detached already: it attaches there later).
                if (attached[index])
                {
                    ASSERT_FALSE(store.deleech());
                }
                folderOf[index] = 1 - folderOf[index];
                store.useFolder(folders[folderOf[index]]);
                if (attached[index])
                {
                    ASSERT_FALSE(store.leech());
                }
                break;
            case 12:
                // Detached after sharing what it knew, the store attaches again without the engine's
                // state, and merges as sync does after attaching: nothing of what it merged before counts
                // as its own edit.
                if (attached[index] && std::count(attached.begin(), attached.end(), true) > 1)
                {
                    ASSERT_FALSE(store.merge());
                    ASSERT_FALSE(store.deleech());
                    store.forgetEngineState();
                    ASSERT_FALSE(store.leech());
                    ASSERT_FALSE(store.merge());
                }
                break;
            default:
                if (attached[index])
                {
                    store.delegate->paused = pick(5) == 0;
                    ASSERT_FALSE(mergeWithPartialArrival(index));
                    store.delegate->paused = false;
                }
                break;
        }
    }
    // Everyone moves into the second folder, one after the other, each merging there first.
    std::vector<Installation*> all;
    for (std::size_t i = 0; i < stores.size(); ++i)
    {
        if (folderOf[i] != 1)
        {
            if (attached[i])
            {
                ASSERT_FALSE(stores[i]->deleech());
            }
            stores[i]->useFolder(folders[1]);
            attached[i] = false;
        }
        if (!attached[i])
        {
            ASSERT_FALSE(stores[i]->leech());
        }
        ASSERT_FALSE(stores[i]->merge());
        all.push_back(stores[i].get());
    }
    converge(all);
    auto expected = stores[0]->dump();
    for (auto* other : all)
        EXPECT_EQ(other->dump(), expected);

    auto& store = *stores[0];
    auto context = store.container->newBackgroundContext();
    context->performAndWait([&] {
        std::set<std::string> present;
        for (auto entity : {"Profile", "Tag", "Forwarding"})
        {
            auto objects = context->fetch(FetchRequest(entity));
            ASSERT_TRUE(objects);
            for (auto& object : *objects)
            {
                present.insert(uuidText(object));
                if (std::string_view(entity) == "Profile")
                {
                    EXPECT_FALSE(replacedName.count(*object->get<std::string>("name")))
                        << "a replaced name won: " << *object->get<std::string>("name");
                }
            }
        }
        // Tags of one name met as one; no option value that a later write had replaced came back, and
        // what a joiner changed and nobody wrote over is there.
        std::set<std::string> tagNamesSeen;
        const auto tags = context->fetch(FetchRequest("Tag"));
        const auto allProfiles = context->fetch(FetchRequest("Profile"));
        ASSERT_TRUE(tags && allProfiles);
        for (auto& tag : *tags)
        {
            EXPECT_TRUE(tagNamesSeen.insert(*tag->get<std::string>("name")).second)
                << "two tags named " << *tag->get<std::string>("name");
        }
        for (auto& profile : *allProfiles)
        {
            const auto values = profile->get<StringDictionary>("options").value_or(StringDictionary{});
            for (auto& [key, value] : values)
            {
                EXPECT_FALSE(replacedOption.count(value)) << "a replaced option won: " << key << "=" << value;
            }
            if (auto joined = joinerOption.find(uuidText(profile)); joined != joinerOption.end())
            {
                auto it = values.find(joined->second.first);
                EXPECT_TRUE(it != values.end() && it->second == joined->second.second)
                    << "the joiner's " << joined->second.first << "=" << joined->second.second << " was lost";
            }
        }
        for (auto& uuid : inserted)
        {
            auto& profiles = owners[uuid];
            const bool mayBeGone = std::any_of(profiles.begin(), profiles.end(),
                                               [&](const std::string& p) { return deleted.count(p) > 0; });
            if (deleted.count(uuid))
            {
                EXPECT_EQ(present.count(uuid), 0u) << uuid;
            }
            else if (!mayBeGone)
            {
                EXPECT_EQ(present.count(uuid), 1u) << uuid;
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomDetachAndArrival, ::testing::Range(1u, 9u));

// The sync pane stops and at once starts again with another folder: the new ensemble over the same store
// waits for the detach, attaches afresh and is not detached by the old one's late work.
TEST_F(EnsembleTest, NewEnsembleAfterADetachStillUnderWayStartsAfresh)
{
    auto a = install("a");
    a->change([&](Context& c) { insertProfile(c, "a1", 22); });
    ASSERT_FALSE(a->leech());
    auto other = dir_ / "other";
    fs::create_directories(other);
    Installation b(dir_ / "b", other);
    ASSERT_FALSE(b.leech());

    const auto oldIdentifier = a->ensemble->storeIdentifier();
    bool detached = false;
    a->ensemble->deleechPersistentStore([&](const std::optional<velk::Error>& e) { detached = !e; });
    EXPECT_FALSE(a->ensemble->isLeeched());
    auto fileSystem = LocalFileSystem::create(other);
    auto second =
        PersistentStoreEnsemble::create("VelkSyncData", dir_ / "a" / "VelkSSH.sqlite",
                                        a->container->persistentStoreCoordinator(), {}, *fileSystem, {});
    ASSERT_TRUE(second);
    auto delegate = std::make_shared<UuidDelegate>();
    (*second)->setDelegate(delegate);
    EXPECT_FALSE((*second)->isLeeched());
    auto run = [&](void (PersistentStoreEnsemble::*operation)(PersistentStoreEnsemble::Completion)) {
        bool done = false;
        std::optional<velk::Error> result;
        ((**second).*operation)([&](const std::optional<velk::Error>& e) {
            result = e;
            done = true;
        });
        EXPECT_TRUE(dispatch::runMainUntil([&] { return done; }));
        return result;
    };
    EXPECT_FALSE(run(&PersistentStoreEnsemble::leechPersistentStore));
    EXPECT_TRUE(dispatch::runMainUntil([&] { return detached; }));
    EXPECT_FALSE(fs::exists(ensemble() / "stores" / oldIdentifier));
    EXPECT_FALSE(run(&PersistentStoreEnsemble::merge));
    ASSERT_FALSE(b.merge());
    EXPECT_FALSE(run(&PersistentStoreEnsemble::merge));
    EXPECT_EQ(delegate->detached.load(), 0);
    EXPECT_TRUE((*second)->isLeeched());
    EXPECT_EQ(b.count("Profile"), 1u);
    EXPECT_EQ(a->dump(), b.dump());
    (*second)->waitUntilIdle();
}

TEST_F(EnsembleTest, StateSurvivesARestart)
{
    auto a = install("a");
    auto b = install("b");
    ASSERT_FALSE(a->leech());
    ASSERT_FALSE(b->leech());
    a->change([&](Context& c) { insertProfile(c, "p", 22); });
    converge({a.get(), b.get()});
    b.reset();
    b = install("b");
    EXPECT_TRUE(b->ensemble->isLeeched());
    b->change([&](Context& c) {
        auto objects = c.fetch(FetchRequest("Profile"));
        objects->front()->set("name", std::string("renamed"));
    });
    converge({a.get(), b.get()});
    EXPECT_NE(a->dump().find("renamed"), std::string::npos);
    EXPECT_EQ(a->dump(), b->dump());
}

} // namespace
} // namespace derodata::sync::testing

namespace derodata::sync::testing
{
namespace
{

int runInstallation(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0)
    {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int waitFor(int pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(EnsembleTest, TwoInstallationProcessesSavingAtOnceConverge)
{
    const std::string program = SYNC_INSTALLATION_PROGRAM;
    fs::create_directories(shared());
    auto a = runInstallation({program, (dir_ / "a").string(), shared().string(), "a", "40"});
    auto b = runInstallation({program, (dir_ / "b").string(), shared().string(), "b", "40"});
    ASSERT_EQ(waitFor(a), 0);
    ASSERT_EQ(waitFor(b), 0);

    // Both stores again, in this process: one more exchange and they agree.
    Installation first(dir_ / "a", shared());
    Installation second(dir_ / "b", shared());
    ASSERT_TRUE(first.ensemble->isLeeched());
    converge({&first, &second});
    EXPECT_EQ(first.count("Profile"), 80u);
    EXPECT_EQ(first.dump(), second.dump());
}

} // namespace
} // namespace derodata::sync::testing
