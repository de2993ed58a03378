// The store conveniences, imports, attribute JSON, the change observer and the queryable types, on a
// temporary SQLite file.

#include <ZaviDodeZaz/Attributes.hpp>
#include <ZaviDodeZaz/ContextHelpers.hpp>
#include <ZaviDodeZaz/ContextObserver.hpp>
#include <ZaviDodeZaz/Importing.hpp>
#include <ZaviDodeZaz/QueryableAttributeType.hpp>

#include <DeroData/PersistentContainer.hpp>
#include <Dispatch/Dispatch.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

using namespace derodata;
using namespace zavidodezaz;
using nlohmann::json;

namespace
{

// A profile keyed by its UUID attribute, with accessors of its own.
class Profile : public ManagedObject
{
  public:
    using ImportSource = json;
    using UniqueIDType = Uuid;
    // Imports match existing Profile rows on uuid, so a source carrying a saved row's uuid updates
    // that row in place.
    static constexpr std::string_view entityName = "Profile";
    static constexpr std::string_view uniqueIDAttributeName = "uuid";

    // There are three outcomes: an error when the source has "fail", an empty optional when uuid
    // is absent or not text, or the parsed value. An empty result makes the import skip the
    // source.
    static Expected<std::optional<Uuid>> uniqueID(const json& source, Context&)
    {
        if (source.contains("fail"))
            return fail(Error::logic("read uuid", "refused by the test"));
        if (!source.contains("uuid") || !source["uuid"].is_string())
            return std::optional<Uuid>();
        return Uuid::parse(source["uuid"].get<std::string>());
    }
    // A source with "locked" set true is declined, so the import returns null and the existing row
    // keeps its values.
    static bool shouldUpdate(const json& source, Context&) { return !source.value("locked", false); }
    Expected<void> update(const json& source, Context&)
    {
        // The object is already inserted when this fails, which lets the failure case show the
        // insert is not undone.
        if (source.value("broken", false))
            return fail(Error::logic("import profile", "broken record"));
        setAttributes(*this, source);
        return {};
    }
    // A missing uuid reads as a default-constructed Uuid.
    Uuid uniqueIDValue() const { return get<Uuid>("uuid").value_or(Uuid{}); }
    void setUniqueIDValue(const Uuid& id) { set("uuid", id); }

  protected:
    // Every inserted Profile gets a fresh random uuid, so two inserts differ unless one is set.
    void awakeFromInsert() override { setPrimitiveValue("uuid", Uuid::random()); }
};

// A tag keyed by its name through the library's default accessors.
class Tag : public ManagedObject
{
  public:
    using ImportSource = json;
    using UniqueIDType = std::string;
    static constexpr std::string_view entityName = "Tag";
    static constexpr std::string_view uniqueIDAttributeName = "name";

    static Expected<std::optional<std::string>> uniqueID(const json& source, Context&)
    {
        // Without a name there is no key, and the import skips the source.
        if (!source.contains("name"))
            return std::optional<std::string>();
        return std::optional<std::string>(source["name"].get<std::string>());
    }
    Expected<void> update(const json& source, Context&)
    {
        set("note", source.value("note", std::string()));
        return {};
    }
};

// Has no unique identifier: sources are filtered by shouldImport and applied by populate, so a
// source without bindPort yields no object.
class Forwarding : public ManagedObject
{
  public:
    using ImportSource = json;
    static constexpr std::string_view entityName = "Forwarding";
    static bool shouldImport(const json& source, Context&) { return source.contains("bindPort"); }
    Expected<void> populate(const json& source, Context&)
    {
        set("bindPort", source["bindPort"].get<std::int64_t>());
        return {};
    }
};

// Profile and Tag form a many-to-many pair whose inverses nullify on delete. Profile's port
// defaults to 22, which a fresh profile reports in its attribute JSON.
std::shared_ptr<const Model> makeModel()
{
    Model model("VelkSSH");
    model.addEntity<Profile>("Profile")
        .addAttribute({"uuid", AttributeType::UUID, true, {}})
        .addAttribute({"name", AttributeType::String, true, {}})
        .addAttribute({"port", AttributeType::Integer32, true, Value(std::int64_t{22})})
        .addAttribute({"autoConnect", AttributeType::Boolean, true, {}})
        .addAttribute({"options", AttributeType::Dictionary, true, {}})
        .addRelationship({"tags", "Tag", "profiles", true, true, DeleteRule::Nullify});
    model.addEntity<Tag>("Tag")
        .addAttribute({"name", AttributeType::String, true, {}})
        .addAttribute({"note", AttributeType::String, true, {}})
        .addRelationship({"profiles", "Profile", "tags", true, true, DeleteRule::Nullify});
    model.addEntity<Forwarding>("Forwarding").addAttribute({"bindPort", AttributeType::Integer32, true, {}});
    return std::move(model).finish();
}

// Each Store owns a SQLite file in its own fresh temporary directory, so no two tests share rows.
struct Store
{
    std::filesystem::path dir;
    std::unique_ptr<PersistentContainer> container;
    std::shared_ptr<Context> view;

