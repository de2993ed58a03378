// The General, Tabs, Advanced and Sync panes' decisions, headless: every change read back from the
// user-defaults file by a fresh VelkPreferences.

#include "PreferencesFixture.hpp"

#include <VelkSettingsCore/AdvancedPreferences.hpp>
#include <VelkSettingsCore/GeneralPreferences.hpp>
#include <VelkSettingsCore/SyncPreferences.hpp>
#include <VelkSettingsCore/TabsPreferences.hpp>

#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileStack.hpp>

#include <VelkAppCore/Globals.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppCore/Notifications.hpp>

#include <Dispatch/Dispatch.hpp>

#include <TestStore.hpp>

#include <unistd.h>

using namespace velk;
using namespace velk::settings;
using profiles::CursorShape;
using velk::test::PreferencesFixture;

namespace notifications = velk::app::notifications;

// --- General pane ----------------------------------------------------------------------------------------

class GeneralPane : public PreferencesFixture
{
  protected:
    // The environment is built from base-class members, which are all constructed before this
    // derived member.
    GeneralPreferences pane{{preferences, ui, workspace, center}};
};

TEST_F(GeneralPane, MetaKeyRadiosStoreTheirValueAndPostNothing)
{
    struct Case
    {
        int tag;
        std::int64_t stored;
    };
    // Tags 0, 1 and 2 store 0x20, 0x40 and 0x60, while unknown tags such as 3 and -1 store 0. Each
    // round first writes 0x99, so every stored value is a fresh write.
    for (auto [tag, stored] : {Case{0, 0x20}, Case{1, 0x40}, Case{2, 0x60}, Case{3, 0}, Case{-1, 0}})
    {
        preferences.setMetaKeyOption(0x99);
        pane.changeMetaKeyOption(tag);
        EXPECT_EQ(reread()->metaKeyOption(), stored) << "tag " << tag;
    }
    // Meta-key changes post no notification.
    EXPECT_TRUE(notes.posted.empty());
}

TEST_F(GeneralPane, OnlyTheThreeMetaKeyValuesTurnARadioOn)
{
    EXPECT_EQ(pane.metaKeyTag(), MetaKeyBothTag) << "unset reads the default: both Alt keys";
    struct Case
    {
        std::int64_t stored;
        std::optional<int> radio;
    };
    // Only the exact values 0x20, 0x40 and 0x60 select a radio. 0, 0x30 and 0x61 select none, even
    // though 0x61 contains the bits of 0x60.
    for (auto [stored, radio] :
         {Case{0, std::nullopt}, Case{0x30, std::nullopt}, Case{0x20, MetaKeyLeftTag},
          Case{0x40, MetaKeyRightTag}, Case{0x60, MetaKeyBothTag}, Case{0x61, std::nullopt}})
    {
        preferences.setMetaKeyOption(stored);
        EXPECT_EQ(pane.metaKeyTag(), radio) << stored;
    }
}

TEST_F(GeneralPane, EachCursorChangePostsExactlyOneNotificationWithoutObject)
{
    std::size_t expected = 0;
    // beam comes back at the end to show that a return to an earlier shape still posts.
    for (auto shape : {CursorShape::beam, CursorShape::underline, CursorShape::block, CursorShape::beam})
    {
        pane.changeCursorShape(shape);
        ++expected;
        EXPECT_EQ(reread()->cursorShape(), shape);
        EXPECT_EQ(pane.cursorShape(), shape);
        ASSERT_EQ(notes.posted.size(), expected);
        EXPECT_EQ(notes.posted.back().name, notifications::CursorShapeDidChange);
        EXPECT_FALSE(notes.posted.back().object);
    }
}

TEST_F(GeneralPane, ThinStrokesNotificationCarriesTheStoredSetting)
{
    for (bool thin : {false, true})
    {
        preferences.setUseThinStrokes(thin); // what the check box wrote
        pane.switchUseThinStrokesMode();
        // One more notification each round: 1 after the false round, 2 after the true one.
        ASSERT_EQ(notes.count(notifications::ThinStrokesDidChange), thin ? 2u : 1u);
        // The object carries the stored bool, not the state before the switch.
        const auto* carried = notes.posted.back().object.get<bool>();
        ASSERT_TRUE(carried);
        EXPECT_EQ(*carried, thin);
    }
}

