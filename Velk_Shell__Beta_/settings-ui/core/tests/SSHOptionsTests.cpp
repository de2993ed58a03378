#include "EditorFixture.hpp"

#include <VelkSettingsCore/AdvancedEditing.hpp>
#include <VelkSettingsCore/SSHOptionsModel.hpp>

#include <Foundation/PropertyList.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>

using namespace velk::settings;
using velk::profiles::SSHClientConfig;
using velk::test::EditorFixture;
using namespace foundation;

namespace
{

PropertyValue text(std::string s) { return PropertyValue{std::move(s)}; }
PropertyValue data(const std::string& s) { return PropertyValue{PropertyData(s.begin(), s.end())}; }
PropertyValue dict(std::initializer_list<std::pair<const std::string, PropertyValue>> members)
{
    return PropertyValue{PropertyDictionary(members)};
}
PropertyValue array(std::initializer_list<PropertyValue> items)
{
    return PropertyValue{PropertyArray(items)};
}

SSHClientConfig catalogue(const PropertyValue& info, const PropertyValue& groups)
{
    velk::test::TempDir dir;
    velk::test::writeFile(dir.path() / "info.plist", xmlPropertyList(info));
    velk::test::writeFile(dir.path() / "groups.plist", xmlPropertyList(groups));
    return SSHClientConfig::load(dir.path() / "info.plist", dir.path() / "groups.plist");
}

PropertyValue group(const std::string& name, std::initializer_list<PropertyValue> options)
{
    return dict({{"name", text(name)}, {"options", array(options)}});
}

// A small catalogue: a text, a number and a choice in "Connection"; the choice again in "Other", with
// a name the options lack.
SSHClientConfig smallCatalogue()
{
    return catalogue(dict({{"HostName", dict({{"help", data("The real host name.")}})},
                           {"Port", dict({{"type", text("integer")}})},
                           {"Compression", dict({{"type", text("choice")},
                                                 {"candidates", array({text("yes"), text("no")})}})},
                           {"Loose", dict({{"type", text("choice")}})}}),
                     array({group("Connection", {text("HostName"), text("Port"), text("Compression")}),
                            group("Other", {text("Compression"), text("Missing"), text("Loose")})}));
}

// The tree as text: one line per row, indented by depth.
std::vector<std::string> outline(const std::vector<SSHOptionOutlineViewItem::Ptr>& items, int depth = 0)
{
    std::vector<std::string> lines;
    for (const auto& item : items)
    {
        std::string line(static_cast<std::size_t>(depth) * 2, ' ');
        switch (item->rowType())
        {
            case SSHOptionOutlineRowType::group: line += "[" + item->title() + "]"; break;
            case SSHOptionOutlineRowType::whiteSpace: line += "-"; break;
            case SSHOptionOutlineRowType::dataRow:
                line += item->title() + (item->optionValue ? "=" + *item->optionValue : "");
                break;
        }
        lines.push_back(line);
        auto children = outline(item->children(), depth + 1);
        lines.insert(lines.end(), children.begin(), children.end());
    }
    return lines;
}

SSHOptionOutlineViewItem::Ptr find(const std::vector<SSHOptionOutlineViewItem::Ptr>& items,
                                   const std::string& group, const std::string& title)
{
    for (const auto& top : items)
        if (top->title() == group)
            for (const auto& child : top->children())
                if (child->title() == title)
                    return child;
    return nullptr;
}

} // namespace

TEST(SSHOptionsModel, BuildsOneGroupRowPerCatalogueGroup)
{
    const auto config = smallCatalogue();
    SSHOptionsDataSource source(config);
    source.loadGroupItems();
    EXPECT_EQ(outline(source.allGroupItems),
              (std::vector<std::string>{"-", "[Connection]", "  HostName", "  Port", "  Compression", "  -",
                                        "[Other]", "  Compression", "  Loose", "  -"}));
    source.loadGroupItems();
    EXPECT_EQ(source.allGroupItems.size(), 3u) << "a rebuild replaces the tree";

    const auto empty = catalogue(dict({}), array({}));
    SSHOptionsDataSource none(empty);
    none.loadGroupItems();
    EXPECT_EQ(outline(none.allGroupItems), std::vector<std::string>{"-"});

    const auto missing = catalogue(dict({{"A", dict({})}}), array({group("G", {text("B")})}));
    SSHOptionsDataSource only(missing);
    only.loadGroupItems();
    EXPECT_EQ(outline(only.allGroupItems), (std::vector<std::string>{"-", "[G]", "  -"}));
}