    Store()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable
        // string and dir is taken from it afterwards.
        auto pattern = (std::filesystem::temp_directory_path() / "zavidodezaz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
        container = std::make_unique<PersistentContainer>("VelkSSH", makeModel());
        container->persistentStoreDescriptions().front().url = (dir / "VelkSSH.sqlite").string();
        // Any load error aborts rather than letting the test run with no store.
        container->loadPersistentStores([](const StoreDescription&, const std::optional<Error>& error) {
            if (error)
                std::abort();
        });
        view = container->viewContext();
    }
    ~Store()
    {
        // The contexts and container are released before the directory is removed. The error_code
        // overload keeps a failed cleanup from throwing out of the destructor.
        view.reset();
        container.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Returns a separate main-queue context on the same coordinator. It sees saved rows but not
    // the view's unsaved changes, and its notifications have a different sender from the view's.
    std::shared_ptr<Context> sibling()
    {
        auto context = Context::make(ConcurrencyType::MainQueue, "editor");
        context->setPersistentStoreCoordinator(container->persistentStoreCoordinator());
        return context;
    }
};

// Pads n to twelve digits in the last group, so uuidText(1) ends in 000000000001.
std::string uuidText(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

} // namespace

TEST(ContextHelpers, CounterpartsSavingAndFetches)
{
    Store store;
    auto& view = *store.view;
    // A fresh store has no changes, so saveIfNeeded returns false and both fetches come back
    // empty.
    EXPECT_EQ(*saveIfNeeded(view), false);
    EXPECT_EQ(*fetchAll<Profile>(view, std::nullopt, std::nullopt), std::vector<std::shared_ptr<Profile>>{});
    EXPECT_EQ(*fetchFirst<Profile>(view, std::nullopt, std::nullopt), nullptr);

    // An editor's unsaved insert has no row yet; once saved it is found, as T or not at all.
    auto editor = store.sibling();
    auto draft = editor->insert<Profile>("Profile");
    EXPECT_EQ(existingObject(view, draft), nullptr);
    EXPECT_FALSE(draft->objectID().isTemporaryID()); // the lookup obtained a permanent identifier
    ASSERT_EQ(*saveIfNeeded(*editor), true);
    auto inView = existingObject<Profile>(view, draft);
    ASSERT_NE(inView, nullptr);
    EXPECT_EQ(inView->get<Uuid>("uuid"), draft->get<Uuid>("uuid"));
    // A counterpart of another class reads as null through the typed lookup.
    EXPECT_EQ(existingObject<Tag>(view, draft), nullptr);

    // An object saved into a parent but not the store is found there.
    auto child = Context::make(ConcurrencyType::MainQueue, "child");
    child->setParent(store.view);
    auto childTag = child->insert<Tag>("Tag");
    ASSERT_TRUE(child->save());
    // The child saved into its parent, the view, not into the store, and the lookup finds it
    // there. The view then has changes, so the next saveIfNeeded returns true.
    EXPECT_NE(existingObject(view, childTag), nullptr);
    ASSERT_EQ(*saveIfNeeded(view), true);

    // A deleted row has no counterpart; deleting through a context without one changes nothing.
    view.deleteObject(inView);
    ASSERT_TRUE(view.save());
    auto other = store.sibling();
    EXPECT_EQ(existingObject(*other, draft), nullptr);
    // other finds no counterpart for the deleted row, so deleteExisting leaves it with no changes.
    deleteExisting(*other, draft);
    EXPECT_FALSE(other->hasChanges());
}

TEST(ContextHelpers, FetchedResultsConveniences)
{
    Store store;
    for (auto name : {"a", "b"})
        store.view->insert<Tag>("Tag")->set("name", std::string(name));
    ASSERT_TRUE(store.view->save());
    FetchRequest request("Tag");
    request.predicate = Predicate::equal("name", Value(std::string("a")));
    request.sortDescriptors = {{"name", true, SortComparison::Default}};
    // The named cache is what performRefetch deletes before refetching.
    FetchedResultsController controller(store.view, request, {}, "tags-cache");
    EXPECT_EQ(numberOfSections(controller), 0u);
    EXPECT_EQ(numberOfObjects(controller), 0u);
    ASSERT_TRUE(controller.performFetch());
    EXPECT_EQ(numberOfObjects(controller), 1u);
    // With no predicate the refetch matches both tags, in one section.
    ASSERT_TRUE(performRefetch(controller, std::nullopt));
    EXPECT_EQ(numberOfSections(controller), 1u);
    EXPECT_EQ(numberOfObjects(controller), 2u);
    // A predicate on an unknown key makes the fetch fail, and the two objects from the last fetch
    // stay.
    auto refused = performRefetch(controller, Predicate::equal("no such key", Value{}));
    EXPECT_FALSE(refused);
    EXPECT_EQ(numberOfObjects(controller), 2u);
}

TEST(Importing, UniqueBatchLastSourceWinsInFirstAppearanceOrder)
{
    Store store;
    auto& view = *store.view;
    auto existing = view.insert<Profile>("Profile");
    existing->set("uuid", *Uuid::parse(uuidText(2)));
    existing->set("name", std::string("old"));
    ASSERT_TRUE(view.save());

    // Five sources: uuid 1 twice ("first", then "third"), uuid 2 matching the saved row, one
    // without a uuid, and uuid 3. The result keeps each uuid's first position with its last
    // source's values: [uuid 1 "third", the existing row "updated"].
    std::vector<json> sources = {
        {{"uuid", uuidText(1)}, {"name", "first"}},
        {{"uuid", uuidText(2)}, {"name", "updated"}},
        {{"name", "no identifier"}},
        {{"uuid", uuidText(1)}, {"name", "third"}},
        {{"uuid", uuidText(3)}, {"name", "removed by preprocessing"}},
    };
    // The callback receives the sources keyed by unique ID and returns the map to import. Erasing
    // uuid 3 here keeps it out of the result.
    auto result = importUniqueObjects<Profile>(
        view, sources, [](SourcesByID<Profile> map) -> Expected<SourcesByID<Profile>> {
            map.erase(*Uuid::parse(uuidText(3)));
            return map;
        });
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[0]->get<std::string>("name"), "third");
    EXPECT_EQ((*result)[0]->get<Uuid>("uuid"), Uuid::parse(uuidText(1)));
    EXPECT_EQ((*result)[1], existing); // updated in place, not duplicated
    EXPECT_EQ(existing->get<std::string>("name"), "updated");
    // Two rows in total, the saved one and one new: the repeated uuid 1 did not create a second
    // row.
    EXPECT_EQ(*view.count(FetchRequest("Profile")), 2u);
    EXPECT_FALSE(view.fetch(FetchRequest("Profile"))->empty());

