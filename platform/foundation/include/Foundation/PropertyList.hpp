#pragma once
// Property lists (XML or binary) as plain values, read with libplist.

#include <VelkCore/Expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace foundation
{

struct PropertyValue;
using PropertyArray = std::vector<PropertyValue>;
using PropertyDictionary = std::map<std::string, PropertyValue, std::less<>>;
using PropertyData = std::vector<std::uint8_t>;

// One node. Dates are kept as the time since 2001-01-01 00:00 UTC in microseconds, the property list's
// own resolution; unknown node kinds read as monostate.
struct PropertyValue
{
    struct Date
    {
        std::chrono::microseconds sinceReference{0};
    };
    std::variant<std::monostate, bool, std::int64_t, double, std::string, PropertyData, Date, PropertyArray,
                 PropertyDictionary>
        value;

    template <class T>
    [[nodiscard]] const T* get() const
    {
        return std::get_if<T>(&value);
    }
    [[nodiscard]] const std::string* string() const { return get<std::string>(); }
    [[nodiscard]] const PropertyArray* array() const { return get<PropertyArray>(); }
    [[nodiscard]] const PropertyDictionary* dictionary() const { return get<PropertyDictionary>(); }
    // The member of a dictionary, or nullptr when this is no dictionary or has no such key.
    [[nodiscard]] const PropertyValue* member(std::string_view key) const;
};

// How deeply a property list read from outside may nest. Reading and freeing the values recurses, so a
// deeper list (a pasteboard is outside input) is refused rather than allowed to exhaust the stack; the
// system's own lists nest a few levels.
inline constexpr int MaxPropertyListNesting = 128;

// The largest property list read from outside. The system's own lists (themes, packages, the transfer
// list, pasteboards) stay far below it.
inline constexpr std::size_t MaxPropertyListSize = std::size_t{8} << 20;

// How many nodes a property list read from outside may hold once read, keys and shared objects counted
// once for every reference. The library builds each node on its own, so this bounds the time a reader
// spends on a list (a few tens of milliseconds at the bound) as well as its memory; the system's own lists
// hold a few thousand nodes at most.
inline constexpr std::uint64_t MaxPropertyListNodes = std::uint64_t{1} << 16;

// What a reader accepts. Lists from outside keep the defaults; a list of the application's own whose
// size grows with what the user keeps (the transfer list) gives bounds its writer also keeps.
struct PropertyListLimits
{
    std::size_t maxSize = MaxPropertyListSize;
    std::uint64_t maxNodes = MaxPropertyListNodes;
};

// Checks bytes from outside before the property-list library reads them: at most MaxPropertyListSize
// bytes, nodes nested at most MaxPropertyListNesting deep, no NUL in any text; XML the check cannot read
// exactly as the library would (attributes holding markup, document-type subsets, unknown markup) is
// refused; binary lists need a consistent layout whose shared objects, counted once for every reference,
// expand to at most MaxPropertyListSize bytes. Either form holds at most `maxNodes` nodes once read, and
// the check stops as soon as it has seen more, so its own work is bounded by them too. The library aborts,
// exhausts the stack or copies without end on such input, so every caller that hands it outside bytes
// checks first.
[[nodiscard]] velk::Expected<void> checkPropertyList(std::string_view bytes,
                                                     std::uint64_t maxNodes = MaxPropertyListNodes);
// The same check within other bounds: at most `limits.maxSize` bytes (also what shared objects of a
// binary list may expand to) and `limits.maxNodes` nodes.
[[nodiscard]] velk::Expected<void> checkPropertyList(std::string_view bytes,
                                                     const PropertyListLimits& limits);

// Parses XML or binary property-list bytes (format detected) that pass checkPropertyList.
[[nodiscard]] velk::Expected<PropertyValue> parsePropertyList(std::string_view bytes,
                                                              const PropertyListLimits& limits = {});
[[nodiscard]] velk::Expected<PropertyValue> readPropertyList(const std::filesystem::path& file);
// How many nodes the value holds once written: every array, dictionary, key and leaf counts one, as
// the check counts them.
[[nodiscard]] std::uint64_t propertyListNodeCount(const PropertyValue& value);
// Serialises as an XML property list.
[[nodiscard]] std::string xmlPropertyList(const PropertyValue& value);

} // namespace foundation
