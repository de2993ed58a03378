#pragma once
// The terminal font sheet's decisions: the installed fixed-pitch families split into Powerline fonts and
// the rest, the family pop-up's items, the current font's selection, the edited font, and OK storing it
// with a notification. The fonts come from a catalogue the view layer serves (Qt's font database);
// tests give a fake. Main thread only.

#include <VelkProfiles/VelkPreferences.hpp>

#include <Foundation/NotificationCenter.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::settings
{

struct FaceInfo
{
    std::string fontName;     // the face's PostScript name, the stored form of a font's name
    std::string typefaceName; // the face within its family ("Bold")
    std::string localizedTypefaceName;

    friend bool operator==(const FaceInfo&, const FaceInfo&) = default;
};

struct FamilyInfo
{
    std::string familyName;
    std::string localizedFamilyName; // what the pop-up shows
    std::vector<FaceInfo> members;   // in the catalogue's order

    friend bool operator==(const FamilyInfo&, const FamilyInfo&) = default;
};

// The installed fonts, as the sheet asks for them.
class FixedPitchFontCatalog
{
  public:
    virtual ~FixedPitchFontCatalog() = default;
    // The PostScript names of every fixed-pitch face, in the catalogue's order.
    [[nodiscard]] virtual std::vector<std::string> fixedPitchFontNames() const = 0;
    // The family of the named face; none when the face cannot be opened or names no family.
    [[nodiscard]] virtual std::optional<std::string> familyName(const std::string& fontName) const = 0;
    // The family's faces; none when the catalogue gives no list at all.
    [[nodiscard]] virtual std::optional<std::vector<FaceInfo>> members(
        const std::string& familyName) const = 0;
    [[nodiscard]] virtual std::string localizedFamilyName(const std::string& familyName) const = 0;
    // Whether a face of exactly this PostScript name is installed.
    [[nodiscard]] virtual bool hasFont(const std::string& fontName) const = 0;
    // The face terminals draw for a stored font name: the name itself when installed, else the regular
    // face of the fallback they use; none when the catalogue cannot tell.
    [[nodiscard]] virtual std::optional<std::string> drawnFontName(const std::string&) const
    {
        return std::nullopt;
    }
};

// A family name ending with "Powerline" (that case) without a final "for Powerline" or "derivative
// Powerline" (any case), trimmed; none when the name does not end with "Powerline".
[[nodiscard]] std::optional<std::string> powerlineFamilyName(std::string_view localizedFamilyName);

struct FontFamilies
{
    std::vector<FamilyInfo> families; // every family once, where its first face was listed
    std::vector<FamilyInfo> powerlineFamilies;
    std::vector<FamilyInfo> systemFamilies;
};

// The first face of a family decides where the family goes; no list is sorted.
[[nodiscard]] FontFamilies collectFontFamilies(const FixedPitchFontCatalog& catalog);

// One item of the family pop-up's menu.
struct FontMenuItem
{
    enum class Kind
    {
        groupTitle, // disabled
        separator,
        family, // indented one level
    };
    Kind kind;
    std::string title;
    std::optional<FamilyInfo> family;
};

// "Powerline" (literal) then "System" (localized), each a title and a separator before its families; an
// empty group adds nothing.
[[nodiscard]] std::vector<FontMenuItem> fontMenuItems(const FontFamilies& families);

class FontSettings
{
  public:
    // The font being edited starts as the preferences' terminal font. One that is not installed shows
    // the face the terminals draw instead, until the user chooses.
    FontSettings(profiles::VelkPreferences& preferences, const FixedPitchFontCatalog& catalog,
                 foundation::NotificationCenter& center);

    [[nodiscard]] const FontFamilies& families() const { return families_; }
    [[nodiscard]] const std::vector<FontMenuItem>& menuItems() const { return menuItems_; }
    // The menu item of the current font's family; none when no family holds the font.
    [[nodiscard]] std::optional<std::size_t> selectedMenuItem() const { return selectedMenuItem_; }
    [[nodiscard]] const std::optional<FamilyInfo>& selectedFamily() const { return selectedFamilyInfo_; }
    [[nodiscard]] const std::vector<std::string>& localizedTypefaceNames() const
    {
        return localizedTypefaceNames_;
    }
    [[nodiscard]] int selectedTypefaceIndex() const { return selectedTypefaceIndex_; }
    [[nodiscard]] const std::string& fontName() const { return fontName_; }
    [[nodiscard]] double fontSize() const { return fontSize_; }
    // The resulting font: the preferences' terminal font until the name or size first changes.
    [[nodiscard]] profiles::FontDescription font() const;

    // The family pop-up chose this menu item: a family item selects the family and its first typeface;
    // any other clears the selected family and leaves the rest.
    void familySelectionDidChange(std::optional<std::size_t> menuItem);
    // Within the selected family's members, selects that face.
    void setSelectedTypefaceIndex(int index);
    void setFontName(std::string name);
    void setFontSize(double size);

    // Stores the font as the terminal font and posts "VelkShellFontDidChangeNotificationName" with it.
    void ok();
    // Stores and posts nothing.
    void cancel() {}

  private:
    void selectFamily(const FamilyInfo& family);
    void updateFont();

    profiles::VelkPreferences& preferences_;
    const FixedPitchFontCatalog& catalog_;
    foundation::NotificationCenter& center_;
    FontFamilies families_;
    std::vector<FontMenuItem> menuItems_;
    std::optional<std::size_t> selectedMenuItem_;
    std::optional<FamilyInfo> selectedFamilyInfo_;
    std::vector<std::string> localizedTypefaceNames_;
    int selectedTypefaceIndex_ = 0;
    std::string fontName_;
    double fontSize_ = 0;
    std::optional<profiles::FontDescription> font_;
};

} // namespace velk::settings