TEST_F(GeneralPane, DownloadPopUpShowsAskingOrTheFolder)
{
    // With nothing stored, the pop-up shows the folder item, so the default does not ask for each
    // download.
    EXPECT_EQ(pane.downloadMenuIndex(), DownloadFolderIndex);
    pane.selectAskForEachDownloadMode();
    EXPECT_TRUE(reread()->askForEachDownload());
    EXPECT_EQ(pane.downloadMenuIndex(), DownloadAskEachIndex);
    pane.selectFileDownloadLocationMode();
    EXPECT_FALSE(reread()->askForEachDownload());
    EXPECT_EQ(pane.downloadMenuIndex(), DownloadFolderIndex);
}

TEST_F(GeneralPane, DownloadPanelStoresTheFolderAndStopsAsking)
{
    const auto chosen = folder("Incoming");
    preferences.setAskForEachDownload(true);
    // ui.file is the scripted panel's answer, and a reset value plays a cancelled panel.
    ui.file = chosen;
    // The return value is the menu index the pop-up should show after the panel closes.
    EXPECT_EQ(pane.openDownloadLocationSelectionPanel({}), DownloadFolderIndex);
    ASSERT_EQ(ui.openPanels.size(), 1u);
    const auto& request = ui.openPanels.front();
    EXPECT_FALSE(request.canChooseFiles);
    EXPECT_TRUE(request.canChooseDirectories);
    EXPECT_FALSE(request.allowsMultipleSelection);
    EXPECT_TRUE(request.showsHiddenFiles);
    EXPECT_EQ(request.prompt, "Select");
    auto fresh = reread();
    EXPECT_EQ(fresh->fileDownloadLocation(), chosen);
    EXPECT_FALSE(fresh->askForEachDownload());

    // The next panel starts in the stored folder.
    ui.file.reset();
    pane.openDownloadLocationSelectionPanel({});
    EXPECT_EQ(ui.openPanels.back().directory, chosen);
}

TEST_F(GeneralPane, CancelledDownloadPanelStillStopsAskingAndKeepsTheFolder)
{
    const auto before = folder("Before");
    preferences.setFileDownloadLocation(before);
    preferences.setAskForEachDownload(true);
    // The panel is cancelled, yet asking for each download still switches off.
    ui.file.reset();
    EXPECT_EQ(pane.openDownloadLocationSelectionPanel({}), DownloadFolderIndex);
    auto fresh = reread();
    EXPECT_FALSE(fresh->askForEachDownload());
    EXPECT_EQ(fresh->fileDownloadLocation(), before);
}

// A folder this user cannot write to (read-only; gone since it was chosen) is refused with an alert, and
// the folder there was stays.
TEST_F(GeneralPane, AFolderThatCannotBeWrittenIsRefusedWithAWord)
{
    const auto before = folder("Before");
    const auto readOnly = folder("ReadOnly");
    namespace fs = std::filesystem;
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    // Root writes to a read-only folder: only the vanished one is refused then.
    std::vector<fs::path> refused{home.path() / "Vanished"};
    // Under root the read-only folder is still writable, so only the vanished path is expected to
    // be refused.
    if (::geteuid() != 0)
        refused.push_back(readOnly);
    for (const auto& chosen : refused)
    {
        preferences.setFileDownloadLocation(before);
        // Clears the scripted alert records each round so each chosen path must raise exactly one
        // sheet alert and one alert.
        ui.sheetAlerts.clear();
        ui.alerts.clear();
        ui.file = chosen;
        EXPECT_EQ(pane.openDownloadLocationSelectionPanel({}), DownloadFolderIndex);
        EXPECT_EQ(reread()->fileDownloadLocation(), before) << chosen;
        ASSERT_EQ(ui.sheetAlerts.size(), 1u) << chosen;
        ASSERT_EQ(ui.alerts.size(), 1u) << chosen;
        // The texts of the catalogue, in the user's language.
        using velk::app::LocalizedStrings;
        EXPECT_EQ(ui.alerts.front().messageText,
                  velk::app::formatString(LocalizedStrings::preferencesDownloadLocationRefusedAlertMessage(),
                                          {chosen.filename().string()}));
        EXPECT_EQ(
            ui.alerts.front().informativeText,
            velk::app::formatString(LocalizedStrings::preferencesDownloadLocationRefusedAlertInformative(),
                                    {chosen.string()}));
        // The sheet alert is recorded as plain text, with the folder's last path component in
        // curly quotes.
        EXPECT_EQ(ui.sheetAlerts.front(),
                  "Downloads cannot be saved to \u201C" + chosen.filename().string() + "\u201D");
    }
    // Gives the owner full permissions on the folder again once the loop is done.
    fs::permissions(readOnly, fs::perms::owner_all);
}

