#pragma once
// Generic attribute access on any managed object: all attributes as one JSON object, copying attributes
// between objects, assigning them from a JSON object, refreshing, and primitive access bracketed by the
// object's access and change hooks. All run on the object's context's queue.

#include <DeroData/ManagedObject.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zavidodezaz
{

using derodata::ManagedObject;
using derodata::ObjectPtr;
using derodata::Value;

// One member per attribute: Booleans as true/false or null, UUIDs as upper-case text or null, other
// attributes only when they hold a value (dates as ISO 8601 UTC text, binary data as Base64 text).
nlohmann::json attributeDictionary(const ManagedObject& object);

// Copies every attribute not excluded whose value is present; relationships are not copied. The
// destination is expected to have attributes of the same names (names it lacks are skipped).
void copyAttributes(const ManagedObject& source, ManagedObject& destination,
                    const std::vector<std::string>& excluding);

// Assigns each attribute from the member of the same name. Booleans take only JSON booleans, UUIDs only
// text (text that is not a UUID clears the attribute); for other attributes null or a missing member
// clears it and any other member is stored as it comes, so a value of the wrong kind is refused when
// the context is saved. Members no attribute can hold (arrays, objects with non-text members) leave the
// attribute unchanged; their keys are answered.
std::vector<std::string> setAttributes(ManagedObject& object, const nlohmann::json& values);

// The attributes of the entity, not excluded, whose member in `values` no value of the attribute can
// come from: setAttributes would store something the save refuses, or would leave the attribute
// unchanged. Integers must be JSON integers within the attribute's range (a fraction or an exponent is
// not an integer), other numbers any JSON number, texts JSON texts, dictionaries objects of texts;
// dates and binary data never come from JSON. Booleans and UUIDs always fit (setAttributes takes only
// what fits them), and so do null and missing members (they clear the attribute). Answers the names in
// the entity's order.
std::vector<std::string> misfitAttributes(const derodata::EntityDescription& entity,
                                          const nlohmann::json& values,
                                          const std::vector<std::string>& excluding = {});

// Re-reads the object in its context, dropping (refreshAsFault) or keeping (refreshAndMerge) its
// unsaved changes. Nothing happens for an object without a context.
void refreshAsFault(ManagedObject& object);
void refreshAndMerge(ManagedObject& object);

// --- Primitive access with the hooks around it ----------------------------------------------------------

inline Value accessPrimitiveValue(const ManagedObject& object, std::string_view key)
{
    object.willAccessValue(key);
    Value value = object.primitiveValue(key);
    object.didAccessValue(key);
    return value;
}

// The raw value is handed to `initializer`, whose result (value or error) is returned.
template <class F>
auto accessPrimitiveValue(const ManagedObject& object, std::string_view key, F&& initializer)
{
    object.willAccessValue(key);
    auto result = initializer(object.primitiveValue(key));
    object.didAccessValue(key);
    return result;
}

// `willRead` runs first and may fail (an Expected); then the raw value goes through `initializer`.
template <class W, class F>
auto accessPrimitiveValue(const ManagedObject& object, std::string_view key, W&& willRead, F&& initializer)
    -> decltype(initializer(object.primitiveValue(key)))
{
    object.willAccessValue(key);
    if (auto ready = willRead(); !ready)
    {
        object.didAccessValue(key);
        return derodata::fail(ready.error());
    }
    auto result = initializer(object.primitiveValue(key));
    object.didAccessValue(key);
    return result;
}

inline void changePrimitiveValue(ManagedObject& object, Value value, std::string_view key)
{
    object.willChangeValue(key);
    object.setPrimitiveValue(key, std::move(value));
    object.didChangeValue(key);
}

template <class D>
void changePrimitiveValue(ManagedObject& object, Value value, std::string_view key, D&& didSet)
{
    object.willChangeValue(key);
    object.setPrimitiveValue(key, std::move(value));
    didSet();
    object.didChangeValue(key);
}

// `transformer` turns the value into the value to store (an Expected<Value>); on failure nothing is
// stored and the error is answered. `didSet` receives the stored value.
template <class V, class T, class D>
derodata::Expected<void> changePrimitiveValue(ManagedObject& object, V&& value, std::string_view key,
                                              T&& transformer, D&& didSet)
{
    object.willChangeValue(key);
    derodata::Expected<Value> stored = transformer(std::forward<V>(value));
    if (!stored)
    {
        object.didChangeValue(key);
        return derodata::fail(stored.error());
    }
    object.setPrimitiveValue(key, *stored);
    didSet(*stored);
    object.didChangeValue(key);
    return {};
}

} // namespace zavidodezaz
