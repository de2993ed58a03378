/*
 * Parses a POSIX-style locale name into language and region codes, picks the current locale from
 * the environment, and builds the variable that asks for a given encoding. localeEnvironment
 * prefers a language_region.encoding name for LANG and falls back to the encoding alone for
 * LC_CTYPE. Each candidate is checked with newlocale unless the caller passes its own test.
 */
#include "Misc/Locale.hpp"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace misc
{

namespace
{
// Bytes are passed as unsigned char, as the ctype tests need for values above 127.
bool allOf(std::string_view s, int (*test)(int))
{
    for (unsigned char c : s)
        if (!test(c))
            return false;
    return true;
}
} // namespace

Locale::Locale(std::string_view identifier)
{
    // Encoding and modifier are not part of a locale's identity.
    auto name = identifier.substr(0, identifier.find_first_of(".@"));
    // "en-US.UTF-8@euro" keeps "en-US", and its dashes then become underscores: "en_US".
    identifier_ = std::string(name);
    for (auto& c : identifier_)
        if (c == '-')
            c = '_';

    auto sep = identifier_.find('_');
    std::string_view language = std::string_view(identifier_).substr(0, sep);
    // A language is two or three lowercase letters; without one no region is sought, so "C" keeps
    // only its identifier.
    if (language.size() >= 2 && language.size() <= 3 && allOf(language, ::islower))
        languageCode_ = std::string(language);
    if (sep == std::string::npos || !languageCode_)
        return;
    auto rest = std::string_view(identifier_).substr(sep + 1);
    // Skip a script code ("zh_Hant_TW").
    if (auto next = rest.find('_'); next != std::string_view::npos && next == 4)
        rest = rest.substr(next + 1);
    // A region is two uppercase letters or three digits: "zh_Hant_TW" gives TW once the script is
    // skipped, and "es_419" gives 419.
    auto region = rest.substr(0, rest.find('_'));
    if ((region.size() == 2 && allOf(region, ::isupper)) || (region.size() == 3 && allOf(region, ::isdigit)))
        regionCode_ = std::string(region);
}

Locale Locale::current()
{
    // The first non-empty variable wins; with none set the locale is "C".
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0')
            return Locale(value);
    }
    return Locale("C");
}

std::string Locale::languageRegionIdentifier() const
{
    // Without both codes the normalised identifier is used as it stands.
    if (languageCode_ && regionCode_)
        return *languageCode_ + "_" + *regionCode_;
    return identifier_;
}

std::optional<Locale::Environment> Locale::localeEnvironment(std::string_view encoding) const
{
    return localeEnvironment(encoding, isCTypeLocaleAvailable);
}

std::optional<Locale::Environment> Locale::localeEnvironment(
    std::string_view encoding, const std::function<bool(const std::string&)>& isAvailable) const
{
    // "de_DE" with "UTF-8" first tries "de_DE.UTF-8" for LANG, then "UTF-8" alone for LC_CTYPE.
    auto name = languageRegionIdentifier() + "." + std::string(encoding);
    if (isAvailable(name))
        return Environment{{"LANG", name}};
    if (isAvailable(std::string(encoding)))
        return Environment{{"LC_CTYPE", std::string(encoding)}};
    return std::nullopt;
}

bool isCTypeLocaleAvailable(const std::string& name)
{
    // newlocale reads an empty name as "take it from the environment", so an empty name is
    // refused.
    if (name.empty())
        return false;
    locale_t probe = newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(nullptr));
    if (probe == static_cast<locale_t>(nullptr))
        return false;
    // The probe only tests the name, so it is freed at once.
    freelocale(probe);
    return true;
}

} // namespace misc
