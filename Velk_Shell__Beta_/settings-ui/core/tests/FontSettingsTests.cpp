// The terminal font sheet's rules on a fake font catalogue: Powerline names, grouping, repeats, the
// current font's selection, and OK against Cancel on a real VelkPreferences.

#include "PreferencesFixture.hpp"

#include <VelkSettingsCore/FontSettings.hpp>

#include <VelkAppCore/Notifications.hpp>

#include <map>

using namespace velk;
using namespace velk::settings;
using velk::test::PreferencesFixture;

namespace
{

// Faces listed in order as (PostScript name, family, face); families answer their faces in listed order.
class FakeCatalog final : public FixedPitchFontCatalog, public profiles::FontCatalog
{
  public:
    // A Face with an empty family makes familyName answer nullopt for that font name.
    struct Face
    {
        std::string fontName, family, typeface;
    };
    // Names in unopenable are listed among the fixed-pitch names but have no Face, so familyName
    // and hasFont do not know them.
    explicit FakeCatalog(std::vector<Face> faces, std::vector<std::string> unopenable = {})
        : faces_(std::move(faces)), unopenable_(std::move(unopenable))
    {
    }

    std::vector<std::string> fixedPitchFontNames() const override
    {
        std::vector<std::string> names;
        for (const auto& face : faces_)
            names.push_back(face.fontName);
        // The unopenable names come after every listed face.
        names.insert(names.end(), unopenable_.begin(), unopenable_.end());
        return names;
    }
    std::optional<std::string> familyName(const std::string& fontName) const override
    {
        for (const auto& face : faces_)
            if (face.fontName == fontName && !face.family.empty())
                return face.family;
        return std::nullopt;
    }
    std::optional<std::vector<FaceInfo>> members(const std::string& family) const override
    {
        // The family named by withoutMemberList answers no list at all, while the one named by
        // withEmptyMemberList answers an empty list.
        if (family == withoutMemberList)
            return std::nullopt;
        std::vector<FaceInfo> found;
        if (family == withEmptyMemberList)
            return found;
        for (const auto& face : faces_)
            if (face.family == family)
                found.push_back({face.fontName, face.typeface, face.typeface + " (local)"});
        return found;
    }
    std::string localizedFamilyName(const std::string& family) const override { return family; }
    bool hasFont(const std::string& name) const override
    {
        return std::any_of(faces_.begin(), faces_.end(),
                           [&](const Face& face) { return face.fontName == name; });
    }
    // The tests expect this fallback when neither the edited font nor the stored font exists.
    std::optional<std::string> userFixedPitchFontName() const override { return "Fallback-Mono"; }
    std::string systemFontName() const override { return "System-Regular"; }

    std::string withoutMemberList;
    std::string withEmptyMemberList;

  private:
    std::vector<Face> faces_;
    std::vector<std::string> unopenable_;
};

// Maps families to their shown names so a whole group can be compared in one expectation.
std::vector<std::string> names(const std::vector<FamilyInfo>& families)
{
    std::vector<std::string> shown;
    for (const auto& family : families)
        shown.push_back(family.localizedFamilyName);
    return shown;
}

} // namespace

TEST(PowerlineRule, NamesAndGroups)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> powerline;
    };
    // Each case pairs a font family name with the expected Powerline name; nullopt means the name
    // is not treated as Powerline.
    const Case cases[] = {
        {"Source Code Pro for Powerline", "Source Code Pro"},
        {"Meslo LG S DZ for powerline", std::nullopt}, // the word in lower case: not Powerline
        {"Cousine FOR Powerline", "Cousine"},          // the phrase matches in any case
        {"Hack derivative Powerline", "Hack"},
        {"Inconsolata-g   for Powerline", "Inconsolata-g"},
        {"Terminess Powerline", "Terminess Powerline"},
        {" Powerline", "Powerline"},
        {"for Powerline", ""},
        {"Powerline Mono", std::nullopt},
        {"Ubuntu Mono", std::nullopt},
        {"Go Mono for Powerline ", std::nullopt}, // the test is at the very end
    };
    for (const auto& [name, powerline] : cases)
        EXPECT_EQ(powerlineFamilyName(name), powerline) << name;
}

