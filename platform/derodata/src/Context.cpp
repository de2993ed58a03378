/*
 * Runs the object context: a registry of managed objects keyed by ObjectID, each holding a shared
 * base snapshot and, once edited, a private current state. Edits go through ContextImpl, which
 * records touched objects and pending change sets and announces them in one batch on the context's
 * queue through processPendingChanges. Rows come from an ObjectSource: StoreSource reads the
 * coordinator's SQLite store, and ParentSource reads a parent context's in-memory state on the
 * parent's queue. A save collects, validates, gives permanent IDs, then either pushes to the
 * parent or commits to the store, settles snapshots and announces the result. Most public calls
 * must run on the context's own queue.
 */
#include "Internal.hpp"

#include "SqliteStore.hpp"
#include <VelkCore/Fatal.hpp>

#include <DeroData/Context.hpp>
#include <DeroData/PersistentContainer.hpp>

#include <Foundation/NotificationCenter.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>

namespace derodata
{

namespace
{

// Temporary keys are this counter negated, so the first is -1, then -2. It is shared by every
// context and every detached object in the process, and atomic because contexts run on different
// queues.
std::atomic<std::int64_t> nextTemporaryKey{1};

// One nil value per attribute and one empty member list per relationship, sized so indexes line up
// with the entity's descriptions. As the base of an insert it makes every value the object gets
// count as a change.
Snapshot emptySnapshot(const EntityDescription& entity)
{
    Snapshot snapshot;
    snapshot.attributes.resize(entity.attributes().size());
    snapshot.relationships.resize(entity.relationships().size());
    return snapshot;
}

} // namespace

// Relationship member lists stay sorted ascending without duplicates. For example, inserting 3
// into [1,4] gives [1,3,4], and inserting 4 again leaves the list unchanged.
void insertSortedID(std::vector<ObjectID>& ids, const ObjectID& id)
{
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || !(*it == id))
        ids.insert(it, id);
}

// Answers false, and changes nothing, when the ID is not a member.
bool eraseSortedID(std::vector<ObjectID>& ids, const ObjectID& id)
{
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || !(*it == id))
        return false;
    ids.erase(it);
    return true;
}

// A three-way merge: `theirs` is the newer outside state, `base` is what `ours` started from, and
// `ours` holds the local edits. The result starts as theirs and takes local values according to
// the policy.
Snapshot mergeStates(const EntityDescription& entity, const Snapshot& theirs, const Snapshot& base,
                     const Snapshot& ours, MergePolicy policy)
{
    Snapshot final = theirs;
    for (std::size_t i = 0; i < ours.attributes.size(); ++i)
    {
        bool localChanged = !(ours.attributes[i] == base.attributes[i]);
        bool otherChanged = !(theirs.attributes[i] == base.attributes[i]);
        // An attribute takes ours under Overwrite, when it changed locally under object-trump, or
        // when only it changed locally under store-trump. Example: base "a", ours "b", theirs "c":
        // object-trump gives "b" and store-trump gives "c". Under Rollback or Error it keeps
        // theirs.
        if (policy == MergePolicy::Overwrite ||
            (localChanged && (policy == MergePolicy::MergeByPropertyObjectTrump ||
                              (policy == MergePolicy::MergeByPropertyStoreTrump && !otherChanged))))
            final.attributes[i] = ours.attributes[i];
    }
    // Rollback and Error keep the other side's relationships too, so under these policies the
    // result is theirs throughout.
    if (policy == MergePolicy::Rollback || policy == MergePolicy::Error)
        return final;
    // A to-many list replays the local difference onto theirs under every remaining policy,
    // Overwrite included, so additions from the other side survive. Example: base [1,2], ours
    // [2,3], theirs [1,2,5]: 3 is added and 1 removed, giving [2,3,5].
    for (std::size_t r = 0; r < ours.relationships.size(); ++r)
    {
        auto& current = ours.relationships[r];
        auto& old = base.relationships[r];
        if (entity.relationships()[r].toMany)
        {
            auto members = theirs.relationships[r];
            for (auto& id : current)
                if (!std::binary_search(old.begin(), old.end(), id))
                    insertSortedID(members, id);
            for (auto& id : old)
                if (!std::binary_search(current.begin(), current.end(), id))
                    eraseSortedID(members, id);
            final.relationships[r] = std::move(members);
            continue;
        }
        // A to-one side is compared as a whole list and chosen like an attribute.
        bool localChanged = current != old;
        bool otherChanged = theirs.relationships[r] != old;
        if (policy == MergePolicy::Overwrite ||
            (localChanged && (policy == MergePolicy::MergeByPropertyObjectTrump || !otherChanged)))
            final.relationships[r] = current;
    }
    return final;
}

// --- Where a context reads objects from and saves them to ------------------------------------------

class ObjectSource
{
  public:
    virtual ~ObjectSource() = default;
    // Answers null when the object has no row. `rows` lists an entity's rows and `allocateKeys`
    // hands out permanent keys for new objects.
    virtual std::shared_ptr<const Snapshot> row(const ObjectID& id) = 0;
    virtual std::vector<std::pair<ObjectID, std::shared_ptr<const Snapshot>>> rows(
        const EntityDescription& entity) = 0;
    virtual std::vector<std::int64_t> allocateKeys(const EntityDescription& entity, std::size_t count) = 0;
};

// Forwards each request to the coordinator's store. Holding the coordinator shared keeps the store
// alive as long as the context.
class StoreSource final : public ObjectSource
{
  public:
    explicit StoreSource(std::shared_ptr<PersistentStoreCoordinator> coordinator)
        : coordinator_(std::move(coordinator))
    {
    }
    std::shared_ptr<const Snapshot> row(const ObjectID& id) override { return coordinator_->store().row(id); }
    std::vector<std::pair<ObjectID, std::shared_ptr<const Snapshot>>> rows(
        const EntityDescription& entity) override
    {
        return coordinator_->store().rows(entity);
    }
    std::vector<std::int64_t> allocateKeys(const EntityDescription& entity, std::size_t count) override
    {
        return coordinator_->store().allocateKeys(entity, count);
    }
    std::shared_ptr<PersistentStoreCoordinator> coordinator_;
};

// --- The context's state ----------------------------------------------------------------------------

// Objects waiting for their announcement, in the order they arrived. The index answers membership in
// constant time: every edit asks whether its object is pending, and a bulk insert of thousands of objects
// would otherwise scan the list once per edit. A removal only leaves the index, so `take` skips it.
class PendingObjects
{
  public:
    [[nodiscard]] bool contains(const ObjectPtr& object) const { return index_.count(object.get()) != 0; }
    [[nodiscard]] bool empty() const { return index_.empty(); }
    // False when it was already pending.
    bool add(const ObjectPtr& object)
    {
        // The index decides membership. An object removed and added again is pushed a second time,
        // so after add A, remove A, add A the list holds [A, A] and the index holds {A}.
        if (!index_.insert(object.get()).second)
            return false;
        list_.push_back(object);
        return true;
    }
    // False when it was not pending.
    bool remove(const ObjectPtr& object) { return index_.erase(object.get()) != 0; }
    void clear()
    {
        list_.clear();
        index_.clear();
    }
    // The pending objects in arrival order (each once); leaves the set empty.
    std::vector<ObjectPtr> take()
    {
        std::vector<ObjectPtr> taken;
        taken.reserve(index_.size());
        // The first occurrence erases the index entry, so a later duplicate, or an object removed
        // earlier, is skipped. In the example above, take answers [A].
        for (auto& object : list_)
            if (index_.erase(object.get()) != 0)
                taken.push_back(std::move(object));
        clear();
        return taken;
    }

  private:
    std::vector<ObjectPtr> list_; // may still hold removed objects, and a re-added one twice
    std::unordered_set<const ManagedObject*> index_;
};

// The state behind one Context. It is touched only on that context's queue, except for the atomic
// merge flag and the child list, which has its own mutex.
class ContextImpl
{
  public:
    ContextImpl(Context& owner, ConcurrencyType type, std::string name)
        : owner_(owner), type_(type), name_(std::move(name))
    {
        // Main-queue contexts share the main dispatch queue. Each other context gets its own
        // serial queue labelled with its name, so calls into one private context never overlap.
        queue_ = type == ConcurrencyType::MainQueue ? dispatch::Queue::mainPtr()
                                                    : dispatch::Queue::serial("io.velkssh.derodata." + name_);
    }

