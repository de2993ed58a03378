// Saving, reloading, validation, rollback and merging on a real SQLite file.

#include "TestModel.hpp"

#include <DeroData/Context.hpp>
#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace derodata;
using namespace derodata::testing;

namespace
{

FetchRequest byName(std::string entity = "Profile")
{
    FetchRequest request(std::move(entity));
    request.sortDescriptors = {{"name", true, SortComparison::Default}};
    return request;
}

std::vector<std::string> names(const std::vector<ObjectPtr>& objects)
{
    std::vector<std::string> result;
    for (auto& object : objects)
        result.push_back(object->get<std::string>("name").value_or("<nil>"));
    return result;
}

// Runs SQL on the store file through a connection of its own, as another program would.
void execRaw(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

std::int64_t countRows(const std::string& path, const std::string& table)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &stmt, nullptr);
    std::int64_t count = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW)
        count = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return count;
}

} // namespace

TEST(Store, EveryAttributeTypeRoundTripsThroughTheFile)
{
    TempDir dir;
    auto uuid = Uuid::random();
    auto when = Date(std::chrono::nanoseconds(1'700'000'000'123'456'789LL));
    StringDictionary options{{"ServerAliveInterval", "15"}, {"Quote", "it's \"quoted\""}};
    {
        auto container = openContainer(dir);
        auto context = container->viewContext();
        auto profile = context->insertNewObject("Profile");
        profile->set("uuid", uuid);
        profile->set("name", std::string("Ünïcode ☃ 'x'"));
        profile->set("port", std::int64_t{2222});
        profile->set("priority", std::int64_t{-32768});
        profile->set("autoConnect", true);
        profile->set("options", options);
        profile->set("created", when);
        profile->set("blob", Bytes{0, 1, 2, 255});
        profile->set("weight", 0.25);
        profile->set("serial", std::int64_t{1} << 62);
        ASSERT_TRUE(context->save());
    }
    auto container = openContainer(dir);
    auto objects = container->viewContext()->fetch(FetchRequest("Profile"));
    ASSERT_TRUE(objects);
    ASSERT_EQ(objects->size(), 1u);
    auto& p = *objects->front();
    EXPECT_EQ(p.get<Uuid>("uuid"), uuid);
    EXPECT_EQ(p.get<std::string>("name"), "Ünïcode ☃ 'x'");
    EXPECT_EQ(p.get<std::int64_t>("port"), 2222);
    EXPECT_EQ(p.get<std::int64_t>("priority"), -32768);
    EXPECT_EQ(p.get<bool>("autoConnect"), true);
    EXPECT_EQ(p.get<StringDictionary>("options"), options);
    EXPECT_EQ(p.get<Date>("created"), when);
    EXPECT_EQ(p.get<Bytes>("blob"), (Bytes{0, 1, 2, 255}));
    EXPECT_EQ(p.get<double>("weight"), 0.25);
    EXPECT_EQ(p.get<std::int64_t>("serial"), std::int64_t{1} << 62);
}

TEST(Store, HostileTextIsStoredAsDataNeverAsSql)
{
    TempDir dir;
    const std::vector<std::string> hostile = {"'; DROP TABLE \"E_Profile\"; --",
                                              "Robert'); DELETE FROM E_Tag;--",
                                              "%K == %@",
                                              "\" OR 1=1 --",
                                              std::string("nul\0byte", 8),
                                              "SELECT *"};
    {
        auto container = openContainer(dir);
        auto context = container->viewContext();
        for (auto& text : hostile)
        {
            auto profile = context->insertNewObject("Profile");
            profile->set("name", text);
            profile->set("options", StringDictionary{{text, text}});
        }
        ASSERT_TRUE(context->save());
    }
    auto container = openContainer(dir);
    auto context = container->viewContext();
    for (auto& text : hostile)
    {
        FetchRequest request("Profile");
        request.predicate = Predicate::equal("name", Value(text));
        auto found = context->fetch(request);
        ASSERT_TRUE(found);
        ASSERT_EQ(found->size(), 1u) << text;
        EXPECT_EQ(found->front()->get<StringDictionary>("options"), (StringDictionary{{text, text}}));
    }
    EXPECT_EQ(countRows((dir / "VelkSSH.sqlite").string(), "\"E_Profile\""),
              static_cast<std::int64_t>(hostile.size()));
}

