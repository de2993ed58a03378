// The selection's attributed text as a keyed archive (binary property list): the debug pasteboard
// type, for tools that inspect exactly what the view copied. Objects are written once each and
// referenced by UID from "$objects", as keyed archives are read.

#include <VavuDud/TextView.hpp>

#include <VavuDudEngine/Storage.hpp>

#include <Misc/Utf8.hpp>

#include <plist/plist.h>

#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

namespace vavudud::view
{

namespace
{

class Archiver
{
  public:
    Archiver() { append(plist_new_string("$null")); }
    Archiver(const Archiver&) = delete;
    Archiver& operator=(const Archiver&) = delete;
    ~Archiver() { plist_free(objects_); }

    std::uint64_t append(plist_t node)
    {
        plist_array_append_item(objects_, node);
        return plist_array_get_size(objects_) - 1;
    }
    // A placeholder slot filled later, so the root can be object 1.
    plist_t reserveDictionary(std::uint64_t& index)
    {
        plist_t dict = plist_new_dict();
        index = append(dict);
        return dict;
    }

    std::uint64_t classNamed(const std::string& name, std::initializer_list<const char*> superclasses)
    {
        if (auto it = classes_.find(name); it != classes_.end())
            return it->second;
        plist_t chain = plist_new_array();
        plist_array_append_item(chain, plist_new_string(name.c_str()));
        for (const char* super : superclasses)
            plist_array_append_item(chain, plist_new_string(super));
        plist_array_append_item(chain, plist_new_string("NSObject"));
        plist_t cls = plist_new_dict();
        plist_dict_set_item(cls, "$classname", plist_new_string(name.c_str()));
        plist_dict_set_item(cls, "$classes", chain);
        const std::uint64_t index = append(cls);
        classes_.emplace(name, index);
        return index;
    }

    std::uint64_t object(const std::string& className, std::initializer_list<const char*> superclasses,
                         const std::function<void(plist_t)>& fill)
    {
        // The class goes first so the object's own slot follows the objects it refers to.
        const std::uint64_t cls = classNamed(className, superclasses);
        plist_t dict = plist_new_dict();
        fill(dict);
        plist_dict_set_item(dict, "$class", plist_new_uid(cls));
        return append(dict);
    }

    std::uint64_t string(const std::string& text) { return append(plist_new_string(text.c_str())); }

    std::uint64_t color(const Color& color)
    {
        const auto c = color.rgba();
        // The components as text with its terminating NUL, in the calibrated RGB space (1). Written with
        // a dot whatever the user's locale: readers parse them as the C locale does.
        std::string bytes;
        for (const double component : {c.red, c.green, c.blue, c.alpha})
        {
            char text[32];
            const auto written =
                std::to_chars(text, text + sizeof text, component, std::chars_format::general, 6);
            if (!bytes.empty())
                bytes += ' ';
            bytes.append(text, written.ptr);
        }
        bytes += '\0';
        return object("NSColor", {}, [&](plist_t dict) {
            plist_dict_set_item(dict, "NSColorSpace", plist_new_uint(1));
            plist_dict_set_item(dict, "NSRGB", plist_new_data(bytes.data(), bytes.size()));
        });
    }

    std::uint64_t font(const Font& font)
    {
        const std::uint64_t name = string(font.name());
        return object("NSFont", {}, [&](plist_t dict) {
            plist_dict_set_item(dict, "NSName", plist_new_uid(name));
            plist_dict_set_item(dict, "NSSize", plist_new_real(font.pointSize));
            plist_dict_set_item(dict, "NSfFlags", plist_new_uint(16));
        });
    }

    std::uint64_t value(const AttributeValue& value)
    {
        return std::visit(
            [&](const auto& v) -> std::uint64_t {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>)
                    return append(plist_new_bool(v ? 1 : 0));
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    return append(plist_new_uint(static_cast<std::uint64_t>(v)));
                else if constexpr (std::is_same_v<T, double>)
                    return append(plist_new_real(v));
                else if constexpr (std::is_same_v<T, Color>)
                    return color(v);
                else if constexpr (std::is_same_v<T, Font>)
                    return font(v);
                else if constexpr (std::is_same_v<T, ParagraphStyle>)
                    return object("NSParagraphStyle", {}, [&](plist_t dict) {
                        plist_dict_set_item(dict, "NSLineBreakMode",
                                            plist_new_uint(static_cast<std::uint64_t>(v.lineBreakMode)));
                    });
                else
                {
                    const std::uint64_t shadowColor = color(v.color);
                    return object("NSShadow", {}, [&](plist_t dict) {
                        plist_dict_set_item(dict, "NSShadowBlurRadius", plist_new_real(v.blurRadius));
                        plist_dict_set_item(dict, "NSShadowHoriz", plist_new_real(v.offsetX));
                        plist_dict_set_item(dict, "NSShadowVert", plist_new_real(v.offsetY));
                        plist_dict_set_item(dict, "NSShadowColor", plist_new_uid(shadowColor));
                    });
                }
            },
            value);
    }

