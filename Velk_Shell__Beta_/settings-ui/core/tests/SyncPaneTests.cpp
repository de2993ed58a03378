// The Sync pane against the real VelkSync and sync engine on temporary folders, alerts and panels
// scripted; the relative time on the dispatch timer, its clock moved by hand.

#include "PreferencesFixture.hpp"

#include <VelkSettingsCore/SyncPreferences.hpp>

#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkSync.hpp>

#include <Dispatch/Dispatch.hpp>

#include <TestStore.hpp>

#include <unicode/locid.h>

using namespace velk;
using namespace velk::settings;
using ServiceType = profiles::VelkSync::ServiceType;
using velk::test::PreferencesFixture;

namespace
{

// The moments are worded in the user's language: these tests read English ones, whatever LANG says.
class EnglishMoments
{
  public:
    EnglishMoments()
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
    ~EnglishMoments()
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(previous_, status);
    }
    EnglishMoments(const EnglishMoments&) = delete;
    EnglishMoments& operator=(const EnglishMoments&) = delete;

  private:
    icu::Locale previous_ = icu::Locale::getDefault();
};

struct RecordingSyncView : SyncPreferencesView
{
    std::vector<int> selectedTags;
    std::vector<SyncControls> controls;
    std::vector<std::string> moments;
    void selectServiceTag(int tag) override { selectedTags.push_back(tag); }
    void showControls(const SyncControls& shown) override { controls.push_back(shown); }
    void showLastSyncedMoment(const std::string& text) override { moments.push_back(text); }
    profiles::WindowHandle window() const override { return {}; }
};

// Sees what the pane shows while its folder panel is open.
class PanelWatchingInteraction : public velk::test::ScriptedInteraction
{
  public:
    std::function<void()> whilePanelOpen;
    std::optional<std::vector<std::filesystem::path>> runOpenPanel(const profiles::OpenPanelRequest& request,
                                                                   profiles::WindowHandle window) override
    {
        if (whilePanelOpen)
            whilePanelOpen();
        return ScriptedInteraction::runOpenPanel(request, window);
    }
};

class SyncPane : public PreferencesFixture
{
  protected:
    EnglishMoments english;
    SyncPane()
    {
        pane = std::make_unique<SyncPreferences>(
            SyncPreferences::Environment{preferences, *sync, panelUI, [this] { return wallNow(); }}, view);
    }
    ~SyncPane() override
    {
        pane.reset();
        if (sync->currentServiceType() != ServiceType::none)
        {
            sync->stop();
            dispatch::runMainUntil([&] { return sync->currentServiceType() == ServiceType::none; });
        }
        sync->tearDown();
        sync.reset();
        dispatch::drainMain();
    }

    // Chooses the folder service through the pane and waits until its ensemble is attached.
    void startFolderSync()
    {
        panelUI.file = syncFolder;
        pane->changeSyncServiceType(2);
        ASSERT_EQ(sync->currentServiceType(), ServiceType::folder);
        ASSERT_TRUE(dispatch::runMainUntil(
            [&] { return sync->ensemble() && sync->ensemble()->isLeeched() && !sync->isSyncing.value(); },
            std::chrono::seconds(60)));
    }

    std::chrono::system_clock::time_point wallNow() const
    {
        return wallStart +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(dispatch::now() - clockStart);
    }

    std::unique_ptr<profiles::ProfileStack> store = velk::test::openTestStore(home.path());
    std::filesystem::path syncFolder = folder("Sync");
    PanelWatchingInteraction panelUI;
    std::shared_ptr<profiles::VelkSync> sync = velk::test::makeTestSync(*store, home.path());
    RecordingSyncView view;
    std::unique_ptr<SyncPreferences> pane;
    std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::now();
    dispatch::TimePoint clockStart = dispatch::now();
};

} // namespace

TEST(SyncControlsTable, EachServiceShowsItsControls)
{
    EXPECT_EQ(syncControls(ServiceType::none), (SyncControls{false, false, 8.0}));
    EXPECT_EQ(syncControls(ServiceType::iCloud), (SyncControls{false, true, 8.0}));
    EXPECT_EQ(syncControls(ServiceType::folder), (SyncControls{true, true, 36.0}));
}

TEST_F(SyncPane, LoadingShowsTheStoredService)
{
    preferences.setSyncServiceType(profiles::SyncServiceType::folder);
    pane->viewDidLoad();
    EXPECT_EQ(view.selectedTags, std::vector<int>{2});
    EXPECT_EQ(view.controls.back(), syncControls(ServiceType::folder));
}

