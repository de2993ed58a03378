#include "VelkProfiles/SSHClientConfig.hpp"

#include <Foundation/MainBundle.hpp>
#include <Foundation/PropertyList.hpp>

#include <algorithm>
#include <cstdint>

namespace velk::profiles
{
namespace
{

using foundation::PropertyValue;

// Help texts are UTF-8 data; anything else gives no help.
bool isValidUtf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80           ? 1
                             : (c >> 5) == 0x6  ? 2
                             : (c >> 4) == 0xE  ? 3
                             : (c >> 3) == 0x1E ? 4
                                                : 0;
        if (length == 0 || i + length > text.size())
            return false;
        std::uint32_t cp = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
        {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

SSHClientConfig::Option readOption(const std::string& name, const foundation::PropertyDictionary& entry)
{
    SSHClientConfig::Option option;
    option.name = name;
    auto member = [&entry](const char* key) -> const PropertyValue* {
        auto it = entry.find(key);
        return it == entry.end() ? nullptr : &it->second;
    };
    if (const auto* type = member("type"); type && type->string())
    {
        if (*type->string() == "choice")
            option.type = SSHClientConfig::ValueType::choice;
        else if (*type->string() == "integer")
            option.type = SSHClientConfig::ValueType::integer;
    }
    if (const auto* help = member("help"))
    {
        if (const auto* data = help->get<foundation::PropertyData>())
        {
            std::string text(data->begin(), data->end());
            if (isValidUtf8(text))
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
        if (allTexts)
            option.candidateValues = std::move(values);
    }
    if (const auto* strict = member("strict"))
    {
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
            if (!allTexts)
                continue;
            config.knownOptions_.insert(config.knownOptions_.end(), group.options.begin(),
                                        group.options.end());
            config.groups_.push_back(std::move(group));
        }
    }
    return config;
}

const SSHClientConfig& SSHClientConfig::shared()
{
    static const SSHClientConfig config = [] {
        const auto& dir = foundation::MainBundle::shared().resourceDirectory();
        return load(dir / "OptionsInfo.plist", dir / "OptionGroups.plist");
    }();
    return config;
}

bool SSHClientConfig::isKnownOption(const std::string& name) const
{
    return std::find(knownOptions_.begin(), knownOptions_.end(), name) != knownOptions_.end();
}

} // namespace velk::profiles
