#include "DeroDataSync/Ensemble.hpp"

#include <Logging/Logging.hpp>

#include "LocalState.hpp"
#include "State.hpp"

#include <Foundation/NotificationCenter.hpp>
#include <Foundation/PropertyList.hpp>
#include <VelkCore/CarefulIo.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace derodata::sync
{
namespace fs = std::filesystem;

namespace
{

std::atomic<int> gLoggingLevel{static_cast<int>(LoggingLevel::Error)};

// Set while the engine saves its own merge on this thread: that save is not a local change.
thread_local bool tEngineSave = false;

// Marks every value an object holds as changed: the whole object, for a record that sends it new.
void markEverySetValue(SavedObject& saved, const EntityDescription& entity)
{
    for (std::size_t a = 0; a < entity.attributes().size(); ++a)
        if (!isNil(saved.values.attributes[a]))
            saved.changedKeys.push_back(entity.attributes()[a].name);
    for (std::size_t r = 0; r < entity.relationships().size(); ++r)
    {
        if (saved.values.relationships[r].empty())
            continue;
        if (entity.relationships()[r].toMany)
            saved.toManyChanges.push_back(
                {entity.relationships()[r].name, saved.values.relationships[r], {}});
        else
            saved.changedKeys.push_back(entity.relationships()[r].name);
    }
}

void logAt(LoggingLevel level, const std::string& message)
{
    if (static_cast<int>(level) <= gLoggingLevel.load())
    {
        // The engine's own level filters; the process's logger takes every record it lets through.
        const auto mapped = level == LoggingLevel::Error     ? logging::Level::Error
                            : level == LoggingLevel::Warning ? logging::Level::Warning
                                                             : logging::Level::Info;
        logging::Logger("DeroDataSync").log(mapped, message);
    }
}

velk::Error logicError(std::string what, std::string detail = {})
{
    return velk::Error::logic(std::move(what), std::move(detail));
}

// Reads a whole regular file of at most `cap` bytes; links, FIFOs, devices and anything larger are refused
// unread. Opening never waits: a FIFO opened for reading would block until a writer came.
velk::Expected<std::string> readCapped(const fs::path& file, std::uint64_t cap)
{
    return velk::readRegularFile(file, static_cast<std::size_t>(cap), false);
}

// Shared files are written under a temporary name that is no shared file's name ("<name>.tmp-…"),
// flushed and renamed; readable by the other users of the share, like the folder itself.
velk::Expected<void> writeShared(const fs::path& file, std::string_view bytes)
{
    return velk::writeFileAtomically(file, bytes, 0644);
}

std::string registrationPropertyList(const std::string& storeIdentifier,
                                     std::chrono::system_clock::time_point leechDate)
{
    foundation::PropertyDictionary dictionary;
    dictionary["storeIdentifier"].value = storeIdentifier;
    dictionary["leechDate"].value = foundation::PropertyValue::Date{
        std::chrono::microseconds(std::llround(referenceTimestamp(leechDate) * 1e6))};
    return foundation::xmlPropertyList(foundation::PropertyValue{std::move(dictionary)});
}

struct Listing
{
    std::map<std::string, EventFileName> events;    // file name → parsed
    std::map<std::string, EventFileName> baselines; // file name → parsed
};

Listing listShared(const fs::path& ensemble)
{
    Listing listing;
    std::error_code ec;
    for (auto& [folder, into, kind] :
         {std::tuple{ensemble / "events", &listing.events, EventFileName::Kind::Event},
          std::tuple{ensemble / "baselines", &listing.baselines, EventFileName::Kind::Baseline}})
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
        {
            auto name = it->path().filename().string();
            if (auto parsed = parseEventFileName(name); parsed && parsed->kind == kind)
                into->emplace(name, *parsed);
        }
    return listing;
}

// Every ensemble over one store's engine state shares one serial queue, so that a detach still under
// way and a new attach after it run in order; the newest ensemble owns the state.
struct StoreLock
{
    dispatch::QueuePtr queue;
    std::atomic<int> pendingDeleeches{0};
    std::atomic<std::uint64_t> owner{0};
};

std::shared_ptr<StoreLock> storeLock(const fs::path& localRoot)
{
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<StoreLock>> locks;
    std::lock_guard lock(mutex);
    auto& slot = locks[localRoot.lexically_normal().string()];
    auto found = slot.lock();
    if (!found)
    {
        found = std::make_shared<StoreLock>();
        found->queue = dispatch::Queue::serial("io.velkssh.sync.ensemble", dispatch::QoS::Utility);
        slot = found;
    }
    return found;
}

std::atomic<std::uint64_t> gEnsembleIds{0};

// Dictionary attributes recorded entry by entry: per row, per attribute index, the entries.
using EntryWrites = std::unordered_map<ObjectID, std::map<std::size_t, std::set<std::string>>>;

const std::set<std::string>* entriesToWrite(const EntryWrites* writes, const ObjectID& id,
                                            std::size_t attribute)
{
    if (!writes)
        return nullptr;
    auto row = writes->find(id);
    if (row == writes->end())
        return nullptr;
    auto found = row->second.find(attribute);
    return found == row->second.end() ? nullptr : &found->second;
}

// One entry of a dictionary value as text, or nil when the value has no such entry.
Value entryOf(const Value& value, const std::string& name)
{
    if (auto* dictionary = std::get_if<StringDictionary>(&value))
        if (auto it = dictionary->find(name); it != dictionary->end())
            return it->second;
    return Value();
}

struct OutboxEntry
{
    std::string name;
    std::string bytes;
    std::vector<std::string> dataFiles;
};

} // namespace

void setLoggingLevel(LoggingLevel level) { gLoggingLevel = static_cast<int>(level); }
LoggingLevel loggingLevel() { return static_cast<LoggingLevel>(gLoggingLevel.load()); }

velk::Expected<std::shared_ptr<LocalFileSystem>> LocalFileSystem::create(const fs::path& rootDirectory)
{
    if (rootDirectory.empty() || !rootDirectory.is_absolute())
        return velk::fail(
            logicError("use the sync folder " + rootDirectory.string(), "not an absolute path"));
    return std::shared_ptr<LocalFileSystem>(new LocalFileSystem(rootDirectory.lexically_normal()));
}

velk::Expected<std::shared_ptr<CloudFileSystem>> makeICloudFileSystem(const std::optional<std::string>&)
{
    return velk::fail(logicError("use iCloud Drive", "iCloud Drive is not available on this system"));
}

class PersistentStoreEnsemble::Impl
{
  public:
    Impl(std::string ensembleIdentifier, fs::path storeURL,
         std::shared_ptr<PersistentStoreCoordinator> coordinator, fs::path modelURL,
         std::shared_ptr<CloudFileSystem> fileSystem, Options options)
        : ensembleIdentifier_(std::move(ensembleIdentifier)), storeURL_(std::move(storeURL)),
          coordinator_(std::move(coordinator)), model_(coordinator_->model()), modelURL_(std::move(modelURL)),
          fileSystem_(std::move(fileSystem)), options_(std::move(options)),
          localRoot_(options_.localDataRoot.empty()
                         ? storeURL_.parent_path() / "DeroDataSync" / ensembleIdentifier_
                         : options_.localDataRoot),
          lock_(storeLock(localRoot_)), queue_(lock_->queue), id_(++gEnsembleIds)
    {
        lock_->owner = id_;
    }

    // A newer ensemble over the same store took over: this one records and merges nothing more.
    [[nodiscard]] bool current() const { return lock_->owner.load() == id_; }

    // --- Set-up ----------------------------------------------------------------------------------

    velk::Expected<void> openLocalState()
    {
        // A detach still under way removes this state: the store is not attached any more.
        if (lock_->pendingDeleeches.load() > 0 || !fs::exists(localRoot_ / "state.sqlite"))
            return {};
        auto state = LocalState::open(localRoot_ / "state.sqlite");
        if (!state)
            return velk::fail(state.error());
        auto bookkeeping = (*state)->meta("bookkeeping");
        if (!bookkeeping)
            return velk::fail(bookkeeping.error());
        local_ = std::move(*state);
        if (!bookkeeping->empty())
        {
            auto json = nlohmann::json::parse(*bookkeeping, nullptr, false);
            if (json.is_object() && json.value("storeIdentifier", "") != "")
            {
                readBookkeeping(json);
                leeched_ = true;
            }
        }
        return {};
    }

    void readBookkeeping(const nlohmann::json& json)
    {
        setStoreIdentifier(json.value("storeIdentifier", ""));
        revision_ = json.value("revision", std::int64_t{0});
        globalCount_ = json.value("globalCount", std::int64_t{0});
        coverage_ = json.value("coverage", std::map<std::string, std::int64_t>{});
        integrated_ = json.value("integrated", std::map<std::string, std::set<std::int64_t>>{});
        baselines_ = json.value("baselines", std::set<std::string>{});
        ownBaselines_ = json.value("ownBaselines", std::map<std::string, std::string>{});
        previousStore_ = json.value("previousStore", "");
        previousRevision_ = json.value("previousRevision", std::int64_t{0});
    }

    std::string bookkeeping() const
    {
        nlohmann::json json;
        json["storeIdentifier"] = storeIdentifier();
        json["revision"] = revision_;
        json["globalCount"] = globalCount_;
        json["coverage"] = coverage_;
        json["integrated"] = integrated_;
        json["baselines"] = baselines_;
        json["ownBaselines"] = ownBaselines_;
        json["root"] = fileSystem_->rootDirectory().string();
        json["previousStore"] = previousStore_;
        json["previousRevision"] = previousRevision_;
        return json.dump();
    }

    // Reads the objects and this store's events into memory, once, on the queue.
    velk::Expected<void> load()
    {
        if (loaded_ || !local_)
            return {};
        std::optional<velk::Error> failure;
        auto ok =
            local_->forEachObject([&](std::string_view gid, std::string_view bytes, std::int64_t localKey) {
                auto records = decodeRecords(bytes, *model_);
                if (!records || records->size() != 1)
                {
                    failure = records ? logicError("read sync state", "a bad row") : records.error();
                    return;
                }
                auto& change = records->front();
                ObjectState state(change.entity);
                join(state, change);
                state.localKey = localKey;
                if (localKey)
                    byLocal_[ObjectID(change.entity, localKey)] = gid;
                state_.insert_or_assign(std::string(gid), std::move(state));
            });
        if (!ok)
            return ok;
        if (failure)
            return velk::fail(*failure);
        ok = local_->forEachOutbox([&](std::int64_t revision, std::string_view name, std::string_view bytes) {
            outbox_[revision] = {std::string(name), std::string(bytes), {}};
        });
        if (!ok)
            return ok;
        ok = local_->forEachOutboxData(
            [&](std::string_view name, std::int64_t revision, std::string_view bytes) {
                outboxData_[std::string(name)] = std::string(bytes);
                outbox_[revision].dataFiles.emplace_back(name);
            });
        if (!ok)
            return ok;
        loaded_ = true;
        return reconcile();
    }

    // Saves made while no ensemble watched the store (sync started later in a run, or the program ended
    // before a save was recorded) show as differences between the store and the recorded state: they
    // become one save event.
    velk::Expected<void> reconcile()
    {
        auto context = Context::make(ConcurrencyType::PrivateQueue, "io.velkssh.sync.reconcile");
        context->setPersistentStoreCoordinator(coordinator_);
        DidSave found;
        EntryWrites entryWrites;
        std::set<std::string> seen;
        std::optional<velk::Error> failure;
        const std::unordered_map<std::string, ObjectState> none;
        context->performAndWait([&] {
            for (auto& entity : model_->entities())
            {
                auto fetched = context->fetch(FetchRequest(entity->name()));
                if (!fetched)
                {
                    failure = fetched.error();
                    return;
                }
                for (auto& object : *fetched)
                {
                    SavedObject saved;
                    saved.objectID = object->objectID();
                    saved.values = object->state();
                    const auto& e = object->entity();
                    auto gid = gidFor(saved.objectID);
                    auto it = gid ? state_.find(*gid) : state_.end();
                    if (it == state_.end())
                    {
                        markEverySetValue(saved, e);
                        found.inserted.push_back(std::move(saved));
                        continue;
                    }
                    seen.insert(*gid);
                    const auto& state = it->second;
                    // A row whose record the folder still owes: what it has unrecorded is only what its
                    // user changed (the store's marks), never the values it was made with.
                    const bool awaiting = state.awaitingRecord();
                    const auto attributes = e.attributes().size();
                    for (std::size_t a = 0; a < attributes; ++a)
                    {
                        const auto& reg = state.attributes[a];
                        if (awaiting && !reg.key)
                        {
                            if (auto* marked = saved.values.changedEntriesAt(a))
                            {
                                // Entry by entry, as the attach recorded them: those changed since.
                                std::set<std::string> since;
                                for (auto& name : *marked)
                                {
                                    auto recorded = state.entries[a].find(name);
                                    if (recorded == state.entries[a].end() ||
                                        entryOf(saved.values.attributes[a], name) != recorded->second.value)
                                        since.insert(name);
                                }
                                if (!since.empty())
                                {
                                    saved.changedKeys.push_back(e.attributes()[a].name);
                                    entryWrites[saved.objectID][a] = std::move(since);
                                }
                            }
                            else if (saved.values.changedSinceInsertAt(a))
                                saved.changedKeys.push_back(e.attributes()[a].name);
                        }
                        else if (saved.values.attributes[a] != state.valueAt(a))
                            saved.changedKeys.push_back(e.attributes()[a].name);
                    }
                    for (std::size_t r = 0; r < e.relationships().size(); ++r)
                    {
                        const auto& relationship = e.relationships()[r];
                        if (!isCanonical(e, relationship))
                            continue;
                        if (awaiting && !state.links[r].key && state.members[r].empty() &&
                            !saved.values.changedSinceInsertAt(attributes + r))
                            continue;
                        std::map<std::string, ObjectID> current;
                        for (auto& id : saved.values.relationships[r])
                            if (auto target = gidFor(id))
                                current.emplace(*target, id);
                            else
                                // A target made meanwhile as well: it is recorded with this save, and so
                                // is the link to it (a key no identifier has until then).
                                current.emplace("\n" + id.uriRepresentation(), id);
                        std::map<std::string, ObjectID> recorded;
                        auto note = [&](const std::string& target, const KeyPtr& key) {
                            if (auto* t = liveTarget(none, target, key, relationship); t && t->localKey)
                                recorded.emplace(target, ObjectID(t->entity, t->localKey));
                        };
                        if (!relationship.toMany)
                        {
                            if (state.live(state.links[r].key) && !state.links[r].target.empty())
                                note(state.links[r].target, state.links[r].key);
                            if (current.size() != recorded.size() ||
                                (!current.empty() && current.begin()->first != recorded.begin()->first))
                                saved.changedKeys.push_back(relationship.name);
                            continue;
                        }
                        for (auto& [member, change] : state.members[r])
                            if (change.present && state.live(change.key))
                                note(member, change.key);
                        SavedObject::ToManyChange delta{relationship.name, {}, {}};
                        for (auto& [target, id] : current)
                            if (!recorded.count(target))
                                delta.added.push_back(id);
                        for (auto& [target, id] : recorded)
                            if (!current.count(target))
                                delta.removed.push_back(id);
                        if (!delta.added.empty() || !delta.removed.empty())
                            saved.toManyChanges.push_back(std::move(delta));
                    }
                    if (!saved.changedKeys.empty() || !saved.toManyChanges.empty())
                        found.updated.push_back(std::move(saved));
                }
            }
            context->reset();
        });
        if (failure)
            return velk::fail(*failure);
        for (auto& [gid, state] : state_)
            if ((state.exists() || state.awaitingRecord()) && state.localKey && !seen.count(gid))
                found.deleted.push_back({ObjectID(state.entity, state.localKey), {}, {}, {}});
        if (found.inserted.empty() && found.updated.empty() && found.deleted.empty())
            return {};
        return recordSave(found, EventType::Save, {}, nullptr, &entryWrites);
    }

    void clearMemory()
    {
        state_.clear();
        byLocal_.clear();
        outbox_.clear();
        outboxData_.clear();
        forgetFolder();
        revision_ = 0;
        globalCount_ = 0;
        loaded_ = false;
        setStoreIdentifier({});
    }

    // --- Helpers ---------------------------------------------------------------------------------

    void setStoreIdentifier(std::string id)
    {
        std::lock_guard lock(idMutex_);
        storeIdentifier_ = std::move(id);
    }
    std::string storeIdentifier() const
    {
        std::lock_guard lock(idMutex_);
        return storeIdentifier_;
    }

    std::shared_ptr<EnsembleDelegate> delegate() const
    {
        std::lock_guard lock(idMutex_);
        return delegate_.lock();
    }

    fs::path ensembleFolder() const { return fileSystem_->rootDirectory() / ensembleIdentifier_; }

    velk::Expected<void> requireRoot() const
    {
        std::error_code ec;
        if (!fs::is_directory(fileSystem_->rootDirectory(), ec))
            return velk::fail(
                velk::Error::posix("use the sync folder " + fileSystem_->rootDirectory().string(), ENOENT));
        return {};
    }

    velk::Expected<void> makeFolders() const
    {
        auto ensemble = ensembleFolder();
        for (auto& folder :
             {ensemble, ensemble / "stores", ensemble / "events", ensemble / "baselines", ensemble / "data"})
        {
            std::error_code ec;
            fs::create_directory(folder, ec);
            if (ec)
                return velk::fail(velk::Error::posix("create " + folder.string(), ec.value()));
        }
        return {};
    }

    KeyPtr newKey(std::int32_t seq, std::int64_t globalCount, double timestamp) const
    {
        return std::make_shared<const ChangeKey>(ChangeKey{globalCount, timestamp, storeIdentifier(), seq});
    }

    ObjectState& stateFor(const std::string& gid, const EntityDescription* entity)
    {
        auto it = state_.find(gid);
        if (it == state_.end())
            it = state_.emplace(gid, ObjectState(entity)).first;
        return it->second;
    }

    std::optional<std::string> gidFor(const ObjectID& id) const
    {
        auto it = byLocal_.find(id);
        return it == byLocal_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    void setLocal(const std::string& gid, ObjectState& state, std::int64_t localKey)
    {
        if (state.localKey)
            byLocal_.erase(ObjectID(state.entity, state.localKey));
        state.localKey = localKey;
        if (localKey)
            byLocal_[ObjectID(state.entity, localKey)] = gid;
    }

    // Stores the changed rows and the bookkeeping in one transaction.
    velk::Expected<void> persist(
        const std::set<std::string>& dirty,
        const std::vector<std::pair<std::int64_t, const OutboxEntry*>>& newEvents = {},
        const std::vector<std::int64_t>& droppedEvents = {})
    {
        if (!local_)
            return {};
        if (auto ok = local_->begin(); !ok)
            return ok;
        auto fail = [&](velk::Error e) {
            local_->rollback();
            return velk::fail(std::move(e));
        };
        for (auto& gid : dirty)
        {
            auto it = state_.find(gid);
            if (it == state_.end())
                continue;
            if (auto ok =
                    local_->putObject(gid, encodeRecords({record(gid, it->second)}), it->second.localKey);
                !ok)
                return fail(ok.error());
        }
        for (auto& [revision, entry] : newEvents)
        {
            if (auto ok = local_->putOutbox(revision, entry->name, entry->bytes); !ok)
                return fail(ok.error());
            for (auto& name : entry->dataFiles)
                if (auto ok = local_->putOutboxData(name, revision, outboxData_.at(name)); !ok)
                    return fail(ok.error());
        }
        for (auto revision : droppedEvents)
            if (auto ok = local_->removeOutbox(revision); !ok)
                return fail(ok.error());
        if (auto ok = local_->putMeta("bookkeeping", bookkeeping()); !ok)
            return fail(ok.error());
        return local_->commit();
    }

    // --- Recording local saves -------------------------------------------------------------------

    // Turns one save into one event of this store (type Save, or Merge for the engine's own follow-ups).
    // `known` gives identifiers worked out already; the rest are asked of the delegate.
    // `entryWrites` names the dictionary attributes recorded entry by entry.
    velk::Expected<void> recordSave(const DidSave& changes, EventType type,
                                    std::unordered_map<ObjectID, std::string> known = {},
                                    std::set<std::string>* touched = nullptr,
                                    const EntryWrites* entryWrites = nullptr)
    {
        std::vector<ObjectID> ask;
        for (auto& saved : changes.inserted)
            if (!known.count(saved.objectID))
                ask.push_back(saved.objectID);
        if (!ask.empty())
            for (auto& [id, gid] : askGlobalIdentifiers(ask))
                known[id] = gid;

        const auto now = referenceTimestamp(std::chrono::system_clock::now());
        const auto count = ++globalCount_;
        auto deleteKey = newKey(0, count, now);
        auto writeKey = newKey(1, count, now);

        Event event;
        event.type = type;
        event.uniqueIdentifier = Uuid::random().uuidString();
        event.globalCount = count;
        event.timestamp = now;
        event.revision = {storeIdentifier(), revision_ + 1};
        for (auto& [store, revision] : coverage_)
            event.otherRevisions.push_back({store, revision});
        OutboxEntry entry;

        std::set<std::string> dirty;
        for (auto& saved : changes.deleted)
        {
            auto gid = gidFor(saved.objectID);
            if (!gid)
                continue;
            ObjectChange change;
            change.type = ChangeType::Delete;
            change.entity = saved.objectID.entity();
            change.globalIdentifier = *gid;
            change.deleted = deleteKey;
            auto& state = stateFor(*gid, change.entity);
            join(state, change);
            setLocal(*gid, state, 0);
            dirty.insert(*gid);
            event.objectChanges.push_back(std::move(change));
        }
        for (auto& saved : changes.inserted)
        {
            auto& gid = known[saved.objectID];
            auto& state = stateFor(gid, saved.objectID.entity());
            if (state.entity != saved.objectID.entity())
                continue; // an identifier another entity holds: not ours to sync
            setLocal(gid, state, saved.objectID.key());
        }
        auto describe = [&](const SavedObject& saved, bool inserted) {
            auto gid = gidFor(saved.objectID);
            if (!gid)
                return;
            const auto& entity = *saved.objectID.entity();
            ObjectChange change;
            change.type = inserted ? ChangeType::Insert : ChangeType::Update;
            change.entity = &entity;
            change.globalIdentifier = *gid;
            if (inserted)
                change.inserted = writeKey;
            for (auto& key : saved.changedKeys)
            {
                if (auto index = entity.attributeIndex(key))
                {
                    PropertyChange p;
                    p.name = key;
                    p.key = writeKey;
                    if (auto* names = entriesToWrite(entryWrites, saved.objectID, *index))
                    {
                        p.kind = PropertyKind::Entries;
                        for (auto& name : *names)
                            p.entries.push_back(
                                {name, entryOf(saved.values.attributes[*index], name), writeKey});
                        change.properties.push_back(std::move(p));
                        continue;
                    }
                    p.kind = PropertyKind::Attribute;
                    p.value = saved.values.attributes[*index];
                    auto encoded = encodeValue(p.value);
                    if (encoded.size() > LargeValueThreshold)
                    {
                        p.filename = Uuid::random().uuidString();
                        outboxData_[p.filename] = std::move(encoded);
                        entry.dataFiles.push_back(p.filename);
                    }
                    change.properties.push_back(std::move(p));
                }
                else if (auto r = entity.relationshipIndex(key))
                {
                    const auto& relationship = entity.relationships()[*r];
                    if (relationship.toMany || !isCanonical(entity, relationship))
                        continue;
                    PropertyChange p;
                    p.name = key;
                    p.kind = PropertyKind::ToOne;
                    p.key = writeKey;
                    auto& targets = saved.values.relationships[*r];
                    if (!targets.empty())
                        if (auto target = gidFor(targets.front()))
                            p.related = *target;
                    change.properties.push_back(std::move(p));
                }
            }
            for (auto& toMany : saved.toManyChanges)
            {
                auto r = entity.relationshipIndex(toMany.key);
                if (!r || !isCanonical(entity, entity.relationships()[*r]))
                    continue;
                PropertyChange p;
                p.name = toMany.key;
                p.kind = PropertyKind::ToMany;
                p.key = writeKey;
                for (auto& id : toMany.added)
                    if (auto target = gidFor(id))
                        p.members.push_back({*target, true, writeKey});
                for (auto& id : toMany.removed)
                    if (auto target = gidFor(id))
                        p.members.push_back({*target, false, writeKey});
                if (!p.members.empty())
                    change.properties.push_back(std::move(p));
            }
            if (!inserted && change.properties.empty())
                return;
            auto& state = stateFor(*gid, &entity);
            // Values that travel in data files are held resolved in the state.
            join(state, change);
            for (auto& p : change.properties)
                if (!p.filename.empty())
                    p.value = Value();
            dirty.insert(*gid);
            event.objectChanges.push_back(std::move(change));
        };
        for (auto& saved : changes.inserted)
            describe(saved, true);
        for (auto& saved : changes.updated)
            describe(saved, false);
        if (touched)
            touched->insert(dirty.begin(), dirty.end());
        if (event.objectChanges.empty())
        {
            if (!dirty.empty())
                return persist(dirty);
            return {};
        }
        ++revision_;
        entry.name = eventFileName(event.globalCount, storeIdentifier(), revision_);
        entry.bytes = encodeEvent(event, *model_);
        auto& stored = outbox_[revision_] = std::move(entry);
        if (auto ok = persist(dirty, {{revision_, &stored}}); !ok)
            return ok;
        if (type == EventType::Save)
            clearRecordedMarks(changes);
        return {};
    }

    // The user's edits this store has recorded travel with its records from now on (to another folder as
    // well): the store no longer marks them as edits no folder has seen, so a later first attach without
    // these records never sends them again as newer than what others wrote since.
    void clearRecordedMarks(const DidSave& changes)
    {
        std::vector<RecordedEdits> edits;
        for (auto* list : {&changes.inserted, &changes.updated})
            for (auto& saved : *list)
            {
                const auto& entity = *saved.objectID.entity();
                RecordedEdits edit{saved.objectID, saved.values.version, {}};
                for (auto& key : saved.changedKeys)
                    if (auto a = entity.attributeIndex(key))
                        edit.properties.push_back(*a);
                    else if (auto r = entity.relationshipIndex(key))
                        edit.properties.push_back(entity.attributes().size() + *r);
                for (auto& toMany : saved.toManyChanges)
                    if (auto r = entity.relationshipIndex(toMany.key))
                        edit.properties.push_back(entity.attributes().size() + *r);
                if (!edit.properties.empty())
                    edits.push_back(std::move(edit));
            }
        if (edits.empty())
            return;
        if (auto ok = coordinator_->clearChangeMarks(edits); !ok)
            logAt(LoggingLevel::Error, "could not note the recorded edits: " + ok.error().description());
    }

    // Records the saves that arrived so far, in order. Answers the objects they touched.
    std::set<std::string> drainPendingSaves()
    {
        queue_->assertCurrent();
        std::vector<DidSavePtr> saves;
        {
            std::lock_guard lock(pendingMutex_);
            saves.swap(pendingSaves_);
        }
        std::set<std::string> touched;
        if (!leeched_ || saves.empty() || !current())
            return touched;
        if (auto ok = load(); !ok)
        {
            logAt(LoggingLevel::Error, "could not read the sync state: " + ok.error().description());
            return touched;
        }
        for (auto& save : saves)
        {
            if (auto ok = recordSave(*save, EventType::Save, {}, &touched); !ok)
            {
                logAt(LoggingLevel::Error, "could not record a save: " + ok.error().description());
                continue;
            }
            foundation::NotificationCenter::defaultCenter().post(EnsembleDidSaveStoreNotification, owner_);
        }
        return touched;
    }

    // Identifiers for objects of the store, asked of the delegate in one call; made up when it has none.
    std::unordered_map<ObjectID, std::string> askGlobalIdentifiers(const std::vector<ObjectID>& ids)
    {
        std::unordered_map<ObjectID, std::string> result;
        auto context = Context::make(ConcurrencyType::PrivateQueue, "io.velkssh.sync.identity");
        context->setPersistentStoreCoordinator(coordinator_);
        auto delegate = this->delegate();
        context->performAndWait([&] {
            std::vector<ObjectPtr> objects;
            std::vector<ObjectID> found;
            for (auto& id : ids)
                if (auto object = context->existingObject(id))
                {
                    objects.push_back(*object);
                    found.push_back(id);
                }
            std::vector<std::optional<std::string>> answers;
            if (delegate && !objects.empty())
                answers = delegate->globalIdentifiers(objects);
            for (std::size_t i = 0; i < found.size(); ++i)
                if (i < answers.size() && answers[i] && !answers[i]->empty() &&
                    answers[i]->size() <= MaxIdentifierLength)
                    result[found[i]] = *answers[i];
            context->reset();
        });
        // Objects gone meanwhile (inserted and deleted before this ran) get an identifier of their own.
        for (auto& id : ids)
            if (!result.count(id))
                result[id] = Uuid::random().uuidString();
        return result;
    }

    // --- Leech and deleech -----------------------------------------------------------------------

    velk::Expected<void> leech()
    {
        queue_->assertCurrent();
        if (!current())
            return velk::fail(logicError("attach the store", "a newer ensemble took over this store"));
        if (leeched_)
            return {};
        if (auto ok = requireRoot(); !ok)
            return ok;
        if (auto ok = makeFolders(); !ok)
            return ok;
        auto listing = listShared(ensembleFolder());
        // Everything this attach records orders after every write already in the folder.
        std::int64_t folderCount = 0;
        for (auto* files : {&listing.events, &listing.baselines})
            for (auto& [name, parsed] : *files)
                folderCount = std::max(folderCount, parsed.globalCount);
        auto remembered = openMemory();
        if (!remembered)
            return leechFailed(remembered.error());
        setStoreIdentifier(Uuid::random().uuidString());
        globalCount_ = std::max(globalCount_, folderCount);
        leeched_ = true;
        if (*remembered != Memory::None)
        {
            if (auto ok = rejoin(listing, *remembered == Memory::OtherFolder); !ok)
                return leechFailed(ok.error());
            return {};
        }

        // The store becomes this store's first event. Objects the folder holds already (the default local
        // profile every installation makes, a copy from an old backup) are not this store's to insert
        // again: only what this store's user changed since inserting them is recorded, so untouched
        // values never undo the folder's, and a deletion in the folder stays.
        const auto held = heldInFolder(listing);
        auto context = Context::make(ConcurrencyType::PrivateQueue, "io.velkssh.sync.leech");
        context->setPersistentStoreCoordinator(coordinator_);
        DidSave everything;
        EntryWrites entryWrites;
        std::unordered_map<ObjectID, std::string> known;
        std::vector<std::pair<std::string, ObjectID>> awaiting;
        std::optional<velk::Error> failure;
        auto delegate = this->delegate();
        context->performAndWait([&] {
            std::vector<ObjectPtr> objects;
            for (auto& entity : model_->entities())
            {
                auto fetched = context->fetch(FetchRequest(entity->name()));
                if (!fetched)
                {
                    failure = fetched.error();
                    return;
                }
                objects.insert(objects.end(), fetched->begin(), fetched->end());
            }
            std::vector<std::optional<std::string>> answers;
            if (delegate && !objects.empty())
                answers = delegate->globalIdentifiers(objects);
            for (std::size_t i = 0; i < objects.size(); ++i)
            {
                auto& object = *objects[i];
                SavedObject saved;
                saved.objectID = object.objectID();
                saved.values = object.state();
                const auto& entity = object.entity();
                auto gid = i < answers.size() && answers[i] && !answers[i]->empty()
                               ? *answers[i]
                               : Uuid::random().uuidString();
                auto found = held.find(gid);
                const bool inFolder = found != held.end() && found->second == &entity;
                const auto attributes = entity.attributes().size();
                for (std::size_t a = 0; a < attributes; ++a)
                    if (inFolder ? saved.values.changedSinceInsertAt(a) : !isNil(saved.values.attributes[a]))
                    {
                        saved.changedKeys.push_back(entity.attributes()[a].name);
                        // A dictionary its user changed entry by entry: only those entries travel, so
                        // the others keep what the folder holds.
                        if (auto* marked = inFolder ? saved.values.changedEntriesAt(a) : nullptr)
                            entryWrites[saved.objectID][a] = *marked;
                    }
                for (std::size_t r = 0; r < entity.relationships().size(); ++r)
                {
                    auto& members = saved.values.relationships[r];
                    if (inFolder ? !saved.values.changedSinceInsertAt(attributes + r) : members.empty())
                        continue;
                    if (entity.relationships()[r].toMany)
                        saved.toManyChanges.push_back({entity.relationships()[r].name, members, {}});
                    else
                        saved.changedKeys.push_back(entity.relationships()[r].name);
                }
                if (inFolder)
                {
                    awaiting.emplace_back(gid, saved.objectID);
                    everything.updated.push_back(std::move(saved));
                    continue;
                }
                known[saved.objectID] = std::move(gid);
                everything.inserted.push_back(std::move(saved));
            }
            context->reset();
        });
        if (failure)
            return leechFailed(*failure);
        // Their rows are known before the event names them, and kept even when it names none of them.
        std::set<std::string> awaitingIds;
        for (auto& [gid, id] : awaiting)
        {
            setLocal(gid, stateFor(gid, id.entity()), id.key());
            awaitingIds.insert(gid);
        }
        if (auto ok = recordSave(everything, EventType::Save, std::move(known), nullptr, &entryWrites); !ok)
            return leechFailed(ok.error());
        if (auto ok = persist(awaitingIds); !ok)
            return leechFailed(ok.error());
        if (auto ok = writeRegistration(); !ok)
            return leechFailed(ok.error());
        if (auto ok = exportEvents(listing); !ok)
            return leechFailed(ok.error());
        return {};
    }

    // The objects the shared folder has an insertion or a deletion of, with their entity.
    std::unordered_map<std::string, const EntityDescription*> heldInFolder(const Listing& listing)
    {
        std::unordered_map<std::string, const EntityDescription*> held;
        auto coverage = coverage_;
        auto incoming = readIncoming(listing, coverage);
        for (auto* list : {&incoming.baselines, &incoming.events})
            for (auto& event : *list)
                for (auto& change : event.objectChanges)
                    if (change.inserted || change.deleted)
                        held.emplace(change.globalIdentifier, change.entity);
        return held;
    }

    enum class Memory
    {
        None,        // a first attach: the store's own edits are all that is known
        ThisFolder,  // attached here before
        OtherFolder, // attached to another folder before: the records, not the bookkeeping, carry over
    };

    // Opens what the store kept from an earlier attach, or starts an empty state.
    velk::Expected<Memory> openMemory()
    {
        clearMemory();
        local_.reset();
        std::error_code ec;
        if (fs::exists(localRoot_ / "state.sqlite", ec))
            if (auto state = LocalState::open(localRoot_ / "state.sqlite"); state)
                if (auto kept = (*state)->meta("bookkeeping"); kept && !kept->empty())
                {
                    auto json = nlohmann::json::parse(*kept, nullptr, false);
                    if (json.is_object())
                    {
                        local_ = std::move(*state);
                        readBookkeeping(json);
                        if (json.value("root", "") == fileSystem_->rootDirectory().string())
                            return Memory::ThisFolder;
                        forgetFolder();
                        return Memory::OtherFolder;
                    }
                }
        fs::remove_all(localRoot_, ec);
        auto state = LocalState::open(localRoot_ / "state.sqlite");
        if (!state)
            return velk::fail(state.error());
        local_ = std::move(*state);
        loaded_ = true;
        return Memory::None;
    }

    // What the bookkeeping says of another folder's files: nothing of it holds in this one. The records
    // and the highest count stay, so every write keeps its key: one that saw another still wins over it,
    // wherever the other store moved, and a value no user changed since never passes for a new edit.
    void forgetFolder()
    {
        coverage_.clear();
        integrated_.clear();
        baselines_.clear();
        ownBaselines_.clear();
        previousStore_.clear();
        previousRevision_ = 0;
    }

    // Attaching again with what the store knew: every object keeps the keys it had, the edits and
    // deletions made while detached become one save ordered after everything in the folder, and a
    // baseline of the whole state replaces the earlier identity's files. Coming from another folder, rows
    // that still waited for that folder's record become this store's insertions unless this folder holds
    // them too.
    velk::Expected<void> rejoin(const Listing& listing, bool otherFolder)
    {
        if (auto ok = local_->clearOutbox(); !ok)
            return ok;
        if (auto ok = load(); !ok)
            return ok;
        if (otherFolder)
            if (auto ok = insertUnheldAwaitingRows(listing); !ok)
                return ok;
        if (!previousStore_.empty())
            coverage_[previousStore_] = std::max(coverageOf(previousStore_), previousRevision_);
        if (auto ok = writeRegistration(); !ok)
            return ok;
        if (auto ok = rebase(); !ok)
            return ok;
        cleanUp({});
        auto events = ensembleFolder() / "events";
        for (auto& [name, parsed] : listing.events)
            if (!previousStore_.empty() && parsed.storeIdentifier == previousStore_)
            {
                std::error_code ec;
                fs::remove(events / name, ec);
            }
        previousStore_.clear();
        previousRevision_ = 0;
        return persist({});
    }

    // Rows a first attach found in the earlier folder and whose record never came: this folder holds them
    // (they keep waiting) or they are this store's to insert, whole.
    velk::Expected<void> insertUnheldAwaitingRows(const Listing& listing)
    {
        std::vector<std::pair<std::string, ObjectID>> waiting;
        for (auto& [gid, state] : state_)
            if (state.awaitingRecord())
                waiting.emplace_back(gid, ObjectID(state.entity, state.localKey));
        if (waiting.empty())
            return {};
        const auto held = heldInFolder(listing);
        auto context = Context::make(ConcurrencyType::PrivateQueue, "io.velkssh.sync.carry");
        context->setPersistentStoreCoordinator(coordinator_);
        DidSave inserts;
        std::unordered_map<ObjectID, std::string> known;
        context->performAndWait([&] {
            for (auto& [gid, id] : waiting)
            {
                if (held.count(gid))
                    continue;
                auto object = context->existingObject(id);
                if (!object)
                    continue;
                SavedObject saved;
                saved.objectID = id;
                saved.values = (*object)->state();
                const auto& entity = (*object)->entity();
                markEverySetValue(saved, entity);
                known[id] = gid;
                inserts.inserted.push_back(std::move(saved));
            }
            context->reset();
        });
        if (inserts.inserted.empty())
            return {};
        return recordSave(inserts, EventType::Save, std::move(known));
    }

    velk::Expected<void> leechFailed(velk::Error error)
    {
        forgetIdentity();
        return velk::fail(std::move(error));
    }

    velk::Expected<void> writeRegistration()
    {
        return writeShared(ensembleFolder() / "stores" / storeIdentifier(),
                           registrationPropertyList(storeIdentifier(), std::chrono::system_clock::now()));
    }

    // Detached: the store is no member of the ensemble any more, but keeps every object's record and the
    // highest count it saw, so that a later attach to the same folder neither undoes the edits made in
    // between nor brings back what was deleted meanwhile.
    void forgetIdentity()
    {
        leeched_ = false;
        if (local_)
        {
            previousStore_ = storeIdentifier();
            previousRevision_ = revision_;
            setStoreIdentifier({});
            revision_ = 0;
            bool kept = local_->begin().has_value();
            kept = kept && local_->clearOutbox() && local_->putMeta("bookkeeping", bookkeeping());
            kept = kept && local_->commit();
            if (!kept)
            {
                local_->rollback();
                local_.reset();
                std::error_code ec;
                fs::remove_all(localRoot_, ec);
            }
        }
        local_.reset();
        clearMemory();
    }

    velk::Expected<void> deleech(bool wasLeeched)
    {
        queue_->assertCurrent();
        if (!wasLeeched)
            return velk::fail(logicError("detach the store", "the store is not attached"));
        auto id = storeIdentifier();
        // The edits recorded since the last merge reach the folder before the store leaves it: no first
        // attach elsewhere sends them again.
        if (auto ok = load(); ok && requireRoot() && makeFolders())
            if (auto exported = exportEvents(listShared(ensembleFolder())); !exported)
                logAt(LoggingLevel::Warning,
                      "could not write the last events before detaching: " + exported.error().description());
        std::error_code ec;
        if (!id.empty())
            fs::remove(ensembleFolder() / "stores" / id, ec);
        forgetIdentity();
        return {};
    }

    // --- Merging ---------------------------------------------------------------------------------

    struct Incoming
    {
        std::vector<Event> baselines;
        std::vector<Event> events;
    };

    void refuse(const fs::path& file, const velk::Error& why)
    {
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        auto mtime = fs::last_write_time(file, ec).time_since_epoch().count();
        auto key = file.string() + "#" + std::to_string(size) + "#" + std::to_string(mtime);
        if (refusedLogged_.insert(key).second)
            logAt(LoggingLevel::Error, "refused " + file.string() + ": " + why.description());
    }

    bool holds(const std::string& store, std::int64_t revision) const
    {
        if (auto it = coverage_.find(store); it != coverage_.end() && revision <= it->second)
            return true;
        auto it = integrated_.find(store);
        return it != integrated_.end() && it->second.count(revision);
    }

    // Reads the new baselines and events; a file that is not whole and sound is left for a later merge.
    Incoming readIncoming(const Listing& listing, std::map<std::string, std::int64_t>& coverage)
    {
        Incoming incoming;
        auto ensemble = ensembleFolder();
        auto readEvent = [&](const fs::path& file) -> velk::Expected<Event> {
            auto bytes = readCapped(file, MaxEventFileSize);
            if (!bytes)
                return velk::fail(bytes.error());
            return decodeEvent(*bytes, *model_);
        };
        for (auto& [name, parsed] : listing.baselines)
        {
            if (baselines_.count(parsed.uniqueIdentifier))
                continue;
            auto file = ensemble / "baselines" / name;
            auto event = readEvent(file);
            if (event &&
                (event->type != EventType::Baseline || event->uniqueIdentifier != parsed.uniqueIdentifier ||
                 event->globalCount != parsed.globalCount))
                event =
                    velk::fail(velk::Error::decode("read " + name, "the content does not match the name"));
            if (!event)
            {
                refuse(file, event.error());
                continue;
            }
            for (auto& revision : event->otherRevisions)
                coverage[revision.store] = std::max(coverage[revision.store], revision.revision);
            incoming.baselines.push_back(std::move(*event));
        }
        auto self = storeIdentifier();
        for (auto& [name, parsed] : listing.events)
        {
            if (parsed.storeIdentifier == self)
                continue;
            if (auto it = coverage.find(parsed.storeIdentifier);
                it != coverage.end() && parsed.revision <= it->second)
                continue;
            if (holds(parsed.storeIdentifier, parsed.revision))
                continue;
            auto file = ensemble / "events" / name;
            auto event = readEvent(file);
            if (event &&
                (event->type == EventType::Baseline || event->revision.store != parsed.storeIdentifier ||
                 event->revision.revision != parsed.revision || event->globalCount != parsed.globalCount))
                event =
                    velk::fail(velk::Error::decode("read " + name, "the content does not match the name"));
            if (event)
                if (auto ok = resolveDataFiles(*event); !ok)
                    event = velk::fail(ok.error());
            if (!event)
            {
                refuse(file, event.error());
                continue;
            }
            incoming.events.push_back(std::move(*event));
        }
        return incoming;
    }

    velk::Expected<void> resolveDataFiles(Event& event)
    {
        for (auto& change : event.objectChanges)
            for (auto& property : change.properties)
                if (!property.filename.empty())
                {
                    auto bytes = readCapped(ensembleFolder() / "data" / property.filename, MaxDataFileSize);
                    if (!bytes)
                        return velk::fail(bytes.error());
                    auto value = decodeValue(*bytes, *change.entity->attribute(property.name));
                    if (!value)
                        return velk::fail(value.error());
                    property.value = std::move(*value);
                }
        return {};
    }

    // Files arrive in any order: a link or member naming an object that did not exist yet was left unset
    // in the store. Objects that come to exist in this merge get the store's objects that name them
    // written again (else the store would miss the link, and the next start would record it as removed).
    void relinkArrivals(std::unordered_map<std::string, ObjectState>& scratch) const
    {
        std::unordered_set<std::string> arrived;
        for (auto& [gid, state] : scratch)
            if (state.exists())
                if (auto it = state_.find(gid); it == state_.end() || !it->second.exists())
                    arrived.insert(gid);
        if (arrived.empty())
            return;
        auto namesAnArrival = [&](const ObjectState& state) {
            for (auto& link : state.links)
                if (arrived.count(link.target))
                    return true;
            for (auto& members : state.members)
                for (auto& [member, change] : members)
                    if (change.present && arrived.count(member))
                        return true;
            return false;
        };
        for (auto& [gid, state] : state_)
            if (state.localKey && state.exists() && !scratch.count(gid) && namesAnArrival(state))
                scratch.emplace(gid, state);
    }

    // Objects of an entity that one attribute identifies (tags by name) meet as one, the same way in
    // every store whatever the order of events: of the existing objects with one value the lowest
    // global identifier stays; the relationships of the others move to it and they are deleted. A link
    // to a deleted object of that value, made where its deletion was not seen yet, moves as well, to the
    // object that has the value now. The changes join the scratch state and become an event of their
    // own (none when nothing meets), ordered after everything seen.
    std::optional<Event> foldIdentical(std::unordered_map<std::string, ObjectState>& scratch,
                                       std::int64_t& highest)
    {
        if (options_.identifyingAttributes.empty())
            return std::nullopt;
        auto current = [&](const std::string& gid) -> const ObjectState* {
            if (auto it = scratch.find(gid); it != scratch.end())
                return &it->second;
            auto it = state_.find(gid);
            return it == state_.end() ? nullptr : &it->second;
        };
        std::vector<const std::string*> all;
        all.reserve(state_.size() + scratch.size());
        for (auto& [gid, state] : scratch)
            all.push_back(&gid);
        for (auto& [gid, state] : state_)
            if (!scratch.count(gid))
                all.push_back(&gid);

        // Per identified entity: the object kept for each value, and where every other one goes.
        std::unordered_map<std::string, std::string> into; // loser → kept
        std::vector<std::string> losers;
        for (auto& [entityName, attributeName] : options_.identifyingAttributes)
        {
            const auto* entity = model_->entity(entityName);
            auto attribute = entity ? entity->attributeIndex(attributeName) : std::nullopt;
            if (!attribute)
                continue;
            std::map<std::string, std::vector<std::string>> byValue;
            std::vector<std::pair<std::string, std::string>> gone; // deleted object, its value
            for (auto* gid : all)
            {
                const auto* state = current(*gid);
                if (state->entity != entity)
                    continue;
                const auto value = state->exists()
                                       ? state->valueAt(*attribute)
                                       : (state->deleted ? lastValue(*state, *attribute) : Value());
                if (isNil(value))
                    continue;
                if (state->exists())
                    byValue[encodeValue(value)].push_back(*gid);
                else
                    gone.emplace_back(*gid, encodeValue(value));
            }
            // Objects one store inserted stay apart: its user made them (a second "Unnamed Tag" while
            // naming the first), and they meet nobody else's. Those others inserted go to the lowest.
            auto inserter = [&](const std::string& gid) -> const std::string& {
                return current(gid)->inserted->store;
            };
            for (auto& [value, gids] : byValue)
            {
                auto kept = *std::min_element(gids.begin(), gids.end());
                for (auto& gid : gids)
                    if (gid != kept && inserter(gid) != inserter(kept))
                    {
                        into[gid] = kept;
                        losers.push_back(gid);
                    }
            }
            for (auto& [gid, value] : gone)
                if (auto found = byValue.find(value); found != byValue.end())
                    into[gid] = *std::min_element(found->second.begin(), found->second.end());
        }
        if (into.empty())
            return std::nullopt;

        const auto count = std::max(globalCount_, highest) + 1;
        const auto now = referenceTimestamp(std::chrono::system_clock::now());
        auto deleteKey = newKey(0, count, now);
        auto writeKey = newKey(1, count, now);
        Event event;
        event.type = EventType::Merge;
        event.uniqueIdentifier = Uuid::random().uuidString();
        event.globalCount = count;
        event.timestamp = now;
        std::set<std::string> losing(losers.begin(), losers.end());

        for (auto* gid : all)
        {
            const auto* state = current(*gid);
            if (!state->exists())
                continue;
            ObjectChange change;
            change.type = ChangeType::Update;
            change.entity = state->entity;
            change.globalIdentifier = *gid;
            const auto& relationships = state->entity->relationships();
            for (std::size_t r = 0; r < relationships.size(); ++r)
            {
                const auto& relationship = relationships[r];
                if (!isCanonical(*state->entity, relationship))
                    continue;
                if (!relationship.toMany)
                {
                    const auto& link = state->links[r];
                    auto target = into.find(link.target);
                    if (state->live(link.key) && target != into.end() &&
                        movable(current(link.target), losing.count(link.target) > 0))
                        change.properties.push_back({relationship.name,
                                                     PropertyKind::ToOne,
                                                     writeKey,
                                                     {},
                                                     {},
                                                     target->second,
                                                     {},
                                                     {}});
                    continue;
                }
                PropertyChange p{relationship.name, PropertyKind::ToMany, writeKey, {}, {}, {}, {}, {}};
                for (auto& [member, m] : state->members[r])
                {
                    auto target = into.find(member);
                    if (!m.present || !state->live(m.key) || target == into.end() ||
                        !movable(current(member), losing.count(member) > 0))
                        continue;
                    p.members.push_back({member, false, writeKey});
                    p.members.push_back({target->second, true, writeKey});
                }
                // A loser's own members go to the object kept in its place.
                if (auto kept = into.find(*gid); kept != into.end() && losing.count(*gid))
                {
                    ObjectChange moved;
                    moved.type = ChangeType::Update;
                    moved.entity = state->entity;
                    moved.globalIdentifier = kept->second;
                    PropertyChange q{relationship.name, PropertyKind::ToMany, writeKey, {}, {}, {}, {}, {}};
                    for (auto& [member, m] : state->members[r])
                        if (m.present && state->live(m.key))
                            q.members.push_back({member, true, writeKey});
                    if (!q.members.empty())
                    {
                        moved.properties.push_back(std::move(q));
                        event.objectChanges.push_back(std::move(moved));
                    }
                }
                if (!p.members.empty())
                    change.properties.push_back(std::move(p));
            }
            if (!change.properties.empty())
                event.objectChanges.push_back(std::move(change));
        }
        for (auto& gid : losers)
        {
            ObjectChange change;
            change.type = ChangeType::Delete;
            change.entity = current(gid)->entity;
            change.globalIdentifier = gid;
            change.deleted = deleteKey;
            event.objectChanges.push_back(std::move(change));
        }
        if (event.objectChanges.empty())
            return std::nullopt;
        for (auto& change : event.objectChanges)
        {
            auto it = scratch.find(change.globalIdentifier);
            if (it == scratch.end())
                it = scratch.emplace(change.globalIdentifier, state_.at(change.globalIdentifier)).first;
            join(it->second, change);
        }
        highest = count;
        return event;
    }

    // Whether a link or member naming `target` moves: the target is folded now, or it is deleted and the
    // link is still there. A deletion removes the links it saw (a fold its moved ones, the store's delete
    // rule the others), so those left were made where the deletion was not seen yet.
    static bool movable(const ObjectState* target, bool losing)
    {
        return losing || (target && !target->exists() && target->deleted);
    }

    // The value a deleted object had when it was deleted: its last write.
    static Value lastValue(const ObjectState& state, std::size_t attribute)
    {
        const auto& reg = state.attributes[attribute];
        return reg.key ? reg.value : Value();
    }

    enum class Applied
    {
        Saved,
        Paused,
    };

    // The effective value of a to-one link or member: live on both sides and the target of the
    // relationship's entity.
    const ObjectState* liveTarget(const std::unordered_map<std::string, ObjectState>& scratch,
                                  const std::string& gid, const KeyPtr& key,
                                  const RelationshipDescription& relationship) const
    {
        auto it = scratch.find(gid);
        const ObjectState* target = it != scratch.end() ? &it->second : nullptr;
        if (!target)
            if (auto found = state_.find(gid); found != state_.end())
                target = &found->second;
        if (!target || !target->exists() || !newer(key, target->deleted) ||
            target->entity != relationship.destinationEntity)
            return nullptr;
        return target;
    }

    // The merge context's objects for the scratch states, by global identifier, read from the store on
    // first use.
    struct MergeObjects
    {
        Context& context;
        std::unordered_map<std::string, ObjectPtr> byGid;
        std::size_t edits = 0;

        ObjectPtr objectFor(const std::string& gid, const ObjectState& state)
        {
            if (auto it = byGid.find(gid); it != byGid.end())
                return it->second;
            if (!state.localKey)
                return nullptr;
            auto object = context.existingObject(ObjectID(state.entity, state.localKey));
            if (!object)
                return nullptr;
            byGid[gid] = *object;
            return *object;
        }
        // The context's pending-change lists are searched on every edit: keep them short.
        void edited()
        {
            if (++edits % 256 == 0)
                context.processPendingChanges();
        }
    };

    // A save of the merge context, and the changes it made when it succeeded.
    struct EngineSave
    {
        Expected<void> result;
        DidSavePtr changes;
    };

    // Writes the scratch state of the touched objects into a merge context and saves it.
    velk::Expected<Applied> apply(std::unordered_map<std::string, ObjectState>& scratch,
                                  std::vector<std::string>& unintendedDeletes, bool ask = true)
    {
        for (int attempt = 0;; ++attempt)
        {
            auto context = Context::make(ConcurrencyType::PrivateQueue, "io.velkssh.sync.merge");
            context->setPersistentStoreCoordinator(coordinator_);
            // What a merge writes came from elsewhere: it is never this store's user's edit.
            context->setMarksChanges(false);
            MergeObjects objects{*context, {}, 0};
            context->performAndWait([&] {
                writeAttributes(scratch, objects);
                writeRelationships(scratch, objects);
            });

            auto delegate = this->delegate();
            auto reparation = Context::make(ConcurrencyType::PrivateQueue, "io.velkssh.sync.reparation");
            reparation->setParent(context);
            if (ask && delegate && !delegate->shouldSaveMergedChanges(*context, *reparation))
            {
                context->performAndWait([&] { context->reset(); });
                return Applied::Paused;
            }
            auto saved = saveAsEngine(*context);
            // A local save reached one of these objects after they were read: read them again.
            if (!saved.result && saved.result.error().code == ManagedObjectMergeError && attempt < 5)
            {
                context->performAndWait([&] { context->reset(); });
                continue;
            }
            if (!saved.result && attempt < 3 && delegate &&
                delegate->repairFailedMergeSave(saved.result.error(), *context, *reparation) &&
                saveReparation(*reparation))
                saved = saveAsEngine(*context);
            if (!saved.result)
            {
                context->performAndWait([&] { context->reset(); });
                auto e = saved.result.error();
                return velk::fail(static_cast<velk::Error>(e));
            }
            settleSavedObjects(*context, objects, scratch, unintendedDeletes);
            if (saved.changes)
                noteStoreDeletions(*saved.changes, scratch, unintendedDeletes);
            if (saved.changes && delegate)
                delegate->didSaveMergedChanges(saved.changes);
            return Applied::Saved;
        }
    }

    // On the merge context's queue: inserts, deletes and sets the attributes of every scratch object.
    void writeAttributes(std::unordered_map<std::string, ObjectState>& scratch, MergeObjects& objects)
    {
        for (auto& [gid, state] : scratch)
        {
            objects.edited();
            auto object = objects.objectFor(gid, state);
            if (!state.exists())
            {
                if (object)
                    objects.context.deleteObject(object);
                continue;
            }
            if (!object)
            {
                object = objects.context.insertNewObject(state.entity->name());
                objects.byGid[gid] = object;
            }
            const auto& attributes = state.entity->attributes();
            for (std::size_t i = 0; i < attributes.size(); ++i)
            {
                Value value = state.valueAt(i);
                if (object->state().attributes[i] != value)
                    object->set(attributes[i].name, std::move(value));
            }
        }
    }

    // On the merge context's queue, once every scratch object exists: sets the relationships each object
    // keeps for both sides.
    void writeRelationships(std::unordered_map<std::string, ObjectState>& scratch, MergeObjects& objects)
    {
        for (auto& [gid, state] : scratch)
        {
            if (!state.exists())
                continue;
            objects.edited();
            auto object = objects.byGid[gid];
            const auto& relationships = state.entity->relationships();
            for (std::size_t r = 0; r < relationships.size(); ++r)
            {
                const auto& relationship = relationships[r];
                if (!isCanonical(*state.entity, relationship))
                    continue;
                if (relationship.toMany)
                    writeMembers(scratch, objects, state, r, *object);
                else
                    writeLink(scratch, objects, state, r, *object);
            }
        }
    }

    void writeLink(const std::unordered_map<std::string, ObjectState>& scratch, MergeObjects& objects,
                   const ObjectState& state, std::size_t r, ManagedObject& object)
    {
        const auto& relationship = state.entity->relationships()[r];
        const auto& link = state.links[r];
        ObjectPtr target;
        if (state.live(link.key) && !link.target.empty())
            if (auto* t = liveTarget(scratch, link.target, link.key, relationship))
                target = objects.objectFor(link.target, *t);
        if (object.toOne(relationship.name) != target)
            object.setToOne(relationship.name, target);
    }

    // Members the merge does not know (no global identifier) stay.
    void writeMembers(const std::unordered_map<std::string, ObjectState>& scratch, MergeObjects& objects,
                      const ObjectState& state, std::size_t r, ManagedObject& object)
    {
        const auto& relationship = state.entity->relationships()[r];
        std::set<ObjectPtr> desired;
        for (auto& [member, change] : state.members[r])
            if (change.present && state.live(change.key))
                if (auto* t = liveTarget(scratch, member, change.key, relationship))
                    if (auto target = objects.objectFor(member, *t))
                        desired.insert(target);
        for (auto& current : object.toMany(relationship.name))
        {
            auto gidOfCurrent = gidFor(current->objectID());
            if (!desired.erase(current) && gidOfCurrent)
                object.removeFromMany(relationship.name, current);
        }
        for (auto& target : desired)
            object.addToMany(relationship.name, target);
    }

    // Saved as the engine's own merge, which the recording of local saves leaves out.
    EngineSave saveAsEngine(Context& context)
    {
        EngineSave save;
        auto subscription = coordinator_->observeDidSave([&](const DidSavePtr& changes) {
            if (tEngineSave)
                save.changes = changes;
        });
        context.performAndWait([&] {
            tEngineSave = true;
            save.result = context.save();
            tEngineSave = false;
        });
        subscription.cancel();
        return save;
    }

    // Pushes the delegate's repairs into the merge context; false when they cannot be saved.
    static bool saveReparation(Context& reparation)
    {
        bool saved = true;
        reparation.performAndWait([&] {
            if (reparation.hasChanges())
                saved = static_cast<bool>(reparation.save());
        });
        return saved;
    }

    // Settles the store rows of what was saved; notes objects the store deleted on its own (delete rules,
    // repairs) so their deletion reaches the other stores too.
    void settleSavedObjects(Context& context, const MergeObjects& objects,
                            std::unordered_map<std::string, ObjectState>& scratch,
                            std::vector<std::string>& unintendedDeletes)
    {
        context.performAndWait([&] {
            for (auto& [gid, object] : objects.byGid)
            {
                auto found = scratch.find(gid);
                if (found == scratch.end())
                    continue;
                auto& state = found->second;
                bool gone = object->isDeleted() || !object->managedObjectContext();
                if (gone)
                {
                    if (state.exists())
                        unintendedDeletes.push_back(gid);
                    state.localKey = 0;
                }
                else
                    state.localKey = object->objectID().key();
            }
            context.reset();
        });
    }

    // Objects outside the merge that its save deleted (delete rules) are deleted for the other stores too.
    void noteStoreDeletions(const DidSave& changes,
                            const std::unordered_map<std::string, ObjectState>& scratch,
                            std::vector<std::string>& unintendedDeletes) const
    {
        for (auto& deleted : changes.deleted)
            if (auto gid = gidFor(deleted.objectID); gid && !scratch.count(*gid))
                if (auto it = state_.find(*gid); it != state_.end() && it->second.exists())
                    unintendedDeletes.push_back(*gid);
    }

    // A local save that reached the store while the merge wrote the same objects, and was recorded only
    // afterwards, may have been written over: put the store back to the recorded state of those objects.
    velk::Expected<void> settleLocalSaves(const std::set<std::string>& merged)
    {
        for (int round = 0; round < 5; ++round)
        {
            std::unordered_map<std::string, ObjectState> again;
            for (auto& gid : drainPendingSaves())
                if (merged.count(gid))
                    if (auto it = state_.find(gid); it != state_.end())
                        again.emplace(gid, it->second);
            if (again.empty())
                return {};
            std::vector<std::string> unintended;
            auto applied = apply(again, unintended, false);
            if (!applied)
                return velk::fail(applied.error());
            for (auto& [gid, state] : again)
                setLocal(gid, state_.at(gid), state.localKey);
            if (!unintended.empty())
                if (auto ok = recordDeletions(unintended); !ok)
                    return ok;
        }
        return {};
    }

    // Deletions the store made on its own during a merge, as one merge event of this store.
    velk::Expected<void> recordDeletions(const std::vector<std::string>& gids)
    {
        const auto now = referenceTimestamp(std::chrono::system_clock::now());
        const auto count = ++globalCount_;
        auto key = newKey(0, count, now);
        Event event;
        event.type = EventType::Merge;
        event.uniqueIdentifier = Uuid::random().uuidString();
        event.globalCount = count;
        event.timestamp = now;
        event.revision = {storeIdentifier(), revision_ + 1};
        std::set<std::string> dirty;
        for (auto& gid : gids)
        {
            auto& state = state_.at(gid);
            ObjectChange change;
            change.type = ChangeType::Delete;
            change.entity = state.entity;
            change.globalIdentifier = gid;
            change.deleted = key;
            join(state, change);
            setLocal(gid, state, 0);
            dirty.insert(gid);
            event.objectChanges.push_back(std::move(change));
        }
        ++revision_;
        OutboxEntry entry{
            eventFileName(count, storeIdentifier(), revision_), encodeEvent(event, *model_), {}};
        auto& stored = outbox_[revision_] = std::move(entry);
        return persist(dirty, {{revision_, &stored}});
    }

    velk::Expected<void> merge()
    {
        queue_->assertCurrent();
        if (!current())
            return velk::fail(logicError("merge", "a newer ensemble took over this store"));
        if (!leeched_)
            return velk::fail(logicError("merge", "the store is not attached to the ensemble"));
        if (auto ok = load(); !ok)
            return ok;
        drainPendingSaves();
        if (auto ok = requireRoot(); !ok)
            return ok;
        auto ensemble = ensembleFolder();
        std::error_code ec;
        const bool existed = fs::is_directory(ensemble, ec);
        if (existed && fs::is_directory(ensemble / "stores", ec) &&
            !fs::exists(ensemble / "stores" / storeIdentifier(), ec))
        {
            auto error = logicError("merge", "this store's registration was removed from the ensemble");
            forgetIdentity();
            detached_ = error;
            return velk::fail(error);
        }
        if (auto ok = makeFolders(); !ok)
            return ok;
        bool forceBaseline = false;
        if (!existed)
        {
            // The ensemble's folder was removed: start it again from this store's state.
            if (auto ok = writeRegistration(); !ok)
                return ok;
            forceBaseline = true;
        }

        auto listing = listShared(ensemble);
        auto coverage = coverage_;
        auto incoming = readIncoming(listing, coverage);

        std::unordered_map<std::string, ObjectState> scratch;
        std::unordered_set<std::string> changed;
        auto touch = [&](const ObjectChange& change) {
            auto it = scratch.find(change.globalIdentifier);
            if (it == scratch.end())
            {
                auto existing = state_.find(change.globalIdentifier);
                if (existing != state_.end() && existing->second.entity != change.entity)
                    return; // one identifier, two entities: keep the first
                it = scratch
                         .emplace(change.globalIdentifier,
                                  existing != state_.end() ? existing->second : ObjectState(change.entity))
                         .first;
            }
            if (join(it->second, change))
                changed.insert(change.globalIdentifier);
        };
        std::int64_t highest = globalCount_;
        for (auto* list : {&incoming.baselines, &incoming.events})
            for (auto& event : *list)
            {
                highest = std::max(highest, event.globalCount);
                for (auto& change : event.objectChanges)
                {
                    touch(change);
                    if (change.inserted)
                        highest = std::max(highest, change.inserted->globalCount);
                }
            }
        // Drop objects the join left as they were.
        for (auto it = scratch.begin(); it != scratch.end();)
        {
            it = changed.count(it->first) ? std::next(it) : scratch.erase(it);
        }
        relinkArrivals(scratch);
        auto folds = foldIdentical(scratch, highest);

        bool paused = false;
        std::set<std::string> dirty;
        std::vector<std::pair<std::int64_t, const OutboxEntry*>> folded;
        if (!scratch.empty())
        {
            std::vector<std::string> unintended;
            auto applied = apply(scratch, unintended);
            if (!applied)
                return velk::fail(applied.error());
            paused = *applied == Applied::Paused;
            if (!paused)
            {
                for (auto& [gid, state] : scratch)
                {
                    auto existing = state_.find(gid);
                    if (existing != state_.end())
                        setLocal(gid, existing->second, 0);
                    auto localKey = state.localKey;
                    state.localKey = 0;
                    auto& target = state_.insert_or_assign(gid, std::move(state)).first->second;
                    setLocal(gid, target, localKey);
                    dirty.insert(gid);
                }
                globalCount_ = std::max(globalCount_, highest);
                if (folds)
                {
                    // The folds are this store's merge event: every other store learns them as they are.
                    folds->revision = {storeIdentifier(), ++revision_};
                    for (auto& [store, revision] : coverage_)
                        folds->otherRevisions.push_back({store, revision});
                    OutboxEntry entry{eventFileName(folds->globalCount, storeIdentifier(), revision_),
                                      encodeEvent(*folds, *model_),
                                      {}};
                    folded.emplace_back(revision_, &(outbox_[revision_] = std::move(entry)));
                }
                if (!unintended.empty())
                    if (auto ok = recordDeletions(unintended); !ok)
                        return ok;
                if (auto ok = settleLocalSaves(dirty); !ok)
                    return ok;
            }
        }
        if (!paused)
        {
            globalCount_ = std::max(globalCount_, highest);
            for (auto& event : incoming.baselines)
            {
                baselines_.insert(event.uniqueIdentifier);
                for (auto& id : event.includedBaselines)
                    baselines_.insert(id);
            }
            coverage_ = coverage;
            for (auto& event : incoming.events)
                integrated_[event.revision.store].insert(event.revision.revision);
            pruneIntegrated();
            if (auto ok = persist(dirty, folded); !ok)
                return ok;
        }

        if (auto ok = exportEvents(listing); !ok)
            return ok;
        if (!paused)
        {
            // Event files no baseline holds yet: once there are enough, fold them.
            std::size_t uncovered = 0;
            for (auto& [name, parsed] : listing.events)
                uncovered += parsed.revision > coverageOf(parsed.storeIdentifier) ? 1 : 0;
            if (forceBaseline || uncovered >= options_.rebaseEventCount)
                if (auto ok = rebase(); !ok)
                    return ok;
            cleanUp(incoming);
        }
        return {};
    }

    void pruneIntegrated()
    {
        for (auto& [store, revisions] : integrated_)
        {
            auto& covered = coverage_[store];
            while (revisions.count(covered + 1))
                ++covered;
            std::erase_if(revisions, [&](std::int64_t r) { return r <= covered; });
        }
        std::erase_if(integrated_, [](auto& entry) { return entry.second.empty(); });
    }

    // Writes this store's events that the shared folder lacks, each after its data files.
    velk::Expected<void> exportEvents(const Listing& listing)
    {
        auto ensemble = ensembleFolder();
        auto self = storeIdentifier();
        for (auto& [revision, entry] : outbox_)
        {
            if (listing.events.count(entry.name) || revision <= coverageOf(self))
                continue;
            for (auto& name : entry.dataFiles)
            {
                std::error_code ec;
                if (!fs::exists(ensemble / "data" / name, ec))
                    if (auto ok = writeShared(ensemble / "data" / name, outboxData_.at(name)); !ok)
                        return ok;
            }
            if (auto ok = writeShared(ensemble / "events" / entry.name, entry.bytes); !ok)
                return ok;
        }
        return {};
    }

    std::int64_t coverageOf(const std::string& store) const
    {
        auto it = coverage_.find(store);
        return it == coverage_.end() ? 0 : it->second;
    }

    // Folds everything this store holds into one baseline.
    velk::Expected<void> rebase()
    {
        Event baseline;
        baseline.type = EventType::Baseline;
        baseline.uniqueIdentifier = Uuid::random().uuidString();
        baseline.globalCount = globalCount_;
        baseline.timestamp = referenceTimestamp(std::chrono::system_clock::now());
        auto self = storeIdentifier();
        baseline.revision = {self, 0};
        auto coverage = coverage_;
        coverage[self] = revision_;
        for (auto& [store, revision] : coverage)
            baseline.otherRevisions.push_back({store, revision});
        baseline.includedBaselines.assign(baselines_.begin(), baselines_.end());
        baseline.objectChanges.reserve(state_.size());
        for (auto& [gid, state] : state_)
            baseline.objectChanges.push_back(record(gid, state));
        auto name = baselineFileName(baseline.globalCount, baseline.uniqueIdentifier, self);
        if (auto ok = writeShared(ensembleFolder() / "baselines" / name, encodeEvent(baseline, *model_)); !ok)
            return ok;
        coverage_ = std::move(coverage);
        baselines_.insert(baseline.uniqueIdentifier);
        ownBaselines_[baseline.uniqueIdentifier] = name;
        pruneIntegrated();
        return persist({});
    }

    // Removes this store's own files that a baseline it holds has made unnecessary; never another's.
    void cleanUp(const Incoming& incoming)
    {
        auto ensemble = ensembleFolder();
        auto self = storeIdentifier();
        std::vector<std::int64_t> dropped;
        for (auto& [revision, entry] : outbox_)
            if (revision <= coverageOf(self))
            {
                std::error_code ec;
                fs::remove(ensemble / "events" / entry.name, ec);
                for (auto& name : entry.dataFiles)
                {
                    fs::remove(ensemble / "data" / name, ec);
                    outboxData_.erase(name);
                }
                dropped.push_back(revision);
            }
        // Our baselines that a newer one includes.
        std::set<std::string> included;
        for (auto& event : incoming.baselines)
            included.insert(event.includedBaselines.begin(), event.includedBaselines.end());
        std::string newest;
        std::int64_t newestCount = -1;
        for (auto& [id, name] : ownBaselines_)
            if (auto parsed = parseEventFileName(name); parsed && parsed->globalCount > newestCount)
            {
                newestCount = parsed->globalCount;
                newest = id;
            }
        bool changed = !dropped.empty();
        for (auto it = ownBaselines_.begin(); it != ownBaselines_.end();)
        {
            if (included.count(it->first) || (it->first != newest && !newest.empty()))
            {
                std::error_code ec;
                fs::remove(ensemble / "baselines" / it->second, ec);
                it = ownBaselines_.erase(it);
                changed = true;
            }
            else
                ++it;
        }
        for (auto revision : dropped)
            outbox_.erase(revision);
        if (changed)
            if (auto ok = persist({}, {}, dropped); !ok)
                logAt(LoggingLevel::Error, "could not store the sync state: " + ok.error().description());
    }

    const std::string ensembleIdentifier_;
    const fs::path storeURL_;
    const std::shared_ptr<PersistentStoreCoordinator> coordinator_;
    const std::shared_ptr<const Model> model_;
    const fs::path modelURL_;
    const std::shared_ptr<CloudFileSystem> fileSystem_;
    const Options options_;
    const fs::path localRoot_;
    const std::shared_ptr<StoreLock> lock_;
    const dispatch::QueuePtr queue_;
    const std::uint64_t id_;
    PersistentStoreEnsemble* owner_ = nullptr;
    Subscription didSaveSubscription_;

    mutable std::mutex idMutex_; // guards storeIdentifier_ and delegate_
    std::string storeIdentifier_;
    std::weak_ptr<EnsembleDelegate> delegate_;
    std::atomic<bool> leeched_{false};

    // Everything below belongs to queue_.
    std::mutex pendingMutex_; // guards pendingSaves_, filled on saving threads
    std::vector<DidSavePtr> pendingSaves_;

    std::optional<velk::Error> detached_;
    std::unique_ptr<LocalState> local_;
    bool loaded_ = false;
    std::unordered_map<std::string, ObjectState> state_;
    std::unordered_map<ObjectID, std::string> byLocal_;
    std::int64_t revision_ = 0;
    std::int64_t globalCount_ = 0;
    std::map<std::string, std::int64_t> coverage_;
    std::map<std::string, std::set<std::int64_t>> integrated_;
    std::set<std::string> baselines_;
    std::map<std::string, std::string> ownBaselines_;
    // The identity of the last attach, until an attach again has taken over its files.
    std::string previousStore_;
    std::int64_t previousRevision_ = 0;
    std::map<std::int64_t, OutboxEntry> outbox_;
    std::map<std::string, std::string> outboxData_;
    std::set<std::string> refusedLogged_;
};

velk::Expected<std::shared_ptr<PersistentStoreEnsemble>> PersistentStoreEnsemble::create(
    std::string ensembleIdentifier, fs::path storeURL,
    std::shared_ptr<PersistentStoreCoordinator> coordinator, fs::path modelURL,
    std::shared_ptr<CloudFileSystem> fileSystem, Options options)
{
    if (!isPlainFileName(ensembleIdentifier) || !coordinator || !fileSystem)
        return velk::fail(
            logicError("create the ensemble " + ensembleIdentifier, "a bad identifier or store"));
    auto impl =
        std::make_unique<Impl>(std::move(ensembleIdentifier), std::move(storeURL), std::move(coordinator),
                               std::move(modelURL), std::move(fileSystem), std::move(options));
    if (auto ok = impl->openLocalState(); !ok)
        return velk::fail(ok.error());
    std::shared_ptr<PersistentStoreEnsemble> ensemble(new PersistentStoreEnsemble(std::move(impl)));
    auto* raw = ensemble->impl_.get();
    raw->owner_ = ensemble.get();
    std::weak_ptr<PersistentStoreEnsemble> weak = ensemble;
    // Saves are queued at once, on the saving thread, so that a merge can record every save that reached
    // the store before it writes over the same objects.
    raw->didSaveSubscription_ = raw->coordinator_->observeDidSave([weak, raw](const DidSavePtr& changes) {
        if (tEngineSave)
            return;
        {
            std::lock_guard lock(raw->pendingMutex_);
            raw->pendingSaves_.push_back(changes);
        }
        raw->queue_->async([weak] {
            if (auto self = weak.lock())
                self->impl_->drainPendingSaves();
        });
    });
    return ensemble;
}

PersistentStoreEnsemble::PersistentStoreEnsemble(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PersistentStoreEnsemble::~PersistentStoreEnsemble() { impl_->didSaveSubscription_.cancel(); }

void PersistentStoreEnsemble::setDelegate(std::weak_ptr<EnsembleDelegate> delegate)
{
    std::lock_guard lock(impl_->idMutex_);
    impl_->delegate_ = std::move(delegate);
}

const std::string& PersistentStoreEnsemble::ensembleIdentifier() const { return impl_->ensembleIdentifier_; }
const std::shared_ptr<CloudFileSystem>& PersistentStoreEnsemble::cloudFileSystem() const
{
    return impl_->fileSystem_;
}
bool PersistentStoreEnsemble::isLeeched() const { return impl_->leeched_; }
std::string PersistentStoreEnsemble::storeIdentifier() const
{
    return impl_->leeched_ ? impl_->storeIdentifier() : std::string();
}

namespace
{

void completeOnMain(PersistentStoreEnsemble::Completion completion, velk::Expected<void> result)
{
    if (!completion)
        return;
    std::optional<velk::Error> error;
    if (!result)
        error = result.error();
    dispatch::Queue::main().async([completion = std::move(completion), error] { completion(error); });
}

} // namespace

void PersistentStoreEnsemble::leechPersistentStore(Completion completion)
{
    impl_->queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        completeOnMain(std::move(completion), self->impl_->leech());
    });
}

void PersistentStoreEnsemble::merge(Completion completion)
{
    impl_->queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        auto& impl = *self->impl_;
        impl.detached_.reset();
        auto result = impl.merge();
        if (impl.detached_)
        {
            auto error = *impl.detached_;
            auto delegate = impl.delegate();
            dispatch::Queue::main().async([delegate, error] {
                if (delegate)
                    delegate->didDetachStore(error);
            });
        }
        completeOnMain(std::move(completion), std::move(result));
    });
}

void PersistentStoreEnsemble::deleechPersistentStore(Completion completion)
{
    // Not attached from now on, for whoever asks; the detach itself runs in order on the queue.
    const bool wasLeeched = impl_->leeched_.exchange(false);
    if (wasLeeched)
        ++impl_->lock_->pendingDeleeches;
    impl_->queue_->async(
        [self = shared_from_this(), wasLeeched, completion = std::move(completion)]() mutable {
            auto result = self->impl_->deleech(wasLeeched);
            if (wasLeeched)
                --self->impl_->lock_->pendingDeleeches;
            completeOnMain(std::move(completion), std::move(result));
        });
}

void PersistentStoreEnsemble::waitUntilIdle()
{
    impl_->queue_->sync([] {});
}

} // namespace derodata::sync