    std::uint64_t dictionary(const Attributes& attributes)
    {
        plist_t keys = plist_new_array();
        plist_t values = plist_new_array();
        for (const auto& [key, item] : attributes)
        {
            plist_array_append_item(keys, plist_new_uid(string(key)));
            plist_array_append_item(values, plist_new_uid(value(item)));
        }
        return object("NSDictionary", {}, [&](plist_t dict) {
            plist_dict_set_item(dict, "NS.keys", keys);
            plist_dict_set_item(dict, "NS.objects", values);
        });
    }

    // The archive with `root` as its root object; takes the objects.
    std::string finish(std::uint64_t root)
    {
        plist_t archive = plist_new_dict();
        plist_dict_set_item(archive, "$version", plist_new_uint(100000));
        plist_dict_set_item(archive, "$archiver", plist_new_string("NSKeyedArchiver"));
        plist_t top = plist_new_dict();
        plist_dict_set_item(top, "root", plist_new_uid(root));
        plist_dict_set_item(archive, "$top", top);
        plist_dict_set_item(archive, "$objects", objects_);
        objects_ = nullptr;
        char* bytes = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(archive, &bytes, &length);
        std::string out = bytes ? std::string(bytes, length) : std::string();
        if (bytes)
            plist_to_bin_free(bytes);
        plist_free(archive);
        return out;
    }

  private:
    plist_t objects_ = plist_new_array();
    std::map<std::string, std::uint64_t> classes_;
};

void appendVarint(std::string& out, std::uint64_t value)
{
    do
    {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value != 0)
            byte |= 0x80;
        out += static_cast<char>(byte);
    } while (value != 0);
}

} // namespace

std::optional<std::string> keyedArchive(const AttributedString& text)
{
    Archiver archiver;
    std::uint64_t root = 0;
    plist_t string = archiver.reserveDictionary(root);
    plist_dict_set_item(
        string, "NSString",
        plist_new_uid(archiver.string(misc::utf8::fromUtf16(std::u16string_view(text.string())))));

    // Distinct dictionaries once each (equal dictionaries share one id of the string's table); the runs
    // as (length, index) pairs.
    std::vector<AttributeId> distinct;
    std::unordered_map<AttributeId, std::size_t> indexOf;
    std::string runs;
    for (std::size_t r = 0; r < text.runCount(); ++r)
    {
        const AttributeRun& run = text.run(r);
        const auto [it, added] = indexOf.try_emplace(run.id, distinct.size());
        if (added)
            distinct.push_back(run.id);
        appendVarint(runs, static_cast<std::uint64_t>(run.length));
        appendVarint(runs, it->second);
    }
    if (distinct.size() == 1)
        plist_dict_set_item(string, "NSAttributes",
                            plist_new_uid(archiver.dictionary(text.attributes(distinct.front()))));
    else if (distinct.size() > 1)
    {
        plist_t references = plist_new_array();
        for (const AttributeId id : distinct)
            plist_array_append_item(references, plist_new_uid(archiver.dictionary(text.attributes(id))));
        const std::uint64_t array = archiver.object(
            "NSArray", {}, [&](plist_t dict) { plist_dict_set_item(dict, "NS.objects", references); });
        plist_dict_set_item(string, "NSAttributes", plist_new_uid(array));
        plist_dict_set_item(string, "NSAttributeInfo",
                            plist_new_uid(archiver.append(plist_new_data(runs.data(), runs.size()))));
    }
    plist_dict_set_item(string, "$class", plist_new_uid(archiver.classNamed("NSAttributedString", {})));
    std::string archive = archiver.finish(root);
    if (archive.empty())
        return std::nullopt;
    return archive;
}

} // namespace vavudud::view
