#pragma once
// Managed-object contexts: an in-memory object graph over a parent store (the coordinator's SQLite
// store, or a parent context). A context belongs to one queue: the main queue for main-queue contexts,
// a serial queue of its own for private ones. Use it only inside perform/performAndWait or, for a
// main-queue context, on the main thread; anything else aborts.

#include <DeroData/Error.hpp>
#include <DeroData/ManagedObject.hpp>
#include <DeroData/Observers.hpp>
#include <DeroData/Predicate.hpp>
#include <Dispatch/Dispatch.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace derodata
{

class PersistentStoreCoordinator;
class ContextImpl;

enum class ConcurrencyType
{
    MainQueue,
    PrivateQueue,
};

// How a save resolves rows that another context saved since this one read them.
enum class MergePolicy
{
    Error,                      // refuse the save (ManagedObjectMergeError)
    MergeByPropertyStoreTrump,  // property by property, the stored values win
    MergeByPropertyObjectTrump, // property by property, the in-memory values of changed properties win
    Overwrite,                  // the in-memory state wins for every changed property
    Rollback,                   // the stored state wins; conflicting in-memory changes are dropped
};

// Posted by a context after changes to its objects: its own edits (coalesced until the next
// processPendingChanges, which runs on a later turn of the context's queue and before every save and
// fetch), objects refreshed and changes merged from other contexts. On the context's queue.
struct ObjectsDidChange
{
    std::vector<ObjectPtr> inserted;
    std::vector<ObjectPtr> updated;
    std::vector<ObjectPtr> deleted;
    std::vector<ObjectPtr> refreshed;
    bool invalidatedAll = false; // after reset(): every earlier object is gone
    // False for changes merged from a save that was not the user's (DidSave::userEdits).
    bool userEdits = true;
};

// What one save wrote, as plain values that any thread may read. Identifiers are permanent.
struct SavedObject
{
    struct ToManyChange
    {
        std::string key;
        std::vector<ObjectID> added;
        std::vector<ObjectID> removed;
    };
    ObjectID objectID;
    Snapshot values;                      // the saved state (deleted objects: the last saved state)
    std::vector<std::string> changedKeys; // inserted objects: every key with a value
    std::vector<ToManyChange> toManyChanges;
};

struct DidSave
{
    std::vector<SavedObject> inserted;
    std::vector<SavedObject> updated;
    std::vector<SavedObject> deleted;
    // False for a save of a context that does not mark changes (Context::setMarksChanges): what the sync
    // engine merged in from other installations.
    bool userEdits = true;
};
using DidSavePtr = std::shared_ptr<const DidSave>;

// Edits of the user's that a sync engine has recorded: the marks of these properties (attribute index, or
// the attribute count plus a relationship index; Snapshot::changedSinceInsert) made by saves up to
// `version` go, those of later saves stay.
struct RecordedEdits
{
    ObjectID objectID;
    std::uint64_t version = 0;
    std::vector<std::size_t> properties;
};

// Besides the context's own observer lists, both notifications are posted to the default notification
// center of Foundation, with the context (a Context*) as object, on the context's queue.
inline constexpr const char* ObjectsDidChangeNotification =
    "NSManagedObjectContextObjectsDidChangeNotification";
inline constexpr const char* DidSaveNotification = "NSManagedObjectContextDidSaveNotification";
// User-info keys of the objects-did-change notification: std::vector<ObjectPtr> each, and the whole
// ObjectsDidChange value.
inline constexpr const char* InsertedObjectsKey = "inserted";
inline constexpr const char* UpdatedObjectsKey = "updated";
inline constexpr const char* DeletedObjectsKey = "deleted";
inline constexpr const char* RefreshedObjectsKey = "refreshed";
inline constexpr const char* ObjectsDidChangeKey = "change";
// User-info key of the did-save notification: a DidSavePtr.
inline constexpr const char* DidSaveChangesKey = "changes";

class Context : public std::enable_shared_from_this<Context>
{
  public:
    static std::shared_ptr<Context> make(ConcurrencyType type, std::string name = {});
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Set one of the two before first use. A child context saves into its parent, not the store.
    void setPersistentStoreCoordinator(const std::shared_ptr<PersistentStoreCoordinator>& coordinator);
    void setParent(const std::shared_ptr<Context>& parent);
    [[nodiscard]] std::shared_ptr<PersistentStoreCoordinator> persistentStoreCoordinator() const;
    [[nodiscard]] std::shared_ptr<Context> parent() const;
    [[nodiscard]] std::shared_ptr<const Model> model() const;

    [[nodiscard]] ConcurrencyType concurrencyType() const;
    [[nodiscard]] const std::string& name() const;

    // Runs the block on the context's queue later.
    void perform(std::function<void()> block);
    // Runs the block on the context's queue and waits; runs it at once when already there.
    void performAndWait(const std::function<void()>& block);
    [[nodiscard]] bool isOnQueue() const;
    // Aborts with the context's name when called off its queue: a programming error.
    void assertOnQueue() const;

    // Changes saved by other contexts on the same coordinator (or, for a child, by its parent's saves)
    // are merged in on this context's queue, property by property keeping this context's own changes.
    void setAutomaticallyMergesChangesFromParent(bool merges);
    [[nodiscard]] bool automaticallyMergesChangesFromParent() const;
    void setMergePolicy(MergePolicy policy);
    [[nodiscard]] MergePolicy mergePolicy() const;
    // Whether this context's saves into the store mark what they change as the user's edits
    // (Snapshot::changedSinceInsert); true unless set otherwise. The sync engine's merges do not mark.
    void setMarksChanges(bool marks);
    [[nodiscard]] bool marksChanges() const;

    // --- Objects ----------------------------------------------------------------------------------

    // Aborts for an unknown entity name (a programming error).
    ObjectPtr insertNewObject(std::string_view entityName);
    template <class T>
    std::shared_ptr<T> insert(std::string_view entityName)
    {
        auto object = std::dynamic_pointer_cast<T>(insertNewObject(entityName));
        if (!object)
            abortWrongClass(entityName);
        return object;
    }
    // Marks the object deleted; delete rules run at once (nullify, cascade) or at save (deny).
    void deleteObject(const ObjectPtr& object);

    // The object with that identifier in this context, reading it from the parent store when it is not
    // registered yet; an error when no such object exists there.
    [[nodiscard]] Expected<ObjectPtr> existingObject(const ObjectID& id);
    // The registered object, or none.
    [[nodiscard]] ObjectPtr registeredObject(const ObjectID& id) const;
    // Gives the objects permanent identifiers now (before their first save).
    [[nodiscard]] Expected<void> obtainPermanentIDs(const std::vector<ObjectPtr>& objects);

    [[nodiscard]] bool hasChanges() const;
    [[nodiscard]] std::vector<ObjectPtr> insertedObjects() const;
    [[nodiscard]] std::vector<ObjectPtr> updatedObjects() const;
    [[nodiscard]] std::vector<ObjectPtr> deletedObjects() const;
    [[nodiscard]] std::vector<ObjectPtr> registeredObjects() const;

    // Validates and writes every change in one transaction. On failure nothing is written and the
    // context keeps its changes. Validation errors carry the codes 1550-1620 (1560 with details).
    [[nodiscard]] Expected<void> save();
    // Drops every unsaved change.
    void rollback();
    // Forgets every object (they become unusable).
    void reset();
    // Posts the pending objects-did-change notification now.
    void processPendingChanges();
    // Re-reads the object from the parent store; with mergeChanges its unsaved changes stay on top,
    // otherwise they are dropped.
    void refresh(const ObjectPtr& object, bool mergeChanges);

    [[nodiscard]] Expected<std::vector<ObjectPtr>> fetch(const FetchRequest& request);
    [[nodiscard]] Expected<std::size_t> count(const FetchRequest& request);
    template <class T>
    [[nodiscard]] Expected<std::vector<std::shared_ptr<T>>> fetchAs(const FetchRequest& request)
    {
        auto objects = fetch(request);
        if (!objects)
            return fail(objects.error());
        std::vector<std::shared_ptr<T>> result;
        result.reserve(objects->size());
        for (auto& object : *objects)
            if (auto typed = std::dynamic_pointer_cast<T>(object))
                result.push_back(std::move(typed));
        return result;
    }

    // Brings the changes of another context's save into this one (on this context's queue).
    void mergeChanges(const DidSave& changes);

    // --- Notifications (delivered on this context's queue) ------------------------------------------

    [[nodiscard]] Subscription observeObjectsDidChange(std::function<void(const ObjectsDidChange&)> observer);
    [[nodiscard]] Subscription observeDidSave(std::function<void(const DidSavePtr&)> observer);

  private:
    friend class ManagedObject;
    friend class ContextImpl;
    friend class ParentSource;
    Context();
    [[noreturn]] static void abortWrongClass(std::string_view entityName);

    std::unique_ptr<ContextImpl> impl_;
};

} // namespace derodata