    Context& owner_;
    ConcurrencyType type_;
    std::string name_;
    dispatch::QueuePtr queue_;
    // Set by either setPersistentStoreCoordinator or setParent. A child inherits its parent's
    // coordinator.
    std::shared_ptr<PersistentStoreCoordinator> coordinator_;
    std::shared_ptr<Context> parent_;
    // Decides where rows come from: the store for a top-level context, or the parent's live state
    // for a child.
    std::unique_ptr<ObjectSource> source_;
    std::shared_ptr<const Model> model_;
    // Atomic because notifyChildren reads it on the parent's queue, not on this context's queue.
    std::atomic<bool> autoMerge_{false};
    MergePolicy policy_ = MergePolicy::Error;
    // Passed with each store commit and copied into the DidSave's userEdits.
    bool marksChanges_ = true;

    // At most one object per ID. The map keeps materialized objects alive, while objects point
    // back through a raw context pointer.
    std::unordered_map<ObjectID, ObjectPtr> registered_;
    // Also holds objects deleted after insertion, until the next save, rollback or reset.
    std::vector<ObjectPtr> inserted_;            // in insertion order
    std::vector<ObjectPtr> deleted_;             // saved objects marked deleted
    // Raw pointers. An object here may hold a current state equal to its base after being changed
    // back; settling rebuilds the set and drops such states.
    std::unordered_set<ManagedObject*> touched_; // objects with a current state of their own

    // Changes not yet announced by objects-did-change.
    PendingObjects pendingInserted_, pendingUpdated_, pendingDeleted_, pendingRefreshed_;
    // Makes a batch of edits queue only one flush.
    bool flushScheduled_ = false;

    ObserverList<ObjectsDidChange> didChange_;
    ObserverList<DidSavePtr> didSave_;
    std::mutex childrenMutex_;
    // Weak, so children do not keep themselves alive through the parent. It is guarded by the
    // mutex because setParent and notifyChildren can run on different queues.
    std::vector<std::weak_ptr<Context>> children_;

    // --- helpers ---

    void requireSource() const
    {
        // A context with neither a coordinator nor a parent cannot read or save, and using it that
        // way ends the process.
        if (!source_)
            velk::fatal("context \"{}\" has neither a coordinator nor a parent", name_);
    }

    // Builds the instance through the entity's factory and registers it. Callers look up
    // registered_ first; emplace keeps an existing entry for the same ID.
    ObjectPtr materialize(const ObjectID& id, std::shared_ptr<const Snapshot> snapshot)
    {
        auto object = id.entity()->makeInstance();
        object->context_ = &owner_;
        object->entity_ = id.entity();
        object->id_ = id;
        object->base_ = std::move(snapshot);
        registered_.emplace(id, object);
        return object;
    }

    // Registered objects win. Temporary IDs exist only in a registry, never in a source, so an
    // unregistered temporary ID answers null without asking the source. A missing row also answers
    // null.
    ObjectPtr objectFor(const ObjectID& id)
    {
        if (auto it = registered_.find(id); it != registered_.end())
            return it->second;
        requireSource();
        if (id.isTemporaryID())
            return nullptr;
        auto row = source_->row(id);
        return row ? materialize(id, std::move(row)) : nullptr;
    }

    // A linear scan that removes the first occurrence.
    static bool removeFrom(std::vector<ObjectPtr>& list, const ObjectPtr& object)
    {
        auto it = std::find(list.begin(), list.end(), object);
        if (it == list.end())
            return false;
        list.erase(it);
        return true;
    }

    // Coalesces: the first edit of a batch queues the flush and later edits only add to the
    // pending sets. A context destroyed before the block runs is skipped through the weak pointer.
    void scheduleFlush()
    {
        if (flushScheduled_)
            return;
        flushScheduled_ = true;
        queue_->async([weak = owner_.weak_from_this()] {
            if (auto context = weak.lock())
                context->processPendingChanges();
        });
    }

    // The object is always marked touched. A deleted object gets no update announcement, because
    // its deletion is announced instead.
    void noteChanged(ManagedObject& object)
    {
        auto pointer = object.shared_from_this();
        touched_.insert(&object);
        if (object.deleted_)
            return;
        // An insert not yet announced covers later edits; after its announcement they are updates.
        if (!pendingInserted_.contains(pointer))
            pendingUpdated_.add(pointer);
        scheduleFlush();
    }

    // Copy on write: base_ may be shared with the store's result or the parent's state, so the
    // first write copies it into current_ and edits only that copy.
    Snapshot& mutableState(ManagedObject& object)
    {
        if (!object.current_)
        {
            object.current_ = *object.base_;
            touched_.insert(&object);
        }
        return *object.current_;
    }

    // Adds `b` to a.relationship and `a` to b's inverse, keeping to-one sides single.
    void relate(ManagedObject& a, std::size_t relationship, ManagedObject& b)
    {
        auto& description = a.entity_->relationships()[relationship];
        auto inverse = description.inverseIndex;
        if (!description.toMany)
        {
            // The list is copied because unrelate edits the very list being walked.
            auto current = a.state().relationships[relationship];
            for (auto& other : current)
                if (!(other == b.id_))
                    if (auto previous = objectFor(other))
                        unrelate(a, relationship, *previous);
        }
        if (!description.destinationEntity->relationships()[inverse].toMany)
        {
            auto current = b.state().relationships[inverse];
            for (auto& other : current)
                if (!(other == a.id_))
                    if (auto previous = objectFor(other))
                        unrelate(b, inverse, *previous);
        }
        insertSortedID(mutableState(a).relationships[relationship], b.id_);
        insertSortedID(mutableState(b).relationships[inverse], a.id_);
        noteChanged(a);
        noteChanged(b);
    }

    // Each direction is removed only when present, and only a side that really changed is noted.
    // Calling this on a half-linked pair removes the remaining link.
    void unrelate(ManagedObject& a, std::size_t relationship, ManagedObject& b)
    {
        auto inverse = a.entity_->relationships()[relationship].inverseIndex;
        if (std::binary_search(a.state().relationships[relationship].begin(),
                               a.state().relationships[relationship].end(), b.id_))
        {
            eraseSortedID(mutableState(a).relationships[relationship], b.id_);
            noteChanged(a);
        }
        if (std::binary_search(b.state().relationships[inverse].begin(),
                               b.state().relationships[inverse].end(), a.id_))
        {
            eraseSortedID(mutableState(b).relationships[inverse], a.id_);
            noteChanged(b);
        }
    }

    // Rewrites temporary IDs after permanent keys are handed out. Every current relationship list
    // is rewritten and re-sorted, because a new key can land elsewhere in the order: with map {-3
    // -> 17}, [-3, 5] becomes [5, 17]. Registry entries are rekeyed in place with extract and
    // insert, keeping the same objects.
    void replaceIDs(const std::unordered_map<ObjectID, ObjectID>& map)
    {
        if (map.empty())
            return;
        auto fix = [&](Snapshot& snapshot) {
            for (auto& members : snapshot.relationships)
            {
                bool changed = false;
                for (auto& id : members)
                    if (auto it = map.find(id); it != map.end())
                    {
                        id = it->second;
                        changed = true;
                    }
                if (changed)
                    std::sort(members.begin(), members.end());
            }
        };
        for (auto& [id, object] : registered_)
            if (object->current_)
                fix(*object->current_);
        for (auto& [from, to] : map)
        {
            auto node = registered_.extract(from);
            if (node.empty())
                continue;
            node.mapped()->id_ = to;
            node.key() = to;
            registered_.insert(std::move(node));
        }
    }

    // Groups objects by entity so each entity asks for its whole batch of keys in one call, and
    // keys[i] goes to list[i]. Null objects and objects that already have permanent IDs are
    // skipped. Through ParentSource the keys come from the parent's source and so, in the end,
    // from the store.
    Expected<void> makePermanent(const std::vector<ObjectPtr>& objects)
    {
        requireSource();
        std::unordered_map<const EntityDescription*, std::vector<ObjectPtr>> byEntity;
        for (auto& object : objects)
            if (object && object->id_.isTemporaryID())
                byEntity[object->entity_].push_back(object);
        std::unordered_map<ObjectID, ObjectID> map;
        for (auto& [entity, list] : byEntity)
        {
            auto keys = source_->allocateKeys(*entity, list.size());
            for (std::size_t i = 0; i < list.size(); ++i)
                map.emplace(list[i]->id_, ObjectID(entity, keys[i]));
        }
        replaceIDs(map);
        return {};
    }