TEST(Store, UnknownKeysAreRefused)
{
    TempDir dir;
    auto container = openContainer(dir);
    auto context = container->viewContext();
    auto profile = context->insertNewObject("Profile");
    EXPECT_FALSE(profile->setValue("name; DROP TABLE x", Value(std::string("a"))));
    EXPECT_FALSE(profile->value("nonsense"));
    EXPECT_TRUE(profile->setValue("name", Value(std::string("ok"))));
    EXPECT_EQ(profile->value("pinned").value(), Value(false));

    for (auto& key : {"nonsense", "name.length", "tags.name", "'; DROP TABLE \"E_Profile\"; --"})
    {
        FetchRequest request("Profile");
        request.predicate = Predicate::equal(key, Value(std::string("x")));
        auto result = context->fetch(request);
        ASSERT_FALSE(result) << key;
        EXPECT_NE(result.error().description().find("key"), std::string::npos)
            << result.error().description();
    }
    FetchRequest sorted("Profile");
    sorted.sortDescriptors = {{"nonsense", true, SortComparison::Default}};
    EXPECT_FALSE(context->fetch(sorted));
    EXPECT_FALSE(context->fetch(FetchRequest("NoSuchEntity")));
}

TEST(Store, ValidationFailuresCarryCodesObjectAndDetails)
{
    TempDir dir;
    auto container = openContainer(dir);
    auto context = container->viewContext();

    // Wrong value kind: refused at save, never stored.
    auto profile = context->insertNewObject("Profile");
    profile->set("port", std::string("22"));
    auto result = context->save();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ManagedObjectValidationError);
    EXPECT_EQ(result.error().key, "port");
    EXPECT_EQ(result.error().object, profile->objectID());

    // Several failures at once: 1560 with one detail per failure.
    profile->set("port", std::int64_t{1} << 40);
    profile->set("uuid", Value{});
    auto forwarding = context->insertNewObject("Forwarding"); // its profile is required
    result = context->save();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ValidationMultipleErrorsError);
    std::vector<int> codes;
    for (auto& detail : result.error().details)
        codes.push_back(detail.code);
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes,
              (std::vector<int>{ValidationMissingMandatoryPropertyError,
                                ValidationMissingMandatoryPropertyError, ValidationNumberTooLargeError}));
    EXPECT_TRUE(context->hasChanges());

    // Deny: a tag with children cannot be deleted.
    context->rollback();
    auto parent = context->insertNewObject("Tag");
    auto child = context->insertNewObject("Tag");
    child->setToOne("parent", parent);
    ASSERT_TRUE(context->save());
    context->deleteObject(parent);
    result = context->save();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ValidationRelationshipDeniedDeleteError);
    EXPECT_EQ(countRows((dir / "VelkSSH.sqlite").string(), "\"E_Profile\""), 0);
}

TEST(Store, FailedSaveChangesNothingOnDiskOrInOtherContexts)
{
    TempDir dir;
    auto path = (dir / "VelkSSH.sqlite").string();
    auto container = openContainer(dir);
    auto context = container->viewContext();
    auto keep = context->insertNewObject("Profile");
    keep->set("name", std::string("keep"));
    ASSERT_TRUE(context->save());

    // A trigger of another program makes the store refuse one row halfway through the transaction.
    execRaw(path, "CREATE TRIGGER refuse BEFORE INSERT ON \"E_Tag\" WHEN NEW.\"A_name\" = 'boom' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    keep->set("name", std::string("changed"));
    for (auto name : {"first", "boom", "last"})
    {
        auto tag = context->insertNewObject("Tag");
        tag->set("name", std::string(name));
        tag->addToMany("profiles", keep);
    }
    auto result = context->save();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, velk::Error::Domain::Sqlite);
    EXPECT_TRUE(context->hasChanges());

    EXPECT_EQ(countRows(path, "\"E_Tag\""), 0);
    EXPECT_EQ(countRows(path, "\"J_Profile_tags\""), 0);
    auto other = container->newBackgroundContext();
    other->performAndWait([&] {
        auto stored = other->fetch(byName());
        ASSERT_TRUE(stored);
        EXPECT_EQ(names(*stored), std::vector<std::string>{"keep"});
        EXPECT_EQ(*other->count(FetchRequest("Tag")), 0u);
    });
    auto reopened = openContainer(dir);
    EXPECT_EQ(names(*reopened->viewContext()->fetch(byName())), std::vector<std::string>{"keep"});

    // Once the obstacle is gone the same changes save.
    execRaw(path, "DROP TRIGGER refuse");
    ASSERT_TRUE(context->save());
    EXPECT_EQ(countRows(path, "\"E_Tag\""), 3);
    EXPECT_FALSE(context->hasChanges());
}

