/*
 * Loads colour themes from property-list files in a built-in folder and a per-user folder,
 * decoding each colour from a keyed-archive blob with libplist. ThemeManager starts with the
 * default Basic pair, then adds folder themes; the first theme seen under a name is kept. Each
 * theme pairs a light and a dark Theme, taken from two partner files or from one file read twice
 * with different fallbacks. Colour decoding bounds the archive's size and nodes, then follows UID
 * references through an ArchiveReader over the archive's object array. The names end up in a list
 * sorted by their composed form.
 */
#include <VavuDud/ThemeManager.hpp>

#include <VavuDudEngine/ColorMath.hpp>

#include <Foundation/Locations.hpp>
#include <Foundation/MainBundle.hpp>
#include <Logging/Logging.hpp>

#include <plist/plist.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

namespace vavudud::view
{

namespace
{

namespace fs = std::filesystem;
using foundation::PropertyDictionary;
using foundation::PropertyValue;

// Lets a unique_ptr own a libplist tree and free it with plist_free.
struct PlistDeleter
{
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// Archived colours nest only through a catalogue colour's fallback; anything deeper is crafted.
constexpr int MaxColorNesting = 4;
// An archived colour is a dozen nodes or so. A theme decodes each of its colours twice (light and dark),
// so the bound keeps a crafted theme file of many large colour archives from holding the first window.
constexpr std::uint64_t MaxColorArchiveNodes = 1024;

// Copies a string node's value into a std::string and frees the library's buffer. Null and
// non-string nodes give no value.
std::optional<std::string> stringOf(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value)
        return std::nullopt;
    std::string out(value);
    std::free(value);
    return out;
}

// Reads an unsigned integer node. A value above the int64 range turns negative after the cast and
// then matches no colour space.
std::optional<std::int64_t> integerOf(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_UINT)
        return std::nullopt;
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return static_cast<std::int64_t>(value);
}

// A string node is read through stringOf. A data node is read by its byte length, so embedded NUL
// bytes are kept for components() to treat as separators.
std::optional<std::string> dataOf(plist_t node)
{
    if (!node)
        return std::nullopt;
    if (plist_get_node_type(node) == PLIST_STRING)
        return stringOf(node);
    if (plist_get_node_type(node) != PLIST_DATA)
        return std::nullopt;
    char* bytes = nullptr;
    std::uint64_t length = 0;
    plist_get_data_val(node, &bytes, &length);
    std::string out(bytes ? bytes : "", bytes ? length : 0);
    std::free(bytes);
    return out;
}

// The components written as decimal numbers separated by spaces (an archived colour's form); at most
// five, each finite.
std::vector<double> components(std::string_view text)
{
    std::vector<double> out;
    std::size_t i = 0;
    // Spaces and NUL bytes both separate numbers, and reading stops after five values. Each value
    // is clamped to 0..1, so "0.5 2 -1" gives 0.5, 1, 0. Any token from_chars cannot parse, or one
    // that is infinite or NaN, discards all the values.
    while (i < text.size() && out.size() < 5)
    {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\0'))
            ++i;
        if (i >= text.size())
            break;
        double value = 0;
        auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), value);
        if (error != std::errc() || !std::isfinite(value))
            return {};
        out.push_back(std::clamp(value, 0.0, 1.0));
        i = static_cast<std::size_t>(end - text.data());
    }
    return out;
}

// Reads colours from a keyed archive's $objects array. References are UID nodes that index this
// array, and a colour object must name a class whose $classname is NSColor.
class ArchiveReader
{
  public:
    // Collected once with an iterator: the library finds an item by index from the first one.
    explicit ArchiveReader(plist_t objects)
    {
        // The items are only borrowed. They stay owned by the parsed root, which must outlive the
        // reader.
        objects_.reserve(plist_array_get_size(objects));
        plist_array_iter rawIter = nullptr;
        plist_array_new_iter(objects, &rawIter);
        for (;;)
        {
            plist_t item = nullptr;
            plist_array_next_item(objects, rawIter, &item);
            if (!item)
                break;
            objects_.push_back(item);
        }
        std::free(rawIter);
    }