    auto empty = importUniqueObjects<Profile>(view, std::vector<json>{});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Tags keyed by name through the default accessors.
    auto tags = importUniqueObjects<Tag>(
        view,
        std::vector<json>{{{"name", "prod"}}, {{"name", "dev"}}, {{"name", "prod"}, {"note", "again"}}});
    ASSERT_TRUE(tags);
    ASSERT_EQ(tags->size(), 2u);
    EXPECT_EQ((*tags)[0]->get<std::string>("note"), "again");
    ASSERT_TRUE(view.save());
    // Once saved, importing "prod" again returns the same object rather than a new row.
    auto again =
        importUniqueObjects<Tag>(view, std::vector<json>{{{"name", "prod"}, {"note", "third time"}}});
    EXPECT_EQ(again->front(), (*tags)[0]);
}

TEST(Importing, SingleImportsDeclinesAndFailures)
{
    Store store;
    auto& view = *store.view;
    json record = {{"uuid", uuidText(7)}, {"name", "web"}};
    auto created = importUniqueObject<Profile>(view, record);
    ASSERT_TRUE(created && *created);
    // The same uuid returns the same object, updated to the new name.
    auto again = importUniqueObject<Profile>(view, json{{"uuid", uuidText(7)}, {"name", "web 2"}});
    EXPECT_EQ(*again, *created);
    EXPECT_EQ((*created)->get<std::string>("name"), "web 2");

    auto locked =
        importUniqueObject<Profile>(view, json{{"uuid", uuidText(7)}, {"name", "x"}, {"locked", true}});
    ASSERT_TRUE(locked);
    EXPECT_EQ(*locked, nullptr);
    EXPECT_EQ((*created)->get<std::string>("name"), "web 2");
    // No uuid means no import and a null result, while "fail" makes the unique-ID read fail the
    // whole call.
    EXPECT_EQ(*importUniqueObject<Profile>(view, json{{"name", "no id"}}), nullptr);
    EXPECT_FALSE(importUniqueObject<Profile>(view, json{{"fail", true}}));

    // A failed populate reaches the caller; the new object stays inserted.
    auto before = view.insertedObjects().size();
    auto broken = importUniqueObject<Profile>(view, json{{"uuid", uuidText(8)}, {"broken", true}});
    ASSERT_FALSE(broken);
    EXPECT_EQ(view.insertedObjects().size(), before + 1);

    // Three sources, the middle one without bindPort, give two objects in source order, 80 and
    // 443.
    auto forwardings = importObjects<Forwarding>(
        view, std::vector<json>{{{"bindPort", 80}}, {{"other", 1}}, {{"bindPort", 443}}});
    ASSERT_TRUE(forwardings);
    ASSERT_EQ(forwardings->size(), 2u);
    EXPECT_EQ((*forwardings)[1]->get<std::int64_t>("bindPort"), 443);
    EXPECT_EQ(*importObject<Forwarding>(view, json{{"x", 1}}), nullptr);
    // updateObject rewrites an existing object from a source, here replacing 80 with 8080.
    ASSERT_TRUE(updateObject(view, *(*forwardings)[0], json{{"bindPort", 8080}}));
    EXPECT_EQ((*forwardings)[0]->get<std::int64_t>("bindPort"), 8080);
}

TEST(Attributes, JsonOutInAndCopy)
{
    Store store;
    auto& view = *store.view;
    auto profile = view.insert<Profile>("Profile");
    profile->set("uuid", *Uuid::parse(uuidText(1)));
    // An unset Boolean appears as null, an unset string is left out, and port shows its default
    // 22.
    auto out = attributeDictionary(*profile);
    EXPECT_TRUE(out.at("autoConnect").is_null());
    EXPECT_FALSE(out.contains("name"));
    EXPECT_EQ(out.at("uuid"), "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(out.at("port"), 22);

    profile->set("name", std::string("web"));
    profile->set("autoConnect", true);
    setAttributes(*profile, json{{"port", 2222}, {"uuid", "not a uuid"}, {"options", {{"A", "b"}}}});
    EXPECT_EQ(profile->get<std::string>("name"), std::nullopt); // missing text member clears
    EXPECT_EQ(profile->get<bool>("autoConnect"), true);         // missing Boolean keeps its value
    EXPECT_TRUE(isNil(profile->attributeValue("uuid")));        // text that is not a UUID clears
    EXPECT_EQ(profile->get<StringDictionary>("options"), (StringDictionary{{"A", "b"}}));
    EXPECT_EQ(profile->get<std::int64_t>("port"), 2222);

    // A value of the wrong kind is kept in memory but refused at save, never stored.
    auto refused =
        setAttributes(*profile, json{{"port", "22"}, {"autoConnect", 1}, {"name", json::array({1})}});
    // Only name is reported. Port's text is taken in memory and fails the save with a validation
    // error on port; the integer 1 leaves the Boolean true.
    EXPECT_EQ(refused, std::vector<std::string>{"name"});
    EXPECT_EQ(profile->get<bool>("autoConnect"), true);
    auto saved = view.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, ManagedObjectValidationError);
    EXPECT_EQ(saved.error().key, "port");
    // Rollback discards the refused values so the inserts below start from a clean context.
    view.rollback();

    auto source = view.insert<Profile>("Profile");
    auto copy = view.insert<Profile>("Profile");
    source->set("name", std::string("source"));
    source->set("port", Value{});
    copy->set("port", std::int64_t{2022});
    // uuid is excluded, so each object keeps the random uuid it got on insert.
    copyAttributes(*source, *copy, {"uuid"});
    EXPECT_EQ(copy->get<std::string>("name"), "source");
    EXPECT_EQ(copy->get<std::int64_t>("port"), 2022); // no value in the source: left alone
    EXPECT_NE(copy->get<Uuid>("uuid"), source->get<Uuid>("uuid"));

    // Primitive access brackets the hooks; a failing transformer stores nothing.
    auto stored = changePrimitiveValue(
        *copy, std::string("x"), "name",
        [](std::string) -> Expected<Value> { return fail(Error::logic("t", "no")); }, [](const Value&) {});
    // The transformer's failure is returned and the name stays "source", which a raw primitive
    // read confirms.
    EXPECT_FALSE(stored);
    EXPECT_EQ(copy->get<std::string>("name"), "source");
    EXPECT_EQ(accessPrimitiveValue(*copy, "name"), Value(std::string("source")));

    ASSERT_TRUE(view.save());
    copy->set("name", std::string("changed"));
    // Merging keeps the unsaved "changed"; refreshing as a fault drops it and reads the saved
    // "source" back.
    refreshAndMerge(*copy);
    EXPECT_EQ(copy->get<std::string>("name"), "changed");
    refreshAsFault(*copy);
    EXPECT_EQ(copy->get<std::string>("name"), "source");
}

// misfitAttributes names exactly the members that setAttributes cannot turn into a value the save takes.
TEST(Attributes, MisfitsAreWhatTheSaveWouldRefuse)
{
    struct Case
    {
        const char* name;
        json values;
        std::vector<std::string> misfits;
    };
    // Port is Integer32: 2147483647 and -2147483648 fit, one beyond either end does not, and 22.0
    // is refused though whole. Options must be a JSON object of text values.
    const Case cases[] = {
        {"fits", {{"name", "web"}, {"port", 2147483647}, {"options", {{"A", "b"}}}}, {}},
        {"nullAndMissingClear", {{"name", nullptr}}, {}},
        {"booleansAndUUIDsAreNeverStoredWrong", {{"autoConnect", 1}, {"uuid", 5}}, {}},
        {"lowestPort", {{"port", -2147483648LL}}, {}},
        {"portAsText", {{"port", "22"}}, {"port"}},
        {"portAsFraction", {{"port", 22.5}}, {"port"}},
        {"portAsWholeFloat", {{"port", 22.0}}, {"port"}},
        {"portBeyond32Bits", {{"port", 2147483648LL}}, {"port"}},
        {"portBelow32Bits", {{"port", -2147483649LL}}, {"port"}},
        {"portBeyond64Bits", {{"port", 18446744073709551615ULL}}, {"port"}},
        {"nameAsNumber", {{"name", 5}, {"port", 1}}, {"name"}},
        {"optionsAsText", {{"options", "A=b"}}, {"options"}},
        {"optionsWithNumber", {{"options", {{"A", 1}}}}, {"options"}},
        {"optionsAsArray", {{"name", json::array()}, {"options", json::array()}}, {"name", "options"}},
    };
    Store store;
    auto& view = *store.view;
    auto profile = view.insert<Profile>("Profile");
    const auto& entity = profile->entity();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(misfitAttributes(entity, c.values), c.misfits);
        auto refused = setAttributes(*profile, c.values);
        const bool saved = view.save().has_value();
        // A case passes when setAttributes refuses nothing and the save succeeds exactly when no
        // misfit was expected.
        EXPECT_EQ(saved && refused.empty(), c.misfits.empty());
        // Rollback after each case keeps one case's values from reaching the next.
        view.rollback();
    }
    // A key named in the last argument is not reported, and a JSON value that is not an object
    // yields no misfits.
    EXPECT_TRUE(misfitAttributes(entity, {{"port", "22"}}, {"port"}).empty());
    EXPECT_TRUE(misfitAttributes(entity, json::array({1})).empty());
}

