/*
 * Builds test installations: one model shared by all, a container whose store lives in the
 * installation's own data folder, and an ensemble over a shared folder with a delegate that names
 * objects by uuid. The constructor loads the store, then calls useFolder, which makes the
 * ensemble. Leech, merge and deleech all go through run, which waits for the ensemble to be idle,
 * starts the operation and pumps the main queue until its completion fires. Change, dump and count
 * each work in a fresh background context. Failures in setup abort the process instead of
 * returning an error.
 */
#include "SyncFixture.hpp"

#include <Dispatch/Dispatch.hpp>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace derodata::sync::testing
{

std::shared_ptr<const Model> syncModel()
{
    // Built once, on the first call, as a function-local static; every installation gets the same
    // model instance, so stores made by different installations share one schema.
    static const auto SyncModel = [] {
        Model m("VelkSSH");
        // Deleting a profile cascades to its forwardings but only nullifies its tags, so tags
        // outlive the profiles they were on.
        m.addEntity("Profile")
            .addAttribute({"uuid", AttributeType::UUID, true, {}})
            .addAttribute({"name", AttributeType::String, true, {}})
            .addAttribute({"port", AttributeType::Integer32, true, {}})
            .addAttribute({"note", AttributeType::String, true, {}})
            .addAttribute({"options", AttributeType::Dictionary, true, {}})
            .addRelationship({"tags", "Tag", "profiles", true, true, DeleteRule::Nullify})
            .addRelationship({"forwardings", "Forwarding", "profile", true, true, DeleteRule::Cascade});
        m.addEntity("Tag")
            .addAttribute({"uuid", AttributeType::UUID, true, {}})
            .addAttribute({"name", AttributeType::String, true, {}})
            .addRelationship({"profiles", "Profile", "tags", true, true, DeleteRule::Nullify});
        m.addEntity("Forwarding")
            .addAttribute({"uuid", AttributeType::UUID, true, {}})
            .addAttribute({"bindPort", AttributeType::Integer32, true, {}})
            .addRelationship({"profile", "Profile", "forwardings", false, true, DeleteRule::Nullify});
        return std::move(m).finish();
    }();
    return SyncModel;
}

// One entry per object, in the same order; an object without a uuid gets nullopt instead of being
// skipped, so positions stay aligned with the input.
std::vector<std::optional<std::string>> UuidDelegate::globalIdentifiers(const std::vector<ObjectPtr>& objects)
{
    std::vector<std::optional<std::string>> ids;
    ids.reserve(objects.size());
    for (auto& object : objects)
    {
        auto uuid = object->get<Uuid>("uuid");
        ids.push_back(uuid ? std::optional<std::string>(uuid->uuidString()) : std::nullopt);
    }
    return ids;
}

Installation::Installation(const std::filesystem::path& data, const std::filesystem::path& sharedRoot,
                           PersistentStoreEnsemble::Options ensembleOptions)
    : dataFolder(data), options(std::move(ensembleOptions))
{
    std::filesystem::create_directories(dataFolder);
    container = std::make_unique<PersistentContainer>("VelkSSH", syncModel());
    auto storeFile = dataFolder / "VelkSSH.sqlite";
    // Points the first store description at the data folder; this must happen before
    // loadPersistentStores.
    container->persistentStoreDescriptions().front().url = storeFile.string();
    bool loaded = false;
    container->loadPersistentStores(
        [&](const StoreDescription&, const std::optional<Error>& error) { loaded = !error; });
    // Loaded stays false unless the callback reported no error, and anything else ends the
    // process.
    if (!loaded)
        std::abort();
    // Made once and handed to every ensemble useFolder creates, so paused and the detached count
    // carry across folder changes.
    delegate = std::make_shared<UuidDelegate>();
    useFolder(sharedRoot);
}

void Installation::useFolder(const std::filesystem::path& sharedRoot)
{
    // Lets the old ensemble finish pending work before it is replaced; on the constructor's call
    // there is no ensemble yet.
    if (ensemble)
        ensemble->waitUntilIdle();
    auto fileSystem = LocalFileSystem::create(sharedRoot);
    auto made =
        PersistentStoreEnsemble::create("VelkSyncData", dataFolder / "VelkSSH.sqlite",
                                        container->persistentStoreCoordinator(), {}, *fileSystem, options);
    if (!made)
        std::abort();
    ensemble = *made;
    ensemble->setDelegate(delegate);
}

void Installation::forgetEngineState()
{
    // The root is read before the ensemble is reset, since afterwards there is no ensemble to ask.
    const auto root = ensemble->cloudFileSystem()->rootDirectory();
    ensemble->waitUntilIdle();
    ensemble.reset();
    // Runs main-queue work the old ensemble left behind before its state folder is removed.
    dispatch::drainMain();
    // Only the engine's folder is removed; the store file stays.
    std::filesystem::remove_all(dataFolder / "DeroDataSync");
    useFolder(root);
}

Installation::~Installation()
{
    // Waits for the ensemble and drains the main queue so no completion runs after the
    // installation is gone.
    ensemble->waitUntilIdle();
    dispatch::drainMain();
}

std::optional<velk::Error> Installation::run(
    void (PersistentStoreEnsemble::*operation)(PersistentStoreEnsemble::Completion))
{
    // Waits first so the operation never starts while earlier work is still pending.
    ensemble->waitUntilIdle();
    bool done = false;
    std::optional<velk::Error> result;
    ((*ensemble).*operation)([&](const std::optional<velk::Error>& error) {
        result = error;
        done = true;
    });
    // Aborts after 120 seconds, so a hung operation ends the test process instead of blocking it.
    if (!dispatch::runMainUntil([&] { return done; }, std::chrono::seconds(120)))
        std::abort();
    return result;
}

std::optional<velk::Error> Installation::leech()
{
    return run(&PersistentStoreEnsemble::leechPersistentStore);
}
std::optional<velk::Error> Installation::merge() { return run(&PersistentStoreEnsemble::merge); }
std::optional<velk::Error> Installation::deleech()
{
    return run(&PersistentStoreEnsemble::deleechPersistentStore);
}

void Installation::change(const std::function<void(Context&)>& edit)
{
    auto context = container->newBackgroundContext();
    // Edit and save run on the context's queue, and performAndWait returns only afterwards; a
    // failed save aborts.
    context->performAndWait([&] {
        edit(*context);
        if (auto ok = context->save(); !ok)
            std::abort();
    });
    // Waits until the ensemble has recorded the save, so a following merge sees it.
    ensemble->waitUntilIdle();
}

ObjectPtr Installation::find(Context& context, std::string_view entity, const std::string& uuid)
{
    FetchRequest request{std::string(entity)};
    // The parsed uuid is dereferenced, so the text must be a valid uuid.
    request.predicate = Predicate::equal("uuid", Value(*Uuid::parse(uuid)));
    auto found = context.fetch(request);
    // Null when the fetch fails or matches nothing; with several matches the first is returned.
    return found && !found->empty() ? found->front() : nullptr;
}

namespace
{

std::string uuidOf(const ObjectPtr& object)
{
    auto uuid = object->get<Uuid>("uuid");
    return uuid ? uuid->uuidString() : "-";
}

} // namespace

std::string Installation::dump()
{
    std::vector<std::string> lines;
    auto context = container->newBackgroundContext();
    context->performAndWait([&] {
        for (auto entity : {"Profile", "Tag", "Forwarding"})
        {
            auto objects = context->fetch(FetchRequest(entity));
            for (auto& object : *objects)
            {
                std::ostringstream line;
                line << entity << " " << uuidOf(object);
                // The uuid is already printed after the entity name.
                for (auto& attribute : object->entity().attributes())
                    if (attribute.name != "uuid")
                        line << " " << attribute.name << "="
                             << describe(object->attributeValue(attribute.name));
                for (auto& relationship : object->entity().relationships())
                {
                    std::vector<std::string> targets;
                    for (auto& target : object->toMany(relationship.name))
                        targets.push_back(uuidOf(target));
                    if (!relationship.toMany)
                        if (auto target = object->toOne(relationship.name))
                            targets.push_back(uuidOf(target));
                    // Sorting makes the line independent of fetch order: tags b then a, or a then
                    // b, both print "tags=[a,b,]".
                    std::sort(targets.begin(), targets.end());
                    line << " " << relationship.name << "=[";
                    for (auto& t : targets)
                        line << t << ",";
                    line << "]";
                }
                lines.push_back(line.str());
            }
        }
    });
    // Lines are sorted across all entities too, so two stores with the same objects give the same
    // text.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& line : lines)
        out += line + "\n";
    return out;
}

std::size_t Installation::count(std::string_view entity)
{
    std::size_t n = 0;
    auto context = container->newBackgroundContext();
    context->performAndWait([&] { n = *context->count(FetchRequest(std::string(entity))); });
    return n;
}

ObjectPtr insertProfile(Context& context, const std::string& name, std::int64_t port, const std::string& uuid)
{
    auto profile = context.insertNewObject("Profile");
    // An empty string gives a random uuid; other text is parsed and dereferenced, so it must be
    // valid.
    profile->set("uuid", uuid.empty() ? Uuid::random() : *Uuid::parse(uuid));
    profile->set("name", name);
    profile->set("port", port);
    return profile;
}

ObjectPtr insertTag(Context& context, const std::string& name)
{
    auto tag = context.insertNewObject("Tag");
    tag->set("uuid", Uuid::random());
    tag->set("name", name);
    return tag;
}

ObjectPtr insertForwarding(Context& context, const ObjectPtr& profile, std::int64_t bindPort)
{
    auto forwarding = context.insertNewObject("Forwarding");
    forwarding->set("uuid", Uuid::random());
    forwarding->set("bindPort", bindPort);
    // Set from the forwarding's side; in the model the inverse is the profile's forwardings.
    forwarding->setToOne("profile", profile);
    return forwarding;
}

} // namespace derodata::sync::testing