    // depth counts the catalogue fallbacks already followed, and the root colour is depth 0.
    // Depths 0 through MaxColorNesting decode, so at most four fallbacks are followed.
    std::optional<Color> color(plist_t reference, int depth) const
    {
        if (depth > MaxColorNesting)
            return std::nullopt;
        plist_t object = resolve(reference);
        if (!object || plist_get_node_type(object) != PLIST_DICT || !isColorClass(object))
            return std::nullopt;
        const auto space = integerOf(plist_dict_get_item(object, "NSColorSpace"));
        if (!space)
            return std::nullopt;
        // Spaces 1 and 2 read RGB, 3 and 4 read grey, and 5 reads CMYK; each takes an optional
        // extra component as alpha. An RGB text of "1 0 0" gives opaque red. Any other space, or
        // too few components, gives no colour.
        switch (*space)
        {
            case 1:
            case 2: {
                auto text = dataOf(plist_dict_get_item(object, "NSRGB"));
                auto c = text ? components(*text) : std::vector<double>{};
                if (c.size() < 3)
                    return std::nullopt;
                return Color::fromRGBA(c[0], c[1], c[2], c.size() > 3 ? c[3] : 1);
            }
            case 3:
            case 4: {
                auto text = dataOf(plist_dict_get_item(object, "NSWhite"));
                auto c = text ? components(*text) : std::vector<double>{};
                if (c.empty())
                    return std::nullopt;
                return Color::fromWhite(c[0], c.size() > 1 ? c[1] : 1);
            }
            case 5: {
                auto text = dataOf(plist_dict_get_item(object, "NSCMYK"));
                auto c = text ? components(*text) : std::vector<double>{};
                if (c.size() < 4)
                    return std::nullopt;
                Color cmyk = Color::fromCMYK(c[0], c[1], c[2], c[3]);
                return c.size() > 4 ? colors::withAlpha(cmyk, c[4]) : cmyk;
            }
            case 6:
                // A catalogue colour: its archived fallback colour.
                return color(plist_dict_get_item(object, "NSColor"), depth + 1);
            default: return std::nullopt;
        }
    }

  private:
    // The object a UID names; none for a reference out of range or to "$null".
    plist_t resolve(plist_t reference) const
    {
        if (!reference || plist_get_node_type(reference) != PLIST_UID)
            return nullptr;
        std::uint64_t index = 0;
        plist_get_uid_val(reference, &index);
        if (index == 0 || index >= objects_.size())
            return nullptr;
        return objects_[static_cast<std::size_t>(index)];
    }

    // Only the referenced class's own $classname is compared. Names in its $classes list are not
    // consulted.
    bool isColorClass(plist_t object) const
    {
        plist_t cls = resolve(plist_dict_get_item(object, "$class"));
        if (!cls || plist_get_node_type(cls) != PLIST_DICT)
            return false;
        return stringOf(plist_dict_get_item(cls, "$classname")) == "NSColor";
    }

    std::vector<plist_t> objects_;
};

// The order matches the fields array in ansi16Colors: index i names the same colour in both.
const std::string_view AnsiKeys[16] = {
    "ANSIBlackColor",       "ANSIRedColor",           "ANSIGreenColor",       "ANSIYellowColor",
    "ANSIBlueColor",        "ANSIMagentaColor",       "ANSICyanColor",        "ANSIWhiteColor",
    "ANSIBrightBlackColor", "ANSIBrightRedColor",     "ANSIBrightGreenColor", "ANSIBrightYellowColor",
    "ANSIBrightBlueColor",  "ANSIBrightMagentaColor", "ANSIBrightCyanColor",  "ANSIBrightWhiteColor",
};

// A missing key and an undecodable value both give no colour, leaving the caller to choose a
// fallback.
std::optional<Color> colorAt(const PropertyDictionary& dictionary, std::string_view key)
{
    auto it = dictionary.find(key);
    return themeColor(it == dictionary.end() ? nullptr : &it->second);
}

// The user's themes folder may hold anything: a file that is no readable theme is skipped with a log line.
std::optional<PropertyDictionary> readDictionary(const fs::path& file)
{
    auto value = foundation::readPropertyList(file);
    if (!value)
    {
        logging::Logger("io.velkssh.vavudud.themes").error("Skipped {}", value.error().description());
        return std::nullopt;
    }
    // Any other root type, for example an array, is logged and skipped like a read error.
    if (const auto* dictionary = value->dictionary())
        return *dictionary;
    logging::Logger("io.velkssh.vavudud.themes").error("Skipped {}: not a dictionary", file.string());
    return std::nullopt;
}