    // Compares values, not just whether a current state exists, so an object edited and then
    // changed back is not updated.
    static bool isUpdated(const ManagedObject& object)
    {
        if (!object.current_)
            return false;
        return object.current_->attributes != object.base_->attributes ||
               object.current_->relationships != object.base_->relationships;
    }

    // Inserts and deletions are left out because they are reported in their own lists. The result
    // is sorted by ID because touched_ has no order.
    std::vector<ObjectPtr> updatedObjects() const
    {
        std::vector<ObjectPtr> result;
        for (auto* object : touched_)
            if (!object->inserted_ && !object->deleted_ && isUpdated(*object))
                result.push_back(object->shared_from_this());
        std::sort(result.begin(), result.end(), [](auto& a, auto& b) { return a->id_ < b->id_; });
        return result;
    }

    // An object inserted and then deleted again does not count as a change.
    bool hasChanges() const
    {
        for (auto& object : inserted_)
            if (!object->deleted_)
                return true;
        if (!deleted_.empty())
            return true;
        for (auto* object : touched_)
            if (!object->inserted_ && !object->deleted_ && isUpdated(*object))
                return true;
        return false;
    }

    // Unregisters and detaches the object: any later change through it reaches the "left its
    // context" abort in ManagedObject::mutableState. It does not touch inserted_ or deleted_;
    // callers clear those.
    void forget(const ObjectPtr& object)
    {
        registered_.erase(object->id_);
        touched_.erase(object.get());
        object->context_ = nullptr;
    }

    // --- validation ---

    std::vector<Error> validate(ManagedObject& object)
    {
        // Collects every error instead of stopping at the first. A nil value only checks whether
        // the attribute is optional, and a wrong type skips the range check.
        std::vector<Error> errors;
        auto& entity = *object.entity_;
        auto failure = [&](int code, const std::string& key, std::string detail) {
            auto error = Error::store(code, fmt::format("validate {}", entity.name()), std::move(detail));
            error.object = object.id_;
            error.key = key;
            errors.push_back(std::move(error));
        };
        auto& state = object.state();
        for (std::size_t i = 0; i < entity.attributes().size(); ++i)
        {
            auto& attribute = entity.attributes()[i];
            auto& value = state.attributes[i];
            if (isNil(value))
            {
                if (!attribute.optional)
                    failure(ValidationMissingMandatoryPropertyError, attribute.name,
                            fmt::format("{} is required", attribute.name));
                continue;
            }
            if (!valueFits(attribute.type, value))
            {
                failure(
                    ManagedObjectValidationError, attribute.name,
                    fmt::format("{} holds a value of the wrong type: {}", attribute.name, describe(value)));
                continue;
            }
            // Only Integer16 and Integer32 narrow the range. For example, 40000 in an Integer16
            // fails as too large. Other integer types keep the full int64 range, so these checks
            // never fail for them.
            if (auto* number = std::get_if<std::int64_t>(&value))
            {
                std::int64_t low = std::numeric_limits<std::int64_t>::min(),
                             high = std::numeric_limits<std::int64_t>::max();
                if (attribute.type == AttributeType::Integer16)
                    low = -32768, high = 32767;
                else if (attribute.type == AttributeType::Integer32)
                    low = std::numeric_limits<std::int32_t>::min(),
                    high = std::numeric_limits<std::int32_t>::max();
                if (*number > high)
                    failure(ValidationNumberTooLargeError, attribute.name,
                            fmt::format("{} is too large", attribute.name));
                else if (*number < low)
                    failure(ValidationNumberTooSmallError, attribute.name,
                            fmt::format("{} is too small", attribute.name));
            }
        }
        // An empty list fails only when the relationship is mandatory. minCount applies only to a
        // non-empty list, so an optional to-many may stay empty, and a maxCount of 0 means no
        // maximum. Example: minCount 2 with one member fails as too few, and zero members on an
        // optional relationship passes.
        for (std::size_t r = 0; r < entity.relationships().size(); ++r)
        {
            auto& relationship = entity.relationships()[r];
            auto count = state.relationships[r].size();
            if (!relationship.optional && count == 0)
                failure(ValidationMissingMandatoryPropertyError, relationship.name,
                        fmt::format("{} is required", relationship.name));
            else if (relationship.toMany && count > 0 && relationship.minCount > 0 &&
                     count < relationship.minCount)
                failure(ValidationRelationshipLacksMinimumCountError, relationship.name,
                        fmt::format("{} has too few members", relationship.name));
            else if (relationship.toMany && relationship.maxCount > 0 && count > relationship.maxCount)
                failure(ValidationRelationshipExceedsMaximumCountError, relationship.name,
                        fmt::format("{} has too many members", relationship.name));
        }
        return errors;
    }

    // Only Deny rules are checked, with at most one error per relationship, at the first live
    // member. Members already deleted in this context do not block, so deleting both sides in the
    // same save passes.
    std::vector<Error> validateDeletion(ManagedObject& object)
    {
        std::vector<Error> errors;
        auto& entity = *object.entity_;
        for (std::size_t r = 0; r < entity.relationships().size(); ++r)
        {
            auto& relationship = entity.relationships()[r];
            if (relationship.deleteRule != DeleteRule::Deny)
                continue;
            for (auto& id : object.state().relationships[r])
            {
                auto other = objectFor(id);
                if (other && !other->deleted_)
                {
                    auto error = Error::store(ValidationRelationshipDeniedDeleteError,
                                              fmt::format("delete {}", entity.name()),
                                              fmt::format("{} is not empty", relationship.name));
                    error.object = object.id_;
                    error.key = relationship.name;
                    errors.push_back(std::move(error));
                    break;
                }
            }
        }
        return errors;
    }

    // Float attributes given an integer are stored as numbers with a fraction.
    void normalize(ManagedObject& object)
    {
        auto& entity = *object.entity_;
        for (std::size_t i = 0; i < entity.attributes().size(); ++i)
        {
            auto type = entity.attributes()[i].type;
            if (type != AttributeType::Double && type != AttributeType::Float)
                continue;
            // This runs in validatePending just before validate, so the type check sees the
            // converted double.
            if (auto* number = std::get_if<std::int64_t>(&object.state().attributes[i]))
                mutableState(object).attributes[i] = static_cast<double>(*number);
        }
    }

