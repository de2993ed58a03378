#pragma once
// The item identifiers of the touch bars: spelled once here. Linux has no touch bar; the touch-bar model
// of the window layer still identifies its items by these texts.

#include <string_view>

namespace velk::app::ui::touchbar
{

// The profile editor's items.
inline constexpr std::string_view Delete = "io.velkssh.touchbar-item.delete";
inline constexpr std::string_view Save = "io.velkssh.touchbar-item.save";
inline constexpr std::string_view Cancel = "io.velkssh.touchbar-item.cancel";
// A terminal tab's items.
inline constexpr std::string_view Reconnect = "io.velkssh.touchbar-item.reconnect";
inline constexpr std::string_view ShellReset = "io.velkssh.touchbar-item.shell.reset";
inline constexpr std::string_view ShellHardReset = "io.velkssh.touchbar-item.shell.hard-reset";
inline constexpr std::string_view ShellDownUpload = "io.velkssh.touchbar-item.shell.downupload";

} // namespace velk::app::ui::touchbar
