#pragma once
// Importing source records (JSON values of profiles, tags, forwardings) into managed objects. An entity
// class declares how: an ImportableObject is always inserted anew; an ImportableUniqueObject carries a
// unique identifier, so an import updates the object with that identifier instead of making a second.
// Imports change only the receiving context and never save; run them on its queue.
//
// An ImportableObject T provides
//     using ImportSource = ...;
//     static constexpr std::string_view entityName = "...";
//     Expected<void> populate(const ImportSource&, Context&);            // fills a new object
//     static bool shouldImport(const ImportSource&, Context&);            // optional, default true
// An ImportableUniqueObject T also provides
//     using UniqueIDType = ...;                                            // an ImportableAttributeType
//     static constexpr std::string_view uniqueIDAttributeName = "...";
//     static Expected<std::optional<UniqueIDType>> uniqueID(const ImportSource&, Context&);
//     Expected<void> update(const ImportSource&, Context&);               // refreshes an existing object
//     static bool shouldUpdate(const ImportSource&, Context&);            // optional, default true
//     UniqueIDType uniqueIDValue() const; void setUniqueIDValue(const UniqueIDType&);  // optional
// For a unique type, shouldImport defaults to shouldUpdate and populate may be left to update.

#include <ZaviDodeZaz/ContextHelpers.hpp>
#include <ZaviDodeZaz/QueryableAttributeType.hpp>

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zavidodezaz
{

template <class T>
concept ImportableObject = EntityClass<T> && requires
{
    typename T::ImportSource;
};

template <class T>
concept ImportableUniqueObject = ImportableObject<T> && ImportableAttributeType<typename T::UniqueIDType> &&
    requires(const typename T::ImportSource& source, Context& context, T& object)
{
    {
        T::uniqueIDAttributeName
        } -> std::convertible_to<std::string_view>;
    {
        T::uniqueID(source, context)
        } -> std::same_as<Expected<std::optional<typename T::UniqueIDType>>>;
    {
        object.update(source, context)
        } -> std::same_as<Expected<void>>;
};

// The library's defaults for what an entity class leaves out.
template <class T>
struct ImportTraits
{
    using Source = typename T::ImportSource;

    static bool shouldUpdate(const Source& source, Context& context)
    {
        if constexpr (requires { T::shouldUpdate(source, context); })
            return T::shouldUpdate(source, context);
        else
            return true;
    }

    static bool shouldImport(const Source& source, Context& context)
    {
        if constexpr (requires { T::shouldImport(source, context); })
            return T::shouldImport(source, context);
        else if constexpr (ImportableUniqueObject<T>)
            return shouldUpdate(source, context);
        else
            return true;
    }

    static Expected<void> populate(T& object, const Source& source, Context& context)
    {
        if constexpr (requires { object.populate(source, context); })
            return object.populate(source, context);
        else
            return object.update(source, context);
    }
};

// The unique identifier read and written through the attribute named by uniqueIDAttributeName, unless
// the class has accessors of its own.
template <ImportableUniqueObject T>
std::optional<typename T::UniqueIDType> uniqueIDValue(const T& object)
{
    using ID = typename T::UniqueIDType;
    if constexpr (requires {
                      {
                          object.uniqueIDValue()
                          } -> std::convertible_to<ID>;
                  })
        return object.uniqueIDValue();
    else
    {
        auto key = std::string_view(T::uniqueIDAttributeName);
        object.willAccessValue(key);
        auto value = QueryableAttributeType<ID>::fromNative(object.primitiveValue(key));
        object.didAccessValue(key);
        return value;
    }
}

template <ImportableUniqueObject T>
void setUniqueIDValue(T& object, const typename T::UniqueIDType& id)
{
    using ID = typename T::UniqueIDType;
    if constexpr (requires { object.setUniqueIDValue(id); })
        object.setUniqueIDValue(id);
    else
    {
        auto key = std::string_view(T::uniqueIDAttributeName);
        object.willChangeValue(key);
        auto* attribute = object.entity().attribute(key);
        // A UUID attribute holds UUID values; every other attribute the identifier's stored form.
        if constexpr (std::is_same_v<ID, derodata::Uuid>)
            object.setPrimitiveValue(key, attribute && attribute->type == derodata::AttributeType::UUID
                                              ? Value(id)
                                              : QueryableAttributeType<ID>::toNative(id));
        else
            object.setPrimitiveValue(key, QueryableAttributeType<ID>::toNative(id));
        object.didChangeValue(key);
    }
}

namespace detail
{

// The identifier as the attribute stores it, for predicates.
template <ImportableUniqueObject T>
Value storedID(Context& context, const typename T::UniqueIDType& id)
{
    using ID = typename T::UniqueIDType;
    if constexpr (std::is_same_v<ID, derodata::Uuid>)
    {
        auto* entity = context.model()->entity(T::entityName);
        auto* attribute = entity ? entity->attribute(T::uniqueIDAttributeName) : nullptr;
        if (attribute && attribute->type == derodata::AttributeType::UUID)
            return Value(id);
    }
    return QueryableAttributeType<ID>::toNative(id);
}

} // namespace detail

// A new T filled from the source, or none when T declines it. A failed populate leaves the new object
// inserted (the caller decides whether to roll back).
template <ImportableObject T>
Expected<std::shared_ptr<T>> importObject(Context& context, const typename T::ImportSource& source)
{
    if (!ImportTraits<T>::shouldImport(source, context))
        return std::shared_ptr<T>();
    auto object = context.insert<T>(T::entityName);
    if (auto filled = ImportTraits<T>::populate(*object, source, context); !filled)
        return derodata::fail(filled.error());
    return object;
}

// The new objects in source order; declined sources are skipped, the first error ends the import.
template <ImportableObject T, class Range>
Expected<std::vector<std::shared_ptr<T>>> importObjects(Context& context, const Range& sources)
{
    std::vector<std::shared_ptr<T>> result;
    for (const auto& source : sources)
    {
        auto object = importObject<T>(context, source);
        if (!object)
            return derodata::fail(object.error());
        if (*object)
            result.push_back(std::move(*object));
    }
    return result;
}

// Fills an existing object from the source, unless its class declines the source.
template <ImportableObject T>
Expected<void> updateObject(Context& context, T& object, const typename T::ImportSource& source)
{
    if (!ImportTraits<T>::shouldImport(source, context))
        return {};
    return ImportTraits<T>::populate(object, source, context);
}

// The existing object with the source's identifier, updated, or a new one; none when the source has no
// identifier or the class declines it.
template <ImportableUniqueObject T>
Expected<std::shared_ptr<T>> importUniqueObject(Context& context, const typename T::ImportSource& source)
{
    auto id = T::uniqueID(source, context);
    if (!id)
        return derodata::fail(id.error());
    if (!*id)
        return std::shared_ptr<T>();
    auto existing = fetchFirst<T>(
        context, std::nullopt,
        Predicate::equal(std::string(T::uniqueIDAttributeName), detail::storedID<T>(context, **id)));
    if (!existing)
        return derodata::fail(existing.error());
    if (*existing)
    {
        if (!ImportTraits<T>::shouldUpdate(source, context))
            return std::shared_ptr<T>();
        if (auto updated = (*existing)->update(source, context); !updated)
            return derodata::fail(updated.error());
        return *existing;
    }
    if (!ImportTraits<T>::shouldImport(source, context))
        return std::shared_ptr<T>();
    auto object = context.insert<T>(T::entityName);
    setUniqueIDValue(*object, **id);
    if (auto filled = ImportTraits<T>::populate(*object, source, context); !filled)
        return derodata::fail(filled.error());
    return object;
}

template <ImportableUniqueObject T>
using SourcesByID = std::unordered_map<typename T::UniqueIDType, typename T::ImportSource>;

// One object per distinct identifier, in the order identifiers first appear, each filled from the last
// source that carried it. Existing objects are found with one fetch for the whole batch. `preprocess`
// may rewrite the mapping of identifiers to sources (an identifier it removes is skipped).
template <ImportableUniqueObject T, class Range>
Expected<std::vector<std::shared_ptr<T>>> importUniqueObjects(
    Context& context, const Range& sources,
    const std::function<Expected<SourcesByID<T>>(SourcesByID<T>)>& preprocess = {})
{
    using ID = typename T::UniqueIDType;
    std::vector<ID> ids;
    SourcesByID<T> byID;
    for (const auto& source : sources)
    {
        auto id = T::uniqueID(source, context);
        if (!id)
            return derodata::fail(id.error());
        if (!*id)
            continue;
        ids.push_back(**id);
        byID.insert_or_assign(**id, source);
    }
    if (preprocess)
    {
        auto processed = preprocess(std::move(byID));
        if (!processed)
            return derodata::fail(processed.error());
        byID = std::move(*processed);
    }
    std::vector<Value> stored;
    stored.reserve(ids.size());
    for (auto& id : ids)
        stored.push_back(detail::storedID<T>(context, id));
    auto existing =
        fetchAll<T>(context, std::nullopt, Predicate::in(std::string(T::uniqueIDAttributeName), stored));
    if (!existing)
        return derodata::fail(existing.error());
    std::unordered_map<ID, std::shared_ptr<T>> index;
    for (auto& object : *existing)
        if (auto id = uniqueIDValue(*object))
            index.insert_or_assign(*id, object);

    std::vector<std::shared_ptr<T>> result;
    std::unordered_set<ID> handled;
    for (auto& id : ids)
    {
        if (handled.count(id))
            continue;
        auto source = byID.find(id);
        if (source == byID.end())
            continue;
        if (auto found = index.find(id); found != index.end())
        {
            if (!ImportTraits<T>::shouldUpdate(source->second, context))
                continue; // not marked handled: a later duplicate may still be asked
            if (auto updated = found->second->update(source->second, context); !updated)
                return derodata::fail(updated.error());
            result.push_back(found->second);
        }
        else if (ImportTraits<T>::shouldImport(source->second, context))
        {
            auto object = context.insert<T>(T::entityName);
            setUniqueIDValue(*object, id);
            if (auto filled = ImportTraits<T>::populate(*object, source->second, context); !filled)
                return derodata::fail(filled.error());
            result.push_back(std::move(object));
        }
        handled.insert(id);
    }
    return result;
}

} // namespace zavidodezaz
