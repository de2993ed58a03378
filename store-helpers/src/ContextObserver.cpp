/*
 * Watches one context's objects-did-change notifications and hands them out two ways.
 * contextChangeBlock sees every change as a flat list tagged inserted, updated, deleted or
 * refreshed. Per-object actions are registered by object identifier, each with a state mask. The
 * constructor subscribes only to notifications whose sender is the given context. The handler also
 * requires the enabled flag and a posting context that shares the persistent store coordinator
 * held weakly here. actions_ maps each identifier to its list of (state, completion block)
 * entries.
 */
#include <ZaviDodeZaz/ContextObserver.hpp>

#include <algorithm>

namespace zavidodezaz
{

// The coordinator is captured once as a weak reference; once it is gone, every later notification
// is ignored.
DeroDataContextObserver::DeroDataContextObserver(std::shared_ptr<derodata::Context> context)
    : context_(std::move(context)), persistentStoreCoordinator_(context_->persistentStoreCoordinator())
{
    // The token ends with this object, so the handler never outlives it.
    notificationObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        derodata::ObjectsDidChangeNotification, context_.get(), nullptr,
        [this](const foundation::Notification& notification) {
            handleContextObjectDidChangeNotification(notification);
        });
}

DeroDataContextObserver::~DeroDataContextObserver()
{
    actions_.clear();
    notificationObserver_.reset();
}

void DeroDataContextObserver::observeObject(
    const derodata::ObjectPtr& object, DeroDataContextObserverState state,
    std::function<void(const derodata::ObjectPtr&, DeroDataContextObserverState)> completionBlock)
{
    // Registrations are not deduplicated: observing the same object twice with one state adds two
    // actions, and both run.
    actions_[object->objectID()].push_back({state, std::move(completionBlock)});
}

void DeroDataContextObserver::unobserveObject(const derodata::ObjectPtr& object,
                                              DeroDataContextObserverState state)
{
    // All drops every action for the object. Any other state drops each action whose mask contains
    // it, so removing Updated also removes an action registered for All.
    if (state.rawValue == DeroDataContextObserverState::All)
    {
        actions_.erase(object->objectID());
        return;
    }
    auto it = actions_.find(object->objectID());
    if (it == actions_.end())
        return;
    std::erase_if(it->second,
                  [&](const DeroDataObserverAction& action) { return action.state.contains(state); });
}

void DeroDataContextObserver::unobserveAllObjects() { actions_.clear(); }

void DeroDataContextObserver::handleContextObjectDidChangeNotification(
    const foundation::Notification& notification)
{
    auto* posted = notification.object.get<derodata::Context>();
    auto coordinator = persistentStoreCoordinator_.lock();
    // A notification is dropped when its sender is not a context, either coordinator is missing,
    // the coordinators differ, or the observer is disabled.
    if (!posted || !coordinator || !posted->persistentStoreCoordinator() || !enabled ||
        posted->persistentStoreCoordinator() != coordinator)
        return;

    // An absent entry, or one of another type, counts as empty.
    static const std::vector<derodata::ObjectPtr> NoObjects;
    // Each reference points into the notification or at the shared empty vector, so change must
    // not outlive notification.
    auto set = [&](const char* key) -> const std::vector<derodata::ObjectPtr>& {
        auto* objects = notification.info<std::vector<derodata::ObjectPtr>>(key);
        return objects ? *objects : NoObjects;
    };
    struct
    {
        const std::vector<derodata::ObjectPtr>& inserted;
        const std::vector<derodata::ObjectPtr>& updated;
        const std::vector<derodata::ObjectPtr>& deleted;
        const std::vector<derodata::ObjectPtr>& refreshed;
    } change{set(derodata::InsertedObjectsKey), set(derodata::UpdatedObjectsKey),
             set(derodata::DeletedObjectsKey), set(derodata::RefreshedObjectsKey)};

    using Kind = DeroDataObserverObjectChange::Kind;
    // The list keeps the order inserted, updated, deleted, refreshed, so an object in two sets
    // appears twice.
    std::vector<DeroDataObserverObjectChange> changes;
    for (auto& object : change.inserted)
        changes.push_back({Kind::Inserted, object});
    for (auto& object : change.updated)
        changes.push_back({Kind::Updated, object});
    for (auto& object : change.deleted)
        changes.push_back({Kind::Deleted, object});
    for (auto& object : change.refreshed)
        changes.push_back({Kind::Refreshed, object});
    if (contextChangeBlock)
        contextChangeBlock(notification, changes);
    if (actions_.empty())
        return;

    auto in = [](const std::vector<derodata::ObjectPtr>& list, const derodata::ObjectPtr& object) {
        return std::find(list.begin(), list.end(), object) != list.end();
    };
    std::vector<derodata::ObjectPtr> objects;
    // Each observed object is collected once, in order of its first change, so its actions run
    // once per notification even when it sits in several sets.
    for (auto& entry : changes)
        if (actions_.count(entry.object->objectID()) && !in(objects, entry.object))
            objects.push_back(entry.object);
    for (auto& object : objects)
    {
        auto it = actions_.find(object->objectID());
        if (it == actions_.end())
            continue;
        auto actions = it->second; // an action may unobserve while it runs
        for (auto& action : actions)
        {
            // An action fires at most once per notification, for the first of its states in this
            // order whose set holds the object. An All action on an object both updated and
            // refreshed gets Updated, while a Refreshed action gets Refreshed.
            const std::pair<long, const std::vector<derodata::ObjectPtr>*> tests[] = {
                {DeroDataContextObserverState::Inserted, &change.inserted},
                {DeroDataContextObserverState::Updated, &change.updated},
                {DeroDataContextObserverState::Deleted, &change.deleted},
                {DeroDataContextObserverState::Refreshed, &change.refreshed},
            };
            for (auto& [kind, list] : tests)
                if (action.state.contains(kind) && in(*list, object))
                {
                    // The state passed is the single matching kind, not the mask the action was
                    // registered with.
                    if (action.completionBlock)
                        action.completionBlock(object, kind);
                    break;
                }
        }
    }
}

} // namespace zavidodezaz
