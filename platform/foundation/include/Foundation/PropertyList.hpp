#pragma once
// Property lists (XML or binary) as plain values, read with libplist.

#include <VelkCore/Expected.hpp>

#include <chrono>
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

// Parses XML or binary property-list bytes (format detected); fails beyond MaxPropertyListNesting.
[[nodiscard]] velk::Expected<PropertyValue> parsePropertyList(std::string_view bytes);
[[nodiscard]] velk::Expected<PropertyValue> readPropertyList(const std::filesystem::path& file);
// Serialises as an XML property list.
[[nodiscard]] std::string xmlPropertyList(const PropertyValue& value);

} // namespace foundation