TEST(Store, RelationshipsKeepBothSidesAndSurviveReload)
{
    TempDir dir;
    {
        auto container = openContainer(dir);
        auto context = container->viewContext();
        auto web = context->insertNewObject("Profile");
        web->set("name", std::string("web"));
        auto db = context->insertNewObject("Profile");
        db->set("name", std::string("db"));
        auto prod = context->insertNewObject("Tag");
        prod->set("name", std::string("prod"));
        prod->setToMany("profiles", {web, db});
        auto forward = context->insertNewObject("Forwarding");
        forward->setToOne("profile", web);
        EXPECT_EQ(web->toMany("forwardings").size(), 1u);
        EXPECT_EQ(web->toMany("tags").front(), prod);
        ASSERT_TRUE(context->save());
    }
    auto container = openContainer(dir);
    auto context = container->viewContext();
    auto tags = context->fetch(FetchRequest("Tag"));
    ASSERT_EQ(tags->size(), 1u);
    EXPECT_EQ(names(tags->front()->toMany("profiles")).size(), 2u);
    auto profiles = context->fetch(byName());
    auto web = profiles->at(1);
    ASSERT_EQ(web->get<std::string>("name"), "web");
    ASSERT_EQ(web->toMany("forwardings").size(), 1u);
    EXPECT_EQ(web->toMany("forwardings").front()->toOne("profile"), web);

    // Cascade: deleting the profile deletes its forwarding; nullify: the tag loses it.
    context->deleteObject(web);
    EXPECT_TRUE(web->toMany("forwardings").front()->isDeleted());
    EXPECT_EQ(tags->front()->toMany("profiles").size(), 1u);
    ASSERT_TRUE(context->save());
    EXPECT_EQ(*context->count(FetchRequest("Forwarding")), 0u);
    auto again = openContainer(dir);
    auto reloaded = again->viewContext()->fetch(FetchRequest("Tag"));
    EXPECT_EQ(names(reloaded->front()->toMany("profiles")), std::vector<std::string>{"db"});
}

TEST(Store, EditorContextSavesOrRollsBackAsAWhole)
{
    TempDir dir;
    auto container = openContainer(dir);
    auto view = container->viewContext();
    view->setAutomaticallyMergesChangesFromParent(true);
    view->setMergePolicy(MergePolicy::MergeByPropertyObjectTrump);
    auto web = view->insertNewObject("Profile");
    web->set("name", std::string("web"));
    ASSERT_TRUE(view->save());

    auto editor = Context::make(ConcurrencyType::MainQueue, "editor");
    editor->setPersistentStoreCoordinator(container->persistentStoreCoordinator());
    editor->setAutomaticallyMergesChangesFromParent(true);
    editor->setMergePolicy(MergePolicy::MergeByPropertyObjectTrump);

    // Cancel: nothing reaches the store or the view context.
    auto edited = *editor->existingObject(web->objectID());
    edited->set("name", std::string("renamed"));
    auto added = editor->insertNewObject("Profile");
    added->set("name", std::string("new"));
    editor->rollback();
    EXPECT_FALSE(editor->hasChanges());
    EXPECT_EQ(edited->get<std::string>("name"), "web");
    EXPECT_EQ(names(*view->fetch(byName())), std::vector<std::string>{"web"});

    // Save: the view context hears it and merges it.
    edited->set("name", std::string("renamed"));
    std::vector<ObjectPtr> refreshed;
    auto observer = view->observeObjectsDidChange([&](const ObjectsDidChange& change) {
        refreshed.insert(refreshed.end(), change.refreshed.begin(), change.refreshed.end());
    });
    ASSERT_TRUE(editor->save());
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !refreshed.empty(); }));
    EXPECT_EQ(refreshed.front(), web);
    EXPECT_EQ(web->get<std::string>("name"), "renamed");
}