// Splits a file name at dots and drops empty pieces. "Ocean.dark.terminal" gives Ocean, dark and
// terminal, while "..x." gives only x.
std::vector<std::string> nameParts(const std::string& fileName)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= fileName.size())
    {
        std::size_t dot = fileName.find('.', start);
        if (dot == std::string::npos)
            dot = fileName.size();
        if (dot > start)
            parts.push_back(fileName.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// The NFC form, so names compare by Unicode scalar values of their composed forms (UTF-8 byte order).
std::string composed(const std::string& text)
{
    // If normalisation fails, the text is used unchanged, so sorting falls back to its raw bytes.
    utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
    if (!out)
        return text;
    std::string result(reinterpret_cast<const char*>(out));
    std::free(out);
    return result;
}

} // namespace

// Archives over 1 MiB, or rejected by checkPropertyList under the MaxColorArchiveNodes bound, are
// refused before libplist parses them. The root must be a dictionary naming the keyed archiver,
// with an $objects array and a $top dictionary whose root key references the colour.
std::optional<Color> decodeArchivedColor(std::span<const std::uint8_t> archive)
{
    if (archive.empty() || archive.size() > (1u << 20))
        return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(archive.data()), archive.size());
    if (!foundation::checkPropertyList(bytes, MaxColorArchiveNodes))
        return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(archive.data()),
                      static_cast<std::uint32_t>(archive.size()), &raw);
    // root owns the parsed tree from here, so every return below frees it.
    Plist root(raw);
    if (!root || plist_get_node_type(raw) != PLIST_DICT)
        return std::nullopt;
    if (stringOf(plist_dict_get_item(raw, "$archiver")) != "NSKeyedArchiver")
        return std::nullopt;
    plist_t objects = plist_dict_get_item(raw, "$objects");
    plist_t top = plist_dict_get_item(raw, "$top");
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !top ||
        plist_get_node_type(top) != PLIST_DICT)
        return std::nullopt;
    return ArchiveReader(objects).color(plist_dict_get_item(top, "root"), 0);
}

// Only data values are decoded. Any other property type gives no colour.
std::optional<Color> themeColor(const PropertyValue* value)
{
    if (!value)
        return std::nullopt;
    const auto* data = value->get<foundation::PropertyData>();
    if (!data)
        return std::nullopt;
    return decodeArchivedColor(*data);
}

// Starts from ANSI16Colors' defaults and replaces only the colours that decode. A theme with some
// ANSI keys missing keeps the defaults for those.
ANSI16Colors ansi16Colors(const PropertyDictionary& themeDictionary)
{
    ANSI16Colors colors;
    Color* fields[16] = {
        &colors.black,       &colors.red,           &colors.green,       &colors.yellow,
        &colors.blue,        &colors.magenta,       &colors.cyan,        &colors.white,
        &colors.brightBlack, &colors.brightRed,     &colors.brightGreen, &colors.brightYellow,
        &colors.brightBlue,  &colors.brightMagenta, &colors.brightCyan,  &colors.brightWhite};
    for (int i = 0; i < 16; ++i)
    {
        if (auto color = colorAt(themeDictionary, AnsiKeys[i]))
            *fields[i] = *color;
    }
    return colors;
}

// The first call constructs the manager, which loads every theme; it is never destroyed. The user
// folder is passed as a function, so its path is worked out only when first needed. That path is
// under the data home, using the bundle identifier or the default identifier.
ThemeManager& ThemeManager::shared()
{
    static ThemeManager* manager = [] {
        const auto& bundle = foundation::MainBundle::shared();
        return new ThemeManager(bundle.resourceDirectory() / "themes", [] {
            const auto identifier = foundation::MainBundle::shared().bundleIdentifier().value_or(
                std::string(foundation::BundleIdentifier));
            return foundation::dataHome() / identifier / "themes";
        });
    }();
    return *manager;
}

// basicThemes_ is built before loadThemes runs, which needs it as the default pair and as the
// source of fallbacks.
ThemeManager::ThemeManager(fs::path builtInThemesFolder, std::function<fs::path()> userThemesFolder)
    : builtInThemesFolder_(std::move(builtInThemesFolder)), userThemesFolder_(std::move(userThemesFolder)),
      basicThemes_(makeBasicThemes())
{
    loadThemes();
}

