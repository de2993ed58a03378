#pragma once
// The application-wide notification names, posted through foundation::NotificationCenter by the
// subsystems and observed across them.

#include <string_view>

namespace velk::app::notifications
{

inline constexpr std::string_view CursorShapeDidChange = "VelkShellCursorShapeDidChangeNotificationName";
inline constexpr std::string_view FontDidChange = "VelkShellFontDidChangeNotificationName";
inline constexpr std::string_view ThinStrokesDidChange = "VelkShellThinStrokesDidChangeNotificationName";
// No object; the hosts window's profile list observes it.
inline constexpr std::string_view TagNameDidChange = "VelkSSHTagNameDidChangeNotificationName";
// User-info key "newState".
inline constexpr std::string_view SessionStateDidChange = "VelkSSHSessionStateDidChangeNotificationName";
// Object: the selected profile, or none.
inline constexpr std::string_view SelectedProfileDidChange =
    "VelkSSHSelectedProfileDidChangeNotificationName";
// Object: the selected tag, or none for all profiles.
inline constexpr std::string_view SelectedTagDidChange = "VelkSSHSelectedTagDidChangeNotificationName";
// Object: a Boolean, true when the tag pane is about to disappear.
inline constexpr std::string_view TagSidePaneDidCollapse = "VelkSSHTagSidePaneDidCollapseNotificationName";

} // namespace velk::app::notifications