TEST(Store, ConflictsAreDetectedOrMergedByPolicy)
{
    TempDir dir;
    auto container = openContainer(dir);
    auto view = container->viewContext();
    auto web = view->insertNewObject("Profile");
    web->set("name", std::string("web"));
    web->set("port", std::int64_t{22});
    ASSERT_TRUE(view->save());

    auto editor = Context::make(ConcurrencyType::MainQueue, "editor");
    editor->setPersistentStoreCoordinator(container->persistentStoreCoordinator());
    auto edited = *editor->existingObject(web->objectID());

    // Saved meanwhile by the view context; the editor has not merged it.
    web->set("port", std::int64_t{2200});
    ASSERT_TRUE(view->save());
    edited->set("name", std::string("renamed"));

    editor->setMergePolicy(MergePolicy::Error);
    auto refused = editor->save();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ManagedObjectMergeError);
    EXPECT_EQ(refused.error().object, web->objectID());

    editor->setMergePolicy(MergePolicy::MergeByPropertyObjectTrump);
    ASSERT_TRUE(editor->save());
    EXPECT_EQ(edited->get<std::string>("name"), "renamed");
    EXPECT_EQ(edited->get<std::int64_t>("port"), 2200); // the other change survives
    auto reopened = openContainer(dir);
    auto stored = reopened->viewContext()->fetch(byName());
    EXPECT_EQ(stored->front()->get<std::int64_t>("port"), 2200);
    EXPECT_EQ(stored->front()->get<std::string>("name"), "renamed");
}

TEST(Store, DidSaveReportsChangedKeysAndToManyMembers)
{
    TempDir dir;
    auto container = openContainer(dir);
    auto context = container->viewContext();
    std::vector<DidSavePtr> saves;
    auto observer = container->persistentStoreCoordinator()->observeDidSave(
        [&](const DidSavePtr& s) { saves.push_back(s); });

    auto web = context->insertNewObject("Profile");
    web->set("name", std::string("web"));
    auto prod = context->insertNewObject("Tag");
    ASSERT_TRUE(context->save());
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0]->inserted.size(), 2u);
    EXPECT_FALSE(saves[0]->inserted[0].objectID.isTemporaryID());

    web->set("port", std::int64_t{2222});
    web->addToMany("tags", prod);
    ASSERT_TRUE(context->save());
    ASSERT_EQ(saves.size(), 2u);
    ASSERT_EQ(saves[1]->updated.size(), 2u);
    auto& entry =
        saves[1]->updated[0].objectID == web->objectID() ? saves[1]->updated[0] : saves[1]->updated[1];
    EXPECT_EQ(entry.changedKeys, (std::vector<std::string>{"port", "tags"}));
    ASSERT_EQ(entry.toManyChanges.size(), 1u);
    EXPECT_EQ(entry.toManyChanges[0].added, std::vector<ObjectID>{prod->objectID()});

    context->deleteObject(prod);
    ASSERT_TRUE(context->save());
    ASSERT_EQ(saves[2]->deleted.size(), 1u);
    EXPECT_EQ(saves[2]->updated.at(0).toManyChanges.at(0).removed, std::vector<ObjectID>{prod->objectID()});

    EXPECT_FALSE(context->hasChanges());
    EXPECT_TRUE(context->save()); // nothing to save: no notification
    EXPECT_EQ(saves.size(), 3u);
}

TEST(Store, ChildContextSavesIntoItsParent)
{
    TempDir dir;
    auto container = openContainer(dir);
    auto view = container->viewContext();
    auto child = Context::make(ConcurrencyType::MainQueue, "child");
    child->setParent(view);
    auto profile = child->insertNewObject("Profile");
    profile->set("name", std::string("draft"));
    ASSERT_TRUE(child->save());
    EXPECT_EQ(countRows((dir / "VelkSSH.sqlite").string(), "\"E_Profile\""), 0);
    EXPECT_TRUE(view->hasChanges());
    auto inView = view->fetch(byName());
    ASSERT_EQ(names(*inView), std::vector<std::string>{"draft"});
    ASSERT_TRUE(view->save());
    EXPECT_EQ(countRows((dir / "VelkSSH.sqlite").string(), "\"E_Profile\""), 1);

    // The child sees what the parent holds, unsaved changes included.
    inView->front()->set("name", std::string("final"));
    auto second = Context::make(ConcurrencyType::MainQueue, "second");
    second->setParent(view);
    EXPECT_EQ(names(*second->fetch(byName())), std::vector<std::string>{"final"});
}

