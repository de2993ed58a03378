#pragma once
// The terminal tab's commands, free of any toolkit: which remote path a selection names, the command
// line that prepares a host for quick transfers, and how the tab validates its menu items.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::window
{

// The path a terminal selection names on the host: a selection of 1 to 1023 UTF-16 units on one line,
// shell-unescaped; a text starting with "/" or "~/" as it stands, any other inside the working
// directory; none without a working directory.
[[nodiscard]] std::optional<std::string> selectedRemotePath(
    const std::optional<std::string>& selectedText, std::int64_t selectedLength,
    const std::optional<std::string>& workingDirectory);

// The file the quick-transfer script writes in the remote home folder; a shell reads it at start.
inline constexpr std::string_view QuickTransferRcFile = ".shrc_Velk_Shell";

// What ".shrc_Velk_Shell" holds: a function that reports the working directory (OSC 7, file URL with
// the host name) before each prompt, hooked into bash's PROMPT_COMMAND or zsh's precmd functions once.
[[nodiscard]] std::string quickTransferRcText();
// The script typed into the remote shell: writes the file above and makes the shells' start-up files
// read it (once). Our own text: nothing is downloaded or run from elsewhere.
[[nodiscard]] std::string quickTransferScript();
// The whole line typed: `sh -c '<script>' && . "$HOME/.shrc_Velk_Shell"` and a line feed.
[[nodiscard]] std::string quickTransferCommand();

// What the tab knows when it validates a menu item.
struct ShellActionContext
{
    bool isSecureShell = false;
    // An SSH session whose last state is connected.
    bool connected = false;
    std::optional<std::string> remotePath;       // selectedRemotePath
    std::optional<std::string> workingDirectory; // the host's, as a path
};

struct ItemValidation
{
    bool enabled = true;
    // A new title; none keeps the item's.
    std::optional<std::string> title;
    // A check state; none keeps the item's.
    std::optional<bool> checked;
};

// The tab's answer for an item's action (a selector name such as "downloadFiles:"); every other action is
// enabled and unchanged. In a local shell what needs a host (connect, inspector, transfers) is disabled.
[[nodiscard]] ItemValidation validateShellAction(std::string_view action, const ShellActionContext& context);

} // namespace velk::window
