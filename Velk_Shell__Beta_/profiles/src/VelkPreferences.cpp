/*
 * Typed settings kept in a UserDefaults store, with defaults and range checks applied on each
 * read. Most setters write the store and then call changed with a property name, which notifies
 * the ObserverList that the constructor made for that name. Three folder settings (shell output
 * tracking, sync folder, download location) share readLocation and writeLocation. Each keeps a
 * cached path, a fallback policy and a policy for reporting read and write failures as an alert or
 * a log line. shared() gives the one instance used by the application.
 */
#include "VelkProfiles/VelkPreferences.hpp"

#include <Logging/Logging.hpp>
#include <VelkProfiles/AppGroupContainer.hpp>

#include <Foundation/FileURL.hpp>
#include <Foundation/Locations.hpp>
#include <Misc/ShellString.hpp>

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace velk::profiles
{
namespace
{

// Keys under which each setting is kept in the defaults store; the store's contents depend on
// these exact strings.
constexpr const char* DisplayDimensionsInTitleKey = "display_dimensions_in_title";
constexpr const char* TerminalFontNameKey = "terminal_font_name2";
constexpr const char* TerminalFontSizeKey = "terminal_font_size2";
constexpr const char* UseThinStrokesKey = "use_thin_strokes";
constexpr const char* AudibleBellKey = "audible_bell";
constexpr const char* DoubleClickOpensNewTabKey = "double_click_opens_new_tab";
constexpr const char* SwitchTabsWithShortcutsKey = "switch_tabs_with_shortcuts";
constexpr const char* ActiveNewTabOrWindowKey = "active_new_tab_window";
constexpr const char* RestoreLastSessionKey = "restore_last_session";
constexpr const char* TrackOutputKey = "track_shell_output";
constexpr const char* TrackOutputBookmarkKey = "track_shell_output_bookmark";
constexpr const char* TrackHumanReadableKey = "track_shell_output_human_readable";
constexpr const char* UseOptionAsMetaKey = "use_option_as_meta";
constexpr const char* MetaKeyOptionKey = "meta_key_option";
// Both Alt keys (the terminal's "both Options" value) until the user picks one.
constexpr std::int64_t DefaultMetaKeyOption = 0x60;
constexpr const char* CursorShapeKey = "terminal_cursor_shape";
constexpr const char* CacheDirRemovedOnceKey = "cache_dir_removed_once";
constexpr const char* SendTransferNotificationKey = "send_transfer_notification";
constexpr const char* ExternalEditorKey = "external_editor";
constexpr const char* AuthAgentUnixSockKey = "auth_agent_unix_sock";
constexpr const char* UserConfigFilePathKey = "user_config_file_path";
constexpr const char* SyncFolderBookmarkKey = "sync_folder_bookmark";
constexpr const char* SyncServiceTypeKey = "sync_service_type2";
constexpr const char* DownloadLocationBookmarkKey = "download_location_bookmark";
constexpr const char* AskEachDownloadKey = "ask_each_download";
constexpr const char* AlwaysUseHostNameAsTabTitleKey = "always_use_host_name_as_tab_title";
constexpr const char* AppIconModeKey = "app_icon_mode";
constexpr const char* SecureKeyboardInputKey = "secure_keyboard_input";
constexpr const char* QuitAlwaysKeepsWindowsKey = "NSQuitAlwaysKeepsWindows";
constexpr const char* ActionOnDoubleClickKey = "AppleActionOnDoubleClick";

constexpr std::string_view DefaultFontName = "SourceCodeProForPowerline-Regular";
constexpr float DefaultFontSize = 14;

// The properties observers may bind to.
constexpr std::string_view ObservableKeys[] = {
    "displayDimensionsInTitle",
    "terminalFontName",
    "terminalFontSize",
    "useThinStrokes",
    "audibleBell",
    "doubleClickOpensNewTab",
    "switchTabsWithShortcuts",
    "activeNewTabOrWindow",
    "restoreLastSession",
    "trackOutput",
    "trackOutputURL",
    "trackHumanReadable",
    "useOptionAsMeta",
    "cacheDirRemovedOnce",
    "sendTransferNotification",
    "externalEditor",
    "customAuthAgentUnixSock",
    "customConfigFilePath",
    "syncServiceFolderURL",
    "fileDownloadLocation",
    "fileDownloadLocationImage",
    "askForEachDownload",
    "alwaysUseHostNameAsTabTitle",
    "appIconRawMode",
    "enableSecureKeyboardInput",
    "terminalFont",
    "defaultSystemAuthSockPath",
    "canUsePrivilegedHelper",
};

// Stored text for each icon mode; dock leaves the switch and takes the final return.
std::string_view appIconText(AppIconMode mode)
{
    switch (mode)
    {
        case AppIconMode::menuBar: return "menuBar";
        case AppIconMode::both: return "both";
        case AppIconMode::dock: break;
    }
    return "dock";
}

// A stored location: an absolute path that must still be there.
Expected<fs::path> resolveLocation(const std::optional<nlohmann::json>& stored)
{
    // Three failures are possible: a value that is not a string, a relative path, or a path that
    // is absent. An error from exists counts as absent.
    if (!stored || !stored->is_string())
        return fail(Error::decode("read folder location", "the stored location is not a path"));
    fs::path path = stored->get<std::string>();
    if (!path.is_absolute())
        return fail(Error::decode("read folder location", "“" + path.string() + "” is not an absolute path"));
    std::error_code ec;
    if (!fs::exists(path, ec))
        return fail(Error::posix("The folder “" + path.filename().string() + "” can’t be found", ENOENT));
    return path;
}

// Checks a chosen folder before it is stored and returns its normalized text, e.g.
// "/home/u/../u/Out" becomes "/home/u/Out".
Expected<std::string> locationData(const fs::path& url)
{
    std::error_code ec;
    if (!url.is_absolute() || !fs::exists(url, ec))
        return fail(Error::posix("The folder “" + url.filename().string() + "” can’t be found", ENOENT));
    return url.lexically_normal().string();
}

// A path the user chose, if one is stored.
std::optional<std::string> storedPath(const foundation::UserDefaults& defaults, const std::string& key)
{
    // The text comes back as stored, so a "~" written by storePath is not expanded here.
    auto value = defaults.objectForKey(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// Stores the path the user chose, "~" standing for the home folder, or forgets it.
void storePath(foundation::UserDefaults& defaults, const std::string& key,
               const std::optional<std::string>& path)
{
    if (path)
        defaults.setString(key, misc::abbreviatingWithTilde(*path, foundation::homeDir().string()));
    else
        defaults.removeObject(key);
}

} // namespace

// Per-folder state that readLocation and writeLocation share. It holds the store key, the property
// to notify, what an unset folder reads as, how failures are reported, and the last resolved path.
struct VelkPreferences::Location
{
    // What readLocation returns when nothing usable is stored: the shell output directory,
    // nothing, or the user's Downloads folder.
    enum class Fallback
    {
        shellOutput,
        none,
        downloads,
    };

    const char* key;
    std::string_view property;
    Fallback fallback;
    Report readReport;
    Report writeReport;
    // Empty until a path resolves or is written. Once set, readLocation returns it without
    // checking the store again.
    std::optional<fs::path> cached;
};

// Menu label for each shape, led by a glyph that draws it; block is reached through the break.
std::string_view displayText(CursorShape shape)
{
    switch (shape)
    {
        case CursorShape::beam: return "\u2503 Vertical Bar";
        case CursorShape::underline: return "\u2581 Underline";
        case CursorShape::block: break;
    }
    return "\u258a Block";
}

// Built on the first call from the standard defaults and the app group container's shell output
// folder, then reused for every later call.
VelkPreferences& VelkPreferences::shared()
{
    static VelkPreferences preferences(foundation::UserDefaults::standard(),
                                       AppGroupContainer::shared().shellOutputDirectoryURL());
    return preferences;
}

// The report policies differ by folder. Track output alerts on read and write failures, the sync
// folder only logs, and the download location logs when read but alerts when written.
VelkPreferences::VelkPreferences(foundation::UserDefaults& defaults, fs::path shellOutputDirectory)
    : defaults_(defaults), shellOutputDirectory_(std::move(shellOutputDirectory)),
      trackOutput_(new Location{TrackOutputBookmarkKey, "trackOutputURL", Location::Fallback::shellOutput,
                                Report::alert, Report::alert, std::nullopt}),
      syncFolder_(new Location{SyncFolderBookmarkKey, "syncServiceFolderURL", Location::Fallback::none,
                               Report::log, Report::log, std::nullopt}),
      downloadLocation_(new Location{DownloadLocationBookmarkKey, "fileDownloadLocation",
                                     Location::Fallback::downloads, Report::log, Report::alert, std::nullopt})
{
    // One ObserverList per observable name; the map stays fixed after this, so observe and changed
    // only look names up.
    for (auto name : ObservableKeys)
        observers_.emplace(std::string(name), std::make_unique<foundation::ObserverList<>>());
}

VelkPreferences::~VelkPreferences() = default;

const std::array<std::string_view, 10>& VelkPreferences::knownExternalEditors()
{
    // The first entry is the editor that externalEditor returns when none is stored.
    static constexpr std::array<std::string_view, 10> Editors = {
        "com.apple.TextEdit",      "com.github.atom",
        "com.sublimetext.2",       "com.sublimetext.3",
        "org.vim.MacVim",          "com.barebones.bbedit",
        "com.microsoft.VSCode",    "com.microsoft.VSCodeInsiders",
        "com.macromates.TextMate", "com.macromates.TextMate.preview",
    };
    return Editors;
}

foundation::ObserverToken VelkPreferences::observe(std::string_view property, std::function<void()> handler)
{
    // An unknown property gives a default token rather than a failure.
    auto it = observers_.find(property);
    if (it == observers_.end())
        return {};
    return it->second->add(std::move(handler));
}

void VelkPreferences::changed(std::string_view property) const
{
    if (auto it = observers_.find(property); it != observers_.end())
        it->second->notify();
}

bool VelkPreferences::readBool(const char* key) const { return defaults_.boolForKey(key, false); }

// Alt is Meta on a new installation: readline and editors expect it on this desktop.
bool VelkPreferences::readBoolDefaultingTrue(const char* key) const
{
    return defaults_.boolForKey(key, true);
}

// A missing key is written as true, so the default becomes a stored value; any stored false is
// then kept.
bool VelkPreferences::readBoolWritingBackTrue(const char* key) const
{
    if (!defaults_.hasKey(key))
        defaults_.setBool(key, true);
    return defaults_.boolForKey(key, false);
}

void VelkPreferences::writeBool(const char* key, bool value, std::string_view property)
{
    defaults_.setBool(key, value);
    changed(property);
}

// #getter turns the getter's name into the property string passed to changed; each getter below
// matches an entry in ObservableKeys, e.g. setAudibleBell notifies "audibleBell".
#define VELK_BOOL(getter, setter, key, read)                                                                 \
    bool VelkPreferences::getter() const { return read(key); }                                               \
    void VelkPreferences::setter(bool value) { writeBool(key, value, #getter); }

VELK_BOOL(displayDimensionsInTitle, setDisplayDimensionsInTitle, DisplayDimensionsInTitleKey, readBool)
VELK_BOOL(useThinStrokes, setUseThinStrokes, UseThinStrokesKey, readBoolWritingBackTrue)
VELK_BOOL(audibleBell, setAudibleBell, AudibleBellKey, readBoolWritingBackTrue)
VELK_BOOL(doubleClickOpensNewTab, setDoubleClickOpensNewTab, DoubleClickOpensNewTabKey, readBool)
VELK_BOOL(switchTabsWithShortcuts, setSwitchTabsWithShortcuts, SwitchTabsWithShortcutsKey,
          readBoolWritingBackTrue)
VELK_BOOL(activeNewTabOrWindow, setActiveNewTabOrWindow, ActiveNewTabOrWindowKey, readBool)
VELK_BOOL(restoreLastSession, setRestoreLastSession, RestoreLastSessionKey, readBool)
VELK_BOOL(trackOutput, setTrackOutput, TrackOutputKey, readBool)
VELK_BOOL(trackHumanReadable, setTrackHumanReadable, TrackHumanReadableKey, readBool)
VELK_BOOL(useOptionAsMeta, setUseOptionAsMeta, UseOptionAsMetaKey, readBoolDefaultingTrue)
VELK_BOOL(cacheDirRemovedOnce, setCacheDirRemovedOnce, CacheDirRemovedOnceKey, readBool)
VELK_BOOL(sendTransferNotification, setSendTransferNotification, SendTransferNotificationKey,
          readBoolWritingBackTrue)
VELK_BOOL(askForEachDownload, setAskForEachDownload, AskEachDownloadKey, readBool)
VELK_BOOL(alwaysUseHostNameAsTabTitle, setAlwaysUseHostNameAsTabTitle, AlwaysUseHostNameAsTabTitleKey,
          readBool)
VELK_BOOL(enableSecureKeyboardInput, setEnableSecureKeyboardInput, SecureKeyboardInputKey, readBool)

#undef VELK_BOOL

std::string VelkPreferences::terminalFontName() const
{
    return defaults_.stringForKey(TerminalFontNameKey, std::string(DefaultFontName));
}

void VelkPreferences::setTerminalFontName(const std::string& value)
{
    defaults_.setString(TerminalFontNameKey, value);
    changed("terminalFontName");
}

float VelkPreferences::terminalFontSize() const
{
    // A missing value reads as 0, which falls outside 10–28 and gives 14; a stored 30 also gives
    // 14, while 12 is kept.
    const auto size = static_cast<float>(defaults_.doubleForKey(TerminalFontSizeKey, 0));
    return size >= 10 && size <= 28 ? size : DefaultFontSize;
}

void VelkPreferences::setTerminalFontSize(float value)
{
    defaults_.setDouble(TerminalFontSizeKey, value);
    changed("terminalFontSize");
}

std::int64_t VelkPreferences::metaKeyOption() const
{
    return defaults_.integerForKey(MetaKeyOptionKey, DefaultMetaKeyOption);
}

// Unlike most setters, this one and setCursorShape and setSyncServiceType write the store without
// notifying observers.
void VelkPreferences::setMetaKeyOption(std::int64_t value) { defaults_.setInteger(MetaKeyOptionKey, value); }

CursorShape VelkPreferences::cursorShape() const
{
    // Missing or unrecognized text reads as block.
    const auto text = defaults_.stringForKey(CursorShapeKey, "");
    if (text == "beam")
        return CursorShape::beam;
    if (text == "underline")
        return CursorShape::underline;
    return CursorShape::block;
}

void VelkPreferences::setCursorShape(CursorShape value)
{
    defaults_.setString(CursorShapeKey, value == CursorShape::beam        ? "beam"
                                        : value == CursorShape::underline ? "underline"
                                                                          : "block");
}

std::string VelkPreferences::externalEditor() const
{
    return defaults_.stringForKey(ExternalEditorKey, std::string(knownExternalEditors().front()));
}

void VelkPreferences::setExternalEditor(const std::string& value)
{
    defaults_.setString(ExternalEditorKey, value);
    changed("externalEditor");
}

std::optional<std::string> VelkPreferences::customAuthAgentUnixSock() const
{
    return storedPath(defaults_, AuthAgentUnixSockKey);
}

void VelkPreferences::setCustomAuthAgentUnixSock(const std::optional<std::string>& path)
{
    storePath(defaults_, AuthAgentUnixSockKey, path);
    changed("customAuthAgentUnixSock");
}

std::optional<std::string> VelkPreferences::customConfigFilePath() const
{
    return storedPath(defaults_, UserConfigFilePathKey);
}

void VelkPreferences::setCustomConfigFilePath(const std::optional<std::string>& path)
{
    storePath(defaults_, UserConfigFilePathKey, path);
    changed("customConfigFilePath");
}

SyncServiceType VelkPreferences::syncServiceType() const
{
    // Only 0, 1 and 2 map onto the enum; a stored 5 or -1 reads as none.
    const auto value = defaults_.integerForKey(SyncServiceTypeKey, 0);
    return value >= 0 && value <= 2 ? static_cast<SyncServiceType>(value) : SyncServiceType::none;
}

void VelkPreferences::setSyncServiceType(SyncServiceType value)
{
    defaults_.setInteger(SyncServiceTypeKey, static_cast<std::int64_t>(value));
}

AppIconMode VelkPreferences::appIconMode() const
{
    const auto text = defaults_.stringForKey(AppIconModeKey, "");
    if (text == "menuBar")
        return AppIconMode::menuBar;
    if (text == "both")
        return AppIconMode::both;
    // Missing or unrecognized text is rewritten as "dock", so the store ends up holding the mode
    // that was returned.
    if (text != "dock")
        defaults_.setString(AppIconModeKey, "dock");
    return AppIconMode::dock;
}

void VelkPreferences::setAppIconMode(AppIconMode value)
{
    defaults_.setString(AppIconModeKey, std::string(appIconText(value)));
    changed("appIconRawMode");
}

std::string VelkPreferences::appIconRawMode() const { return std::string(appIconText(appIconMode())); }

TitleBarDoubleClickAction VelkPreferences::doubleClickTitleBarAction() const
{
    // The text "Maximize" maps to zoom; any other text, or none, means no action.
    const auto text = defaults_.stringForKey(ActionOnDoubleClickKey, "");
    if (text == "Minimize")
        return TitleBarDoubleClickAction::minimize;
    if (text == "Maximize")
        return TitleBarDoubleClickAction::zoom;
    return TitleBarDoubleClickAction::none;
}

std::optional<std::string> VelkPreferences::defaultSystemAuthSockPath() const
{
    // Read from the environment on every call, so it reflects the process's SSH_AUTH_SOCK and
    // nothing stored.
    const char* value = std::getenv("SSH_AUTH_SOCK");
    if (!value)
        return std::nullopt;
    return std::string(value);
}

FontDescription VelkPreferences::terminalFont()
{
    // Built once from the stored name and size (size 0 makes makeFont read terminalFontSize);
    // later calls return the cached copy until setTerminalFont replaces it.
    if (!cachedTerminalFont_)
        cachedTerminalFont_ = makeFont(std::nullopt, 0);
    return *cachedTerminalFont_;
}

void VelkPreferences::setTerminalFont(const FontDescription& font)
{
    // The cache is updated first, so observers of terminalFontSize and terminalFontName that ask
    // for terminalFont already see the new font.
    cachedTerminalFont_ = font;
    setTerminalFontSize(static_cast<float>(font.pointSize));
    setTerminalFontName(font.name);
    changed("terminalFont");
}

FontDescription VelkPreferences::makeFont(const std::optional<std::string>& name, double size) const
{
    // A size of 0 or less means the stored size, and no name means the stored name.
    const double pointSize = size > 0 ? size : terminalFontSize();
    const std::string wanted = name ? *name : terminalFontName();
    // The chain runs: the wanted font if the catalog has it, then the user's fixed-pitch font,
    // then the system font. Without a catalog every request becomes "monospace" at the chosen
    // size.
    if (fontCatalog_ && fontCatalog_->hasFont(wanted))
        return {wanted, pointSize};
    if (fontCatalog_)
    {
        if (auto fixed = fontCatalog_->userFixedPitchFontName())
            return {*fixed, pointSize};
        return {fontCatalog_->systemFontName(), pointSize};
    }
    return {"monospace", pointSize};
}

void VelkPreferences::report(Report how, const std::string& prefix, const std::string& message) const
{
    // An alert needs both the alert policy and an interaction handler; otherwise, including
    // alert-policy failures with no handler, the message goes to the error log.
    if (how == Report::alert && interaction_)
    {
        AlertRequest alert;
        alert.style = AlertRequest::Style::warning;
        alert.messageText = prefix + message;
        interaction_->runAlertModalInFront(alert);
        return;
    }
    logging::Logger("io.velkssh.profiles").error("{}{}", prefix, message);
}

std::optional<fs::path> VelkPreferences::readLocation(Location& location)
{
    // Only the first successful resolution touches the store; later reads reuse the cached path
    // even if the folder has since gone.
    if (location.cached)
        return location.cached;

    auto fallback = [&]() -> std::optional<fs::path> {
        switch (location.fallback)
        {
            case Location::Fallback::shellOutput: return shellOutputDirectory_;
            case Location::Fallback::none: return std::nullopt;
            case Location::Fallback::downloads: break;
        }
        // The Downloads folder is created with mode 0755 if needed and canonicalized. Only this
        // fallback is cached; failing either step gives nothing.
        const auto downloads = foundation::downloadsDir();
        if (!foundation::createDirectories(downloads, 0755))
            return std::nullopt;
        std::error_code ec;
        auto resolved = fs::canonical(downloads, ec);
        if (ec)
            return std::nullopt;
        location.cached = resolved;
        return resolved;
    };
    // What a location moved to the Trash reads as: the key and the cache stay.
    auto trashResult = [&]() -> std::optional<fs::path> {
        return location.fallback == Location::Fallback::shellOutput ? std::optional(shellOutputDirectory_)
                                                                    : std::nullopt;
    };

    const auto stored = defaults_.objectForKey(location.key);
    // A key that was never set, or was removed, reads as the fallback.
    if (!stored)
        return fallback();
    auto resolved = resolveLocation(stored);
    if (!resolved)
    {
        // Checked before the key is removed, so a folder sent to the Trash keeps its setting and
        // raises no report.
        if (stored->is_string() && foundation::isInTrash(stored->get<std::string>()))
            return trashResult();
        // A sync folder on a share that is not mounted yet stays chosen: sync waits for it.
        if (&location == syncFolder_.get() && stored->is_string())
            if (fs::path path = stored->get<std::string>(); path.is_absolute())
                return path.lexically_normal();
        // Any other failure forgets the stored value so it is not reported again, then reports it.
        // Track output messages carry a prefix, and tracking still falls back to the shell output
        // directory.
        defaults_.removeObject(location.key);
        const bool tracking = location.fallback == Location::Fallback::shellOutput;
        report(location.readReport, tracking ? "Track Shell Output \u2013 " : "",
               resolved.error().description());
        if (location.cached)
            return location.cached;
        return tracking ? std::optional(shellOutputDirectory_) : std::nullopt;
    }
    // A resolved path is cached. The unmounted-sync branch above is not, so it is rechecked on
    // each read.
    location.cached = *resolved;
    return location.cached;
}

bool VelkPreferences::writeLocation(Location& location, const std::optional<fs::path>& url)
{
    if (url)
    {
        // A non-empty path must be absolute and exist. On failure it is reported under the write
        // policy, and the store, the cache and observers are left untouched.
        auto data = locationData(*url);
        if (!data)
        {
            report(location.writeReport, "", data.error().description());
            return false;
        }
        defaults_.setString(location.key, *data);
    }
    else
    {
        defaults_.removeObject(location.key);
    }
    // The cache holds the path as given, while the store holds its normalized text; clearing the
    // setting empties both.
    location.cached = url;
    return true;
}

fs::path VelkPreferences::trackOutputURL()
{
    return readLocation(*trackOutput_).value_or(shellOutputDirectory_);
}

void VelkPreferences::setTrackOutputURL(const fs::path& url)
{
    // Observers hear of the change only when writeLocation accepted the path.
    if (writeLocation(*trackOutput_, url))
        changed("trackOutputURL");
}

std::optional<fs::path> VelkPreferences::syncServiceFolderURL() { return readLocation(*syncFolder_); }

void VelkPreferences::setSyncServiceFolderURL(const std::optional<fs::path>& url)
{
    if (writeLocation(*syncFolder_, url))
        changed("syncServiceFolderURL");
}

std::optional<fs::path> VelkPreferences::fileDownloadLocation() { return readLocation(*downloadLocation_); }

void VelkPreferences::setFileDownloadLocation(const std::optional<fs::path>& url)
{
    if (writeLocation(*downloadLocation_, url))
    {
        changed("fileDownloadLocation");
        // The download location has a second observable property, so both are notified on each
        // accepted change.
        changed("fileDownloadLocationImage");
    }
}

void VelkPreferences::removeCachesDirectoryOnce()
{
    // The stored flag limits this to one run per defaults store.
    if (cacheDirRemovedOnce())
        return;
    // Only the application's own cache folder. A symbolic link there is removed itself, never followed,
    // so nothing outside that folder can be emptied.
    const fs::path caches = foundation::cachesDir();
    std::error_code ec;
    // Removal errors are ignored, and the flag is still set below, so a partial removal is not
    // retried.
    fs::remove_all(caches, ec);
    (void)foundation::createDirectories(caches, 0700);
    setCacheDirRemovedOnce(true);
}

void VelkPreferences::ensureQuitAlwaysKeepsWindows()
{
    // Written only when not already true, so an existing true value is never rewritten.
    if (!defaults_.boolForKey(QuitAlwaysKeepsWindowsKey, false))
        defaults_.setBool(QuitAlwaysKeepsWindowsKey, true);
}

} // namespace velk::profiles
