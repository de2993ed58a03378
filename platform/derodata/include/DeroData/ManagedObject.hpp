#pragma once
// One object of a context's object graph. Objects belong to their context's queue: read and change
// them only there. Relationship changes keep both sides of every relationship in step.

#include <DeroData/Error.hpp>
#include <DeroData/Model.hpp>
#include <DeroData/Observers.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace derodata
{

class Context;
class ManagedObject;
using ObjectPtr = std::shared_ptr<ManagedObject>;

// The state of one object: attribute values in the entity's attribute order and relationship members
// (sorted identifiers; a to-one relationship has at most one) in its relationship order. `version`
// counts the saves of the row and detects changes saved meanwhile by other contexts.
// `changedSinceInsert` is the store's record of which properties (attributes, then relationships, by
// index) the user's saves changed since the row was inserted and no sync engine has recorded yet: per
// property the row version of the save that last changed it, 0 for none; empty for a row without such
// changes. Saves of contexts that do not mark changes (the sync engine's merges) leave it as it was. The
// store keeps it; what a context puts there is ignored. Sync reads it to tell a user's edits from values
// an object was made with or that came from elsewhere. `changedEntriesSinceInsert` narrows a changed
// dictionary attribute (by index) to the entries that changed (added, removed or given another value); a
// changed attribute without it changed as a whole (it was or became nil, or was marked before entries
// were kept).
struct Snapshot
{
    std::vector<Value> attributes;
    std::vector<std::vector<ObjectID>> relationships;
    std::uint64_t version = 0;
    std::vector<std::uint64_t> changedSinceInsert;
    std::map<std::size_t, std::set<std::string>> changedEntriesSinceInsert;

    // Whether the property (attribute index, or the attribute count plus a relationship index) was
    // changed since the insertion.
    [[nodiscard]] bool changedSinceInsertAt(std::size_t property) const
    {
        return property < changedSinceInsert.size() && changedSinceInsert[property] != 0;
    }
    // The entries of a changed dictionary attribute that changed since the insertion; none when the
    // attribute is unchanged or changed as a whole.
    [[nodiscard]] const std::set<std::string>* changedEntriesAt(std::size_t attribute) const
    {
        auto it = changedEntriesSinceInsert.find(attribute);
        return changedSinceInsertAt(attribute) && it != changedEntriesSinceInsert.end() ? &it->second
                                                                                        : nullptr;
    }
};

class ManagedObject : public std::enable_shared_from_this<ManagedObject>
{
  public:
    ManagedObject() = default;
    virtual ~ManagedObject() = default;
    ManagedObject(const ManagedObject&) = delete;
    ManagedObject& operator=(const ManagedObject&) = delete;

    [[nodiscard]] const EntityDescription& entity() const { return *entity_; }
    [[nodiscard]] const ObjectID& objectID() const { return id_; }
    // None once the object was removed from its context (deleted and saved, reset, context gone).
    [[nodiscard]] std::shared_ptr<Context> managedObjectContext() const;

    // An object of the model's entity that belongs to no context: it is never saved, fetched or
    // synchronised, and gets none of the defaults insertion applies. Its attributes can be read and set
    // on any one thread; it has no relationships. None when the model has no such entity.
    [[nodiscard]] static ObjectPtr makeDetached(std::shared_ptr<const Model> model,
                                                std::string_view entityName);
    template <class T>
    [[nodiscard]] static std::shared_ptr<T> makeDetachedAs(std::shared_ptr<const Model> model,
                                                           std::string_view entityName)
    {
        return std::dynamic_pointer_cast<T>(makeDetached(std::move(model), entityName));
    }
    [[nodiscard]] bool isDetached() const { return detachedModel_ != nullptr; }

    [[nodiscard]] bool isInserted() const { return inserted_; }
    [[nodiscard]] bool isDeleted() const { return deleted_; }
    // Changed since it was read or last saved (also for inserted objects with values).
    [[nodiscard]] bool isUpdated() const;
    [[nodiscard]] bool hasChanges() const { return inserted_ || deleted_ || isUpdated(); }
    // Names of the attributes and relationships whose values differ from the saved ones.
    [[nodiscard]] std::vector<std::string> changedKeys() const;

    // --- Access by name: unknown keys are refused -------------------------------------------------

    // An attribute's or computed property's value; relationships answer their members' count-free
    // form only through toOne/toMany.
    [[nodiscard]] Expected<Value> value(std::string_view key) const;
    // Sets an attribute. The value's kind is checked against the attribute's type at save.
    [[nodiscard]] Expected<void> setValue(std::string_view key, Value value);

    // --- Typed access for keys known to exist (an unknown key is a programming error and aborts) ----

    [[nodiscard]] const Value& attributeValue(std::string_view key) const;
    template <class T>
    [[nodiscard]] std::optional<T> get(std::string_view key) const
    {
        return valueAs<T>(attributeValue(key));
    }
    void set(std::string_view key, Value value);

    // Without the access and change hooks (used by insertion steps and custom accessors).
    [[nodiscard]] const Value& primitiveValue(std::string_view key) const;
    void setPrimitiveValue(std::string_view key, Value value);

    [[nodiscard]] ObjectPtr toOne(std::string_view key) const;
    void setToOne(std::string_view key, const ObjectPtr& object);
    [[nodiscard]] std::vector<ObjectPtr> toMany(std::string_view key) const;
    [[nodiscard]] const std::vector<ObjectID>& relationshipIDs(std::string_view key) const;
    void addToMany(std::string_view key, const ObjectPtr& object);
    void removeFromMany(std::string_view key, const ObjectPtr& object);
    void setToMany(std::string_view key, const std::vector<ObjectPtr>& objects);

    // Hooks around every access and change by name; the change hooks also notify value observers.
    virtual void willAccessValue(std::string_view /*key*/) const {}
    virtual void didAccessValue(std::string_view /*key*/) const {}
    virtual void willChangeValue(std::string_view /*key*/) {}
    virtual void didChangeValue(std::string_view key);

    // Called after every change of the key through this object's change hooks (on its context's queue).
    [[nodiscard]] Subscription observeValue(std::string key, std::function<void()> callback);

    // The current state and the state last read from or saved to the parent store.
    [[nodiscard]] const Snapshot& state() const { return current_ ? *current_ : *base_; }
    [[nodiscard]] const Snapshot& committedState() const { return *base_; }

  protected:
    // Runs once, when the object is first inserted into a context, after the model's defaults are set.
    virtual void awakeFromInsert() {}

  private:
    friend class Context;
    friend class ContextImpl;
    friend class ParentSource;

    Snapshot& mutableState();
    void assertUsable() const;
    std::size_t attributeIndexOrAbort(std::string_view key) const;
    std::size_t relationshipIndexOrAbort(std::string_view key) const;

    Context* context_ = nullptr;
    const EntityDescription* entity_ = nullptr;
    ObjectID id_;
    std::shared_ptr<const Snapshot> base_;
    std::optional<Snapshot> current_;
    bool inserted_ = false;
    bool deleted_ = false;
    std::map<std::string, ObserverList<>, std::less<>> keyObservers_;
    // Keeps the entity description alive for an object of no context.
    std::shared_ptr<const Model> detachedModel_;
};

} // namespace derodata
