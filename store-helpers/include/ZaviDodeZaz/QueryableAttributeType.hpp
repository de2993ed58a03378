#pragma once
// For every value type that an attribute may hold or that may serve as a unique identifier: its
// attribute type, and its conversion to and from the stored form (a derodata::Value).

#include <DeroData/Model.hpp>
#include <DeroData/Value.hpp>
#include <ZaviDodeZaz/Url.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

// The attribute types' protocol names its members as the store helpers do (rawAttributeType).
// NOLINTBEGIN(readability-identifier-naming)
namespace zavidodezaz
{

using derodata::AttributeType;
using derodata::Value;

template <class T>
struct QueryableAttributeType; // no definition: only the types below are queryable

template <class T>
concept Queryable = requires(const T& value, const Value& stored)
{
    {
        QueryableAttributeType<T>::rawAttributeType
        } -> std::convertible_to<AttributeType>;
    {
        QueryableAttributeType<T>::fromNative(stored)
        } -> std::same_as<std::optional<T>>;
    {
        QueryableAttributeType<T>::toNative(value)
        } -> std::same_as<Value>;
};

namespace detail
{

// A stored number that the type cannot hold (out of its range, or not a number at all) converts to
// nothing, never to a wrapped or undefined value; a fraction is cut off.
template <class Int, AttributeType Type>
struct IntegerAttribute
{
    static constexpr AttributeType rawAttributeType = Type;
    static std::optional<Int> fromNative(const Value& stored)
    {
        if (auto* i = std::get_if<std::int64_t>(&stored))
        {
            if (*i < std::numeric_limits<Int>::min() || *i > std::numeric_limits<Int>::max())
                return std::nullopt;
            return static_cast<Int>(*i);
        }
        if (auto* d = std::get_if<double>(&stored))
        {
            // -min is a power of two, exact as a double: the whole part must lie in [min, -min).
            const double whole = std::trunc(*d);
            const double bound = -static_cast<double>(std::numeric_limits<Int>::min());
            if (!(whole >= -bound && whole < bound))
                return std::nullopt; // NaN fails both comparisons
            return static_cast<Int>(whole);
        }
        if (auto* b = std::get_if<bool>(&stored))
            return static_cast<Int>(*b ? 1 : 0);
        return std::nullopt;
    }
    static Value toNative(Int value) { return Value(static_cast<std::int64_t>(value)); }
};

// A finite stored number beyond the type's range converts to nothing; infinities and NaN stay what they
// are.
template <class Float, AttributeType Type>
struct FloatAttribute
{
    static constexpr AttributeType rawAttributeType = Type;
    static std::optional<Float> fromNative(const Value& stored)
    {
        if (auto* d = std::get_if<double>(&stored))
        {
            if (std::isfinite(*d) && std::fabs(*d) > static_cast<double>(std::numeric_limits<Float>::max()))
                return std::nullopt;
            return static_cast<Float>(*d);
        }
        if (auto* i = std::get_if<std::int64_t>(&stored))
            return static_cast<Float>(*i);
        if (auto* b = std::get_if<bool>(&stored))
            return static_cast<Float>(*b ? 1 : 0);
        return std::nullopt;
    }
    static Value toNative(Float value) { return Value(static_cast<double>(value)); }
};

} // namespace detail

template <>
struct QueryableAttributeType<bool>
{
    static constexpr AttributeType rawAttributeType = AttributeType::Boolean;
    // Any number other than zero is true (0.5 too).
    static std::optional<bool> fromNative(const Value& stored)
    {
        if (auto* b = std::get_if<bool>(&stored))
            return *b;
        if (auto* i = std::get_if<std::int64_t>(&stored))
            return *i != 0;
        if (auto* d = std::get_if<double>(&stored))
            return *d != 0.0;
        return std::nullopt;
    }
    static Value toNative(bool value) { return Value(value); }
};

template <>
struct QueryableAttributeType<double> : detail::FloatAttribute<double, AttributeType::Double>
{
};
template <>
struct QueryableAttributeType<float> : detail::FloatAttribute<float, AttributeType::Float>
{
};
template <>
struct QueryableAttributeType<std::int8_t> : detail::IntegerAttribute<std::int8_t, AttributeType::Integer16>
{
};
template <>
struct QueryableAttributeType<std::int16_t> : detail::IntegerAttribute<std::int16_t, AttributeType::Integer16>
{
};
template <>
struct QueryableAttributeType<std::int32_t> : detail::IntegerAttribute<std::int32_t, AttributeType::Integer32>
{
};
// Int and Int64 are one type here.
template <>
struct QueryableAttributeType<std::int64_t> : detail::IntegerAttribute<std::int64_t, AttributeType::Integer64>
{
};

template <>
struct QueryableAttributeType<std::string>
{
    static constexpr AttributeType rawAttributeType = AttributeType::String;
    static std::optional<std::string> fromNative(const Value& stored)
    {
        return derodata::valueAs<std::string>(stored);
    }
    static Value toNative(const std::string& value) { return Value(value); }
};

template <>
struct QueryableAttributeType<derodata::Date>
{
    static constexpr AttributeType rawAttributeType = AttributeType::DateTime;
    static std::optional<derodata::Date> fromNative(const Value& stored)
    {
        return derodata::valueAs<derodata::Date>(stored);
    }
    static Value toNative(const derodata::Date& value) { return Value(value); }
};

template <>
struct QueryableAttributeType<derodata::Bytes>
{
    static constexpr AttributeType rawAttributeType = AttributeType::BinaryData;
    static std::optional<derodata::Bytes> fromNative(const Value& stored)
    {
        return derodata::valueAs<derodata::Bytes>(stored);
    }
    static Value toNative(const derodata::Bytes& value) { return Value(value); }
};

// A UUID is kept as its lower-case text; text in either case converts back (a UUID value too).
template <>
struct QueryableAttributeType<derodata::Uuid>
{
    static constexpr AttributeType rawAttributeType = AttributeType::String;
    static std::optional<derodata::Uuid> fromNative(const Value& stored)
    {
        if (auto* uuid = std::get_if<derodata::Uuid>(&stored))
            return *uuid;
        if (auto* text = std::get_if<std::string>(&stored))
            return derodata::Uuid::parse(*text);
        return std::nullopt;
    }
    static Value toNative(const derodata::Uuid& value) { return Value(value.lowercaseString()); }
};

// A URL is kept as its text; text that is no URL converts to nothing.
template <>
struct QueryableAttributeType<Url>
{
    static constexpr AttributeType rawAttributeType = AttributeType::String;
    static std::optional<Url> fromNative(const Value& stored)
    {
        if (auto* text = std::get_if<std::string>(&stored))
            return Url::parse(*text);
        return std::nullopt;
    }
    static Value toNative(const Url& value) { return Value(value.absoluteString()); }
};

// The value types that may serve as unique identifiers and import values.
template <class T>
concept ImportableAttributeType = Queryable<T>;

} // namespace zavidodezaz
// NOLINTEND(readability-identifier-naming)