TEST(SSHOptionsModel, RowTypesFromRawValues)
{
    EXPECT_EQ(sshOptionOutlineRowType(0), SSHOptionOutlineRowType::group);
    EXPECT_EQ(sshOptionOutlineRowType(2), SSHOptionOutlineRowType::dataRow);
    EXPECT_FALSE(sshOptionOutlineRowType(3));
    EXPECT_FALSE(sshOptionOutlineRowType(-1));
}

struct NumberCase
{
    const char* label;
    std::optional<std::string> value;
    std::optional<std::int64_t> number;
};

class OptionNumberValue : public ::testing::TestWithParam<NumberCase>
{
};

TEST_P(OptionNumberValue, ReadsTheWholeTextAsADecimalInteger)
{
    SSHOptionOutlineViewItem item("Port", SSHOptionOutlineRowType::dataRow, {}, std::nullopt,
                                  GetParam().value);
    EXPECT_EQ(item.optionNumberValue(), GetParam().number);
    EXPECT_EQ(item.isHighlighted(), GetParam().value.has_value());
}

INSTANTIATE_TEST_SUITE_P(, OptionNumberValue,
                         ::testing::Values(NumberCase{"absent", std::nullopt, std::nullopt},
                                           NumberCase{"empty", std::string(), 0},
                                           NumberCase{"digits", std::string("2222"), 2222},
                                           NumberCase{"plus", std::string("+7"), 7},
                                           NumberCase{"minus", std::string("-7"), -7},
                                           NumberCase{"letters", std::string("12a"), 0},
                                           NumberCase{"leadingBlank", std::string(" 12"), 0},
                                           NumberCase{"signOnly", std::string("-"), 0},
                                           NumberCase{"doubleSign", std::string("+-1"), 0},
                                           NumberCase{"tooLarge", std::string("99999999999999999999"), 0}),
                         [](const auto& testCase) { return std::string(testCase.param.label); });

TEST(SSHOptionsModel, WritingNumbers)
{
    SSHOptionOutlineViewItem item("Port", SSHOptionOutlineRowType::dataRow, {}, std::nullopt, std::nullopt);
    item.setOptionNumberValue(0);
    EXPECT_EQ(item.optionValue, "0");
    item.setOptionNumberValue(-12);
    EXPECT_EQ(item.optionValue, "-12");
    item.setOptionNumberValue(std::nullopt);
    EXPECT_FALSE(item.optionValue);
}

using SSHOptionsEditing = EditorFixture;

TEST_F(SSHOptionsEditing, ApplyShowsEachProfilesValuesOnEveryRowOfTheOption)
{
    const auto config = smallCatalogue();
    AdvancedEditing tab(config);
    auto editor = open(EditorMode::creating);
    auto profile = (*editor)->profile();
    profile->setSafeOptions(
        velk::profiles::StringDictionary{{"Compression", "yes"}, {"Port", ""}, {"Other", "x"}});
    tab.setProfile(profile);
    EXPECT_EQ(outline(tab.topLevelItems()),
              (std::vector<std::string>{"-", "[Connection]", "  HostName", "  Port=", "  Compression=yes",
                                        "  -", "[Other]", "  Compression=yes", "  Loose", "  -"}));

    auto second = open(EditorMode::creating);
    (*second)->profile()->setSafeOptions(velk::profiles::StringDictionary{{"HostName", "h"}});
    tab.setProfile((*second)->profile());
    EXPECT_EQ(outline(tab.topLevelItems())[4], "  Compression") << "the first profile's value is gone";
    EXPECT_EQ(outline(tab.topLevelItems())[2], "  HostName=h");
}