TEST(ContextObserver, ChangeBlockAndPerObjectActions)
{
    Store store;
    auto& view = *store.view;
    auto profile = view.insert<Profile>("Profile");
    auto tag = view.insert<Tag>("Tag");
    ASSERT_TRUE(view.save());

    DeroDataContextObserver observer(store.view);
    std::vector<std::vector<DeroDataObserverObjectChange::Kind>> blocks;
    observer.contextChangeBlock = [&](const foundation::Notification&,
                                      const std::vector<DeroDataObserverObjectChange>& changes) {
        blocks.emplace_back();
        for (auto& change : changes)
            blocks.back().push_back(change.kind);
    };
    std::vector<std::string> calls;
    auto record = [&](std::string label) {
        return [&calls, label](const ObjectPtr&, DeroDataContextObserverState state) {
            calls.push_back(label + ":" + std::to_string(state.rawValue));
        };
    };
    // Three actions on profile, for All, Refreshed and Inserted; unobserving Updated later removes
    // only the All one.
    observer.observeObject(profile, DeroDataContextObserverState::All, record("all"));
    observer.observeObject(profile, DeroDataContextObserverState::Refreshed, record("refreshed"));
    observer.observeObject(profile, DeroDataContextObserverState::Inserted, record("inserted"));

    // Posted as the context posts: object the context, the four sets in the user info.
    auto post = [&](foundation::UserInfo info) {
        foundation::NotificationCenter::defaultCenter().post(ObjectsDidChangeNotification, store.view.get(),
                                                             std::move(info));
    };
    foundation::UserInfo both{{UpdatedObjectsKey, std::vector<ObjectPtr>{profile}},
                              {RefreshedObjectsKey, std::vector<ObjectPtr>{profile}}};
    // profile is both updated and refreshed: the All action fires once with Updated, the Refreshed
    // action with Refreshed, and the Inserted action not at all.
    post(both);
    EXPECT_EQ(calls, (std::vector<std::string>{"all:2", "refreshed:8"}));

    // A value that is not an object list reads as empty, so the change block still runs, with no
    // changes.
    post({{InsertedObjectsKey, std::string("not a set")}});
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(blocks[1].empty());
    auto other = store.sibling();
    // The sender is the sibling, not the observed view, so the notification center does not
    // deliver this to the observer.
    foundation::NotificationCenter::defaultCenter().post(ObjectsDidChangeNotification, other.get(), both);
    EXPECT_EQ(blocks.size(), 2u); // another context's notification is not observed

    observer.unobserveObject(profile, DeroDataContextObserverState::Updated);
    ASSERT_EQ(observer.actionsForManagedObjectID().at(profile->objectID()).size(), 2u);
    calls.clear();
    profile->set("name", std::string("renamed"));
    tag->set("name", std::string("t"));
    // Processing makes the view post its own notification holding the two updates, which reaches
    // the change block but no remaining action.
    view.processPendingChanges();
    EXPECT_TRUE(calls.empty()); // the remaining actions want refreshes and inserts only
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[2].size(), 2u);

    // When disabled, the handler returns before the change block, so neither blocks nor calls
    // grow.
    observer.enabled = false;
    post(both);
    EXPECT_EQ(blocks.size(), 3u);
    EXPECT_TRUE(calls.empty());

    observer.enabled = true;
    observer.unobserveObject(profile, DeroDataContextObserverState::All);
    EXPECT_TRUE(observer.actionsForManagedObjectID().empty());
}

