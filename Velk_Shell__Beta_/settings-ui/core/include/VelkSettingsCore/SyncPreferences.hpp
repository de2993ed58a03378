#pragma once
// The Sync pane of the preferences window: choosing no sync, iCloud or a folder (with the confirmations
// and the folder panel), starting and stopping VelkSync to match, and the relative time of the last
// merge of the running service ("Never" before its first), refreshed every second on a dispatch timer of
// the main queue. Main thread only.

#include <VelkProfiles/UserInteraction.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkProfiles/VelkSync.hpp>

#include <Dispatch/Source.hpp>
#include <Foundation/ObserverToken.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace velk::settings
{

// What the pane's layout shows for a service.
struct SyncControls
{
    bool showFolderPathControl = false;
    bool showLastSyncedLabel = false;
    double lastSyncedLabelTopSpacing = 8.0; // leaves room for the folder path control when larger

    friend bool operator==(const SyncControls&, const SyncControls&) = default;
};

[[nodiscard]] SyncControls syncControls(profiles::VelkSync::ServiceType type);
// "None", "iCloud", "Folder".
[[nodiscard]] const std::string& syncServiceName(profiles::VelkSync::ServiceType type);
// The relative phrase of `moment` seen from `now` in the default locale ("5 seconds ago").
[[nodiscard]] std::string relativeMoment(std::chrono::system_clock::time_point moment,
                                         std::chrono::system_clock::time_point now);

// The widgets the pane drives. Main thread.
class SyncPreferencesView
{
  public:
    virtual ~SyncPreferencesView() = default;
    // Selects the service pop-up's item of this tag.
    virtual void selectServiceTag(int tag) = 0;
    virtual void showControls(const SyncControls& controls) = 0;
    virtual void showLastSyncedMoment(const std::string& text) = 0;
    virtual profiles::WindowHandle window() const = 0;
};

class SyncPreferences
{
  public:
    struct Environment
    {
        profiles::VelkPreferences& preferences;
        profiles::VelkSync& sync;
        profiles::UserInteraction& interaction;
        // The wall clock the last sync is measured against.
        std::function<std::chrono::system_clock::time_point()> now = [] {
            return std::chrono::system_clock::now();
        };
    };

    SyncPreferences(Environment environment, SyncPreferencesView& view);
    // Cancels the timer.
    ~SyncPreferences();
    SyncPreferences(const SyncPreferences&) = delete;
    SyncPreferences& operator=(const SyncPreferences&) = delete;

    // Shows the stored service and, the first time, starts the timer (which runs, also while the pane is
    // hidden, until this object goes).
    void viewDidLoad();
    // Follow the last sync time while the pane is shown.
    void viewWillAppear();
    void viewWillDisappear();

    // The service pop-up's action with the selected item's tag; tags other than 0-2 do nothing.
    void changeSyncServiceType(int tag);
    void updateControls(profiles::VelkSync::ServiceType type);
    void updateLastSyncedMoment();

    [[nodiscard]] const SyncControls& controls() const { return controls_; }
    [[nodiscard]] const std::string& lastSyncedMoment() const { return lastSyncedMoment_; }
    [[nodiscard]] bool isFollowingLastSync() const { return static_cast<bool>(velkSyncObserver_); }

  private:
    void showStoredService();

    Environment environment_;
    SyncPreferencesView& view_;
    SyncControls controls_;
    std::string lastSyncedMoment_;
    // Closures on the main queue hold this weakly: one that runs after the pane went does nothing.
    std::shared_ptr<SyncPreferences*> self_;
    std::shared_ptr<dispatch::TimerSource> updateSyncMomentTimer_;
    bool timerStarted_ = false;
    foundation::ObserverToken velkSyncObserver_;
};

} // namespace velk::settings
