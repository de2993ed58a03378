#include <AppKit/TouchBar.hpp>

#include <gtest/gtest.h>

TEST(TouchBar, ItemsStartEnabledAndUnknownItemsAreRefused)
{
    appkit::TouchBar bar("io.velkssh.touchbar.terminal", {"a", "b"});
    EXPECT_EQ(bar.isEnabled("a"), true);
    EXPECT_TRUE(bar.setEnabled("b", false));
    EXPECT_EQ(bar.isEnabled("b"), false);
    EXPECT_FALSE(bar.setEnabled("c", false));
    EXPECT_EQ(bar.isEnabled("c"), std::nullopt);
}

TEST(TouchBar, ValidationWalksGroupsPopoversAndPressAndHoldBars)
{
    using Item = appkit::TouchBarItem;
    auto control = [](std::string identifier, std::string action) {
        Item item;
        item.identifier = std::move(identifier);
        item.action = std::move(action);
        return item;
    };
    auto group = std::make_shared<appkit::TouchBar>("group");
    group->addItem(control("grouped", "copy:"));
    auto popover = std::make_shared<appkit::TouchBar>("popover");
    popover->addItem(control("in-popover", "copy:"));
    auto pressAndHold = std::make_shared<appkit::TouchBar>("press-and-hold");
    pressAndHold->addItem(control("held", "copy:"));
    auto hidden = std::make_shared<appkit::TouchBar>("hidden");
    hidden->visible = false;
    hidden->addItem(control("in-hidden-bar", "copy:"));

    appkit::TouchBar bar("top");
    bar.addItem(control("plain", "copy:"));
    bar.addItem(control("no-action", ""));
    bar.addItem(control("unanswered", "paste:"));
    Item invisible = control("invisible", "copy:");
    invisible.visible = false;
    bar.addItem(invisible);
    Item label = control("label", "copy:");
    label.viewIsControl = false;
    bar.addItem(label);
    Item groupItem;
    groupItem.identifier = "group-item";
    groupItem.kind = Item::Kind::group;
    groupItem.groupTouchBar = group;
    bar.addItem(groupItem);
    Item popoverItem;
    popoverItem.identifier = "popover-item";
    popoverItem.kind = Item::Kind::popover;
    popoverItem.popoverTouchBar = popover;
    popoverItem.pressAndHoldTouchBar = pressAndHold;
    bar.addItem(popoverItem);
    Item hiddenGroup = groupItem;
    hiddenGroup.identifier = "hidden-group";
    hiddenGroup.groupTouchBar = hidden;
    bar.addItem(hiddenGroup);

    // "copy:" is disabled; nobody answers for "paste:".
    std::vector<std::string> asked;
    appkit::validateTouchBars({nullptr, &bar}, [&](const Item& item) -> std::optional<bool> {
        asked.push_back(item.identifier);
        if (item.action == "copy:")
            return false;
        return std::nullopt;
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"plain", "unanswered", "grouped", "in-popover", "held"}));
    EXPECT_EQ(bar.isEnabled("plain"), false);
    EXPECT_EQ(bar.isEnabled("unanswered"), true);
    EXPECT_EQ(bar.isEnabled("invisible"), true);
    EXPECT_EQ(group->isEnabled("grouped"), false);
    EXPECT_EQ(popover->isEnabled("in-popover"), false);
    EXPECT_EQ(pressAndHold->isEnabled("held"), false);
    EXPECT_EQ(hidden->isEnabled("in-hidden-bar"), true);

    // A hidden bar is left alone altogether.
    bar.visible = false;
    bar.setEnabled("plain", true);
    appkit::validateTouchBar(bar, [](const Item&) { return std::optional<bool>(false); });
    EXPECT_EQ(bar.isEnabled("plain"), true);
}