TEST(QueryableAttributeTypes, ConversionsAndAttributeTypes)
{
    auto uuid = *Uuid::parse("1E53939A-CBB0-4856-9915-7BD250382165");
    auto native = QueryableAttributeType<Uuid>::toNative(uuid);
    // The UUID is stored as lowercase text, and reading accepts either case.
    EXPECT_EQ(native, Value(std::string("1e53939a-cbb0-4856-9915-7bd250382165")));
    EXPECT_EQ(QueryableAttributeType<Uuid>::fromNative(native), uuid);
    EXPECT_EQ(
        QueryableAttributeType<Uuid>::fromNative(Value(std::string("1E53939A-CBB0-4856-9915-7BD250382165"))),
        uuid);
    EXPECT_EQ(QueryableAttributeType<Uuid>::fromNative(Value(std::string("nope"))), std::nullopt);
    // Any nonzero double reads as true.
    EXPECT_EQ(QueryableAttributeType<bool>::fromNative(Value(0.0)), false);
    EXPECT_EQ(QueryableAttributeType<bool>::fromNative(Value(0.5)), true);
    // An int8_t attribute is stored in the 16-bit integer type.
    EXPECT_EQ(QueryableAttributeType<std::int8_t>::rawAttributeType, AttributeType::Integer16);
    EXPECT_EQ(QueryableAttributeType<std::int16_t>::rawAttributeType, AttributeType::Integer16);
    EXPECT_EQ(static_cast<int>(QueryableAttributeType<std::int32_t>::rawAttributeType), 200);
    EXPECT_EQ(static_cast<int>(QueryableAttributeType<std::int64_t>::rawAttributeType), 300);
    EXPECT_EQ(static_cast<int>(QueryableAttributeType<float>::rawAttributeType), 600);
    EXPECT_EQ(QueryableAttributeType<std::int16_t>::fromNative(Value(std::int64_t{-5})), -5);
}

