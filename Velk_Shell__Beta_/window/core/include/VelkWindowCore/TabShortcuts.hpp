#pragma once
// The application's own key handling before menus and windows see a key: Ctrl+Shift with a digit key
// selects a tab of the front window's tab group by position (the Command-digit of the original design;
// see the key mapping of the application), 9 always the last tab, 0 the tenth.

#include <cstddef>
#include <optional>

namespace velk::window
{

struct TabKey
{
    // The digit as written on the key (read from the key, not from the text it types: Shift changes it).
    std::optional<int> digit;
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;
};

// The index of the tab to select, none when the key passes on: no digit, other modifiers, the preference
// off, a lone window, or a position past the last tab (9 excepted).
[[nodiscard]] std::optional<std::size_t> tabIndexForKey(const TabKey& key, bool preferenceOn,
                                                        std::size_t tabCount);

} // namespace velk::window
