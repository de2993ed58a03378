#include <VelkSettingsCore/FontSettings.hpp>

#include <Misc/Strings.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppCore/Notifications.hpp>

#include <algorithm>
#include <cctype>
#include <memory>

namespace velk::settings
{

namespace
{

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix)
{
    if (text.size() < suffix.size())
        return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

} // namespace

std::optional<std::string> powerlineFamilyName(std::string_view name)
{
    if (!name.ends_with("Powerline"))
        return std::nullopt;
    for (std::string_view phrase :
         {std::string_view("for Powerline"), std::string_view("derivative Powerline")})
    {
        if (endsWithIgnoringCase(name, phrase))
        {
            name.remove_suffix(phrase.size());
            break;
        }
    }
    return std::string(misc::trimmed(name));
}

FontFamilies collectFontFamilies(const FixedPitchFontCatalog& catalog)
{
    FontFamilies result;
    for (const auto& fontName : catalog.fixedPitchFontNames())
    {
        auto familyName = catalog.familyName(fontName);
        if (!familyName)
            continue;
        if (std::any_of(result.families.begin(), result.families.end(),
                        [&](const FamilyInfo& family) { return family.familyName == *familyName; }))
            continue;
        auto members = catalog.members(*familyName);
        if (!members)
            continue;
        FamilyInfo family{*familyName, catalog.localizedFamilyName(*familyName), std::move(*members)};
        if (auto powerline = powerlineFamilyName(family.localizedFamilyName))
        {
            family.localizedFamilyName = std::move(*powerline);
            result.powerlineFamilies.push_back(family);
        }
        else
        {
            result.systemFamilies.push_back(family);
        }
        result.families.push_back(std::move(family));
    }
    return result;
}

std::vector<FontMenuItem> fontMenuItems(const FontFamilies& families)
{
    std::vector<FontMenuItem> items;
    const std::pair<std::string, const std::vector<FamilyInfo>*> groups[] = {
        {"Powerline", &families.powerlineFamilies},
        {app::LocalizedStrings::preferencesFontSystemGroupTitle(), &families.systemFamilies},
    };
    for (const auto& [title, list] : groups)
    {
        if (list->empty())
            continue;
        items.push_back({FontMenuItem::Kind::groupTitle, title, std::nullopt});
        items.push_back({FontMenuItem::Kind::separator, {}, std::nullopt});
        for (const auto& family : *list)
            items.push_back({FontMenuItem::Kind::family, family.localizedFamilyName, family});
    }
    return items;
}

FontSettings::FontSettings(profiles::VelkPreferences& preferences, const FixedPitchFontCatalog& catalog,
                           foundation::NotificationCenter& center)
    : preferences_(preferences), catalog_(catalog), center_(center), families_(collectFontFamilies(catalog)),
      menuItems_(fontMenuItems(families_))
{
    const auto current = preferences_.terminalFont();
    fontName_ = current.name;
    fontSize_ = current.pointSize;
    // The menu item and face index of a face, when a family holds it.
    const auto find = [this](const std::string& fontName) -> std::optional<std::pair<std::size_t, int>> {
        for (std::size_t index = 0; index < menuItems_.size(); ++index)
        {
            const auto& family = menuItems_[index].family;
            if (!family)
                continue;
            const auto& members = family->members;
            auto member = std::find_if(members.begin(), members.end(),
                                       [&](const FaceInfo& face) { return face.fontName == fontName; });
            if (member != members.end())
                return std::pair{index, static_cast<int>(member - members.begin())};
        }
        return std::nullopt;
    };
    if (const auto found = find(fontName_))
    {
        selectFamily(*menuItems_[found->first].family);
        setSelectedTypefaceIndex(found->second);
        selectedMenuItem_ = found->first;
        return;
    }
    // A stored font that is not installed: show what the terminals draw, and leave the edited font alone
    // (OK without a choice keeps it).
    const auto drawn = catalog_.drawnFontName(fontName_);
    if (!drawn)
        return;
    if (const auto found = find(*drawn))
    {
        selectFamily(*menuItems_[found->first].family);
        selectedTypefaceIndex_ = found->second;
        selectedMenuItem_ = found->first;
    }
}

profiles::FontDescription FontSettings::font() const { return font_ ? *font_ : preferences_.terminalFont(); }

void FontSettings::selectFamily(const FamilyInfo& family)
{
    selectedFamilyInfo_ = family;
    localizedTypefaceNames_.clear();
    for (const auto& member : family.members)
        localizedTypefaceNames_.push_back(member.localizedTypefaceName);
}

void FontSettings::familySelectionDidChange(std::optional<std::size_t> menuItem)
{
    if (menuItem && *menuItem < menuItems_.size() && menuItems_[*menuItem].family)
    {
        selectedMenuItem_ = menuItem;
        selectFamily(*menuItems_[*menuItem].family);
        setSelectedTypefaceIndex(0);
        return;
    }
    selectedFamilyInfo_.reset();
}

void FontSettings::setSelectedTypefaceIndex(int index)
{
    selectedTypefaceIndex_ = index;
    if (selectedFamilyInfo_ && index >= 0 &&
        static_cast<std::size_t>(index) < selectedFamilyInfo_->members.size())
        setFontName(selectedFamilyInfo_->members[static_cast<std::size_t>(index)].fontName);
}

void FontSettings::setFontName(std::string name)
{
    fontName_ = std::move(name);
    updateFont();
}

void FontSettings::setFontSize(double size)
{
    fontSize_ = size;
    updateFont();
}

void FontSettings::updateFont()
{
    font_ = catalog_.hasFont(fontName_) ? profiles::FontDescription{fontName_, fontSize_}
                                        : preferences_.makeFont(std::nullopt, fontSize_);
}

void FontSettings::ok()
{
    const auto chosen = font();
    preferences_.setTerminalFont(chosen);
    center_.post(std::string(app::notifications::FontDidChange),
                 std::make_shared<profiles::FontDescription>(chosen));
}

} // namespace velk::settings
