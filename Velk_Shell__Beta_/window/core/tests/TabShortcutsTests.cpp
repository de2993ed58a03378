/*
 * Checks which tab index, if any, tabIndexForKey picks for a key chord, given the tab-number
 * preference and the tab count.
 */
#include <VelkWindowCore/TabShortcuts.hpp>

#include <gtest/gtest.h>

namespace
{

using velk::window::tabIndexForKey;
using velk::window::TabKey;

// Sets the digit and the first two modifier flags, the Ctrl+Shift chord, with the last two flags
// off.
TabKey chord(int digit) { return TabKey{digit, true, true, false, false}; }

TEST(TabShortcuts, CtrlShiftDigitsSelectByPosition)
{
    struct Case
    {
        TabKey key;
        bool preference;
        std::size_t tabs;
        std::optional<std::size_t> index;
    };
    // Digit 9 picks the last tab whatever the count, and 0 picks the tenth: it gives index 9 with
    // 10 tabs and nothing with 9.
    const Case cases[] = {
        {chord(1), true, 3, 0},
        {chord(2), true, 3, 1},
        {chord(9), true, 3, 2},  // always the last
        {chord(4), true, 3, {}}, // past the last: passes on
        {chord(0), true, 10, 9},
        {chord(0), true, 9, {}},
        {chord(1), false, 3, {}},                            // preference off
        {chord(1), true, 0, {}},                             // a lone window
        {TabKey{1, true, false, false, false}, true, 3, {}}, // Ctrl alone goes to the host
        {TabKey{1, true, true, true, false}, true, 3, {}},
        {TabKey{1, true, true, false, true}, true, 3, {}},
        {TabKey{std::nullopt, true, true, false, false}, true, 3, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tabIndexForKey(c.key, c.preference, c.tabs), c.index)
            << c.key.digit.value_or(-1) << " " << c.preference << " " << c.tabs;
}

} // namespace
