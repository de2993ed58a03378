#pragma once
// Attribute values of the object store: one variant for every attribute type the model knows.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace derodata
{

// A 128-bit identifier; the standard text form is upper case, the stored form is the 16 bytes.
struct Uuid
{
    std::array<std::uint8_t, 16> bytes{};

    // A new random (version 4) identifier.
    static Uuid random();
    // Parses the 36-character 8-4-4-4-12 form in either letter case; none for anything else.
    static std::optional<Uuid> parse(std::string_view text);

    [[nodiscard]] std::string uuidString() const;      // upper case
    [[nodiscard]] std::string lowercaseString() const; // lower case

    auto operator<=>(const Uuid&) const = default;
};

// A point in time; stored exactly (nanoseconds since 1970, UTC).
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Bytes = std::vector<std::uint8_t>;
using StringDictionary = std::map<std::string, std::string>;

// monostate is "no value" (nil). Integers of every width are held as int64_t; the model's width is
// checked when the object is saved.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, Uuid, Date, Bytes,
                           StringDictionary>;

inline bool isNil(const Value& value) { return std::holds_alternative<std::monostate>(value); }

// The value as T when it holds exactly that alternative (integers also convert between widths).
template <class T>
std::optional<T> valueAs(const Value& value)
{
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
    {
        if (auto* i = std::get_if<std::int64_t>(&value))
            return static_cast<T>(*i);
        return std::nullopt;
    }
    else
    {
        if (auto* v = std::get_if<T>(&value))
            return *v;
        return std::nullopt;
    }
}

// A short readable form for messages and logs ("nil", "42", "\"text\"").
std::string describe(const Value& value);

} // namespace derodata

template <>
struct std::hash<derodata::Uuid>
{
    std::size_t operator()(const derodata::Uuid& uuid) const noexcept
    {
        std::uint64_t a = 0, b = 0;
        for (std::size_t i = 0; i < 8; ++i)
        {
            a = (a << 8) | uuid.bytes[i];
            b = (b << 8) | uuid.bytes[i + 8];
        }
        return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
};
