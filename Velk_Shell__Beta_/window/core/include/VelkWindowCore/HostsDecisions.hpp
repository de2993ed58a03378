#pragma once
// The hosts list's pure decisions: where a double click or connect opens a profile, which list actions
// are enabled, and what the hosts view's key monitor does with a key. The Qt layer translates its
// events into these flags through the application's one key mapping (Command is Super for mouse
// gestures and Ctrl+Shift on the keyboard).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::window
{

// Device-independent modifier flags, with the values the decisions were specified with.
enum ModifierFlag : std::uint32_t
{
    CapsLockFlag = 0x10000,
    ShiftFlag = 0x20000,
    ControlFlag = 0x40000,
    OptionFlag = 0x80000,
    CommandFlag = 0x100000,
    NumericPadFlag = 0x200000,
    HelpFlag = 0x400000,
    FunctionFlag = 0x800000,
};
using ModifierFlags = std::uint32_t;
// Bits 16 to 31 only.
[[nodiscard]] constexpr ModifierFlags deviceIndependent(ModifierFlags flags) { return flags & 0xffff0000u; }

enum class OpenPlace
{
    currentTab,
    newTab,
    newWindow,
};
struct OpenRequest
{
    OpenPlace place = OpenPlace::currentTab;
    // None: the preference `activeNewTabOrWindow` decides.
    std::optional<bool> activate;
    bool operator==(const OpenRequest&) const = default;
};

// The double click on a profile row: the modifiers compared exactly.
[[nodiscard]] OpenRequest doubleClickRequest(ModifierFlags flags, bool activeNewTabOrWindow,
                                             bool doubleClickOpensNewTab);
// `connect:`: Command opens a new tab, otherwise the current one.
[[nodiscard]] OpenRequest connectRequest(ModifierFlags flags);

// The list actions that menus and buttons validate.
enum class ListAction
{
    none,
    remove, // delete:
    copy,
    paste,
    connect,
    connectInCurrentTab,
    connectInNewTab,
    connectInNewWindow,
    markDefaultLocalProfile,
    other,
};
struct ListActionState
{
    std::size_t rows = 0; // clicked-or-selected rows
    bool hasFirstProfile = false;
    bool firstIsLocalShell = false;
    bool firstIsDefault = false;
    bool pasteboardHasProfiles = false;
};
struct Validation
{
    bool enabled = true;
    std::optional<bool> checked; // the item's state, where the action sets one
    bool operator==(const Validation&) const = default;
};
[[nodiscard]] Validation validateListAction(ListAction action, const ListActionState& state);

// --- The hosts view's key monitor --------------------------------------------------------------------

enum class HostsKey
{
    returnKey, // "\r" or "\n"
    upArrow,
    downArrow,
    letter, // the first character is an ASCII letter
    other,
};
enum class HostsFocus
{
    searchFieldEditor, // the search field is being edited
    table,             // the profile table (or the tag outline)
    otherText,         // another text field or text view
    none,              // the window has no focus widget
    other,
};
struct HostsKeyEvent
{
    bool windowIsKey = false;
    ModifierFlags flags = 0;
    HostsKey key = HostsKey::other;
    HostsFocus focus = HostsFocus::other;
    int tableSelectedRow = -1; // of the focused table
    bool searchFieldBeingEdited = false;
};
enum class HostsKeyDecision
{
    pass,
    passWithoutCommand, // Command-Return in the search field: Return goes on, the profile opens in a new tab
    focusSearchAndConsume,
    focusTableAndConsume,
    focusSearchAndPass, // a letter starts a search
};
[[nodiscard]] HostsKeyDecision hostsKeyDecision(const HostsKeyEvent& event);

// --- The hosts view's menu items ---------------------------------------------------------------------

// The hosts window's actions, as the menus name them by their selectors ("importHosts:", ...).
enum class HostsAction
{
    none,
    editHost,
    duplicateItem,
    toggleSidebar,
    newTag,
    exportAllHosts,
    importHosts,
    exportHosts,
    pinUnpinItems,
    newSSHProfile,
    newLocalProfile,
    newItem,
    performFindPanelAction,
    other,
};
// "importHosts:" for importHosts, and so on; "" for none and other.
[[nodiscard]] std::string_view selectorName(HostsAction action);
// The action of a selector; other for a selector the hosts window does not carry.
[[nodiscard]] HostsAction hostsActionNamed(std::string_view selector);
struct HostsMenuState
{
    bool tagPaneCollapsed = false;
    std::size_t clickedOrSelectedRows = 0;
    std::optional<std::string> selectedProfileName; // of the list's selected profile, when it has one
    std::size_t profiles = 0;                       // clicked-or-selected profiles
    bool anyProfileUnpinned = false;
    bool firstProfileIsDefault = false;
};
struct HostsMenuItem
{
    std::optional<std::string> title; // none: unchanged
    bool enabled = true;
    bool operator==(const HostsMenuItem&) const = default;
};
[[nodiscard]] HostsMenuItem validateHostsAction(HostsAction action, const HostsMenuState& state);

} // namespace velk::window