// Exercises collectFontFamilies on faces that include a repeated family, a face with no family, a
// name with no face, and families with a missing or an empty member list.
TEST(FontFamilies, TheFirstFaceDecidesAndRepeatsAreDropped)
{
    FakeCatalog catalog(
        {
            {"DejaVuSansMono", "DejaVu Sans Mono", "Book"},
            {"SourceCodeProForPowerline-Regular", "Source Code Pro for Powerline", "Regular"},
            {"Hack-Regular", "Hack derivative Powerline", "Regular"},
            {"DejaVuSansMono-Bold", "DejaVu Sans Mono", "Bold"},
            {"SourceCodeProForPowerline-Bold", "Source Code Pro for Powerline", "Bold"},
            {"Nameless", "", "Regular"},
            {"NoList-Regular", "No List", "Regular"},
            {"Empty-Regular", "Empty", "Regular"},
        },
        {"Unopenable-Regular"});
    catalog.withoutMemberList = "No List";
    catalog.withEmptyMemberList = "Empty";
    // Only the first face of each family creates an entry. Nameless and Unopenable-Regular yield
    // no family, "No List" is dropped, and "Empty" stays.
    const auto families = collectFontFamilies(catalog);
    // Powerline families show the shortened name and keep the order in which they first appear.
    EXPECT_EQ(names(families.powerlineFamilies), (std::vector<std::string>{"Source Code Pro", "Hack"}));
    EXPECT_EQ(names(families.systemFamilies), (std::vector<std::string>{"DejaVu Sans Mono", "Empty"}));
    // The four families are DejaVu Sans Mono, Source Code Pro for Powerline, Hack derivative
    // Powerline and Empty, in catalogue order.
    ASSERT_EQ(families.families.size(), 4u);
    // familyName keeps the full catalogue name, while the shown name is the shortened Powerline
    // one.
    EXPECT_EQ(families.families[1].familyName, "Source Code Pro for Powerline");
    const auto& dejavu = families.families[0];
    // The repeated DejaVu faces gather under one family as its two members, in listed order.
    ASSERT_EQ(dejavu.members.size(), 2u);
    EXPECT_EQ(dejavu.members[1], (FaceInfo{"DejaVuSansMono-Bold", "Bold", "Bold (local)"}));
    // Index 3 is "Empty": it is kept as a family even though its member list is empty.
    EXPECT_TRUE(families.families[3].members.empty());

    // Each non-empty group gives a title, a separator, then its families.
    const auto items = fontMenuItems(families);
    using Kind = FontMenuItem::Kind;
    std::vector<std::pair<Kind, std::string>> shown;
    for (const auto& item : items)
        shown.emplace_back(item.kind, item.title);
    EXPECT_EQ(shown, (std::vector<std::pair<Kind, std::string>>{
                         {Kind::groupTitle, "Powerline"},
                         {Kind::separator, ""},
                         {Kind::family, "Source Code Pro"},
                         {Kind::family, "Hack"},
                         {Kind::groupTitle, "System"},
                         {Kind::separator, ""},
                         {Kind::family, "DejaVu Sans Mono"},
                         {Kind::family, "Empty"},
                     }));
}

TEST(FontFamilies, AnEmptyGroupAddsNeitherTitleNorSeparator)
{
    FakeCatalog onlySystem({{"DejaVuSansMono", "DejaVu Sans Mono", "Book"}});
    auto items = fontMenuItems(collectFontFamilies(onlySystem));
    // Only the System group is present, so the menu has three items: its title, a separator and
    // the one family.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, "System");
    // An empty catalogue gives no menu items at all.
    EXPECT_TRUE(fontMenuItems(collectFontFamilies(FakeCatalog({}))).empty());
}

class FontSheet : public PreferencesFixture
{
  protected:
    // The constructor body runs after every member is built, so catalog already exists when the
    // preferences are given its address.
    FontSheet() { preferences.setFontCatalog(&catalog); }

    // The menu for this catalogue runs: 0 Powerline title, 1 separator, 2 Source Code Pro, 3
    // System title, 4 separator, 5 DejaVu Sans Mono, 6 Empty.
    FakeCatalog catalog{{
        {"SourceCodeProForPowerline-Regular", "Source Code Pro for Powerline", "Regular"},
        {"SourceCodeProForPowerline-Bold", "Source Code Pro for Powerline", "Bold"},
        {"DejaVuSansMono", "DejaVu Sans Mono", "Book"},
        {"DejaVuSansMono-Bold", "DejaVu Sans Mono", "Bold"},
        {"Empty-Regular", "Empty", "Regular"},
    }};
    // Makes "Empty" answer an empty member list, and returns the fixture so calls can chain.
    FontSheet& withEmptyFamily()
    {
        catalog.withEmptyMemberList = "Empty";
        return *this;
    }
};