TEST_F(SyncPane, TheSameServiceOrAnUnknownTagDoesNothing)
{
    pane->viewDidLoad();
    const auto shown = view.controls.size();
    pane->changeSyncServiceType(0);
    pane->changeSyncServiceType(7);
    EXPECT_TRUE(panelUI.alerts.empty());
    EXPECT_TRUE(panelUI.openPanels.empty());
    EXPECT_EQ(view.controls.size(), shown);
    EXPECT_EQ(reread()->syncServiceType(), profiles::SyncServiceType::none);
}

TEST_F(SyncPane, FromNoneToAFolderAsksForTheFolderOnly)
{
    pane->viewDidLoad();
    std::optional<SyncControls> duringPanel;
    panelUI.whilePanelOpen = [&] { duringPanel = pane->controls(); };
    startFolderSync();
    EXPECT_TRUE(panelUI.alerts.empty()) << "nothing to confirm from none";
    ASSERT_EQ(panelUI.openPanels.size(), 1u);
    const auto& request = panelUI.openPanels[0];
    EXPECT_EQ(request.title, "Select Sync Folder");
    EXPECT_EQ(request.message, "Select a folder for sync service.");
    EXPECT_EQ(request.prompt, "Select");
    EXPECT_FALSE(request.canChooseFiles);
    EXPECT_TRUE(request.canChooseDirectories);
    EXPECT_FALSE(request.allowsMultipleSelection);
    EXPECT_EQ(duringPanel, syncControls(ServiceType::folder)) << "the folder controls show while it is open";
    auto fresh = reread();
    EXPECT_EQ(fresh->syncServiceType(), profiles::SyncServiceType::folder);
    EXPECT_EQ(fresh->syncServiceFolderURL(), syncFolder);
    EXPECT_EQ(pane->controls(), syncControls(ServiceType::folder));
}

TEST_F(SyncPane, ACancelledFolderPanelShowsTheStoredServiceAgain)
{
    pane->viewDidLoad();
    std::optional<SyncControls> duringPanel;
    panelUI.whilePanelOpen = [&] { duringPanel = pane->controls(); };
    panelUI.file.reset();
    pane->changeSyncServiceType(2);
    EXPECT_EQ(duringPanel, syncControls(ServiceType::folder));
    EXPECT_EQ(view.selectedTags.back(), 0);
    EXPECT_EQ(pane->controls(), syncControls(ServiceType::none));
    EXPECT_EQ(reread()->syncServiceType(), profiles::SyncServiceType::none);
    EXPECT_EQ(sync->currentServiceType(), ServiceType::none);
}

TEST_F(SyncPane, DisablingFolderSyncAsksAndCancelKeepsItRunning)
{
    pane->viewDidLoad();
    startFolderSync();

    panelUI.alertAnswers = {1001};
    pane->changeSyncServiceType(0);
    ASSERT_EQ(panelUI.alerts.size(), 1u);
    const auto& alert = panelUI.alerts[0];
    EXPECT_EQ(alert.messageText, "Are you sure you want to disable Folder sync?");
    EXPECT_EQ(alert.informativeText, "You can enable sync service again any time.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Disable", "Cancel"}));
    EXPECT_EQ(alert.style, profiles::AlertRequest::Style::warning);
    EXPECT_EQ(view.selectedTags.back(), 2);
    EXPECT_EQ(pane->controls(), syncControls(ServiceType::folder));
    EXPECT_EQ(reread()->syncServiceType(), profiles::SyncServiceType::folder);
    EXPECT_EQ(sync->currentServiceType(), ServiceType::folder);
    EXPECT_TRUE(sync->ensemble()->isLeeched());

    panelUI.alertAnswers = {1000};
    pane->changeSyncServiceType(0);
    EXPECT_EQ(reread()->syncServiceType(), profiles::SyncServiceType::none);
    EXPECT_EQ(pane->controls(), syncControls(ServiceType::none));
    EXPECT_TRUE(dispatch::runMainUntil([&] { return sync->currentServiceType() == ServiceType::none; },
                                       std::chrono::seconds(60)))
        << "sync stopped";
}

TEST_F(SyncPane, ICloudIsNeverAvailableAndChangesNothing)
{
    pane->viewDidLoad();
    for (auto answer : {1000, 1001})
    {
        panelUI.alerts.clear();
        panelUI.alertAnswers = {answer};
        pane->changeSyncServiceType(1);
        ASSERT_EQ(panelUI.alerts.size(), 1u);
        EXPECT_EQ(panelUI.alerts[0].messageText, "iCloud is not available");
        EXPECT_EQ(panelUI.alerts[0].informativeText, "Please enable iCloud and try again.");
        EXPECT_EQ(panelUI.alerts[0].buttons, (std::vector<std::string>{"Enable iCloud", "Cancel"}));
        EXPECT_EQ(view.selectedTags.back(), 0);
        EXPECT_EQ(pane->controls(), syncControls(ServiceType::none));
        EXPECT_EQ(reread()->syncServiceType(), profiles::SyncServiceType::none);
    }
    // Also from a running folder service: no change question first, and folder sync goes on.
    startFolderSync();
    panelUI.alerts.clear();
    pane->changeSyncServiceType(1);
    ASSERT_EQ(panelUI.alerts.size(), 1u);
    EXPECT_EQ(panelUI.alerts[0].messageText, "iCloud is not available");
    EXPECT_EQ(view.selectedTags.back(), 2);
    EXPECT_EQ(sync->currentServiceType(), ServiceType::folder);
}

