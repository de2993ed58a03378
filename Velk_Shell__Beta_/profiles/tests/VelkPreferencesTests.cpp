#include <VelkProfiles/VelkPreferences.hpp>

#include "ScriptedInteraction.hpp"

#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <functional>

using namespace velk::profiles;
using velk::test::TempHome;
using velk::test::writeFile;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace
{

class PreferencesTest : public testing::Test
{
  protected:
    PreferencesTest() { preferences.setUserInteraction(&ui); }

    TempHome home;
    std::unique_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::inMemory();
    fs::path shellOutput = home.path() / "group" / "Logs" / "Velk Shell";
    VelkPreferences preferences{*defaults, shellOutput};
    velk::test::ScriptedInteraction ui;
};

struct Case
{
    const char* property;
    const char* key;
    std::function<json(VelkPreferences&)> get;
    json missing;     // what the getter answers without the key
    bool writtenBack; // whether that read stores the default
    std::function<void(VelkPreferences&)> set;
    json stored; // what the setter stores
    bool observable;
};

class PreferenceTable : public PreferencesTest, public testing::WithParamInterface<Case>
{
};

#define BOOL_CASE(prop, setter, key, missing, back)                                                          \
    Case                                                                                                     \
    {                                                                                                        \
#prop, key,                                                                                          \
            [](VelkPreferences & p) { return json(p.prop()); }, missing, back,                               \
                                                             [](VelkPreferences &                            \
                                                                p) { p.setter(!p.prop()); }, !(missing),     \
                                                                                          true               \
    }

const Case Cases[] = {
    BOOL_CASE(displayDimensionsInTitle, setDisplayDimensionsInTitle, "display_dimensions_in_title", false,
              false),
    BOOL_CASE(useThinStrokes, setUseThinStrokes, "use_thin_strokes", true, true),
    BOOL_CASE(audibleBell, setAudibleBell, "audible_bell", true, true),
    BOOL_CASE(doubleClickOpensNewTab, setDoubleClickOpensNewTab, "double_click_opens_new_tab", false, false),
    BOOL_CASE(switchTabsWithShortcuts, setSwitchTabsWithShortcuts, "switch_tabs_with_shortcuts", true, true),
    BOOL_CASE(activeNewTabOrWindow, setActiveNewTabOrWindow, "active_new_tab_window", false, false),
    BOOL_CASE(restoreLastSession, setRestoreLastSession, "restore_last_session", false, false),
    BOOL_CASE(trackOutput, setTrackOutput, "track_shell_output", false, false),
    BOOL_CASE(trackHumanReadable, setTrackHumanReadable, "track_shell_output_human_readable", false, false),
    // Alt is Meta on a new installation; a stored choice is kept.
    BOOL_CASE(useOptionAsMeta, setUseOptionAsMeta, "use_option_as_meta", true, false),
    BOOL_CASE(cacheDirRemovedOnce, setCacheDirRemovedOnce, "cache_dir_removed_once", false, false),
    BOOL_CASE(sendTransferNotification, setSendTransferNotification, "send_transfer_notification", true,
              true),
    BOOL_CASE(askForEachDownload, setAskForEachDownload, "ask_each_download", false, false),
    BOOL_CASE(alwaysUseHostNameAsTabTitle, setAlwaysUseHostNameAsTabTitle,
              "always_use_host_name_as_tab_title", false, false),
    BOOL_CASE(enableSecureKeyboardInput, setEnableSecureKeyboardInput, "secure_keyboard_input", false, false),
    Case{"terminalFontName", "terminal_font_name2",
         [](VelkPreferences& p) { return json(p.terminalFontName()); }, "SourceCodeProForPowerline-Regular",
         false, [](VelkPreferences& p) { p.setTerminalFontName("Menlo"); }, "Menlo", true},
    Case{"terminalFontSize", "terminal_font_size2",
         [](VelkPreferences& p) { return json(p.terminalFontSize()); }, 14.0, false,
         [](VelkPreferences& p) { p.setTerminalFontSize(12.5f); }, 12.5, true},
    Case{"metaKeyOption", "meta_key_option", [](VelkPreferences& p) { return json(p.metaKeyOption()); }, 0x60,
         false, [](VelkPreferences& p) { p.setMetaKeyOption(3); }, 3, false},
    Case{"cursorShape", "terminal_cursor_shape",
         [](VelkPreferences& p) { return json(static_cast<int>(p.cursorShape())); }, 0, false,
         [](VelkPreferences& p) { p.setCursorShape(CursorShape::underline); }, "underline", false},
    Case{"externalEditor", "external_editor", [](VelkPreferences& p) { return json(p.externalEditor()); },
         "com.apple.TextEdit", false, [](VelkPreferences& p) { p.setExternalEditor("com.microsoft.VSCode"); },
         "com.microsoft.VSCode", true},
    Case{"customAuthAgentUnixSock", "auth_agent_unix_sock",
         [](VelkPreferences& p) {
             return p.customAuthAgentUnixSock() ? json(*p.customAuthAgentUnixSock()) : json();
         },
         json(), false, [](VelkPreferences& p) { p.setCustomAuthAgentUnixSock("/run/agent.sock"); },
         "/run/agent.sock", true},
    Case{"syncServiceType", "sync_service_type2",
         [](VelkPreferences& p) { return json(static_cast<int>(p.syncServiceType())); }, 0, false,
         [](VelkPreferences& p) { p.setSyncServiceType(SyncServiceType::folder); }, 2, false},
    Case{"appIconRawMode", "app_icon_mode", [](VelkPreferences& p) { return json(p.appIconRawMode()); },
         "dock", true, [](VelkPreferences& p) { p.setAppIconMode(AppIconMode::menuBar); }, "menuBar", true},
};

} // namespace

