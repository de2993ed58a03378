#pragma once
// Small operations repeated around the object store: finding an object's counterpart in another
// context, saving only when needed, fetching by entity class, and refetching a fetched-results
// controller with a new predicate. All run on the receiving context's queue, except the fetches, which
// hop onto it themselves.

#include <DeroData/Context.hpp>
#include <DeroData/FetchedResultsController.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace zavidodezaz
{

using derodata::Context;
using derodata::Expected;
using derodata::FetchRequest;
using derodata::ObjectPtr;
using derodata::Predicate;
using derodata::SortDescriptor;

// An entity class names its entity: `static constexpr std::string_view entityName = "Profile";`.
template <class T>
concept EntityClass = std::derived_from<T, derodata::ManagedObject> && requires
{
    {
        T::entityName
        } -> std::convertible_to<std::string_view>;
};

// The receiving context's instance of an object registered in any context of the same store, or none
// (no permanent identifier could be had, the row is gone). Never fails.
ObjectPtr existingObject(Context& context, const ObjectPtr& object);

template <class T>
std::shared_ptr<T> existingObject(Context& context, const ObjectPtr& object)
{
    return std::dynamic_pointer_cast<T>(existingObject(context, object));
}

// Deletes the receiving context's counterpart of the object, when there is one. Does not save.
void deleteExisting(Context& context, const ObjectPtr& object);

// Saves when the context has changes: true when a save ran. A failed save keeps the changes.
[[nodiscard]] Expected<bool> saveIfNeeded(Context& context);

// Every object of the entity matching the predicate (all objects without one), in the given order.
[[nodiscard]] Expected<std::vector<ObjectPtr>> fetchAll(
    Context& context, std::string_view entityName, std::optional<std::vector<SortDescriptor>> sortDescriptors,
    std::optional<Predicate> predicate);
[[nodiscard]] Expected<ObjectPtr> fetchFirst(Context& context, std::string_view entityName,
                                             std::optional<std::vector<SortDescriptor>> sortDescriptors,
                                             std::optional<Predicate> predicate);

template <EntityClass T>
[[nodiscard]] Expected<std::vector<std::shared_ptr<T>>> fetchAll(
    Context& context, std::optional<std::vector<SortDescriptor>> sortDescriptors,
    std::optional<Predicate> predicate)
{
    auto objects = fetchAll(context, T::entityName, std::move(sortDescriptors), std::move(predicate));
    if (!objects)
        return derodata::fail(objects.error());
    std::vector<std::shared_ptr<T>> typed;
    for (auto& object : *objects)
        if (auto t = std::dynamic_pointer_cast<T>(object))
            typed.push_back(std::move(t));
    return typed;
}

template <EntityClass T>
[[nodiscard]] Expected<std::shared_ptr<T>> fetchFirst(
    Context& context, std::optional<std::vector<SortDescriptor>> sortDescriptors,
    std::optional<Predicate> predicate)
{
    auto object = fetchFirst(context, T::entityName, std::move(sortDescriptors), std::move(predicate));
    if (!object)
        return derodata::fail(object.error());
    return std::dynamic_pointer_cast<T>(*object);
}

// 0 before the controller's first fetch.
std::size_t numberOfSections(const derodata::FetchedResultsController& controller);
std::size_t numberOfObjects(const derodata::FetchedResultsController& controller);

// Drops the controller's named cache, sets its predicate (none: every object of the entity) and fetches
// again. Sort descriptors, section key path and entity stay.
[[nodiscard]] Expected<void> performRefetch(derodata::FetchedResultsController& controller,
                                            std::optional<Predicate> predicate);

} // namespace zavidodezaz
