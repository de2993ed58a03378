#include "Foundation/PropertyList.hpp"

#include <VelkCore/CarefulIo.hpp>

#include <plist/plist.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace foundation
{
namespace
{

struct PlistDeleter
{
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Arrays and dictionaries nested deeper than the limit set `tooDeep` and are left empty.
PropertyValue convert(plist_t node, int depth, bool& tooDeep)
{
    PropertyValue out;
    if (depth > MaxPropertyListNesting)
    {
        tooDeep = true;
        return out;
    }
    switch (plist_get_node_type(node))
    {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            out.value = b != 0;
            break;
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            out.value = static_cast<std::int64_t>(u);
            break;
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            out.value = d;
            break;
        }
        // Read in place: a copy of the library's own would double the work of a list of long texts.
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            out.value = text ? std::string(text, static_cast<std::size_t>(length)) : std::string();
            break;
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
            out.value = bytes ? PropertyData(bytes, bytes + length) : PropertyData{};
            break;
        }
        case PLIST_DATE: {
            int32_t sec = 0;
            int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
            out.value = PropertyValue::Date{std::chrono::seconds(sec) + std::chrono::microseconds(usec)};
            break;
        }
        case PLIST_ARRAY: {
            // Walked with an iterator: the library finds an item by index from the first one.
            PropertyArray array;
            array.reserve(plist_array_get_size(node));
            plist_array_iter rawIter = nullptr;
            plist_array_new_iter(node, &rawIter);
            MallocPtr<void> iter(rawIter);
            for (;;)
            {
                plist_t item = nullptr;
                plist_array_next_item(node, iter.get(), &item);
                if (!item)
                    break;
                array.push_back(convert(item, depth + 1, tooDeep));
            }
            out.value = std::move(array);
            break;
        }
        case PLIST_DICT: {
            PropertyDictionary dict;
            plist_dict_iter rawIter = nullptr;
            plist_dict_new_iter(node, &rawIter);
            MallocPtr<void> iter(rawIter);
            for (;;)
            {
                char* rawKey = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iter.get(), &rawKey, &item);
                MallocPtr<char> key(rawKey);
                if (!item || !key)
                    break;
                dict.insert_or_assign(std::string(key.get()), convert(item, depth + 1, tooDeep));
            }
            out.value = std::move(dict);
            break;
        }
        default: break;
    }
    return out;
}

plist_t build(const PropertyValue& v)
{
    struct Visitor
    {
        plist_t operator()(std::monostate) const { return plist_new_string(""); }
        plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
        plist_t operator()(std::int64_t i) const { return plist_new_uint(static_cast<uint64_t>(i)); }
        plist_t operator()(double d) const { return plist_new_real(d); }
        plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
        plist_t operator()(const PropertyData& d) const
        {
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        plist_t operator()(const PropertyValue::Date& d) const
        {
            // The format holds whole seconds in 32 bits: dates beyond that range are clamped to it.
            using namespace std::chrono;
            const auto limit = duration_cast<microseconds>(seconds(std::numeric_limits<int32_t>::max()));
            const auto clamped = std::clamp(d.sinceReference, -limit, limit);
            const auto whole = duration_cast<seconds>(clamped);
            return plist_new_date(static_cast<int32_t>(whole.count()),
                                  static_cast<int32_t>((clamped - whole).count()));
        }
        plist_t operator()(const PropertyArray& a) const
        {
            plist_t node = plist_new_array();
            for (const auto& item : a)
                plist_array_append_item(node, build(item));
            return node;
        }
        plist_t operator()(const PropertyDictionary& d) const
        {
            plist_t node = plist_new_dict();
            for (const auto& [key, item] : d)
                plist_dict_set_item(node, key.c_str(), build(item));
            return node;
        }
    };
    return std::visit(Visitor{}, v.value);
}

} // namespace

const PropertyValue* PropertyValue::member(std::string_view key) const
{
    const auto* dict = dictionary();
    if (!dict)
        return nullptr;
    auto it = dict->find(key);
    return it == dict->end() ? nullptr : &it->second;
}

velk::Expected<PropertyValue> parsePropertyList(std::string_view bytes, const PropertyListLimits& limits)
{
    if (auto checked = checkPropertyList(bytes, limits); !checked)
        return velk::fail(checked.error());
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    PlistPtr root(raw);
    if (!root)
        return velk::fail(velk::Error::decode("parse property list", "not a property list"));
    bool tooDeep = false;
    auto value = convert(root.get(), 0, tooDeep);
    if (tooDeep)
        return velk::fail(velk::Error::decode(
            "parse property list", "nested deeper than " + std::to_string(MaxPropertyListNesting)));
    return value;
}

velk::Expected<PropertyValue> readPropertyList(const std::filesystem::path& file)
{
    // Lists are read from folders others may write to: a FIFO, a device or a huge file is refused unread.
    auto bytes = velk::readRegularFile(file, MaxPropertyListSize);
    if (!bytes)
        return velk::fail(bytes.error());
    auto parsed = parsePropertyList(*bytes);
    if (!parsed)
    {
        auto error = parsed.error();
        error.what += " " + file.string();
        return velk::fail(std::move(error));
    }
    return parsed;
}

std::uint64_t propertyListNodeCount(const PropertyValue& value)
{
    std::uint64_t count = 1;
    if (const auto* array = value.array())
        for (const auto& item : *array)
            count += propertyListNodeCount(item);
    else if (const auto* dictionary = value.dictionary())
        for (const auto& [key, item] : *dictionary)
            count += 1 + propertyListNodeCount(item);
    return count;
}

std::string xmlPropertyList(const PropertyValue& value)
{
    PlistPtr root(build(value));
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &raw, &length);
    MallocPtr<char> xml(raw);
    return xml ? std::string(xml.get(), length) : std::string{};
}

} // namespace foundation
