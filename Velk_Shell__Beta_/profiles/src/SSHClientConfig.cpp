/*
 * Loads the ssh option catalogue from two property lists: a dictionary describing each option, and
 * an array of named groups that list option names. Both files are read leniently, so a missing or
 * wrongly shaped file or entry leaves that part empty instead of failing. shared loads both lists
 * from the main bundle's resource directory on first use and keeps the result.
 */
#include "VelkProfiles/SSHClientConfig.hpp"

#include <Misc/Utf8.hpp>

#include <Foundation/MainBundle.hpp>
#include <Foundation/PropertyList.hpp>

#include <algorithm>
#include <cstdint>

namespace velk::profiles
{
namespace
{

using foundation::PropertyValue;

SSHClientConfig::Option readOption(const std::string& name, const foundation::PropertyDictionary& entry)
{
    SSHClientConfig::Option option;
    option.name = name;
    auto member = [&entry](const char* key) -> const PropertyValue* {
        auto it = entry.find(key);
        return it == entry.end() ? nullptr : &it->second;
    };
    // A missing or unrecognised type leaves option.type at the Option default.
    if (const auto* type = member("type"); type && type->string())
    {
        if (*type->string() == "choice")
            option.type = SSHClientConfig::ValueType::choice;
        else if (*type->string() == "integer")
            option.type = SSHClientConfig::ValueType::integer;
    }
    if (const auto* help = member("help"))
    {
        // Help is stored as raw data and is kept only when its bytes are valid UTF-8.
        if (const auto* data = help->get<foundation::PropertyData>())
        {
            std::string text(data->begin(), data->end());
            if (misc::utf8::isValid(text))
                option.helpContent = std::move(text);
        }
    }
    if (const auto* candidates = member("candidates"); candidates && candidates->array())
    {
        std::vector<std::string> values;
        bool allTexts = true;
        for (const auto& item : *candidates->array())
        {
            if (const auto* text = item.string())
                values.push_back(*text);
            else
                allTexts = false;
        }
        // A single non-string candidate discards the whole list rather than keeping just the
        // strings.
        if (allTexts)
            option.candidateValues = std::move(values);
    }
    if (const auto* strict = member("strict"))
    {
        // strict is read only when the value is a boolean.
        if (const auto* flag = strict->get<bool>())
            option.strict = *flag;
    }
    return option;
}

} // namespace

SSHClientConfig SSHClientConfig::load(const std::filesystem::path& optionsInfo,
                                      const std::filesystem::path& optionGroups)
{
    SSHClientConfig config;
    if (auto info = foundation::readPropertyList(optionsInfo); info && info->dictionary())
    {
        const auto& top = *info->dictionary();
        // The whole half is dropped when one entry has the wrong shape.
        const bool wellFormed = std::all_of(
            top.begin(), top.end(), [](const auto& pair) { return pair.second.dictionary() != nullptr; });
        if (wellFormed)
        {
            for (const auto& [name, entry] : top)
            {
                auto option = readOption(name, *entry.dictionary());
                // Strict options are stored twice, once in strictOptions_ for the strict lookups
                // and once in options_.
                if (option.strict)
                    config.strictOptions_.emplace(name, option);
                config.options_.emplace(name, std::move(option));
            }
        }
    }
    if (auto groups = foundation::readPropertyList(optionGroups); groups && groups->array())
    {
        for (const auto& element : *groups->array())
        {
            const auto* name = element.member("name");
            const auto* list = element.member("options");
            // A group without a string name or an options array is skipped.
            if (!name || !name->string() || !list || !list->array())
                continue;
            Group group{*name->string(), {}};
            bool allTexts = true;
            for (const auto& item : *list->array())
            {
                if (const auto* text = item.string())
                    group.options.push_back(*text);
                else
                    allTexts = false;
            }
            // A group with any non-string option name is skipped whole, so none of its names
            // become known.
            if (!allTexts)
                continue;
            // knownOptions_ is a flat list in group order and holds a name more than once if
            // several groups list it.
            config.knownOptions_.insert(config.knownOptions_.end(), group.options.begin(),
                                        group.options.end());
            config.groups_.push_back(std::move(group));
        }
    }
    return config;
}

const SSHClientConfig& SSHClientConfig::shared()
{
    static const SSHClientConfig Config = [] {
        const auto& dir = foundation::MainBundle::shared().resourceDirectory();
        return load(dir / "OptionsInfo.plist", dir / "OptionGroups.plist");
    }();
    return Config;
}

bool SSHClientConfig::isKnownOption(const std::string& name) const
{
    // Linear, case-sensitive search over every name from the groups; options described only in the
    // first file do not count.
    return std::find(knownOptions_.begin(), knownOptions_.end(), name) != knownOptions_.end();
}

} // namespace velk::profiles