TEST_F(GeneralPane, TrackingPanelStoresOnlyAConfirmedFolderAndTheFolderIsRevealed)
{
    // The tracking folder must exist for the panel to open there.
    std::filesystem::create_directories(shellOutput());
    preferences.setAskForEachDownload(true);
    ui.file.reset();
    pane.openTrackOutputSelectionPanel({});
    EXPECT_EQ(ui.openPanels.back().directory, shellOutput()) << "starts in the current tracking folder";
    // A cancelled tracking panel leaves the tracking folder as it was.
    EXPECT_EQ(reread()->trackOutputURL(), shellOutput());

    const auto chosen = folder("Tracked");
    ui.file = chosen;
    pane.openTrackOutputSelectionPanel({});
    EXPECT_EQ(reread()->trackOutputURL(), chosen);
    EXPECT_TRUE(reread()->askForEachDownload()) << "nothing else changes";

    // Reveals the stored tracking folder through the recording workspace.
    pane.showTrackOutputPathInFileManager();
    ASSERT_EQ(workspace.revealed.size(), 1u);
    EXPECT_EQ(workspace.revealed.front(), std::vector<std::filesystem::path>{chosen});
}

// --- Tabs pane -------------------------------------------------------------------------------------------

using TabsPane = PreferencesFixture;

TEST_F(TabsPane, TextsFollowActiveNewTabOrWindowAtOnce)
{
    std::vector<DoubleClickTexts> shown;
    // The constructor reports the current texts before returning.
    TabsPreferences pane(preferences, [&](const DoubleClickTexts& texts) { shown.push_back(texts); });
    ASSERT_EQ(shown.size(), 1u) << "the initial value";
    EXPECT_EQ(shown[0].plain, "Opens a terminal in a new tab.");
    EXPECT_EQ(shown[0].shift, "Opens a terminal in a new tab, and makes it the active tab.");
    EXPECT_EQ(shown[0].option, "Opens a terminal in a new window.");
    EXPECT_EQ(shown[0].optionShift, "Opens a terminal in a new window, and makes it the active window.");

    // The observer fires as soon as the preference is set, so the new texts are already recorded
    // on the next line.
    preferences.setActiveNewTabOrWindow(true);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].plain, shown[0].shift);
    EXPECT_EQ(shown[1].shift, shown[0].plain);
    EXPECT_EQ(shown[1].option, shown[0].optionShift);
    EXPECT_EQ(shown[1].optionShift, shown[0].option);
    EXPECT_TRUE(reread()->activeNewTabOrWindow());

    preferences.setActiveNewTabOrWindow(false);
    ASSERT_EQ(shown.size(), 3u);
    // Setting false brings back texts equal to the first report.
    EXPECT_EQ(shown[2], shown[0]);
}

TEST_F(TabsPane, NoTextsAfterThePaneWent)
{
    int shown = 0;
    {
        TabsPreferences pane(preferences, [&](const DoubleClickTexts&) { ++shown; });
    }
    preferences.setActiveNewTabOrWindow(true);
    EXPECT_EQ(shown, 1);
}

TEST_F(TabsPane, OnlyTheHostNameItemStoresHostNameTitles)
{
    TabsPreferences pane(preferences, [](const DoubleClickTexts&) {});
    EXPECT_EQ(pane.tabTitleIndex(), TabTitleOrdinaryIndex);
    struct Case
    {
        int index;
        bool hostName;
    };
    // Only index 1 stores host-name titles; 0, 2 and -1 all store false.
    for (auto [index, hostName] :
         {Case{1, true}, Case{0, false}, Case{1, true}, Case{2, false}, Case{-1, false}})
    {
        pane.changeTabTitleMode(index);
        EXPECT_EQ(reread()->alwaysUseHostNameAsTabTitle(), hostName) << index;
        EXPECT_EQ(pane.tabTitleIndex(), hostName ? TabTitleHostNameIndex : TabTitleOrdinaryIndex);
    }
}

// --- Advanced pane ---------------------------------------------------------------------------------------