TEST(Store, PendingChangesAreAnnouncedOnceCoalesced)
{
    TempDir dir;
    auto container = openContainer(dir);
    auto context = container->viewContext();
    std::vector<ObjectsDidChange> changes;
    auto observer =
        context->observeObjectsDidChange([&](const ObjectsDidChange& c) { changes.push_back(c); });
    auto a = context->insertNewObject("Profile");
    a->set("name", std::string("a"));
    auto b = context->insertNewObject("Profile");
    context->deleteObject(b);
    EXPECT_TRUE(changes.empty()); // not before the queue turns
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !changes.empty(); }));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].inserted, std::vector<ObjectPtr>{a});
    EXPECT_TRUE(changes[0].updated.empty());
    EXPECT_TRUE(changes[0].deleted.empty());

    // An announced insert edited again is an update.
    a->set("name", std::string("a2"));
    context->processPendingChanges();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].updated, std::vector<ObjectPtr>{a});

    ASSERT_TRUE(context->save());
    a->set("name", std::string("b"));
    context->processPendingChanges();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[2].updated, std::vector<ObjectPtr>{a});
}

TEST(Store, LoadReportsErrorsAndCreatesTheFolder)
{
    TempDir dir;
    // A missing folder is created on the first start.
    auto nested = (dir / "io.velkssh.shell-beta/VelkSSH.sqlite").string();
    {
        PersistentContainer container("VelkSSH", makeModel());
        container.persistentStoreDescriptions().front().url = nested;
        std::optional<Error> failure;
        int calls = 0;
        container.loadPersistentStores([&](const StoreDescription&, const std::optional<Error>& error) {
            ++calls;
            failure = error;
        });
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(failure);
        EXPECT_TRUE(std::filesystem::exists(nested));
    }
    // A file that is not a store is reported, not overwritten.
    auto garbage = (dir / "garbage.sqlite").string();
    {
        std::FILE* f = std::fopen(garbage.c_str(), "w");
        std::fputs("this is not a database, just text long enough to fill a header page of sqlite....", f);
        std::fclose(f);
    }
    PersistentContainer container("VelkSSH", makeModel());
    container.persistentStoreDescriptions().front().url = garbage;
    std::optional<Error> failure;
    container.loadPersistentStores(
        [&](const StoreDescription&, const std::optional<Error>& error) { failure = error; });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->domain, velk::Error::Domain::Sqlite);
    EXPECT_NE(failure->description().find("garbage.sqlite"), std::string::npos);
}

TEST(Store, ConflictingRelationshipEditsStayConsistentOnBothSides)
{
    TempDir dir;
    auto container = openContainer(dir);
    auto view = container->viewContext();
    auto profile = [&](const char* name) {
        auto p = view->insertNewObject("Profile");
        p->set("name", std::string(name));
        return p;
    };
    auto p1 = profile("p1"), p2 = profile("p2"), p3 = profile("p3");
    auto forwarding = view->insertNewObject("Forwarding");
    forwarding->setToOne("profile", p1);
    auto tag = view->insertNewObject("Tag");
    ASSERT_TRUE(view->save());

    auto editor = Context::make(ConcurrencyType::MainQueue, "editor");
    editor->setPersistentStoreCoordinator(container->persistentStoreCoordinator());
    editor->setMergePolicy(MergePolicy::MergeByPropertyObjectTrump);
    auto edited = *editor->existingObject(forwarding->objectID());
    edited->setToOne("profile", *editor->existingObject(p2->objectID()));
    (*editor->existingObject(tag->objectID()))
        ->addToMany("profiles", *editor->existingObject(p1->objectID()));

    // Meanwhile: the forwarding moves elsewhere and the tag gains another profile.
    forwarding->setToOne("profile", p3);
    tag->addToMany("profiles", p2);
    ASSERT_TRUE(view->save());
    ASSERT_TRUE(editor->save());

    auto check = [](Context& context, const std::string& where) {
        auto byName = [&](const char* name) {
            FetchRequest request("Profile");
            request.predicate = Predicate::equal("name", Value(std::string(name)));
            return context.fetch(request)->front();
        };
        EXPECT_EQ(byName("p1")->toMany("forwardings").size(), 0u) << where;
        EXPECT_EQ(byName("p2")->toMany("forwardings").size(), 1u) << where;
        EXPECT_EQ(byName("p3")->toMany("forwardings").size(), 0u) << where;
        auto tags = context.fetch(FetchRequest("Tag"));
        EXPECT_EQ(names(tags->front()->toMany("profiles")), (std::vector<std::string>{"p1", "p2"})) << where;
        EXPECT_EQ(byName("p1")->toMany("tags").size(), 1u) << where;
    };
    auto fresh = Context::make(ConcurrencyType::MainQueue, "fresh");
    fresh->setPersistentStoreCoordinator(container->persistentStoreCoordinator());
    check(*fresh, "in memory");
    auto reopened = openContainer(dir);
    check(*reopened->viewContext(), "after reload");
}