TEST_F(FontSheet, OpensOnTheCurrentFaceAndOkStoresAndPostsOnce)
{
    // DejaVuSansMono-Bold is the second DejaVu member, which is why the selected typeface index is
    // 1.
    preferences.setTerminalFont({"DejaVuSansMono-Bold", 16});
    FontSettings sheet(preferences, catalog, center);
    ASSERT_TRUE(sheet.selectedMenuItem());
    EXPECT_EQ(sheet.menuItems()[*sheet.selectedMenuItem()].title, "DejaVu Sans Mono");
    EXPECT_EQ(sheet.localizedTypefaceNames(), (std::vector<std::string>{"Book (local)", "Bold (local)"}));
    EXPECT_EQ(sheet.selectedTypefaceIndex(), 1);
    EXPECT_EQ(sheet.fontSize(), 16);

    // A family chosen selects its first face at once.
    sheet.familySelectionDidChange(2);
    EXPECT_EQ(sheet.fontName(), "SourceCodeProForPowerline-Regular");
    EXPECT_EQ(sheet.selectedTypefaceIndex(), 0);
    sheet.setSelectedTypefaceIndex(1);
    sheet.setFontSize(20);
    EXPECT_EQ(sheet.font(), (profiles::FontDescription{"SourceCodeProForPowerline-Bold", 20}));
    EXPECT_TRUE(notes.posted.empty()) << "nothing until OK";

    // Only ok() posts FontDidChange, once, with the chosen FontDescription as its object; reread()
    // then confirms the stored values.
    sheet.ok();
    ASSERT_EQ(notes.posted.size(), 1u);
    EXPECT_EQ(notes.posted[0].name, app::notifications::FontDidChange);
    const auto* posted = notes.posted[0].object.get<profiles::FontDescription>();
    ASSERT_TRUE(posted);
    EXPECT_EQ(*posted, (profiles::FontDescription{"SourceCodeProForPowerline-Bold", 20}));
    auto fresh = reread();
    EXPECT_EQ(fresh->terminalFontName(), "SourceCodeProForPowerline-Bold");
    EXPECT_EQ(fresh->terminalFontSize(), 20);
}

TEST_F(FontSheet, CancelStoresAndPostsNothing)
{
    preferences.setTerminalFont({"DejaVuSansMono", 12});
    {
        FontSettings sheet(preferences, catalog, center);
        sheet.familySelectionDidChange(2);
        sheet.setFontSize(22);
        sheet.cancel();
    }
    EXPECT_TRUE(notes.posted.empty());
    EXPECT_EQ(reread()->terminalFontName(), "DejaVuSansMono");
    EXPECT_EQ(reread()->terminalFontSize(), 12);
}

TEST_F(FontSheet, AFontOutsideTheFamiliesSelectsNothingAndOkKeepsIt)
{
    // Courier-Prime is in none of the catalogue's families; ok() still stores it unchanged and
    // posts once.
    preferences.setTerminalFont({"Courier-Prime", 13});
    FontSettings sheet(preferences, catalog, center);
    EXPECT_FALSE(sheet.selectedMenuItem());
    EXPECT_FALSE(sheet.selectedFamily());
    EXPECT_TRUE(sheet.localizedTypefaceNames().empty());
    sheet.ok();
    EXPECT_EQ(reread()->terminalFontName(), "Courier-Prime");
    EXPECT_EQ(notes.count(app::notifications::FontDidChange), 1u);
}

TEST_F(FontSheet, NonFamilyItemsAndMemberlessFamiliesChangeNoFont)
{
    withEmptyFamily();
    preferences.setTerminalFont({"DejaVuSansMono", 12});
    FontSettings sheet(preferences, catalog, center);
    sheet.familySelectionDidChange(0); // the group title
    EXPECT_FALSE(sheet.selectedFamily());
    EXPECT_EQ(sheet.fontName(), "DejaVuSansMono");
    // No selection at all also leaves the font as it was.
    sheet.familySelectionDidChange(std::nullopt);
    EXPECT_EQ(sheet.fontName(), "DejaVuSansMono");

    const auto& items = sheet.menuItems();
    // Finds the index of the "Empty" family item, which is 6 in this layout.
    const auto empty = static_cast<std::size_t>(
        std::find_if(items.begin(), items.end(), [](const auto& item) { return item.title == "Empty"; }) -
        items.begin());
    ASSERT_LT(empty, items.size());
    sheet.familySelectionDidChange(empty);
    EXPECT_TRUE(sheet.localizedTypefaceNames().empty());
    EXPECT_EQ(sheet.fontName(), "DejaVuSansMono");
}

TEST_F(FontSheet, AFaceThatCannotBeOpenedFallsBackThroughMakeFont)
{
    // Gone-Regular is not in the catalogue, and the edited name stays the same because no family
    // was picked.
    preferences.setTerminalFont({"Gone-Regular", 12});
    FontSettings sheet(preferences, catalog, center);
    sheet.setFontSize(18);
    // Neither the edited name nor the stored one exists: the user's fixed-pitch font at that size.
    EXPECT_EQ(sheet.font(), (profiles::FontDescription{"Fallback-Mono", 18}));
}