ThemePair ThemeManager::makeBasicThemes()
{
    using colors::hex;
    const Theme light(hex(0x2A2C33), hex(0xFFFFFF), hex(0xA4CDFF), hex(0x6B6B6B), ANSI16Colors{},
                      hex(0x000000));
    const Theme dark(hex(0xC5C8C6), hex(0x161719), hex(0x515B70), hex(0x8B8B8B), ANSI16Colors{},
                     hex(0xC5C8C6));
    return {light, dark};
}

// The path is resolved once and cached, and the folder is created when missing, with errors
// ignored. With no provider the path is empty, and loadFolder then skips it.
const fs::path& ThemeManager::userThemesURL()
{
    if (!userThemesURL_)
    {
        userThemesURL_ = userThemesFolder_ ? userThemesFolder_() : fs::path();
        std::error_code ignored;
        if (!userThemesURL_->empty())
            fs::create_directories(*userThemesURL_, ignored);
    }
    return *userThemesURL_;
}

// Each colour that is missing or undecodable falls back to the Basic light or dark value. The bold
// colour has no fallback and may stay unset.
Theme ThemeManager::theme(const PropertyDictionary& dictionary, bool light) const
{
    const Theme& fallback = light ? basicThemes_.light : basicThemes_.dark;
    const Color text = colorAt(dictionary, "TextColor").value_or(fallback.textColor);
    const Color background = colorAt(dictionary, "BackgroundColor").value_or(fallback.backgroundColor);
    auto selection = colorAt(dictionary, "SelectionColor");
    if (!selection)
        selection = fallback.selectionColor;
    const Color cursor = colorAt(dictionary, "CursorColor").value_or(fallback.cursorColor);
    return Theme(text, background, selection, cursor, ansi16Colors(dictionary),
                 colorAt(dictionary, "TextBoldColor"));
}

// Lists the folder first, stopping at the first iteration error, then reads the entries. A theme
// file has one to three dot-separated parts ending in terminal, such as "Ocean.terminal" or
// "Ocean.dark.terminal".
void ThemeManager::loadFolder(const fs::path& folder)
{
    if (folder.empty())
        return;
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());

    for (const fs::path& entry : entries)
    {
        // The name first: only theme files are read, so nothing else in the folder is ever parsed.
        const auto parts = nameParts(entry.filename().string());
        if (parts.empty() || parts.size() >= 4 || parts.back() != "terminal")
            continue;
        auto dictionary = readDictionary(entry);
        if (!dictionary)
            continue;
        const std::string& name = parts.front();
        // The first theme under a name is kept. Built-in themes, read first, are not replaced by
        // user ones, and a file with the default theme's name is skipped.
        if (themes_.contains(name))
            continue;
        // A three-part name looks for a partner file with the other middle part. Any middle part
        // other than dark counts as light, so "Ocean.x.terminal" pairs with "Ocean.dark.terminal".
        if (parts.size() == 3)
        {
            const bool isDark = parts[1] == "dark";
            const fs::path partner =
                entry.parent_path() / (name + (isDark ? ".light" : ".dark") + ".terminal");
            std::error_code missing;
            // symlink_status lets a broken link count as present. readDictionary then fails on it,
            // and the single file is used for both sides.
            auto other =
                fs::exists(fs::symlink_status(partner, missing)) ? readDictionary(partner) : std::nullopt;
            if (other)
            {
                const auto& lightDictionary = isDark ? *other : *dictionary;
                const auto& darkDictionary = isDark ? *dictionary : *other;
                themes_.emplace(name, ThemePair{theme(lightDictionary, true), theme(darkDictionary, false)});
                continue;
            }
        }
        // Without a partner, the one dictionary gives both sides, which differ only in their
        // fallbacks.
        themes_.emplace(name, ThemePair{theme(*dictionary, true), theme(*dictionary, false)});
    }
}

void ThemeManager::loadThemes()
{
    themes_.insert_or_assign(std::string(DefaultThemeName), basicThemes_);
    loadFolder(builtInThemesFolder_);
    loadFolder(userThemesURL());

    // Names sort by their NFC form, with the stored name as the tie-break. themeNames_ receives
    // the stored names, not the composed keys.
    std::vector<std::pair<std::string, std::string>> keyed;
    for (const auto& [name, pair] : themes_)
        keyed.emplace_back(composed(name), name);
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> names;
    for (auto& [key, name] : keyed)
        names.push_back(std::move(name));
    themeNames_.set(std::move(names));
}

} // namespace vavudud::view
