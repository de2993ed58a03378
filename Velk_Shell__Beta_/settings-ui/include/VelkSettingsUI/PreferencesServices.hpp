#pragma once
// What the preferences window's panes work with. Main thread.

#include <VelkSettingsCore/FontSettings.hpp>
#include <VelkSettingsCore/IdentitiesPane.hpp>

#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkProfiles/VelkSync.hpp>

#include <Foundation/NotificationCenter.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace velk::settings::ui
{

// What the panes work with; the application's come from standardPreferencesServices(), tests give
// their own.
struct PreferencesServices
{
    profiles::VelkPreferences& preferences;
    profiles::UserInteraction& interaction;
    foundation::NotificationCenter& center;
    Workspace& workspace;
    std::function<void(const std::string& url)> openURL;
    profiles::ProfileStack& store;
    profiles::VelkSync& sync;
    IdentitiesPane::Environment identities;
    // The installed fixed-pitch fonts, asked anew for every font sheet.
    std::function<std::unique_ptr<FixedPitchFontCatalog>()> fontCatalog;
    // The wall clock the Sync pane measures the last sync against.
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
};

} // namespace velk::settings::ui