    // Attribute names come first in model order, then relationship names.
    static std::vector<std::string> changedKeys(const EntityDescription& entity, const Snapshot& before,
                                                const Snapshot& after)
    {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < entity.attributes().size(); ++i)
            if (!(before.attributes[i] == after.attributes[i]))
                keys.push_back(entity.attributes()[i].name);
        for (std::size_t r = 0; r < entity.relationships().size(); ++r)
            if (before.relationships[r] != after.relationships[r])
                keys.push_back(entity.relationships()[r].name);
        return keys;
    }

    // Both lists are sorted, which set_difference needs. Example: before [1,2] and after [2,3]
    // give added [3] and removed [1].
    static std::vector<SavedObject::ToManyChange> toManyChanges(const EntityDescription& entity,
                                                                const Snapshot& before, const Snapshot& after)
    {
        std::vector<SavedObject::ToManyChange> changes;
        for (std::size_t r = 0; r < entity.relationships().size(); ++r)
        {
            if (!entity.relationships()[r].toMany || before.relationships[r] == after.relationships[r])
                continue;
            SavedObject::ToManyChange change{entity.relationships()[r].name, {}, {}};
            auto& a = before.relationships[r];
            auto& b = after.relationships[r];
            std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(change.added));
            std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(change.removed));
            changes.push_back(std::move(change));
        }
        return changes;
    }

    // Observers of this context first, then the default notification center (object: this context).
    void announce(const ObjectsDidChange& change)
    {
        didChange_.notify(change);
        // The notification carries each list under its own key, and the whole change as well.
        foundation::UserInfo info{{InsertedObjectsKey, change.inserted},
                                  {UpdatedObjectsKey, change.updated},
                                  {DeletedObjectsKey, change.deleted},
                                  {RefreshedObjectsKey, change.refreshed},
                                  {ObjectsDidChangeKey, change}};
        foundation::NotificationCenter::defaultCenter().post(ObjectsDidChangeNotification, &owner_,
                                                             std::move(info));
    }

    // Saves go out on the same two channels as changes: this context's observers first, then the
    // default center.
    void announceSave(const DidSavePtr& changes)
    {
        didSave_.notify(changes);
        foundation::NotificationCenter::defaultCenter().post(
            DidSaveNotification, &owner_, foundation::UserInfo{{DidSaveChangesKey, changes}});
    }

    // Copies the live children under the lock and releases it before queuing work. Each merge runs
    // on its own child's queue, and the block holds the child weakly, so a child gone by then is
    // skipped. The shared changes stay alive through the capture.
    void notifyChildren(const DidSavePtr& changes)
    {
        std::vector<std::shared_ptr<Context>> children;
        {
            std::lock_guard lock(childrenMutex_);
            for (auto& weak : children_)
                if (auto child = weak.lock())
                    children.push_back(std::move(child));
        }
        for (auto& child : children)
            if (child->automaticallyMergesChangesFromParent())
                child->perform([weak = std::weak_ptr<Context>(child), changes] {
                    if (auto context = weak.lock())
                        context->mergeChanges(*changes);
                });
    }

    // What one save writes.
    struct PendingSave
    {
        std::vector<ObjectPtr> inserted, updated, deleted;
        std::vector<ObjectPtr> dropped; // inserted and deleted again before the save: never written

        // Dropped objects do not count, so a save holding only inserted-then-deleted objects is
        // empty.
        [[nodiscard]] bool empty() const { return inserted.empty() && updated.empty() && deleted.empty(); }
    };

    // The steps of a save, in order; each failing one ends it with nothing written or settled.
    Expected<void> save();
    PendingSave collectPending();
    Expected<void> validatePending(const PendingSave& pending);
    Expected<CommitResult> commitToStore(const PendingSave& pending);
    // The saved states become the objects' own; answers the changes to announce.
    DidSavePtr settleCommitted(const PendingSave& pending, const CommitResult& result);
    void announceCommitted(const DidSavePtr& changes);
    void forgetDropped(const PendingSave& pending);
    Expected<void> pushToParent(const std::vector<ObjectPtr>& inserted, const std::vector<ObjectPtr>& updated,
                                const std::vector<ObjectPtr>& deleted);
    void applyFromChild(const std::vector<std::pair<ObjectID, Snapshot>>& inserted,
                        const std::vector<std::tuple<ObjectID, Snapshot, Snapshot>>& updated,
                        const std::vector<ObjectID>& deleted);
};

// A parent context seen from its child: the parent's objects as they stand, unsaved changes included.
class ParentSource final : public ObjectSource
{
  public:
    // Every request blocks the calling thread in performAndWait until the parent's queue answers.
    explicit ParentSource(std::shared_ptr<Context> parent) : parent_(std::move(parent)) {}

    // A registered object in the parent wins: a deletion answers null, and an edited object
    // answers a copy of its current state, because the parent's state may change later. Otherwise
    // the parent's own source is asked, and temporary IDs answer null.
    std::shared_ptr<const Snapshot> row(const ObjectID& id) override
    {
        std::shared_ptr<const Snapshot> result;
        parent_->performAndWait([&] {
            auto& impl = *parent_->impl_;
            if (auto it = impl.registered_.find(id); it != impl.registered_.end())
            {
                auto& object = *it->second;
                if (!object.deleted_)
                    result =
                        object.current_ ? std::make_shared<const Snapshot>(*object.current_) : object.base_;
                return;
            }
            impl.requireSource();
            result = id.isTemporaryID() ? nullptr : impl.source_->row(id);
        });
        return result;
    }

    // Starts from the parent's source rows. Each row the parent has registered is replaced by the
    // parent's version, rows the parent deleted are left out, and the parent's unsaved inserts of
    // this exact entity are added.
    std::vector<std::pair<ObjectID, std::shared_ptr<const Snapshot>>> rows(
        const EntityDescription& entity) override
    {
        std::vector<std::pair<ObjectID, std::shared_ptr<const Snapshot>>> result;
        parent_->performAndWait([&] {
            auto& impl = *parent_->impl_;
            impl.requireSource();
            for (auto& [id, snapshot] : impl.source_->rows(entity))
            {
                if (auto it = impl.registered_.find(id); it != impl.registered_.end())
                {
                    auto& object = *it->second;
                    if (!object.deleted_)
                        result.emplace_back(id, object.current_
                                                    ? std::make_shared<const Snapshot>(*object.current_)
                                                    : object.base_);
                    continue;
                }
                result.emplace_back(id, snapshot);
            }
            for (auto& object : impl.inserted_)
                if (object->entity_ == &entity && !object->deleted_)
                    result.emplace_back(object->id_, std::make_shared<const Snapshot>(object->state()));
        });
        return result;
    }

    // Keys come from the parent's source, so a chain of contexts ends at the store's allocator.
    std::vector<std::int64_t> allocateKeys(const EntityDescription& entity, std::size_t count) override
    {
        std::vector<std::int64_t> keys;
        parent_->performAndWait([&] {
            parent_->impl_->requireSource();
            keys = parent_->impl_->source_->allocateKeys(entity, count);
        });
        return keys;
    }

  private:
    std::shared_ptr<Context> parent_;
};

// Pending edits are announced first, so observers hear them before the save's own announcement.
Expected<void> ContextImpl::save()
{
    owner_.assertOnQueue();
    requireSource();
    owner_.processPendingChanges();

    auto pending = collectPending();
    // With nothing to write, objects inserted and deleted again are still forgotten.
    if (pending.empty())
    {
        forgetDropped(pending);
        return {};
    }
    // A validation failure returns before any ID changes, so new objects keep their temporary IDs.
    if (auto valid = validatePending(pending); !valid)
        return valid;
    // Permanent IDs are given before the push or commit and remain even when the commit then
    // fails.
    if (auto permanent = makePermanent(pending.inserted); !permanent)
        return permanent;
    // A child never touches the store; its changes become unsaved changes of the parent.
    if (parent_)
        return pushToParent(pending.inserted, pending.updated, pending.deleted);
    auto committed = commitToStore(pending);
    // On failure nothing is settled: edits, inserts and deletions stay as they were, so the caller
    // can change them and save again.
    if (!committed)
        return fail(committed.error());
    announceCommitted(settleCommitted(pending, *committed));
    return {};
}

// Objects inserted and then deleted go to `dropped` and are never written. Deletions are copied
// from deleted_, and updates come from touched_.
ContextImpl::PendingSave ContextImpl::collectPending()
{
    PendingSave pending;
    for (auto& object : inserted_)
        (object->deleted_ ? pending.dropped : pending.inserted).push_back(object);
    pending.deleted = deleted_;
    pending.updated = updatedObjects();
    return pending;
}

void ContextImpl::forgetDropped(const PendingSave& pending)
{
    for (auto& object : pending.dropped)
        forget(object);
    // In the empty-save path every entry of inserted_ was dropped, because any live insert makes
    // the save non-empty. In the commit path the others were already settled, so clearing the
    // whole list is complete in both.
    inserted_.clear();
}

// Inserts and updates are normalized and fully validated, while deletions only check Deny rules.
// One error is returned as it is. Several are wrapped: with three errors the message is "3
// validation errors", the object is the first error's, and all three go into details.
Expected<void> ContextImpl::validatePending(const PendingSave& pending)
{
    std::vector<Error> errors;
    for (auto* list : {&pending.inserted, &pending.updated})
        for (auto& object : *list)
        {
            normalize(*object);
            auto found = validate(*object);
            errors.insert(errors.end(), found.begin(), found.end());
        }
    for (auto& object : pending.deleted)
    {
        auto found = validateDeletion(*object);
        errors.insert(errors.end(), found.begin(), found.end());
    }
    if (errors.size() == 1)
        return fail(std::move(errors.front()));
    if (!errors.empty())
    {
        auto error = Error::store(ValidationMultipleErrorsError, "save",
                                  fmt::format("{} validation errors", errors.size()));
        error.object = errors.front().object;
        error.details = std::move(errors);
        return fail(std::move(error));
    }
    return {};
}