TEST_P(PreferenceTable, DefaultWriteBackAndObservation)
{
    const Case& c = GetParam();
    EXPECT_EQ(c.get(preferences), c.missing);
    if (c.writtenBack)
    {
        EXPECT_EQ(defaults->objectForKey(c.key), c.missing) << "the default is stored the first time";
    }
    else
    {
        EXPECT_FALSE(defaults->hasKey(c.key)) << "reading stores nothing";
    }

    int notified = 0;
    auto token = preferences.observe(c.property, [&] { ++notified; });
    EXPECT_EQ(static_cast<bool>(token), c.observable);
    c.set(preferences);
    EXPECT_EQ(defaults->objectForKey(c.key), c.stored);
    EXPECT_EQ(notified, c.observable ? 1 : 0);
    if (c.stored.is_boolean())
    {
        EXPECT_EQ(c.get(preferences), c.stored);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, PreferenceTable, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.property);
                         });

TEST_F(PreferencesTest, StoredValuesOutsideTheirRangeFallBack)
{
    struct Stored
    {
        const char* key;
        json value;
        std::function<json()> read;
        json expected;
    };
    const Stored cases[] = {
        {"terminal_font_size2", 9.5, [&] { return json(preferences.terminalFontSize()); }, 14.0},
        {"terminal_font_size2", 28.5, [&] { return json(preferences.terminalFontSize()); }, 14.0},
        {"terminal_font_size2", 10, [&] { return json(preferences.terminalFontSize()); }, 10.0},
        {"terminal_font_size2", 28, [&] { return json(preferences.terminalFontSize()); }, 28.0},
        {"sync_service_type2", 3, [&] { return json(static_cast<int>(preferences.syncServiceType())); }, 0},
        {"sync_service_type2", -1, [&] { return json(static_cast<int>(preferences.syncServiceType())); }, 0},
        {"sync_service_type2", 1, [&] { return json(static_cast<int>(preferences.syncServiceType())); }, 1},
        {"terminal_cursor_shape", "beam", [&] { return json(static_cast<int>(preferences.cursorShape())); },
         1},
        {"terminal_cursor_shape", "Beam", [&] { return json(static_cast<int>(preferences.cursorShape())); },
         0},
        {"AppleActionOnDoubleClick", "Minimize",
         [&] { return json(static_cast<int>(preferences.doubleClickTitleBarAction())); }, 0},
        {"AppleActionOnDoubleClick", "Maximize",
         [&] { return json(static_cast<int>(preferences.doubleClickTitleBarAction())); }, 1},
        {"AppleActionOnDoubleClick", "Fill",
         [&] { return json(static_cast<int>(preferences.doubleClickTitleBarAction())); }, 2},
        {"app_icon_mode", "both", [&] { return json(preferences.appIconRawMode()); }, "both"},
        {"app_icon_mode", "taskbar", [&] { return json(preferences.appIconRawMode()); }, "dock"},
    };
    for (const auto& c : cases)
    {
        defaults->setObject(c.key, c.value);
        EXPECT_EQ(c.read(), c.expected) << c.key << " = " << c.value;
    }
    EXPECT_EQ(defaults->objectForKey("app_icon_mode"), json("dock")) << "an unknown mode is overwritten";
}

TEST_F(PreferencesTest, StoredFalseIsNotOverwritten)
{
    defaults->setBool("audible_bell", false);
    EXPECT_FALSE(preferences.audibleBell());
    EXPECT_EQ(defaults->objectForKey("audible_bell"), json(false));
}

