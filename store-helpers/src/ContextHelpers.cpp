/*
 * Helpers over a store context. They find an object's counterpart in another context, obtaining a
 * permanent identifier first when the object has only a temporary one, and delete that
 * counterpart. They save only when there are changes, and fetch all matches or the first match on
 * the context's own queue. They also count and refetch through a fetched-results controller.
 * existingObject is the step deleteExisting builds on. Each fetch helper builds a fresh
 * FetchRequest, so no state is shared between calls.
 */
#include <ZaviDodeZaz/ContextHelpers.hpp>

namespace zavidodezaz
{

ObjectPtr existingObject(Context& context, const ObjectPtr& object)
{
    if (!object)
        return nullptr;
    // A temporary identifier names no row and cannot be looked up elsewhere, so it is made
    // permanent first. This changes the object's identifier even when the lookup then finds
    // nothing.
    if (object->objectID().isTemporaryID())
    {
        // The identifier is the owning context's to change, on its own queue.
        auto owner = object->managedObjectContext();
        if (!owner)
            return nullptr;
        bool obtained = false;
        // The call's result is reduced to success or failure; the recheck below catches a call
        // that succeeded yet left the identifier temporary.
        owner->performAndWait([&] { obtained = static_cast<bool>(owner->obtainPermanentIDs({object})); });
        if (!obtained || object->objectID().isTemporaryID())
            return nullptr;
    }
    // No counterpart, for example a row deleted since, yields null rather than an error.
    auto found = context.existingObject(object->objectID());
    return found ? *found : nullptr;
}

void deleteExisting(Context& context, const ObjectPtr& object)
{
    if (auto counterpart = existingObject(context, object))
        context.deleteObject(counterpart);
}

Expected<bool> saveIfNeeded(Context& context)
{
    // Nothing changed gives false without saving; a successful save gives true; a failed save
    // passes its error to the caller.
    if (!context.hasChanges())
        return false;
    if (auto saved = context.save(); !saved)
        return derodata::fail(saved.error());
    return true;
}

Expected<std::vector<ObjectPtr>> fetchAll(Context& context, std::string_view entityName,
                                          std::optional<std::vector<SortDescriptor>> sortDescriptors,
                                          std::optional<Predicate> predicate)
{
    FetchRequest request{std::string(entityName)};
    request.fetchLimit = 0;
    request.predicate = std::move(predicate);
    if (sortDescriptors)
        request.sortDescriptors = std::move(*sortDescriptors);
    // The fetch runs inside the block, so its result is carried out through this optional, which
    // performAndWait has filled by the time it returns.
    std::optional<Expected<std::vector<ObjectPtr>>> result;
    context.performAndWait([&] { result.emplace(context.fetch(request)); });
    return std::move(*result);
}

Expected<ObjectPtr> fetchFirst(Context& context, std::string_view entityName,
                               std::optional<std::vector<SortDescriptor>> sortDescriptors,
                               std::optional<Predicate> predicate)
{
    FetchRequest request{std::string(entityName)};
    request.fetchLimit = 1;
    request.predicate = std::move(predicate);
    if (sortDescriptors)
        request.sortDescriptors = std::move(*sortDescriptors);
    std::optional<Expected<std::vector<ObjectPtr>>> result;
    context.performAndWait([&] { result.emplace(context.fetch(request)); });
    if (!*result)
        return derodata::fail(result->error());
    // No match is success with null, so a caller tells "none found" from "fetch failed" by the
    // Expected alone.
    return (*result)->empty() ? nullptr : (*result)->front();
}

std::size_t numberOfSections(const derodata::FetchedResultsController& controller)
{
    // Before the first performFetch there are no sections or objects, so both counts read 0.
    return controller.sections() ? controller.sections()->size() : 0;
}

std::size_t numberOfObjects(const derodata::FetchedResultsController& controller)
{
    return controller.fetchedObjects() ? controller.fetchedObjects()->size() : 0;
}

Expected<void> performRefetch(derodata::FetchedResultsController& controller,
                              std::optional<Predicate> predicate)
{
    // The named cache is dropped before the predicate changes, so results cached under the old
    // query are not reused.
    if (!controller.cacheName().empty())
        derodata::FetchedResultsController::deleteCache(controller.cacheName());
    // No predicate means match everything, e.g. a controller filtered on name "a" goes from 1 tag
    // to 2.
    controller.fetchRequest().predicate = predicate ? std::move(*predicate) : Predicate::truePredicate();
    // The predicate is already replaced if this fails; a failed refetch leaves the previously
    // fetched objects in place.
    return controller.performFetch();
}

} // namespace zavidodezaz
