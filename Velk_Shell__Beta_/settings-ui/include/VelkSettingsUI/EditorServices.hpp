#pragma once
// What the profile editor and its tabs are made with: the store, the questions to the user and the
// shared services their fields reach.

#include <VelkSettingsCore/ProfileEditor.hpp>
#include <VelkSettingsCore/SyncPauseCounter.hpp>

#include <VelkProfiles/AppGroupContainer.hpp>
#include <VelkProfiles/SSHClientConfig.hpp>
#include <VelkProfiles/UserInteraction.hpp>

#include <DeroData/PersistentContainer.hpp>
#include <Foundation/UserDefaults.hpp>

#include <VavuDud/ThemeManager.hpp>

namespace velk::settings::ui
{

// What the editor and its tabs are made with.
struct EditorServices
{
    derodata::PersistentContainer& store;
    profiles::UserInteraction& interaction;
    SyncPauseCounter& syncPause;
    profiles::AppGroupContainer& container;
    foundation::UserDefaults& defaults;
    const profiles::SSHClientConfig& catalogue;
    vavudud::view::ThemeManager& themes;
};

} // namespace velk::settings::ui
