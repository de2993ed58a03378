/*
 * Loads string tables from JSON, picks the user's language from the environment, and expands the
 * catalogue definitions twice: into cached accessors and into an entry array. Each accessor looks
 * its key up in the shared table on first call and keeps the result, so later changes to the
 * environment have no effect. formatString fills printf-like placeholders from text or integer
 * arguments.
 */
#include "VelkAppCore/LocalizedStrings.hpp"

#include <Foundation/MainBundle.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace velk::app
{

StringTable StringTable::fromFile(const std::filesystem::path& file)
{
    StringTable table;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return table;
    // Parsing without exceptions yields a discarded value on bad input, which fails is_object and
    // leaves the table empty.
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object())
        return table;
    for (const auto& [key, value] : json.items())
    {
        // Non-string values are skipped, so a key mapped to a number falls back to the key itself
        // on lookup.
        if (value.is_string())
            table.texts_.emplace(key, value.get<std::string>());
    }
    return table;
}

StringTable StringTable::forUserLanguage(const std::filesystem::path& resourceDirectory)
{
    std::string language;
    // The first variable that is set and non-empty wins; with LC_ALL unset and LANG=de_DE.UTF-8,
    // that value is used.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        const char* value = std::getenv(variable);
        if (value && *value)
        {
            language = value;
            break;
        }
    }
    // Cuts at the first territory, encoding or modifier mark: de_DE.UTF-8 becomes de, and a value
    // without one stays whole.
    language = language.substr(0, language.find_first_of("_.@"));
    const auto directory = resourceDirectory / "strings";
    std::error_code ec;
    // C and POSIX name no language. A missing file, or an error checking for it, falls back to
    // English.
    if (!language.empty() && language != "C" && language != "POSIX" &&
        std::filesystem::exists(directory / (language + ".json"), ec))
        return fromFile(directory / (language + ".json"));
    return fromFile(directory / "en.json");
}

std::string StringTable::lookup(std::string_view key) const
{
    auto it = texts_.find(key);
    return it == texts_.end() ? std::string(key) : it->second;
}

const StringTable& LocalizedStrings::table()
{
    static const StringTable Table =
        StringTable::forUserLanguage(foundation::MainBundle::shared().resourceDirectory());
    return Table;
}

#define VELK_STRING(name, key, english)                                                                      \
    const std::string& LocalizedStrings::name()                                                              \
    {                                                                                                        \
        static const std::string text = table().lookup(key);                                                 \
        return text;                                                                                         \
    }
#include <VelkAppCore/LocalizedStrings.def>
#undef VELK_STRING

std::span<const LocalizedStrings::Entry> LocalizedStrings::entries()
{
    // Expanding the definitions a second time keeps this array in the same order as the accessors.
    static const Entry All[] = {
#define VELK_STRING(name, key, english) {key, english, &LocalizedStrings::name},
#include <VelkAppCore/LocalizedStrings.def>
#undef VELK_STRING
    };
    return All;
}

std::string formatString(std::string_view format, std::initializer_list<FormatArgument> arguments)
{
    const std::vector<FormatArgument> args(arguments);
    std::string out;
    out.reserve(format.size());
    // next counts the sequential placeholders used so far; positional ones do not advance it.
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i)
    {
        // A lone percent sign at the very end is copied as is.
        if (format[i] != '%' || i + 1 >= format.size())
        {
            out += format[i];
            continue;
        }
        std::size_t j = i + 1;
        if (format[j] == '%')
        {
            out += '%';
            i = j;
            continue;
        }
        // Optional position "n$".
        std::size_t position = 0;
        std::size_t k = j;
        while (k < format.size() && format[k] >= '0' && format[k] <= '9')
            position = position * 10 + static_cast<std::size_t>(format[k++] - '0');
        // Digits count as a position only when followed by $ and non-zero; %2$@ takes the second
        // argument. Otherwise j stays on the digits and the placeholder is rejected below.
        bool positional = k > j && k < format.size() && format[k] == '$' && position > 0;
        if (positional)
            j = k + 1;
        // Length modifiers are accepted and ignored ("%ld", "%lu").
        while (j < format.size() && (format[j] == 'l' || format[j] == 'q' || format[j] == 'z'))
            ++j;
        if (j >= format.size() ||
            (format[j] != '@' && format[j] != 'd' && format[j] != 'i' && format[j] != 'u'))
        {
            // An unknown conversion outputs only the percent sign and resumes after it, so the
            // following characters are copied literally.
            out += format[i];
            continue;
        }
        // Positions count from one, so %1$@ uses args[0].
        const std::size_t index = positional ? position - 1 : next++;
        if (index >= args.size())
        {
            // With no matching argument, the whole placeholder, modifiers included, is kept; %@
            // with an empty list stays %@.
            out.append(format.substr(i, j - i + 1));
            i = j;
            continue;
        }
        const auto& arg = args[index];
        // Text is inserted whatever the conversion letter, and a number under %@ is printed in
        // decimal.
        if (arg.isText)
            out.append(arg.text);
        else if (format[j] == 'u')
            out += std::to_string(static_cast<std::uint32_t>(arg.number));
        else
            out += std::to_string(arg.number);
        // Moves to the conversion character; the loop increment then steps past it.
        i = j;
    }
    return out;
}

} // namespace velk::app
