#include <ZaviDodeZaz/Attributes.hpp>

#include <DeroData/Context.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace zavidodezaz
{

using derodata::AttributeType;

namespace
{

std::string base64(const derodata::Bytes& bytes)
{
    static constexpr char Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3)
    {
        unsigned n = (bytes[i] << 16u) | (bytes[i + 1] << 8u) | bytes[i + 2];
        out += {Digits[(n >> 18) & 63], Digits[(n >> 12) & 63], Digits[(n >> 6) & 63], Digits[n & 63]};
    }
    if (i + 1 == bytes.size())
    {
        unsigned n = bytes[i] << 16u;
        out += {Digits[(n >> 18) & 63], Digits[(n >> 12) & 63], '=', '='};
    }
    else if (i + 2 == bytes.size())
    {
        unsigned n = (bytes[i] << 16u) | (bytes[i + 1] << 8u);
        out += {Digits[(n >> 18) & 63], Digits[(n >> 12) & 63], Digits[(n >> 6) & 63], '='};
    }
    return out;
}

nlohmann::json toJSON(const Value& value)
{
    struct Visitor
    {
        nlohmann::json operator()(std::monostate) const { return nullptr; }
        nlohmann::json operator()(bool b) const { return b; }
        nlohmann::json operator()(std::int64_t i) const { return i; }
        nlohmann::json operator()(double d) const { return d; }
        nlohmann::json operator()(const std::string& s) const { return s; }
        nlohmann::json operator()(const derodata::Uuid& u) const { return u.uuidString(); }
        nlohmann::json operator()(const derodata::Date& d) const
        {
            auto seconds = std::chrono::floor<std::chrono::seconds>(d);
            auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(d - seconds).count();
            return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, millis);
        }
        nlohmann::json operator()(const derodata::Bytes& b) const { return base64(b); }
        nlohmann::json operator()(const derodata::StringDictionary& d) const { return nlohmann::json(d); }
    };
    return std::visit(Visitor{}, value);
}

// The plain value of a JSON member, without conversion to the attribute's type; false when no attribute
// type can hold it.
bool fromJSON(const nlohmann::json& member, Value& out)
{
    switch (member.type())
    {
        case nlohmann::json::value_t::null: out = Value{}; return true;
        case nlohmann::json::value_t::boolean: out = member.get<bool>(); return true;
        case nlohmann::json::value_t::number_integer: out = member.get<std::int64_t>(); return true;
        case nlohmann::json::value_t::number_unsigned:
            if (member.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                out = member.get<double>();
            else
                out = static_cast<std::int64_t>(member.get<std::uint64_t>());
            return true;
        case nlohmann::json::value_t::number_float: out = member.get<double>(); return true;
        case nlohmann::json::value_t::string: out = member.get<std::string>(); return true;
        case nlohmann::json::value_t::object: {
            derodata::StringDictionary dictionary;
            for (auto& [key, item] : member.items())
            {
                if (!item.is_string())
                    return false;
                dictionary.emplace(key, item.get<std::string>());
            }
            out = std::move(dictionary);
            return true;
        }
        default: return false;
    }
}

// The range of an integer attribute.
std::pair<std::int64_t, std::int64_t> integerRange(AttributeType type)
{
    switch (type)
    {
        case AttributeType::Integer16:
            return {std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()};
        case AttributeType::Integer32:
            return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
        default: return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    }
}

// Whether a value of the attribute can come from the (non-null) member; mirrors setAttributes and the
// store's validation.
bool memberFits(AttributeType type, const nlohmann::json& member)
{
    switch (type)
    {
        case AttributeType::Boolean:
        case AttributeType::UUID: return true;
        case AttributeType::Integer16:
        case AttributeType::Integer32:
        case AttributeType::Integer64: {
            const auto [low, high] = integerRange(type);
            if (member.is_number_unsigned())
                return member.get<std::uint64_t>() <= static_cast<std::uint64_t>(high);
            if (!member.is_number_integer())
                return false;
            const auto value = member.get<std::int64_t>();
            return value >= low && value <= high;
        }
        case AttributeType::Double:
        case AttributeType::Float: return member.is_number();
        case AttributeType::String: return member.is_string();
        case AttributeType::Dictionary: {
            if (!member.is_object())
                return false;
            for (const auto& item : member)
                if (!item.is_string())
                    return false;
            return true;
        }
        case AttributeType::DateTime:
        case AttributeType::BinaryData:
        case AttributeType::Undefined: return false;
    }
    return false;
}

} // namespace

