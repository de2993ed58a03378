#pragma once
// The preferences panes over a real VelkPreferences whose user-defaults file lies in a temporary
// $XDG_CONFIG_HOME, scripted panels and alerts, a recording workspace and a notification center of the
// test's own.

#include <VelkSettingsCore/IdentitiesPane.hpp>

#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkProfiles/VelkSync.hpp>

#include <Foundation/NotificationCenter.hpp>
#include <Foundation/UserDefaults.hpp>
#include <Logging/Logging.hpp>

#include <ScriptedInteraction.hpp>
#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velk::test
{

struct RecordingWorkspace : settings::Workspace
{
    std::vector<std::vector<std::filesystem::path>> revealed;
    void activateFileViewerSelecting(const std::vector<std::filesystem::path>& files) override
    {
        revealed.push_back(files);
    }
};

// A VelkSync over the test's store with the real sync engine, its log silenced; recovery files go to
// `folder`. The caller tears it down.
inline std::shared_ptr<profiles::VelkSync> makeTestSync(profiles::ProfileStack& store,
                                                        const std::filesystem::path& folder)
{
    profiles::VelkSync::Environment environment;
    environment.container = &store;
    environment.engine = profiles::SyncEngine::standard();
    environment.logHandler = std::make_shared<logging::CallbackHandler>([](const logging::Record&) {});
    environment.recoveryFolder = folder;
    return profiles::VelkSync::make(environment);
}

// Every notification posted on a center, in order.
class NotificationRecorder
{
  public:
    explicit NotificationRecorder(foundation::NotificationCenter& center)
        : token_(center.addObserver({}, nullptr, nullptr,
                                    [this](const foundation::Notification& note) { posted.push_back(note); }))
    {
    }
    [[nodiscard]] std::size_t count(std::string_view name) const
    {
        return static_cast<std::size_t>(
            std::count_if(posted.begin(), posted.end(), [&](const auto& note) { return note.name == name; }));
    }
    std::vector<foundation::Notification> posted;

  private:
    foundation::ObserverToken token_;
};

class PreferencesFixture : public ::testing::Test
{
  protected:
    static constexpr const char* DefaultsName = "io.velkssh.shell-beta";

    // A new VelkPreferences over a new reading of the file, as the next launch would see it.
    struct Reread
    {
        std::unique_ptr<foundation::UserDefaults> defaults;
        std::unique_ptr<profiles::VelkPreferences> preferences;
        profiles::VelkPreferences* operator->() const { return preferences.get(); }
    };
    Reread reread() const
    {
        Reread fresh;
        fresh.defaults = foundation::UserDefaults::named(DefaultsName);
        fresh.preferences = std::make_unique<profiles::VelkPreferences>(*fresh.defaults, shellOutput());
        return fresh;
    }
    std::filesystem::path shellOutput() const { return home.path() / "ShellOutput"; }
    // A folder that exists, as the folder panels answer.
    std::filesystem::path folder(const std::string& name) const
    {
        auto path = home.path() / name;
        std::filesystem::create_directories(path);
        return path;
    }

    TempHome home;
    std::unique_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::named(DefaultsName);
    profiles::VelkPreferences preferences{*defaults, shellOutput()};
    ScriptedInteraction ui;
    RecordingWorkspace workspace;
    foundation::NotificationCenter center;
    NotificationRecorder notes{center};
};

} // namespace velk::test