// Numbers a type cannot hold convert to nothing, never to a wrapped or undefined value.
TEST(QueryableAttributeTypes, NumbersOutOfRangeConvertToNothing)
{
    constexpr double Nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double Inf = std::numeric_limits<double>::infinity();
    // 2^63 is one past the largest int64_t, so it converts to nothing, while -2^63 is exactly the
    // smallest and converts.
    constexpr double TwoTo63 = 9223372036854775808.0;
    struct Case
    {
        const char* name;
        Value stored;
        std::optional<std::int16_t> int16;
        std::optional<std::int32_t> int32;
        std::optional<std::int64_t> int64;
    };
    // Doubles truncate toward zero (-3.9 to -3, 32767.9 to 32767) and give nothing when the
    // truncated value falls outside the type: 32768.0 fits int32 but not int16. true reads as 1,
    // and text never converts.
    const Case cases[] = {
        {"nan", Value(Nan), {}, {}, {}},
        {"infinity", Value(Inf), {}, {}, {}},
        {"minusInfinity", Value(-Inf), {}, {}, {}},
        {"huge", Value(1e300), {}, {}, {}},
        {"hugeNegative", Value(-1e300), {}, {}, {}},
        {"twoTo63", Value(TwoTo63), {}, {}, {}},
        {"minusTwoTo63", Value(-TwoTo63), {}, {}, std::numeric_limits<std::int64_t>::min()},
        {"fractionCutOff", Value(-3.9), -3, -3, -3},
        {"justBelowInt16Limit", Value(32767.9), 32767, 32767, 32767},
        {"int16Limit", Value(32768.0), {}, 32768, 32768},
        {"wideInteger", Value(std::int64_t{40000}), {}, 40000, 40000},
        {"int32Limit", Value(std::int64_t{-2147483649LL}), {}, {}, -2147483649LL},
        {"boolean", Value(true), 1, 1, 1},
        {"text", Value(std::string("7")), {}, {}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QueryableAttributeType<std::int16_t>::fromNative(c.stored), c.int16);
        EXPECT_EQ(QueryableAttributeType<std::int32_t>::fromNative(c.stored), c.int32);
        EXPECT_EQ(QueryableAttributeType<std::int64_t>::fromNative(c.stored), c.int64);
    }
    // 200 exceeds int8_t's range, so it gives nothing.
    EXPECT_EQ(QueryableAttributeType<std::int8_t>::fromNative(Value(std::int64_t{200})), std::nullopt);
    // Finite doubles beyond float's range give nothing, while infinity and NaN carry over as
    // themselves; double keeps 1e300.
    EXPECT_EQ(QueryableAttributeType<float>::fromNative(Value(1e300)), std::nullopt);
    EXPECT_EQ(QueryableAttributeType<float>::fromNative(Value(-1e300)), std::nullopt);
    EXPECT_EQ(QueryableAttributeType<float>::fromNative(Value(Inf)), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(*QueryableAttributeType<float>::fromNative(Value(Nan))));
    EXPECT_EQ(QueryableAttributeType<float>::fromNative(Value(0.5)), 0.5f);
    EXPECT_EQ(QueryableAttributeType<double>::fromNative(Value(1e300)), 1e300);
}