class AdvancedPane : public PreferencesFixture
{
  protected:
    AdvancedPreferences::Environment environment()
    {
        // The URL opener only records each URL it is given, for ManualPageOpensWithTheWorkspace.
        return {preferences, *store, ui, [this](const std::string& url) { opened.push_back(url); }};
    }
    std::size_t localShellProfiles()
    {
        std::size_t count = 0;
        auto context = store->newBackgroundContext();
        context->performAndWait([&] {
            auto request = profiles::Profile::fetchRequest();
            if (auto fetched = context->fetchAs<profiles::Profile>(request))
                for (const auto& profile : *fetched)
                    count += profile->isLocalShell() ? 1 : 0;
        });
        return count;
    }

    // The store is a derived-class member, built after the base's TempHome, so it opens inside the
    // temporary home.
    std::unique_ptr<profiles::ProfileStack> store = velk::test::openTestStore(home.path());
    std::vector<std::string> opened;
};

TEST_F(AdvancedPane, LoadingShowsPlaceholdersAndMakesOneLocalShellProfile)
{
    ASSERT_EQ(localShellProfiles(), 0u);
    {
        // ScopedEnv sets SSH_AUTH_SOCK only for this block, and the placeholder echoes it.
        velk::test::ScopedEnv env{{"SSH_AUTH_SOCK", "/run/user/1000/agent.sock"}};
        AdvancedPreferences pane(environment());
        const auto controls = pane.viewDidLoad();
        EXPECT_TRUE(controls.canAccessSystemResource);
        EXPECT_EQ(controls.authAgentSockPlaceholder, "/run/user/1000/agent.sock");
        EXPECT_EQ(controls.configPathPlaceholder, "~/.ssh/config");
    }
    // viewDidLoad made one local-shell profile, which stays after the pane is gone.
    EXPECT_EQ(localShellProfiles(), 1u);
    {
        // A null value unsets the variable, so the agent socket placeholder is nullopt.
        velk::test::ScopedEnv env{{"SSH_AUTH_SOCK", nullptr}};
        AdvancedPreferences pane(environment());
        EXPECT_EQ(pane.viewDidLoad().authAgentSockPlaceholder, std::nullopt);
    }
    EXPECT_EQ(localShellProfiles(), 1u) << "showing the pane again makes no second one";
}

TEST_F(AdvancedPane, ConfigPanelStartsInDotSshOnlyWhileNoFileIsSet)
{
    AdvancedPreferences pane(environment());
    pane.viewDidLoad();
    // A snapshot of every default, to show that the toggle below writes nothing.
    const auto before = defaults->dictionaryRepresentation();
    pane.toggleCanAccessSystemResource();
    EXPECT_EQ(defaults->dictionaryRepresentation(), before) << "the access check box writes nothing";

    ui.file.reset();
    EXPECT_FALSE(pane.openConfigFileSelectionPanel({}));
    ASSERT_EQ(ui.openPanels.size(), 1u);
    EXPECT_EQ(ui.openPanels[0].directory, home.path() / ".ssh");
    EXPECT_EQ(ui.openPanels[0].prompt, "Select");
    EXPECT_TRUE(ui.openPanels[0].canChooseFiles);
    EXPECT_FALSE(ui.openPanels[0].canChooseDirectories);
    EXPECT_TRUE(ui.openPanels[0].showsHiddenFiles);
    EXPECT_EQ(reread()->customConfigFilePath(), std::nullopt);

    ui.file = home.path() / "configs" / "work";
    EXPECT_TRUE(pane.openConfigFileSelectionPanel({}));
    // A file inside the home is stored with a tilde in place of the home path.
    EXPECT_EQ(reread()->customConfigFilePath(), "~/configs/work") << "stored with a tilde inside the home";

    ui.file.reset();
    EXPECT_FALSE(pane.openConfigFileSelectionPanel({}));
    EXPECT_TRUE(ui.openPanels.back().directory.empty()) << "a file is set: the system chooses";
    EXPECT_EQ(reread()->customConfigFilePath(), "~/configs/work") << "cancelling keeps the former value";
}

TEST_F(AdvancedPane, ManualPageOpensWithTheWorkspace)
{
    AdvancedPreferences pane(environment());
    pane.openSSHConfigManpage();
    ASSERT_EQ(opened.size(), 1u);
    // The manual page URL is the app's base URL followed by "ssh_config.5".
    EXPECT_EQ(opened[0], app::manPageBaseURL() + "ssh_config.5");
}
