/*
 * Maps a Control+Shift+digit key to a zero-based tab index, or to nothing when the preference is
 * off, the modifiers differ or no such tab exists.
 */
#include <VelkWindowCore/TabShortcuts.hpp>

namespace velk::window
{

std::optional<std::size_t> tabIndexForKey(const TabKey& key, bool preferenceOn, std::size_t tabCount)
{
    if (!preferenceOn || !key.digit || *key.digit < 0 || *key.digit > 9)
        return std::nullopt;
    if (!key.control || !key.shift || key.alt || key.meta)
        return std::nullopt;
    if (tabCount == 0)
        return std::nullopt;
    // Digit 9 always picks the last tab and 0 picks the tenth; for example, 3 gives index 2.
    if (*key.digit == 9)
        return tabCount - 1;
    const std::size_t index = *key.digit == 0 ? 9 : static_cast<std::size_t>(*key.digit - 1);
    if (index >= tabCount)
        return std::nullopt;
    return index;
}

} // namespace velk::window
