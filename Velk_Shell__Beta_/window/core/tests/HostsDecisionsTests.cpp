#include <VelkWindowCore/HostRowObject.hpp>
#include <VelkWindowCore/HostsDecisions.hpp>
#include <VelkWindowCore/SectionedTable.hpp>

#include <gtest/gtest.h>

namespace
{

using namespace velk::window;

TEST(SectionedTable, MapsRowsToSectionsAndRows)
{
    const std::vector<std::size_t> counts{3, 2};
    EXPECT_EQ(sectionAndRow(counts, 3), (SectionAndRow{1, 0}));
    EXPECT_EQ(sectionAndRow(counts, 4), (SectionAndRow{1, 1}));
    EXPECT_EQ(sectionAndRow(counts, 2), (SectionAndRow{0, 2}));
    EXPECT_EQ(sectionAndRow(counts, 9), (SectionAndRow{0, 0})); // beyond the end
    EXPECT_EQ(numberOfSectionedRows(counts), 5U);
    EXPECT_EQ(numberOfSectionedRows({}), 0U);

    // The running model of profile counts per section.
    const std::vector<std::size_t> profiles{2, 1};
    EXPECT_EQ(rowOfItem(profiles, 0, 0), 1U);
    EXPECT_EQ(rowOfItem(profiles, 1, 0), 4U);
    EXPECT_EQ(rowOfItem(profiles, 2, 0), 5U); // past the last section: after the last row
    EXPECT_EQ(rowOfItem({}, 0, 0), 0U);
    EXPECT_EQ(headerRow(profiles, 1), 3U);
    EXPECT_EQ(headerRow(profiles, 5), 5U);
}

TEST(SectionedTable, CellsHeightsAndRowActions)
{
    EXPECT_EQ(headerCell("Pinned", 1), ProfileCell::pinnedSection);
    EXPECT_EQ(headerCell("Unpinned", 2), ProfileCell::unpinnedSection);
    EXPECT_EQ(headerCell(std::nullopt, 1), ProfileCell::unpinnedHiddenSection);
    EXPECT_STREQ(cellIdentifier(ProfileCell::unpinnedHiddenSection), "UnpinnedHiddenSectionCellView");
    EXPECT_EQ(profileSectionIndexTitle("1"), "Pinned");
    EXPECT_EQ(profileSectionIndexTitle("0"), "Unpinned");
    EXPECT_DOUBLE_EQ(rowHeight(ProfileCell::unpinnedHiddenSection, 40, 24), 0.1);
    EXPECT_DOUBLE_EQ(rowHeight(ProfileCell::profile, 40, 24), 40);
    EXPECT_DOUBLE_EQ(rowHeight(ProfileCell::profile, 10, 24), 24);
    EXPECT_DOUBLE_EQ(rowHeight(std::nullopt, 40, 24), 0);

    using A = RowAction;
    EXPECT_EQ(rowActions(false, false, false, true, RowEdge::leading),
              (std::vector<A>{A::settings, A::unpin}));
    EXPECT_EQ(rowActions(false, false, false, false, RowEdge::trailing),
              (std::vector<A>{A::duplicate, A::remove}));
    // The default profile can be neither pinned nor deleted.
    EXPECT_EQ(rowActions(false, false, true, true, RowEdge::leading), (std::vector<A>{A::settings}));
    EXPECT_EQ(rowActions(false, false, true, true, RowEdge::trailing), (std::vector<A>{A::duplicate}));
    EXPECT_TRUE(rowActions(true, false, false, false, RowEdge::leading).empty());
    EXPECT_TRUE(rowActions(false, true, false, false, RowEdge::trailing).empty());
}

TEST(SectionedTable, ClickedOrSelectedRows)
{
    EXPECT_EQ(clickedOrSelectedRows(4, {1, 2}), std::vector<int>{4});
    EXPECT_EQ(clickedOrSelectedRows(2, {2, 1}), (std::vector<int>{1, 2}));
    EXPECT_EQ(clickedOrSelectedRows(-1, {3}), std::vector<int>{3});
    EXPECT_EQ(clickedOrSelectedRow(4, {1}), 4);
    EXPECT_EQ(clickedOrSelectedRow(-1, {}), -1);
}

struct DoubleClickCase
{
    const char* name;
    ModifierFlags flags;
    bool active;
    bool opensNewTab;
    OpenRequest expected;
};

class DoubleClick : public testing::TestWithParam<DoubleClickCase>
{
};

TEST_P(DoubleClick, OpensWhereTheModifiersSay)
{
    const auto& c = GetParam();
    EXPECT_EQ(doubleClickRequest(c.flags, c.active, c.opensNewTab), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DoubleClick,
    testing::Values(
        DoubleClickCase{"plain", 0, true, false, {OpenPlace::currentTab, std::nullopt}},
        DoubleClickCase{"plainNewTabPreference", 0, true, true, {OpenPlace::newTab, std::nullopt}},
        DoubleClickCase{"command", CommandFlag, true, false, {OpenPlace::newTab, true}},
        DoubleClickCase{"commandInactive", CommandFlag, false, false, {OpenPlace::newTab, false}},
        DoubleClickCase{"commandShift", CommandFlag | ShiftFlag, true, false, {OpenPlace::newTab, false}},
        DoubleClickCase{"commandOption", CommandFlag | OptionFlag, true, false, {OpenPlace::newWindow, true}},
        DoubleClickCase{"commandOptionShift",
                        CommandFlag | OptionFlag | ShiftFlag,
                        true,
                        false,
                        {OpenPlace::newWindow, false}},
        // Exact comparison: anything else held with them is a plain double click.
        DoubleClickCase{
            "commandControl", CommandFlag | ControlFlag, true, false, {OpenPlace::currentTab, {}}},
        DoubleClickCase{"commandCapsLock", CommandFlag | CapsLockFlag, true, true, {OpenPlace::newTab, {}}},
        DoubleClickCase{"shiftAlone", ShiftFlag, true, false, {OpenPlace::currentTab, {}}},
        // Device-dependent bits do not count.
        DoubleClickCase{"commandWithLowBits", CommandFlag | 0x8, true, false, {OpenPlace::newTab, true}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ListActions, ValidationTable)
{
    ListActionState none;
    ListActionState defaultLocal{1, true, true, true, false};
    ListActionState ssh{1, true, false, false, true};
    ListActionState three{3, true, false, false, false};
    ListActionState headerOnly{1, false, false, false, false};

    EXPECT_FALSE(validateListAction(ListAction::remove, none).enabled);
    EXPECT_FALSE(validateListAction(ListAction::remove, defaultLocal).enabled);
    EXPECT_TRUE(validateListAction(ListAction::remove, headerOnly).enabled);
    EXPECT_TRUE(validateListAction(ListAction::copy, three).enabled);
    EXPECT_FALSE(validateListAction(ListAction::connectInCurrentTab, three).enabled);
    EXPECT_TRUE(validateListAction(ListAction::connect, ssh).enabled);
    EXPECT_TRUE(validateListAction(ListAction::paste, ssh).enabled);
    EXPECT_FALSE(validateListAction(ListAction::paste, three).enabled);
    EXPECT_EQ(validateListAction(ListAction::markDefaultLocalProfile, defaultLocal),
              (Validation{false, true}));
    EXPECT_EQ(validateListAction(ListAction::markDefaultLocalProfile, ssh), (Validation{false, false}));
    EXPECT_EQ(
        validateListAction(ListAction::markDefaultLocalProfile, ListActionState{1, true, true, false, false}),
        (Validation{true, false}));
    EXPECT_EQ(connectRequest(CommandFlag | ShiftFlag), (OpenRequest{OpenPlace::newTab, std::nullopt}));
    EXPECT_EQ(connectRequest(ShiftFlag), (OpenRequest{OpenPlace::currentTab, std::nullopt}));
}

struct KeyCase
{
    const char* name;
    HostsKeyEvent event;
    HostsKeyDecision expected;
};

class HostsKeys : public testing::TestWithParam<KeyCase>
{
};

TEST_P(HostsKeys, Decide) { EXPECT_EQ(hostsKeyDecision(GetParam().event), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, HostsKeys,
    testing::Values(
        KeyCase{"letterOnTable",
                {true, 0, HostsKey::letter, HostsFocus::table, 3, false},
                HostsKeyDecision::focusSearchAndPass},
        KeyCase{"shiftLetterOnTable",
                {true, ShiftFlag, HostsKey::letter, HostsFocus::table, 3, false},
                HostsKeyDecision::focusSearchAndPass},
        KeyCase{"letterInSearch",
                {true, 0, HostsKey::letter, HostsFocus::searchFieldEditor, -1, true},
                HostsKeyDecision::pass},
        KeyCase{"letterInOtherText",
                {true, 0, HostsKey::letter, HostsFocus::otherText, -1, false},
                HostsKeyDecision::pass},
        KeyCase{"commandLetter",
                {true, CommandFlag, HostsKey::letter, HostsFocus::table, 0, false},
                HostsKeyDecision::pass},
        KeyCase{"optionLetter",
                {true, OptionFlag, HostsKey::letter, HostsFocus::table, 0, false},
                HostsKeyDecision::pass},
        KeyCase{"otherWindowKey",
                {false, 0, HostsKey::letter, HostsFocus::table, 0, false},
                HostsKeyDecision::pass},
        KeyCase{"upOnFirstRow",
                {true, NumericPadFlag | FunctionFlag, HostsKey::upArrow, HostsFocus::table, 0, false},
                HostsKeyDecision::focusSearchAndConsume},
        KeyCase{"upOnOtherRow",
                {true, 0, HostsKey::upArrow, HostsFocus::table, 2, false},
                HostsKeyDecision::pass},
        KeyCase{"shiftUp",
                {true, ShiftFlag, HostsKey::upArrow, HostsFocus::table, 0, false},
                HostsKeyDecision::pass},
        KeyCase{"downInSearch",
                {true, 0, HostsKey::downArrow, HostsFocus::searchFieldEditor, -1, true},
                HostsKeyDecision::focusTableAndConsume},
        KeyCase{"downWithoutFocus",
                {true, 0, HostsKey::downArrow, HostsFocus::none, -1, false},
                HostsKeyDecision::focusTableAndConsume},
        KeyCase{"commandReturnInSearch",
                {true, CommandFlag, HostsKey::returnKey, HostsFocus::searchFieldEditor, -1, true},
                HostsKeyDecision::passWithoutCommand},
        KeyCase{"commandShiftReturn",
                {true, CommandFlag | ShiftFlag, HostsKey::returnKey, HostsFocus::searchFieldEditor, -1, true},
                HostsKeyDecision::pass}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(HostsMenu, TitlesAndValidation)
{
    HostsMenuState three;
    three.clickedOrSelectedRows = 3;
    three.profiles = 3;
    three.anyProfileUnpinned = true;
    EXPECT_EQ(validateHostsAction(HostsAction::exportHosts, three),
              (HostsMenuItem{"Export 3 Profiles…", true}));
    EXPECT_EQ(validateHostsAction(HostsAction::pinUnpinItems, three), (HostsMenuItem{"Pin", true}));

    HostsMenuState one;
    one.clickedOrSelectedRows = 1;
    one.selectedProfileName = "web";
    one.profiles = 1;
    EXPECT_EQ(validateHostsAction(HostsAction::exportHosts, one), (HostsMenuItem{"Export “web”…", true}));
    EXPECT_EQ(validateHostsAction(HostsAction::pinUnpinItems, one), (HostsMenuItem{"Unpin", true}));

    HostsMenuState empty;
    empty.tagPaneCollapsed = true;
    EXPECT_EQ(validateHostsAction(HostsAction::exportHosts, empty), (HostsMenuItem{"Export…", false}));
    EXPECT_EQ(validateHostsAction(HostsAction::toggleSidebar, empty), (HostsMenuItem{"Show Tags", true}));
    EXPECT_FALSE(validateHostsAction(HostsAction::pinUnpinItems, empty).enabled);

    HostsMenuState defaultFirst = one;
    defaultFirst.firstProfileIsDefault = true;
    EXPECT_FALSE(validateHostsAction(HostsAction::pinUnpinItems, defaultFirst).enabled);

    // The menus name actions by selector; an unknown one is left alone and enabled.
    for (auto action : {HostsAction::importHosts, HostsAction::exportHosts, HostsAction::newItem,
                        HostsAction::performFindPanelAction, HostsAction::toggleSidebar})
        EXPECT_EQ(hostsActionNamed(selectorName(action)), action);
    EXPECT_EQ(hostsActionNamed("exportAllHosts:"), HostsAction::exportAllHosts);
    EXPECT_EQ(hostsActionNamed("copy:"), HostsAction::other);
    EXPECT_EQ(hostsActionNamed(""), HostsAction::none);
    EXPECT_EQ(validateHostsAction(hostsActionNamed("copy:"), empty), HostsMenuItem{});
}

TEST(HostRow, HostNotation)
{
    EXPECT_EQ(hostNotation("fe80::1", 22, std::nullopt), "[fe80::1] : 22");
    EXPECT_EQ(hostNotation("[fe80::1]", 22, std::nullopt), "[fe80::1] : 22");
    EXPECT_EQ(hostNotation("web.example", 2222, "ann"), "ann@web.example : 2222");
    EXPECT_EQ(hostNotation(std::nullopt, 22, std::nullopt), " : 22");
}

} // namespace