TEST_F(PreferencesTest, WriteBackReachesTheDefaultsFile)
{
    auto onDisk = foundation::UserDefaults::atPath(home.path() / "config" / "prefs.json");
    VelkPreferences filePreferences(*onDisk, shellOutput);
    EXPECT_TRUE(filePreferences.useThinStrokes());
    auto reopened = foundation::UserDefaults::atPath(home.path() / "config" / "prefs.json");
    EXPECT_EQ(reopened->objectForKey("use_thin_strokes"), json(true));
}

TEST_F(PreferencesTest, PathsAreStoredWithTilde)
{
    preferences.setCustomConfigFilePath((home.path() / ".ssh" / "config").string());
    EXPECT_EQ(defaults->stringForKey("user_config_file_path", ""), "~/.ssh/config");
    EXPECT_EQ(preferences.customConfigFilePath(), "~/.ssh/config");
    preferences.setCustomConfigFilePath(std::nullopt);
    EXPECT_FALSE(defaults->hasKey("user_config_file_path"));
    EXPECT_FALSE(preferences.customConfigFilePath());
}

TEST_F(PreferencesTest, TrackOutputFallsBackToTheShellLogFolder)
{
    EXPECT_EQ(preferences.trackOutputURL(), shellOutput);
    // Nothing was cached: a location stored afterwards (by another process) is read.
    fs::create_directories(home.path() / "track");
    defaults->setString("track_shell_output_bookmark", (home.path() / "track").string());
    EXPECT_EQ(preferences.trackOutputURL(), home.path() / "track");

    // Once resolved it is kept.
    fs::remove(home.path() / "track");
    EXPECT_EQ(preferences.trackOutputURL(), home.path() / "track");
}

TEST_F(PreferencesTest, AVanishedLocationLosesItsKeyAndIsReported)
{
    defaults->setString("track_shell_output_bookmark", (home.path() / "gone").string());
    defaults->setString("sync_folder_bookmark", (home.path() / "gone").string());
    defaults->setString("download_location_bookmark", (home.path() / "gone").string());

    EXPECT_EQ(preferences.trackOutputURL(), shellOutput);
    EXPECT_FALSE(defaults->hasKey("track_shell_output_bookmark"));
    ASSERT_EQ(ui.alerts.size(), 1u);
    EXPECT_EQ(ui.alerts[0].messageText.rfind("Track Shell Output \u2013 ", 0), 0u)
        << ui.alerts[0].messageText;

    // The sync folder may be a share that mounts after login: it stays chosen, and sync waits for it.
    EXPECT_EQ(preferences.syncServiceFolderURL(), home.path() / "gone");
    EXPECT_TRUE(defaults->hasKey("sync_folder_bookmark"));
    EXPECT_FALSE(preferences.fileDownloadLocation()) << "a failed download location reads as none once";
    EXPECT_FALSE(defaults->hasKey("download_location_bookmark"));
    EXPECT_EQ(ui.alerts.size(), 1u) << "the sync and download folders only log";

    // With the key gone, the next read starts from the fallback.
    const auto downloads = preferences.fileDownloadLocation();
    EXPECT_EQ(downloads, fs::canonical(home.path() / "Downloads"));

    fs::create_directories(home.path() / "gone");
    EXPECT_EQ(preferences.syncServiceFolderURL(), home.path() / "gone");
}

TEST_F(PreferencesTest, ALocationMovedToTheTrashKeepsItsKey)
{
    const auto original = home.path() / "work" / "sync folder";
    writeFile(home.data() / "Trash" / "info" / "sync folder.trashinfo",
              "[Trash Info]\nPath=" + (home.path() / "work").string() +
                  "/sync%20folder\nDeletionDate=2026-01-01T10:00:00\n");
    defaults->setString("sync_folder_bookmark", original.string());
    defaults->setString("track_shell_output_bookmark", original.string());
    EXPECT_FALSE(preferences.syncServiceFolderURL());
    EXPECT_EQ(preferences.trackOutputURL(), shellOutput);
    EXPECT_TRUE(defaults->hasKey("sync_folder_bookmark"));
    EXPECT_TRUE(defaults->hasKey("track_shell_output_bookmark"));
    EXPECT_TRUE(ui.alerts.empty());
}