Expected<CommitResult> ContextImpl::commitToStore(const PendingSave& pending)
{
    Commit commit;
    for (auto& object : pending.inserted)
        commit.inserted.push_back({object->id_, object->state()});
    // Updated objects always have a current state, because updatedObjects requires isUpdated. Base
    // and current go together so the store can apply the merge policy.
    for (auto& object : pending.updated)
        commit.updated.push_back({object->id_, object->base_, *object->current_});
    for (auto& object : pending.deleted)
        commit.deleted.push_back({object->id_, object->base_});
    commit.marksChanges = marksChanges_;
    return coordinator_->store().commit(commit, policy_);
}

// The store's saved map must hold every inserted and updated ID, since `at` throws otherwise.
DidSavePtr ContextImpl::settleCommitted(const PendingSave& pending, const CommitResult& result)
{
    auto changes = std::make_shared<DidSave>();
    changes->userEdits = marksChanges_;
    auto settle = [&](const ObjectPtr& object, std::vector<SavedObject>& into, bool isInsert) {
        auto& saved = result.saved.at(object->id_);
        // Inserts are diffed against an empty snapshot, so every non-nil value and every non-empty
        // relationship shows as a changed key.
        Snapshot before = isInsert ? emptySnapshot(*object->entity_) : *object->base_;
        SavedObject entry{object->id_, *saved, changedKeys(*object->entity_, before, *saved),
                          toManyChanges(*object->entity_, before, *saved)};
        into.push_back(std::move(entry));
        // The saved snapshot becomes the shared base, and the object drops its own state and its
        // insert mark.
        object->base_ = saved;
        object->current_.reset();
        object->inserted_ = false;
        touched_.erase(object.get());
    };
    for (auto& object : pending.inserted)
        settle(object, changes->inserted, true);
    for (auto& object : pending.updated)
        settle(object, changes->updated, false);
    for (auto& object : pending.deleted)
    {
        auto removed = result.removed.find(object->id_);
        // The store's removed state is reported when given, and the object's base otherwise.
        Snapshot last = removed != result.removed.end() ? *removed->second : *object->base_;
        changes->deleted.push_back({object->id_, last, {}, {}});
        forget(object);
    }
    // Rows the commit reports as repaired are announced as updates with their before and after
    // states. A registered copy with edits keeps them, merged object-trump over the new state.
    for (auto& [id, states] : result.repaired)
    {
        auto& [before, after] = states;
        changes->updated.push_back({id, *after, changedKeys(*id.entity(), *before, *after),
                                    toManyChanges(*id.entity(), *before, *after)});
        if (auto it = registered_.find(id); it != registered_.end())
        {
            auto& object = *it->second;
            if (object.current_)
                object.current_ = mergeStates(*id.entity(), *after, *object.base_, *object.current_,
                                              MergePolicy::MergeByPropertyObjectTrump);
            object.base_ = after;
        }
    }
    forgetDropped(pending);
    deleted_.clear();
    // Objects changed and changed back are settled too.
    touched_.clear();
    // Rebuilds touched_ from the registry: a state equal to its base is dropped, and one that
    // still differs is tracked again.
    for (auto& [id, object] : registered_)
        if (object->current_ && !isUpdated(*object))
            object->current_.reset();
        else if (object->current_)
            touched_.insert(object.get());
    return changes;
}

// Order: this context's observers, then the coordinator's save observers, then children that merge
// automatically.
void ContextImpl::announceCommitted(const DidSavePtr& changes)
{
    announceSave(changes);
    coordinator_->contextDidSave(owner_, changes);
    notifyChildren(changes);
}

// The states are copied out before blocking on the parent, and applyFromChild runs on the parent's
// queue. Afterwards this context settles with its own state as the new base; only its own save
// observers hear of it, not the coordinator or children.
Expected<void> ContextImpl::pushToParent(const std::vector<ObjectPtr>& inserted,
                                         const std::vector<ObjectPtr>& updated,
                                         const std::vector<ObjectPtr>& deleted)
{
    std::vector<std::pair<ObjectID, Snapshot>> ins;
    std::vector<std::tuple<ObjectID, Snapshot, Snapshot>> upd;
    std::vector<ObjectID> del;
    for (auto& object : inserted)
        ins.emplace_back(object->id_, object->state());
    for (auto& object : updated)
        upd.emplace_back(object->id_, *object->base_, *object->current_);
    for (auto& object : deleted)
        del.push_back(object->id_);
    auto parent = parent_;
    parent->performAndWait([&] { parent->impl_->applyFromChild(ins, upd, del); });

    auto changes = std::make_shared<DidSave>();
    // The new base is a fresh copy of this context's state, not a snapshot from any store.
    auto settle = [&](const ObjectPtr& object, std::vector<SavedObject>& into, bool isInsert) {
        Snapshot before = isInsert ? emptySnapshot(*object->entity_) : *object->base_;
        auto saved = std::make_shared<const Snapshot>(object->state());
        into.push_back({object->id_, *saved, changedKeys(*object->entity_, before, *saved),
                        toManyChanges(*object->entity_, before, *saved)});
        object->base_ = saved;
        object->current_.reset();
        object->inserted_ = false;
        touched_.erase(object.get());
    };
    for (auto& object : inserted)
        settle(object, changes->inserted, true);
    for (auto& object : updated)
        settle(object, changes->updated, false);
    for (auto& object : deleted)
    {
        changes->deleted.push_back({object->id_, *object->base_, {}, {}});
        forget(object);
    }
    // Objects inserted and deleted again were never pushed and are only forgotten here.
    for (auto& object : std::vector<ObjectPtr>(inserted_))
        if (object->deleted_)
            forget(object);
    inserted_.clear();
    deleted_.clear();
    DidSavePtr note = changes;
    announceSave(note);
    return {};
}

// Runs on the parent's queue. Inserts become the parent's own unsaved inserts, with an empty base
// so the parent's save writes them as inserts. Updates are merged three-way with the child's base
// and current over the parent's state, the child winning conflicts; objects the parent lacks or
// has deleted are skipped. Deletions go through deleteObject so the parent's delete rules apply.
void ContextImpl::applyFromChild(const std::vector<std::pair<ObjectID, Snapshot>>& inserted,
                                 const std::vector<std::tuple<ObjectID, Snapshot, Snapshot>>& updated,
                                 const std::vector<ObjectID>& deleted)
{
    for (auto& [id, state] : inserted)
    {
        auto object = materialize(id, std::make_shared<const Snapshot>(emptySnapshot(*id.entity())));
        object->current_ = state;
        object->inserted_ = true;
        touched_.insert(object.get());
        inserted_.push_back(object);
        pendingInserted_.add(object);
    }
    for (auto& [id, base, current] : updated)
    {
        auto object = objectFor(id);
        if (!object || object->deleted_)
            continue;
        auto merged = mergeStates(*id.entity(), object->state(), base, current,
                                  MergePolicy::MergeByPropertyObjectTrump);
        mutableState(*object) = std::move(merged);
        noteChanged(*object);
    }
    for (auto& id : deleted)
        if (auto object = objectFor(id))
            owner_.deleteObject(object);
    // Makes sure the parent's observers hear the applied changes even when nothing else queued a
    // flush.
    scheduleFlush();
}

// --- Context ----------------------------------------------------------------------------------------

Context::Context() = default;

// The constructor is private, hence the plain new. The impl holds a reference to its context, so
// it is built after the context. An empty name gets a default by queue type.
std::shared_ptr<Context> Context::make(ConcurrencyType type, std::string name)
{
    if (name.empty())
        name = type == ConcurrencyType::MainQueue ? "main-context" : "private-context";
    std::shared_ptr<Context> context(new Context());
    context->impl_ = std::make_unique<ContextImpl>(*context, type, std::move(name));
    return context;
}

// Objects held elsewhere outlive the context, so they are detached here and never reach a
// destroyed context.
Context::~Context()
{
    for (auto& [id, object] : impl_->registered_)
        object->context_ = nullptr;
}