nlohmann::json attributeDictionary(const ManagedObject& object)
{
    auto json = nlohmann::json::object();
    for (auto& attribute : object.entity().attributes())
    {
        const Value& value = object.attributeValue(attribute.name);
        if (attribute.type == AttributeType::Boolean)
            json[attribute.name] =
                std::holds_alternative<bool>(value) ? nlohmann::json(std::get<bool>(value)) : nullptr;
        else if (attribute.type == AttributeType::UUID)
            json[attribute.name] = std::holds_alternative<derodata::Uuid>(value)
                                       ? nlohmann::json(std::get<derodata::Uuid>(value).uuidString())
                                       : nullptr;
        else if (!derodata::isNil(value))
            json[attribute.name] = toJSON(value);
    }
    return json;
}

void copyAttributes(const ManagedObject& source, ManagedObject& destination,
                    const std::vector<std::string>& excluding)
{
    for (auto& attribute : source.entity().attributes())
    {
        if (std::find(excluding.begin(), excluding.end(), attribute.name) != excluding.end())
            continue;
        const Value& value = source.attributeValue(attribute.name);
        if (derodata::isNil(value) || !destination.entity().attributeIndex(attribute.name))
            continue;
        destination.set(attribute.name, value);
    }
}

std::vector<std::string> setAttributes(ManagedObject& object, const nlohmann::json& values)
{
    std::vector<std::string> refused;
    if (!values.is_object())
        return refused;
    for (auto& attribute : object.entity().attributes())
    {
        auto member = values.find(attribute.name);
        bool present = member != values.end();
        if (attribute.type == AttributeType::Boolean)
        {
            if (present && member->is_boolean())
                object.set(attribute.name, Value(member->get<bool>()));
            continue;
        }
        if (attribute.type == AttributeType::UUID)
        {
            if (present && member->is_string())
            {
                auto uuid = derodata::Uuid::parse(member->get<std::string>());
                object.set(attribute.name, uuid ? Value(*uuid) : Value{});
            }
            continue;
        }
        if (!present)
        {
            object.set(attribute.name, Value{});
            continue;
        }
        Value value;
        if (!fromJSON(*member, value))
        {
            refused.push_back(attribute.name);
            continue;
        }
        object.set(attribute.name, std::move(value));
    }
    return refused;
}

std::vector<std::string> misfitAttributes(const derodata::EntityDescription& entity,
                                          const nlohmann::json& values,
                                          const std::vector<std::string>& excluding)
{
    std::vector<std::string> misfits;
    if (!values.is_object())
        return misfits;
    for (auto& attribute : entity.attributes())
    {
        auto member = values.find(attribute.name);
        if (member == values.end() || member->is_null() ||
            std::find(excluding.begin(), excluding.end(), attribute.name) != excluding.end())
            continue;
        if (!memberFits(attribute.type, *member))
            misfits.push_back(attribute.name);
    }
    return misfits;
}

void refreshAsFault(ManagedObject& object)
{
    if (auto context = object.managedObjectContext())
        context->refresh(object.shared_from_this(), false);
}

void refreshAndMerge(ManagedObject& object)
{
    if (auto context = object.managedObjectContext())
        context->refresh(object.shared_from_this(), true);
}

} // namespace zavidodezaz
