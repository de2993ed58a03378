#include <VelkWindowCore/HostsDecisions.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

namespace velk::window
{

using app::LocalizedStrings;

OpenRequest doubleClickRequest(ModifierFlags flags, bool activeNewTabOrWindow, bool doubleClickOpensNewTab)
{
    switch (deviceIndependent(flags))
    {
        case CommandFlag: return {OpenPlace::newTab, activeNewTabOrWindow};
        case CommandFlag | ShiftFlag: return {OpenPlace::newTab, !activeNewTabOrWindow};
        case CommandFlag | OptionFlag: return {OpenPlace::newWindow, activeNewTabOrWindow};
        case CommandFlag | OptionFlag | ShiftFlag: return {OpenPlace::newWindow, !activeNewTabOrWindow};
        default: break;
    }
    if (doubleClickOpensNewTab)
        return {OpenPlace::newTab, std::nullopt};
    return {OpenPlace::currentTab, std::nullopt};
}

OpenRequest connectRequest(ModifierFlags flags)
{
    if (flags & CommandFlag)
        return {OpenPlace::newTab, std::nullopt};
    return {OpenPlace::currentTab, std::nullopt};
}

Validation validateListAction(ListAction action, const ListActionState& state)
{
    switch (action)
    {
        case ListAction::none: return {};
        case ListAction::remove:
            return {state.rows > 0 && !(state.hasFirstProfile && state.firstIsDefault), {}};
        case ListAction::copy:
        case ListAction::connectInNewTab:
        case ListAction::connectInNewWindow: return {state.rows > 0, {}};
        case ListAction::paste: return {state.pasteboardHasProfiles, {}};
        case ListAction::connect:
        case ListAction::connectInCurrentTab: return {state.rows == 1, {}};
        case ListAction::markDefaultLocalProfile:
            return {state.hasFirstProfile && state.firstIsLocalShell && !state.firstIsDefault,
                    state.hasFirstProfile && state.firstIsLocalShell && state.firstIsDefault};
        case ListAction::other: return {};
    }
    return {};
}

HostsKeyDecision hostsKeyDecision(const HostsKeyEvent& event)
{
    if (!event.windowIsKey)
        return HostsKeyDecision::pass;
    const ModifierFlags flags = deviceIndependent(event.flags);
    // Arrow keys carry the numeric-pad and Function flags: those are allowed.
    const ModifierFlags arrowForbidden =
        CapsLockFlag | ShiftFlag | ControlFlag | OptionFlag | CommandFlag | HelpFlag | 0xff000000u;
    if (event.key == HostsKey::returnKey && flags == CommandFlag && event.searchFieldBeingEdited &&
        event.focus == HostsFocus::searchFieldEditor)
        return HostsKeyDecision::passWithoutCommand;
    if (event.key == HostsKey::upArrow && (flags & arrowForbidden) == 0 && event.focus == HostsFocus::table &&
        event.tableSelectedRow == 0)
        return HostsKeyDecision::focusSearchAndConsume;
    if (event.key == HostsKey::downArrow && (flags & arrowForbidden) == 0 &&
        (event.focus == HostsFocus::searchFieldEditor ||
         (!event.searchFieldBeingEdited && event.focus == HostsFocus::none)))
        return HostsKeyDecision::focusTableAndConsume;
    const ModifierFlags letterForbidden =
        ControlFlag | OptionFlag | CommandFlag | HelpFlag | FunctionFlag | 0xff000000u;
    if (event.key == HostsKey::letter && (flags & letterForbidden) == 0)
    {
        if (event.focus == HostsFocus::searchFieldEditor || event.focus == HostsFocus::otherText)
            return HostsKeyDecision::pass;
        return HostsKeyDecision::focusSearchAndPass;
    }
    return HostsKeyDecision::pass;
}

namespace
{

constexpr std::pair<HostsAction, std::string_view> Selectors[] = {
    {HostsAction::editHost, "editHost:"},
    {HostsAction::duplicateItem, "duplicateItem:"},
    {HostsAction::toggleSidebar, "toggleSidebar:"},
    {HostsAction::newTag, "newTag:"},
    {HostsAction::exportAllHosts, "exportAllHosts:"},
    {HostsAction::importHosts, "importHosts:"},
    {HostsAction::exportHosts, "exportHosts:"},
    {HostsAction::pinUnpinItems, "pinUnpinItems:"},
    {HostsAction::newSSHProfile, "newSSHProfile:"},
    {HostsAction::newLocalProfile, "newLocalProfile:"},
    {HostsAction::newItem, "newItem:"},
    {HostsAction::performFindPanelAction, "performFindPanelAction:"},
};

} // namespace

std::string_view selectorName(HostsAction action)
{
    for (const auto& [known, name] : Selectors)
        if (known == action)
            return name;
    return {};
}

HostsAction hostsActionNamed(std::string_view selector)
{
    if (selector.empty())
        return HostsAction::none;
    for (const auto& [action, name] : Selectors)
        if (name == selector)
            return action;
    return HostsAction::other;
}

HostsMenuItem validateHostsAction(HostsAction action, const HostsMenuState& state)
{
    switch (action)
    {
        case HostsAction::none:
        case HostsAction::editHost:
        case HostsAction::newTag:
        case HostsAction::newSSHProfile:
        case HostsAction::newLocalProfile:
        case HostsAction::newItem:
        case HostsAction::performFindPanelAction:
        case HostsAction::other: return {};
        case HostsAction::duplicateItem: return {LocalizedStrings::profileMenuItemDuplicate(), true};
        case HostsAction::toggleSidebar:
            return {state.tagPaneCollapsed ? LocalizedStrings::commonActionShowTags()
                                           : LocalizedStrings::commonActionHideTags(),
                    true};
        case HostsAction::exportAllHosts: return {LocalizedStrings::profileMenuItemExportAll(), true};
        case HostsAction::importHosts: return {LocalizedStrings::profileMenuItemImport(), true};
        case HostsAction::exportHosts: {
            const std::size_t n = state.clickedOrSelectedRows;
            std::string title;
            if (n >= 2)
                title = app::formatString(LocalizedStrings::profileMenuItemExportMultiple(), {n});
            else if (state.selectedProfileName)
                title = app::formatString(LocalizedStrings::profileMenuItemExportSingle(),
                                          {*state.selectedProfileName});
            else
                title = LocalizedStrings::profileMenuItemExportDefault();
            return {title, n > 0};
        }
        case HostsAction::pinUnpinItems:
            return {state.anyProfileUnpinned ? LocalizedStrings::commonActionPin()
                                             : LocalizedStrings::commonActionUnpin(),
                    state.profiles > 0 && !state.firstProfileIsDefault};
    }
    return {};
}

} // namespace velk::window