void Context::abortWrongClass(std::string_view entityName)
{
    velk::fatal("entity \"{}\" is not of the requested class", entityName);
}

// shared_from_this requires the context to be owned by a shared_ptr, which make ensures.
// Registering lets the coordinator pass this context's saves on.
void Context::setPersistentStoreCoordinator(const std::shared_ptr<PersistentStoreCoordinator>& coordinator)
{
    impl_->coordinator_ = coordinator;
    impl_->model_ = coordinator->model();
    impl_->source_ = std::make_unique<StoreSource>(coordinator);
    coordinator->registerContext(shared_from_this());
}

// The child inherits its parent's model and coordinator and reads through the parent. The weak
// child entry lets the parent push saves for automatic merging.
void Context::setParent(const std::shared_ptr<Context>& parent)
{
    impl_->parent_ = parent;
    impl_->model_ = parent->model();
    impl_->coordinator_ = parent->persistentStoreCoordinator();
    impl_->source_ = std::make_unique<ParentSource>(parent);
    std::lock_guard lock(parent->impl_->childrenMutex_);
    parent->impl_->children_.push_back(weak_from_this());
}

std::shared_ptr<PersistentStoreCoordinator> Context::persistentStoreCoordinator() const
{
    return impl_->coordinator_;
}

std::shared_ptr<Context> Context::parent() const { return impl_->parent_; }

std::shared_ptr<const Model> Context::model() const { return impl_->model_; }

ConcurrencyType Context::concurrencyType() const { return impl_->type_; }

const std::string& Context::name() const { return impl_->name_; }

void Context::perform(std::function<void()> block)
{
    // The captured pointer keeps the context alive until the block has run.
    impl_->queue_->async([self = shared_from_this(), block = std::move(block)] { block(); });
}

void Context::performAndWait(const std::function<void()>& block)
{
    // Already on the queue, the block runs inline, since a sync onto its own serial queue would
    // wait on itself.
    if (isOnQueue())
    {
        block();
        return;
    }
    if (impl_->type_ == ConcurrencyType::MainQueue)
        dispatch::runOnMainThreadSync(block);
    else
        impl_->queue_->sync(block);
}

bool Context::isOnQueue() const { return impl_->queue_->isCurrent(); }

void Context::assertOnQueue() const
{
    if (!isOnQueue())
        velk::fatal("context \"{}\" used off its queue \"{}\"", impl_->name_, impl_->queue_->label());
}

void Context::setAutomaticallyMergesChangesFromParent(bool merges) { impl_->autoMerge_ = merges; }

bool Context::automaticallyMergesChangesFromParent() const { return impl_->autoMerge_; }

void Context::setMergePolicy(MergePolicy policy) { impl_->policy_ = policy; }

MergePolicy Context::mergePolicy() const { return impl_->policy_; }

void Context::setMarksChanges(bool marks) { impl_->marksChanges_ = marks; }

bool Context::marksChanges() const { return impl_->marksChanges_; }

// A new object gets a temporary ID, an empty base and a current state of defaults, so its defaults
// count as changes. awakeFromInsert runs after registration, so values it sets are tracked; until
// the flush, later edits fold into the insert announcement.
ObjectPtr Context::insertNewObject(std::string_view entityName)
{
    assertOnQueue();
    impl_->requireSource();
    auto* entity = impl_->model_->entity(entityName);
    if (!entity)
        velk::fatal("insert of unknown entity \"{}\"", entityName);
    auto state = emptySnapshot(*entity);
    for (std::size_t i = 0; i < entity->attributes().size(); ++i)
        state.attributes[i] = entity->attributes()[i].defaultValue;
    auto object = impl_->materialize(ObjectID(entity, -nextTemporaryKey.fetch_add(1)),
                                     std::make_shared<const Snapshot>(emptySnapshot(*entity)));
    object->current_ = std::move(state);
    object->inserted_ = true;
    impl_->touched_.insert(object.get());
    impl_->inserted_.push_back(object);
    impl_->pendingInserted_.add(object);
    impl_->scheduleFlush();
    object->awakeFromInsert();
    return object;
}

// A second call on the same object returns early because deleted_ is already set, which also ends
// cascades that loop back.
void Context::deleteObject(const ObjectPtr& object)
{
    assertOnQueue();
    if (!object || object->context_ != this || object->deleted_)
        return;
    object->deleted_ = true;
    auto& impl = *impl_;
    // If the insert was not yet announced, dropping it means observers never hear of the object.
    // If it was announced, a deletion is announced instead.
    if (object->inserted_)
    {
        // Never announced as saved: it simply goes away.
        if (!impl.pendingInserted_.remove(object))
            impl.pendingDeleted_.add(object);
    }
    else
    {
        // Only saved objects join deleted_. A pending update is dropped, since the deletion
        // announcement replaces it.
        impl.deleted_.push_back(object);
        impl.pendingUpdated_.remove(object);
        impl.pendingDeleted_.add(object);
    }
    auto& entity = *object->entity_;
    for (std::size_t r = 0; r < entity.relationships().size(); ++r)
    {
        auto& relationship = entity.relationships()[r];
        // NoAction and Deny leave the other side's link. Every other rule removes the back link,
        // and Cascade also deletes the member.
        if (relationship.deleteRule == DeleteRule::NoAction || relationship.deleteRule == DeleteRule::Deny)
            continue;
        // Copied because cascading into a member removes that member from this very list through
        // its inverse.
        auto members = object->state().relationships[r];
        for (auto& id : members)
        {
            auto other = impl.objectFor(id);
            if (!other)
                continue;
            auto inverse = relationship.inverseIndex;
            if (std::binary_search(other->state().relationships[inverse].begin(),
                                   other->state().relationships[inverse].end(), object->id_))
            {
                eraseSortedID(impl.mutableState(*other).relationships[inverse], object->id_);
                impl.noteChanged(*other);
            }
            if (relationship.deleteRule == DeleteRule::Cascade)
                deleteObject(other);
        }
    }
    impl.scheduleFlush();
}

Expected<ObjectPtr> Context::existingObject(const ObjectID& id)
{
    assertOnQueue();
    // An invalid ID and a missing object both fail with a referential-integrity error. A found row
    // is registered on the way.
    if (!id.isValid())
        return fail(
            Error::store(ManagedObjectReferentialIntegrityError, "look up object", "invalid identifier"));
    if (auto object = impl_->objectFor(id))
        return object;
    return fail(Error::store(ManagedObjectReferentialIntegrityError, "look up " + id.uriRepresentation(),
                             "no such object in the store"));
}

// Looks only at the registry and never reads from the source.
ObjectPtr Context::registeredObject(const ObjectID& id) const
{
    assertOnQueue();
    auto it = impl_->registered_.find(id);
    return it == impl_->registered_.end() ? nullptr : it->second;
}

Expected<void> Context::obtainPermanentIDs(const std::vector<ObjectPtr>& objects)
{
    assertOnQueue();
    return impl_->makePermanent(objects);
}

bool Context::hasChanges() const
{
    assertOnQueue();
    return impl_->hasChanges();
}

std::vector<ObjectPtr> Context::insertedObjects() const
{
    assertOnQueue();
    std::vector<ObjectPtr> result;
    for (auto& object : impl_->inserted_)
        if (!object->deleted_)
            result.push_back(object);
    return result;
}

std::vector<ObjectPtr> Context::updatedObjects() const
{
    assertOnQueue();
    return impl_->updatedObjects();
}

// Holds only saved objects marked deleted; inserts deleted again are not listed.
std::vector<ObjectPtr> Context::deletedObjects() const
{
    assertOnQueue();
    return impl_->deleted_;
}

std::vector<ObjectPtr> Context::registeredObjects() const
{
    assertOnQueue();
    std::vector<ObjectPtr> result;
    for (auto& [id, object] : impl_->registered_)
        result.push_back(object);
    return result;
}

Expected<void> Context::save() { return impl_->save(); }