TEST_F(SyncPane, ChangingAFolderToAnotherFolderIsNeverAskedTwice)
{
    pane->viewDidLoad();
    startFolderSync();
    pane->changeSyncServiceType(2);
    EXPECT_TRUE(panelUI.alerts.empty()) << "the same service does nothing";
    EXPECT_EQ(panelUI.openPanels.size(), 1u);
}

TEST(RelativeMoment, WordsTheLargestUnit)
{
    EnglishMoments english;
    const auto now = std::chrono::system_clock::now();
    using namespace std::chrono_literals;
    EXPECT_EQ(relativeMoment(now - 5s, now), "5 seconds ago");
    EXPECT_EQ(relativeMoment(now - 61s, now), "1 minute ago");
    EXPECT_EQ(relativeMoment(now - 3h, now), "3 hours ago");
    EXPECT_EQ(relativeMoment(now - 49h, now), "2 days ago");
    EXPECT_EQ(relativeMoment(now + 10s, now), "in 10 seconds");
}

// Sync just turned on has not synced yet: the label says "Never" until the service's first merge has
// completed (attaching is none), then the time of that merge; starting the service again starts over.
TEST_F(SyncPane, LastSyncIsNeverUntilTheFirstMergeAfterSyncIsTurnedOn)
{
    pane->viewDidLoad();
    pane->viewWillAppear();
    startFolderSync();
    dispatch::drainMain();
    ASSERT_FALSE(view.moments.empty());
    EXPECT_EQ(view.moments.back(), "Never");

    bool merged = false;
    sync->syncStore([&](const std::optional<velk::Error>& error) { merged = !error; }, false);
    ASSERT_TRUE(dispatch::runMainUntil([&] { return merged; }, std::chrono::seconds(60)));
    dispatch::drainMain();
    EXPECT_NE(view.moments.back(), "Never");
    EXPECT_NE(view.moments.back().find("second"), std::string::npos) << view.moments.back();

    sync->stop();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return sync->currentServiceType() == ServiceType::none; }));
    sync->start(ServiceType::folder, syncFolder);
    dispatch::drainMain();
    EXPECT_EQ(view.moments.back(), "Never");
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !sync->isSyncing.value(); }, std::chrono::seconds(60)));
}

class SyncLabel : public SyncPane
{
  protected:
    SyncLabel() { dispatch::setClock(clock); }
    ~SyncLabel() override { dispatch::resetClock(); }
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
};

TEST_F(SyncLabel, RefreshesEverySecondAndAtOnceOnEachSyncWhileShown)
{
    clockStart = dispatch::now();
    wallStart = std::chrono::system_clock::now();
    sync->lastMergeTimestamp.set(wallStart);
    pane->viewDidLoad();
    dispatch::drainMain();
    ASSERT_FALSE(view.moments.empty()) << "the timer's first deadline is now";

    clock->advance(std::chrono::seconds(5));
    dispatch::drainMain();
    EXPECT_EQ(view.moments.back(), "5 seconds ago");
    clock->advance(std::chrono::seconds(115));
    dispatch::drainMain();
    EXPECT_EQ(view.moments.back(), "2 minutes ago");

    // Hidden: a new sync shows at the next tick only.
    const auto ticks = view.moments.size();
    sync->lastMergeTimestamp.set(wallNow() - std::chrono::seconds(3));
    dispatch::drainMain();
    EXPECT_EQ(view.moments.size(), ticks);

    // Shown: at once.
    pane->viewWillAppear();
    dispatch::drainMain();
    EXPECT_EQ(view.moments.back(), "3 seconds ago");
    sync->lastMergeTimestamp.set(wallNow() - std::chrono::seconds(1));
    dispatch::drainMain();
    EXPECT_EQ(view.moments.back(), "1 second ago");

    pane->viewWillDisappear();
    clock->advance(std::chrono::seconds(1));
    dispatch::drainMain();
    EXPECT_EQ(view.moments.back(), "2 seconds ago") << "the timer also runs while the pane is hidden";

    // Once the pane is gone, neither the timer nor a queued update shows anything.
    pane->viewWillAppear();
    pane.reset();
    const auto last = view.moments.size();
    clock->advance(std::chrono::seconds(3));
    dispatch::drainMain();
    EXPECT_EQ(view.moments.size(), last);
}