TEST(QueryableAttributeTypes, UrlsAreKeptAsTheirTextAndOnlyUrlsReadBack)
{
    EXPECT_EQ(QueryableAttributeType<Url>::rawAttributeType, AttributeType::String);
    struct Case
    {
        const char* text;
        bool isUrl;
        std::optional<std::string_view> scheme;
    };
    // Only URL characters and complete percent escapes pass, so a space, raw non-ASCII bytes, a
    // newline, a trailing "%" and "%4g" all fail. Two "#" marks fail too. A colon before any "/?#"
    // must end a valid scheme, which "1http" is not since it starts with a digit.
    const Case cases[] = {
        {"https://example.com:8443/a/b?x=1&y=%C3%A9#top", true, "https"},
        {"velkssh://user@host:2222", true, "velkssh"},
        {"file:///home/bob/read%20me.txt", true, "file"},
        {"docs/read%20me.txt", true, std::nullopt},
        {"?query", true, std::nullopt},
        {"", false, std::nullopt},
        {"read me.txt", false, std::nullopt},
        {"https://example.com/\xC3\xA9", false, std::nullopt},
        {"100%", false, std::nullopt},
        {"%4g", false, std::nullopt},
        {"a#b#c", false, std::nullopt},
        {"1http://x", false, std::nullopt},
        {"line\nbreak", false, std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        auto url = QueryableAttributeType<Url>::fromNative(Value(std::string(c.text)));
        ASSERT_EQ(url.has_value(), c.isUrl);
        if (!url)
            continue;
        EXPECT_EQ(url->scheme(), c.scheme);
        // Writing back gives the exact stored text, escapes included.
        EXPECT_EQ(QueryableAttributeType<Url>::toNative(*url), Value(std::string(c.text)));
    }
    // A stored value that is not text never reads as a Url.
    EXPECT_EQ(QueryableAttributeType<Url>::fromNative(Value(std::int64_t{7})), std::nullopt);
    static_assert(ImportableAttributeType<Url>);
}