// Pending edits are announced first, so the rollback announcement reports only what the rollback
// undoes. Inserts are announced as deleted, unless already deleted; restored deletions as
// inserted; and edited objects as refreshed only when their values really differed.
void Context::rollback()
{
    assertOnQueue();
    processPendingChanges();
    auto& impl = *impl_;
    ObjectsDidChange change;
    for (auto& object : impl.inserted_)
    {
        if (!object->deleted_)
            change.deleted.push_back(object);
        // Inserted objects leave the registry and become detached.
        impl.forget(object);
    }
    impl.inserted_.clear();
    for (auto& object : impl.deleted_)
    {
        object->deleted_ = false;
        change.inserted.push_back(object);
    }
    impl.deleted_.clear();
    for (auto* object : impl.touched_)
    {
        bool wasUpdated = ContextImpl::isUpdated(*object);
        object->current_.reset();
        if (wasUpdated)
            change.refreshed.push_back(object->shared_from_this());
    }
    impl.touched_.clear();
    if (!change.inserted.empty() || !change.deleted.empty() || !change.refreshed.empty())
        impl.announce(change);
}

// Everything is detached without a flush first, so changes not yet announced are discarded
// silently. Observers get only invalidatedAll.
void Context::reset()
{
    assertOnQueue();
    auto& impl = *impl_;
    for (auto& [id, object] : impl.registered_)
        object->context_ = nullptr;
    impl.registered_.clear();
    impl.inserted_.clear();
    impl.deleted_.clear();
    impl.touched_.clear();
    impl.pendingInserted_.clear();
    impl.pendingUpdated_.clear();
    impl.pendingDeleted_.clear();
    impl.pendingRefreshed_.clear();
    ObjectsDidChange change;
    change.invalidatedAll = true;
    impl.announce(change);
}

void Context::processPendingChanges()
{
    assertOnQueue();
    auto& impl = *impl_;
    // Cleared before announcing, so edits made by observers during the announcement queue a new
    // flush.
    impl.flushScheduled_ = false;
    if (impl.pendingInserted_.empty() && impl.pendingUpdated_.empty() && impl.pendingDeleted_.empty() &&
        impl.pendingRefreshed_.empty())
        return;
    ObjectsDidChange change;
    change.inserted = impl.pendingInserted_.take();
    change.updated = impl.pendingUpdated_.take();
    change.deleted = impl.pendingDeleted_.take();
    change.refreshed = impl.pendingRefreshed_.take();
    impl.announce(change);
}

// Inserted objects have no row to reload and are ignored. When the source has no row, the base is
// kept.
void Context::refresh(const ObjectPtr& object, bool mergeChanges)
{
    assertOnQueue();
    auto& impl = *impl_;
    if (!object || object->context_ != this || object->inserted_)
        return;
    impl.requireSource();
    auto fresh = impl.source_->row(object->id_);
    if (!fresh)
        fresh = object->base_;
    // Merging keeps local edits, object-trump, over the fresh state. Without merging, edits are
    // discarded and a pending deletion is undone.
    if (mergeChanges && object->current_)
        object->current_ = mergeStates(*object->entity_, *fresh, *object->base_, *object->current_,
                                       MergePolicy::MergeByPropertyObjectTrump);
    else
    {
        object->current_.reset();
        impl.touched_.erase(object.get());
        if (object->deleted_)
        {
            object->deleted_ = false;
            ContextImpl::removeFrom(impl.deleted_, object);
        }
    }
    object->base_ = std::move(fresh);
    impl.pendingRefreshed_.add(object);
    impl.scheduleFlush();
}

// Pending edits are announced first so the merge announcement stands apart. A deletion saved
// elsewhere removes the local object even when it has edits.
void Context::mergeChanges(const DidSave& changes)
{
    assertOnQueue();
    processPendingChanges();
    auto& impl = *impl_;
    ObjectsDidChange change;
    change.userEdits = changes.userEdits;
    for (auto& saved : changes.deleted)
    {
        auto it = impl.registered_.find(saved.objectID);
        if (it == impl.registered_.end())
            continue;
        auto object = it->second;
        ContextImpl::removeFrom(impl.deleted_, object);
        object->deleted_ = true;
        impl.forget(object);
        change.deleted.push_back(object);
    }
    // Objects that are not registered are skipped, since a later read gets the new row from the
    // source. Local edits survive object-trump, and a state left equal to the new base is dropped.
    auto refresh = [&](const SavedObject& saved) {
        auto it = impl.registered_.find(saved.objectID);
        if (it == impl.registered_.end())
            return false;
        auto& object = it->second;
        auto fresh = std::make_shared<const Snapshot>(saved.values);
        if (object->current_)
            object->current_ = mergeStates(*object->entity_, *fresh, *object->base_, *object->current_,
                                           MergePolicy::MergeByPropertyObjectTrump);
        object->base_ = std::move(fresh);
        if (object->current_ && !ContextImpl::isUpdated(*object))
        {
            object->current_.reset();
            impl.touched_.erase(object.get());
        }
        change.refreshed.push_back(object);
        return true;
    };
    // A saved insert already registered here is refreshed; otherwise it is registered fresh and
    // announced as inserted.
    for (auto& saved : changes.inserted)
        if (!refresh(saved))
            change.inserted.push_back(
                impl.materialize(saved.objectID, std::make_shared<const Snapshot>(saved.values)));
    for (auto& saved : changes.updated)
        refresh(saved);
    if (!change.inserted.empty() || !change.deleted.empty() || !change.refreshed.empty())
        impl.announce(change);
}

Expected<std::vector<ObjectPtr>> Context::fetch(const FetchRequest& request)
{
    assertOnQueue();
    auto& impl = *impl_;
    impl.requireSource();
    auto* entity = impl.model_->entity(request.entityName);
    if (!entity)
        return fail(Error::logic("fetch", fmt::format("unknown entity \"{}\"", request.entityName)));
    // The entity, predicate and sort keys are all checked before any row is read, so a bad request
    // fails without touching the source.
    std::optional<PreparedPredicate> predicate;
    if (request.predicate)
    {
        auto prepared = PreparedPredicate::prepare(*request.predicate, *entity);
        if (!prepared)
            return fail(prepared.error());
        predicate.emplace(std::move(*prepared));
    }
    auto sorter = Sorter::prepare(request.sortDescriptors, *entity);
    if (!sorter)
        return fail(sorter.error());

    std::vector<ObjectPtr> candidates;
    std::unordered_set<ObjectID> stored;
    // Every row of the entity is registered in this context, matching or not. With pending changes
    // included, deleted objects are left out; without them, deletions stay and inserts are not
    // added.
    for (auto& [id, snapshot] : impl.source_->rows(*entity))
    {
        stored.insert(id);
        auto it = impl.registered_.find(id);
        auto object = it != impl.registered_.end() ? it->second : impl.materialize(id, snapshot);
        if (object->deleted_ && request.includesPendingChanges)
            continue;
        candidates.push_back(std::move(object));
    }
    // The stored set keeps an insert from being listed twice when the source already lists it.
    if (request.includesPendingChanges)
        for (auto& object : impl.inserted_)
            if (object->entity_ == entity && !object->deleted_ && !stored.count(object->id_))
                candidates.push_back(object);

    std::vector<ObjectPtr> matching;
    matching.reserve(candidates.size());
    for (auto& object : candidates)
        if (!predicate || predicate->evaluate(*object, *this))
            matching.push_back(std::move(object));
    sorter->sort(matching, *this);
    // Order: filter, sort, offset, then limit. Example: with 10 matches, offset 3 and limit 5
    // answer the 4th to 8th; an offset of 12 answers none.
    if (request.fetchOffset > 0)
        matching.erase(matching.begin(), matching.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                request.fetchOffset, matching.size())));
    if (request.fetchLimit > 0 && matching.size() > request.fetchLimit)
        matching.resize(request.fetchLimit);
    return matching;
}

Expected<std::size_t> Context::count(const FetchRequest& request)
{
    // A full fetch, so it registers objects too, and offset and limit shape the count.
    auto objects = fetch(request);
    if (!objects)
        return fail(objects.error());
    return objects->size();
}

Subscription Context::observeObjectsDidChange(std::function<void(const ObjectsDidChange&)> observer)
{
    // The observation lasts as long as the returned token.
    return impl_->didChange_.add(std::move(observer));
}

Subscription Context::observeDidSave(std::function<void(const DidSavePtr&)> observer)
{
    return impl_->didSave_.add(std::move(observer));
}

// --- ManagedObject ----------------------------------------------------------------------------------