TEST_F(PreferencesTest, SettingLocations)
{
    fs::create_directories(home.path() / "dl");
    int notified = 0;
    auto token = preferences.observe("fileDownloadLocationImage", [&] { ++notified; });
    preferences.setFileDownloadLocation(home.path() / "dl");
    EXPECT_EQ(defaults->stringForKey("download_location_bookmark", ""), (home.path() / "dl").string());
    EXPECT_EQ(preferences.fileDownloadLocation(), home.path() / "dl");
    EXPECT_EQ(notified, 1);

    preferences.setFileDownloadLocation(std::nullopt);
    EXPECT_FALSE(defaults->hasKey("download_location_bookmark"));
    const auto downloads = preferences.fileDownloadLocation();
    EXPECT_EQ(downloads, fs::canonical(home.path() / "Downloads"));

    // A location that cannot be kept changes nothing and is reported.
    fs::create_directories(home.path() / "track");
    preferences.setTrackOutputURL(home.path() / "track");
    preferences.setTrackOutputURL(home.path() / "missing");
    EXPECT_EQ(ui.alerts.size(), 1u);
    EXPECT_EQ(preferences.trackOutputURL(), home.path() / "track");
    EXPECT_EQ(defaults->stringForKey("track_shell_output_bookmark", ""), (home.path() / "track").string());

    preferences.setSyncServiceFolderURL(home.path() / "missing");
    EXPECT_EQ(ui.alerts.size(), 1u) << "the sync folder only logs";
    EXPECT_FALSE(defaults->hasKey("sync_folder_bookmark"));
}

TEST_F(PreferencesTest, CachesAreRemovedOnceAndOnlyOurOwn)
{
    const auto caches = home.path() / "cache";
    writeFile(caches / "io.velkssh.shell-beta" / "old", "x");
    writeFile(caches / "other-app" / "keep", "x");
    preferences.removeCachesDirectoryOnce();
    EXPECT_TRUE(fs::is_directory(caches / "io.velkssh.shell-beta"));
    EXPECT_FALSE(fs::exists(caches / "io.velkssh.shell-beta" / "old"));
    EXPECT_TRUE(fs::exists(caches / "other-app" / "keep"));
    EXPECT_TRUE(preferences.cacheDirRemovedOnce());

    writeFile(caches / "io.velkssh.shell-beta" / "new", "x");
    preferences.removeCachesDirectoryOnce();
    EXPECT_TRUE(fs::exists(caches / "io.velkssh.shell-beta" / "new")) << "at most once";
}

TEST_F(PreferencesTest, ALinkedCacheFolderIsNotFollowed)
{
    const auto caches = home.path() / "cache";
    writeFile(home.path() / "precious" / "file", "x");
    fs::create_directories(caches);
    fs::create_directory_symlink(home.path() / "precious", caches / "io.velkssh.shell-beta");
    preferences.removeCachesDirectoryOnce();
    EXPECT_TRUE(fs::exists(home.path() / "precious" / "file"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(caches / "io.velkssh.shell-beta")));
}

TEST_F(PreferencesTest, QuitAlwaysKeepsWindowsIsForcedOn)
{
    defaults->setBool("NSQuitAlwaysKeepsWindows", false);
    preferences.ensureQuitAlwaysKeepsWindows();
    EXPECT_EQ(defaults->objectForKey("NSQuitAlwaysKeepsWindows"), json(true));
}

TEST_F(PreferencesTest, FontsFallBackThroughTheCatalogue)
{
    struct Catalog : FontCatalog
    {
        std::optional<std::string> fixed;
        bool hasFont(const std::string& name) const override { return name == "Known Mono"; }
        std::optional<std::string> userFixedPitchFontName() const override { return fixed; }
        std::string systemFontName() const override { return "System"; }
    } catalog;
    EXPECT_EQ(preferences.makeFont(std::nullopt, 0), (FontDescription{"monospace", 14}))
        << "without a catalogue: the system's monospace font";
    preferences.setFontCatalog(&catalog);
    catalog.fixed = "Fixed";
    EXPECT_EQ(preferences.makeFont("Known Mono", 11), (FontDescription{"Known Mono", 11}));
    EXPECT_EQ(preferences.makeFont("Unknown", 11), (FontDescription{"Fixed", 11}));
    catalog.fixed.reset();
    EXPECT_EQ(preferences.makeFont("Unknown", -1), (FontDescription{"System", 14}));

    preferences.setTerminalFontName("Known Mono");
    const auto font = preferences.terminalFont();
    EXPECT_EQ(font, (FontDescription{"Known Mono", 14}));
    preferences.setTerminalFontSize(20);
    EXPECT_EQ(preferences.terminalFont(), font) << "only setTerminalFont replaces the cached font";
    preferences.setTerminalFont({"Other", 16});
    EXPECT_EQ(preferences.terminalFont(), (FontDescription{"Other", 16}));
    EXPECT_EQ(preferences.terminalFontName(), "Other");
    EXPECT_EQ(preferences.terminalFontSize(), 16.0f);
}

TEST(CursorShape, DisplayTexts)
{
    EXPECT_EQ(displayText(CursorShape::block), "\u258a Block");
    EXPECT_EQ(displayText(CursorShape::beam), "\u2503 Vertical Bar");
    EXPECT_EQ(displayText(CursorShape::underline), "\u2581 Underline");
}
