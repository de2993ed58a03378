/*
 * Builds the Tabs pane's double-click hint texts and its tab-title choice on top of
 * VelkPreferences. The constructor reports the four texts right away and again on each change of
 * activeNewTabOrWindow. The title index maps to and from alwaysUseHostNameAsTabTitle.
 */
#include <VelkSettingsCore/TabsPreferences.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

namespace velk::settings
{

DoubleClickTexts doubleClickTexts(bool activeNewTabOrWindow)
{
    using app::LocalizedStrings;
    const auto& activeTab = LocalizedStrings::preferencesTabsConnectActiveInNewTab();
    const auto& tab = LocalizedStrings::preferencesTabsConnectInNewTab();
    const auto& window = LocalizedStrings::preferencesTabsConnectInNewWindow();
    const auto& activeWindow = LocalizedStrings::preferencesTabsConnectActiveInNewWindow();
    // When new tabs or windows become active, the plain and shift texts swap, and so do the option
    // pair: true gives plain the active-tab text and shift the ordinary one.
    if (activeNewTabOrWindow)
        return {activeTab, tab, activeWindow, window};
    return {tab, activeTab, window, activeWindow};
}

TabsPreferences::TabsPreferences(profiles::VelkPreferences& preferences, ShowTexts show)
    : preferences_(preferences)
{
    // The lambda holds preferences by reference, so the preferences object must outlive this pane
    // and its observer.
    auto report = [&preferences, show = std::move(show)] {
        show(doubleClickTexts(preferences.activeNewTabOrWindow()));
    };
    report();
    // The observer token lives in a member, so the callback ends with the pane, as
    // NoTextsAfterThePaneWent checks.
    activeTabOrWindowObserver_ = preferences_.observe("activeNewTabOrWindow", report);
}

int TabsPreferences::tabTitleIndex() const
{
    return preferences_.alwaysUseHostNameAsTabTitle() ? TabTitleHostNameIndex : TabTitleOrdinaryIndex;
}

void TabsPreferences::changeTabTitleMode(int selectedIndex)
{
    preferences_.setAlwaysUseHostNameAsTabTitle(selectedIndex == TabTitleHostNameIndex);
}

} // namespace velk::settings