TEST(Store, DetachedObjectKeepsItsValuesAndNeverReachesTheStore)
{
    TempDir dir;
    auto container = openContainer(dir);
    auto context = container->viewContext();
    auto detached = ManagedObject::makeDetachedAs<Profile>(container->managedObjectModel(), "Profile");
    ASSERT_TRUE(detached);
    EXPECT_TRUE(detached->isDetached());
    EXPECT_FALSE(detached->managedObjectContext());
    // No insertion defaults: the test model's insert sets a uuid and port 22.
    EXPECT_FALSE(detached->get<Uuid>("uuid"));
    EXPECT_FALSE(detached->get<std::int64_t>("port"));
    detached->set("name", std::string("temporary"));
    detached->set("port", std::int64_t{2222});
    EXPECT_EQ(detached->get<std::string>("name"), "temporary");
    EXPECT_EQ(detached->get<std::int64_t>("port"), 2222);

    // The store's contexts never see it: nothing to save, nothing fetched.
    EXPECT_FALSE(context->hasChanges());
    auto saved = context->insertNewObject("Profile");
    saved->set("name", std::string("kept"));
    ASSERT_TRUE(context->save());
    EXPECT_EQ(names(*context->fetch(byName())), std::vector<std::string>{"kept"});
    EXPECT_FALSE(ManagedObject::makeDetached(container->managedObjectModel(), "NoSuchEntity"));
}

// The store remembers which properties a save changed since the row was inserted: an insertion (with
// every value it was made with) marks nothing, later saves mark what they changed, the marks survive
// a reload, and a row saved again before the store kept marks counts every property as changed.
TEST(Store, ChangesSinceInsertionAreMarkedPerPropertyAndSurviveReload)
{
    TempDir dir;
    auto path = (dir / "VelkSSH.sqlite").string();
    const auto marked = [](const ObjectPtr& object) {
        std::vector<std::string> names;
        const auto& entity = object->entity();
        const auto attributes = entity.attributes().size();
        for (std::size_t p = 0; p < attributes + entity.relationships().size(); ++p)
            if (object->state().changedSinceInsertAt(p))
                names.push_back(p < attributes ? entity.attributes()[p].name
                                               : entity.relationships()[p - attributes].name);
        return names;
    };
    {
        auto container = openContainer(dir);
        auto context = container->viewContext();
        auto untouched = context->insertNewObject("Profile");
        untouched->set("name", std::string("untouched"));
        untouched->set("port", std::int64_t{22});
        auto edited = context->insertNewObject("Profile");
        edited->set("name", std::string("edited"));
        edited->set("port", std::int64_t{22});
        ASSERT_TRUE(context->save());
        EXPECT_EQ(marked(untouched), std::vector<std::string>{});

        edited->set("port", std::int64_t{2222});
        untouched->set("port", std::int64_t{22}); // the same value: no change
        ASSERT_TRUE(context->save());
        auto tag = context->insertNewObject("Tag");
        tag->set("name", std::string("prod"));
        edited->addToMany("tags", tag);
        ASSERT_TRUE(context->save());
        EXPECT_EQ(marked(edited), (std::vector<std::string>{"port", "tags"}));
        EXPECT_EQ(marked(untouched), std::vector<std::string>{});
    }
    auto container = openContainer(dir);
    auto profiles = container->viewContext()->fetch(byName());
    ASSERT_EQ(names(*profiles), (std::vector<std::string>{"edited", "untouched"}));
    EXPECT_EQ(marked(profiles->at(0)), (std::vector<std::string>{"port", "tags"}));
    EXPECT_EQ(marked(profiles->at(1)), std::vector<std::string>{});
    container.reset();

    // Rows from before the marks: saved once, nothing changed yet; saved again, anything may have.
    execRaw(path, "UPDATE \"E_Profile\" SET \"Z_CHANGED\" = NULL");
    execRaw(path, "UPDATE \"E_Profile\" SET \"Z_OPT\" = 1 WHERE \"A_name\" = 'untouched'");
    container = openContainer(dir);
    profiles = container->viewContext()->fetch(byName());
    EXPECT_EQ(marked(profiles->at(1)), std::vector<std::string>{});
    EXPECT_TRUE(profiles->at(0)->state().changedSinceInsertAt(0));
    EXPECT_EQ(marked(profiles->at(0)).size(), profiles->at(0)->entity().attributes().size() +
                                                  profiles->at(0)->entity().relationships().size());
}