std::shared_ptr<Context> ManagedObject::managedObjectContext() const
{
    // The raw pointer is null after forget, reset or the context's destruction.
    return context_ ? context_->shared_from_this() : nullptr;
}

// Detached objects skip the queue check.
void ManagedObject::assertUsable() const
{
    if (context_)
        context_->assertOnQueue();
}

// Not registered anywhere. The object keeps the model alive itself, since no context holds it, and
// draws a temporary ID from the same counter as contexts.
ObjectPtr ManagedObject::makeDetached(std::shared_ptr<const Model> model, std::string_view entityName)
{
    const auto* entity = model ? model->entity(entityName) : nullptr;
    if (!entity)
        return nullptr;
    auto object = entity->makeInstance();
    object->entity_ = entity;
    object->id_ = ObjectID(entity, -nextTemporaryKey.fetch_add(1));
    object->base_ = std::make_shared<const Snapshot>(emptySnapshot(*entity));
    object->detachedModel_ = std::move(model);
    return object;
}

Snapshot& ManagedObject::mutableState()
{
    // The order matters: a detached object edits its own copy, while an object that merely lost
    // its context aborts.
    if (!context_ && isDetached())
    {
        if (!current_)
            current_ = *base_;
        return *current_;
    }
    if (!context_)
        velk::fatal("change of {} after it left its context", id_.uriRepresentation());
    context_->assertOnQueue();
    return context_->impl_->mutableState(*this);
}

std::size_t ManagedObject::attributeIndexOrAbort(std::string_view key) const
{
    auto index = entity_->attributeIndex(key);
    if (!index)
        velk::fatal("{} has no attribute \"{}\"", entity_->name(), key);
    return *index;
}

std::size_t ManagedObject::relationshipIndexOrAbort(std::string_view key) const
{
    auto index = entity_->relationshipIndex(key);
    if (!index)
        velk::fatal("{} has no relationship \"{}\"", entity_->name(), key);
    return *index;
}

bool ManagedObject::isUpdated() const { return ContextImpl::isUpdated(*this); }

std::vector<std::string> ManagedObject::changedKeys() const
{
    if (!current_)
        return {};
    return ContextImpl::changedKeys(*entity_, *base_, *current_);
}

// Attributes come first, then computed properties. An unknown key answers an error here, where
// attributeValue aborts.
Expected<Value> ManagedObject::value(std::string_view key) const
{
    assertUsable();
    if (auto index = entity_->attributeIndex(key))
    {
        willAccessValue(key);
        Value result = state().attributes[*index];
        didAccessValue(key);
        return result;
    }
    if (auto* computed = entity_->computedProperty(key))
        return computed->read(*this);
    return fail(Error::logic(fmt::format("read {}.{}", entity_->name(), key), "unknown key"));
}

Expected<void> ManagedObject::setValue(std::string_view key, Value value)
{
    // The key is checked first, so an unknown key answers an error instead of reaching the abort
    // in set. Computed properties cannot be set this way.
    if (!entity_->attributeIndex(key))
        return fail(Error::logic(fmt::format("set {}.{}", entity_->name(), key), "unknown key"));
    set(key, std::move(value));
    return {};
}

const Value& ManagedObject::attributeValue(std::string_view key) const
{
    assertUsable();
    auto index = attributeIndexOrAbort(key);
    willAccessValue(key);
    auto& result = state().attributes[index];
    didAccessValue(key);
    return result;
}

void ManagedObject::set(std::string_view key, Value value)
{
    auto index = attributeIndexOrAbort(key);
    // The hooks bracket the change. Only objects in a context are tracked for saving.
    willChangeValue(key);
    mutableState().attributes[index] = std::move(value);
    if (context_)
        context_->impl_->noteChanged(*this);
    didChangeValue(key);
}

const Value& ManagedObject::primitiveValue(std::string_view key) const
{
    // No access hooks and no queue check.
    return state().attributes[attributeIndexOrAbort(key)];
}

void ManagedObject::setPrimitiveValue(std::string_view key, Value value)
{
    auto index = attributeIndexOrAbort(key);
    // No change hooks, so key observers are not told, but the edit is still tracked for saving.
    mutableState().attributes[index] = std::move(value);
    if (context_)
        context_->impl_->noteChanged(*this);
}

ObjectPtr ManagedObject::toOne(std::string_view key) const
{
    assertUsable();
    auto index = relationshipIndexOrAbort(key);
    auto& members = state().relationships[index];
    // The first member is answered, possibly loaded from the source; a detached object answers
    // null.
    if (members.empty() || !context_)
        return nullptr;
    return context_->impl_->objectFor(members.front());
}

void ManagedObject::setToOne(std::string_view key, const ObjectPtr& object)
{
    auto index = relationshipIndexOrAbort(key);
    if (!context_)
        velk::fatal("change of {} outside a context", id_.uriRepresentation());
    auto& impl = *context_->impl_;
    context_->assertOnQueue();
    willChangeValue(key);
    if (object)
    {
        if (object->context_ != context_)
            velk::fatal("relationship between objects of different contexts");
        impl.relate(*this, index, *object);
    }
    else
    {
        // A null object unlinks every current member, each in both directions.
        auto members = state().relationships[index];
        for (auto& id : members)
            if (auto other = impl.objectFor(id))
                impl.unrelate(*this, index, *other);
    }
    didChangeValue(key);
}

std::vector<ObjectPtr> ManagedObject::toMany(std::string_view key) const
{
    assertUsable();
    auto index = relationshipIndexOrAbort(key);
    std::vector<ObjectPtr> result;
    if (!context_)
        return result;
    // Members the context cannot find are skipped, so the result can be shorter than
    // relationshipIDs.
    for (auto& id : state().relationships[index])
        if (auto object = context_->impl_->objectFor(id))
            result.push_back(std::move(object));
    return result;
}

const std::vector<ObjectID>& ManagedObject::relationshipIDs(std::string_view key) const
{
    // The sorted IDs, including members not loaded.
    return state().relationships[relationshipIndexOrAbort(key)];
}

void ManagedObject::addToMany(std::string_view key, const ObjectPtr& object)
{
    auto index = relationshipIndexOrAbort(key);
    if (!object)
        return;
    if (object->context_ != context_ || !context_)
        velk::fatal("relationship between objects of different contexts");
    context_->assertOnQueue();
    willChangeValue(key);
    // relate also updates the inverse, and clears a to-one inverse's previous partner.
    context_->impl_->relate(*this, index, *object);
    didChangeValue(key);
}

void ManagedObject::removeFromMany(std::string_view key, const ObjectPtr& object)
{
    auto index = relationshipIndexOrAbort(key);
    if (!object || !context_)
        return;
    context_->assertOnQueue();
    willChangeValue(key);
    context_->impl_->unrelate(*this, index, *object);
    didChangeValue(key);
}

void ManagedObject::setToMany(std::string_view key, const std::vector<ObjectPtr>& objects)
{
    auto index = relationshipIndexOrAbort(key);
    if (!context_)
        velk::fatal("change of {} after it left its context", id_.uriRepresentation());
    context_->assertOnQueue();
    auto& impl = *context_->impl_;
    willChangeValue(key);
    // Only the difference is applied. Example: current [1,2] and wanted [2,3] unlink 1 and link 3,
    // leaving 2 untouched.
    std::vector<ObjectID> wanted;
    for (auto& object : objects)
        if (object)
        {
            if (object->context_ != context_)
                velk::fatal("relationship between objects of different contexts");
            insertSortedID(wanted, object->id_);
        }
    auto current = state().relationships[index];
    for (auto& id : current)
        if (!std::binary_search(wanted.begin(), wanted.end(), id))
            if (auto other = impl.objectFor(id))
                impl.unrelate(*this, index, *other);
    for (auto& object : objects)
        if (object && !std::binary_search(current.begin(), current.end(), object->id_))
            impl.relate(*this, index, *object);
    didChangeValue(key);
}

void ManagedObject::didChangeValue(std::string_view key)
{
    // Only observers of this key are told.
    auto it = keyObservers_.find(key);
    if (it != keyObservers_.end())
        it->second.notify();
}

Subscription ManagedObject::observeValue(std::string key, std::function<void()> callback)
{
    // The key's list is created on first use.
    return keyObservers_[std::move(key)].add(std::move(callback));
}

} // namespace derodata
