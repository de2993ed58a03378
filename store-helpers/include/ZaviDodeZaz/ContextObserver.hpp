#pragma once
// Observes one context's objects-did-change notifications on the default notification center: hands
// each to an optional block as a list of typed changes, and calls actions registered per object
// identifier. Everything runs on the posting thread, the observed context's queue; register and remove
// actions there too.

#include <DeroData/Context.hpp>
#include <DeroData/PersistentContainer.hpp>
#include <Foundation/NotificationCenter.hpp>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace zavidodezaz
{

// An option set of change kinds.
struct DeroDataContextObserverState
{
    long rawValue = 0;

    static constexpr long Inserted = 1;
    static constexpr long Updated = 2;
    static constexpr long Deleted = 4;
    static constexpr long Refreshed = 8;
    static constexpr long All = 15;

    constexpr DeroDataContextObserverState() = default;
    constexpr DeroDataContextObserverState(long raw) : rawValue(raw) {} // NOLINT: option sets read as numbers

    [[nodiscard]] constexpr bool contains(DeroDataContextObserverState other) const
    {
        return (rawValue & other.rawValue) == other.rawValue;
    }
    [[nodiscard]] constexpr bool isEmpty() const { return rawValue == 0; }
    [[nodiscard]] constexpr bool isSubset(DeroDataContextObserverState of) const
    {
        return of.contains(*this);
    }
    [[nodiscard]] constexpr bool isSuperset(DeroDataContextObserverState of) const { return contains(of); }
    constexpr DeroDataContextObserverState operator|(DeroDataContextObserverState o) const
    {
        return {rawValue | o.rawValue};
    }
    constexpr DeroDataContextObserverState operator&(DeroDataContextObserverState o) const
    {
        return {rawValue & o.rawValue};
    }
    constexpr DeroDataContextObserverState operator^(DeroDataContextObserverState o) const
    {
        return {rawValue ^ o.rawValue};
    }
    constexpr void insert(DeroDataContextObserverState o) { rawValue |= o.rawValue; }
    constexpr void remove(DeroDataContextObserverState o) { rawValue &= ~o.rawValue; }
    constexpr bool operator==(const DeroDataContextObserverState&) const = default;
};

struct DeroDataObserverObjectChange
{
    enum class Kind
    {
        Updated,
        Refreshed,
        Inserted,
        Deleted,
    };
    Kind kind;
    derodata::ObjectPtr object;
};

struct DeroDataObserverAction
{
    DeroDataContextObserverState state;
    // The object and the one kind that matched.
    std::function<void(const derodata::ObjectPtr&, DeroDataContextObserverState)> completionBlock;
};

class DeroDataContextObserver
{
  public:
    using ChangeBlock = std::function<void(const foundation::Notification&,
                                           const std::vector<DeroDataObserverObjectChange>&)>;

    explicit DeroDataContextObserver(std::shared_ptr<derodata::Context> context);
    ~DeroDataContextObserver();
    DeroDataContextObserver(const DeroDataContextObserver&) = delete;
    DeroDataContextObserver& operator=(const DeroDataContextObserver&) = delete;

    bool enabled = true;            // while false, notifications are ignored
    ChangeBlock contextChangeBlock; // called for every notification, also with an empty list

    [[nodiscard]] const std::shared_ptr<derodata::Context>& context() const { return context_; }
    [[nodiscard]] const std::map<derodata::ObjectID, std::vector<DeroDataObserverAction>>&
    actionsForManagedObjectID() const
    {
        return actions_;
    }

    void observeObject(
        const derodata::ObjectPtr& object, DeroDataContextObserverState state,
        std::function<void(const derodata::ObjectPtr&, DeroDataContextObserverState)> completionBlock);
    // With All: forgets the object; otherwise drops the actions whose state contains every given kind.
    void unobserveObject(const derodata::ObjectPtr& object, DeroDataContextObserverState state);
    void unobserveAllObjects();

    void handleContextObjectDidChangeNotification(const foundation::Notification& notification);

  private:
    std::shared_ptr<derodata::Context> context_;
    std::weak_ptr<derodata::PersistentStoreCoordinator> persistentStoreCoordinator_;
    std::map<derodata::ObjectID, std::vector<DeroDataObserverAction>> actions_;
    foundation::ObserverToken notificationObserver_;
};

} // namespace zavidodezaz
