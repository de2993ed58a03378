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