TEST_F(SSHOptionsEditing, EditsWriteAWholeCopyOfTheOptions)
{
    const auto config = smallCatalogue();
    AdvancedEditing tab(config);
    auto editor = open(EditorMode::creating);
    auto profile = (*editor)->profile();
    int changes = 0;
    auto token = profile->observeProperty("safeOptions", [&] { ++changes; });
    tab.setProfile(profile);
    const auto& items = tab.topLevelItems();
    auto host = find(items, "Connection", "HostName");
    auto port = find(items, "Connection", "Port");
    auto compression = find(items, "Connection", "Compression");
    auto otherCompression = find(items, "Other", "Compression");

    host->optionValue = " h ";
    tab.stringValueDidChange(*host);
    EXPECT_EQ(profile->safeOptions().at("HostName"), " h ") << "not trimmed";
    host->optionValue = "";
    tab.stringValueDidChange(*host);
    EXPECT_EQ(profile->safeOptions().at("HostName"), "") << "an empty text keeps the key";
    host->optionValue.reset();
    tab.stringValueDidChange(*host);
    EXPECT_FALSE(profile->safeOptions().contains("HostName")) << "a cleared cell removes it";

    port->setOptionNumberValue(2222);
    tab.stringValueDidChange(*port);
    EXPECT_EQ(profile->safeOptions().at("Port"), "2222");

    tab.enumValueDidChange(*compression, std::string("no"));
    EXPECT_EQ(profile->safeOptions().at("Compression"), "no");
    tab.enumValueDidChange(*compression, std::nullopt);
    EXPECT_EQ(profile->safeOptions().at("Compression"), "no") << "no selected item: no change";
    tab.reapply();
    EXPECT_EQ(otherCompression->optionValue, "no");
    EXPECT_EQ(AdvancedEditing::choiceSelection(*compression), 1u);

    // A stored value the candidates lack shows no selection and stays until the user chooses.
    profile->setSafeOptions(velk::profiles::StringDictionary{{"Compression", "maybe"}, {"Port", "22"}});
    tab.reapply();
    EXPECT_FALSE(AdvancedEditing::choiceSelection(*compression));
    EXPECT_EQ(profile->safeOptions().at("Compression"), "maybe");

    // Removing rows: every named option goes; an option the profile lacks is still written back.
    const int before = changes;
    tab.deleteRows({compression.get(), host.get()});
    EXPECT_EQ(profile->safeOptions(), (velk::profiles::StringDictionary{{"Port", "22"}}));
    EXPECT_FALSE(otherCompression->optionValue) << "every row of the option follows";
    dispatch::drainMain();
    EXPECT_GT(changes, before);

    // Without a profile nothing changes.
    tab.setProfile(nullptr);
    port->optionValue = "1";
    tab.stringValueDidChange(*port);
    tab.deleteRows({port.get()});
    EXPECT_EQ(profile->safeOptions().at("Port"), "22");
}

TEST(SSHOptionsPresentation, CellsHeightsSelectionAndDoubleClicks)
{
    const auto config = smallCatalogue();
    AdvancedEditing tab(config);
    const auto& items = tab.topLevelItems();
    const auto& spacing = *items[0];
    const auto& group = *items[1];
    auto host = find(items, "Connection", "HostName");
    auto port = find(items, "Connection", "Port");
    auto compression = find(items, "Connection", "Compression");
    auto loose = find(items, "Other", "Loose");
    using Cell = AdvancedEditing::Cell;
    using Click = AdvancedEditing::DoubleClick;

    EXPECT_EQ(AdvancedEditing::heightOfRow(group), 30.0);
    EXPECT_EQ(AdvancedEditing::heightOfRow(*host), 20.0);
    EXPECT_EQ(AdvancedEditing::heightOfRow(spacing), 20.0);
    EXPECT_FALSE(AdvancedEditing::shouldSelect(group));
    EXPECT_FALSE(AdvancedEditing::shouldSelect(spacing));
    EXPECT_TRUE(AdvancedEditing::shouldSelect(*host));
    EXPECT_TRUE(AdvancedEditing::isExpandable(group));
    EXPECT_FALSE(AdvancedEditing::isExpandable(*host));

    struct Row
    {
        const SSHOptionOutlineViewItem* item;
        Cell key, value;
        Click keyClick, valueClick;
    };
    for (const auto& row :
         {Row{&group, Cell::keyGroup, Cell::valueGroup, Click::toggleGroup, Click::toggleGroup},
          Row{&spacing, Cell::whiteSpace, Cell::whiteSpace, Click::nothing, Click::nothing},
          Row{host.get(), Cell::key, Cell::stringValue, Click::nothing, Click::editValue},
          Row{port.get(), Cell::key, Cell::integerValue, Click::nothing, Click::editValue},
          Row{compression.get(), Cell::key, Cell::choiceValue, Click::nothing, Click::nothing},
          Row{loose.get(), Cell::key, Cell::none, Click::nothing, Click::nothing}})
    {
        SCOPED_TRACE(row.item->title());
        EXPECT_EQ(AdvancedEditing::cell(*row.item, 0), row.key);
        EXPECT_EQ(AdvancedEditing::cell(*row.item, 1), row.value);
        EXPECT_EQ(AdvancedEditing::cell(*row.item, 2), Cell::none);
        EXPECT_EQ(AdvancedEditing::doubleClick(*row.item, 0), row.keyClick);
        EXPECT_EQ(AdvancedEditing::doubleClick(*row.item, 1), row.valueClick);
    }

    EXPECT_EQ(AdvancedEditing::helpMarkdown(nullptr),
              velk::app::LocalizedStrings::profileSettingsQuickHelp());
    EXPECT_EQ(AdvancedEditing::helpMarkdown(host.get()), "## HostName\n\nThe real host name.");
    EXPECT_EQ(AdvancedEditing::helpMarkdown(port.get()), "## Port\n\n");
}
