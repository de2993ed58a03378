#pragma once
// The application's settings over the user defaults. Plain settings are not cached: each getter reads the
// defaults at the moment of the call and supplies its own default, each setter writes at once. Boolean
// settings whose default is true store it the first time they are found missing. The three folder
// locations are kept as plain absolute paths (checked to still exist when read) and cached once resolved.
//
// Getters and setters of plain settings may be called from any thread; the folder locations and the
// terminal font belong to the main thread (they may show alerts).

#include <VelkProfiles/UserInteraction.hpp>

#include <Foundation/ObserverToken.hpp>
#include <Foundation/UserDefaults.hpp>
#include <Misc/CursorShape.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::profiles
{

// A font by name and size; the view turns it into a real font.
struct FontDescription
{
    std::string name; // PostScript-style family name, e.g. "SourceCodeProForPowerline-Regular"
    double pointSize = 0;

    friend bool operator==(const FontDescription&, const FontDescription&) = default;
};

// Which fonts the system has: served by the view layer (Qt's font database); the default knows none by
// name and falls back to the system's monospace font.
class FontCatalog
{
  public:
    virtual ~FontCatalog() = default;
    [[nodiscard]] virtual bool hasFont(const std::string& name) const = 0;
    // The user's fixed-pitch font family, when there is one.
    [[nodiscard]] virtual std::optional<std::string> userFixedPitchFontName() const = 0;
    [[nodiscard]] virtual std::string systemFontName() const = 0;
};

enum class AppIconMode
{
    dock = 0,
    menuBar = 1,
    both = 2,
};

enum class TitleBarDoubleClickAction
{
    minimize = 0,
    zoom = 1,
    none = 2,
};

// The terminal's cursor shapes.
using CursorShape = misc::CursorShape;

// "▊ Block", "┃ Vertical Bar", "▁ Underline".
std::string_view displayText(CursorShape shape);

// The sync services: none 0, iCloud 1, folder 2.
enum class SyncServiceType
{
    none = 0,
    iCloud = 1,
    folder = 2,
};

class VelkPreferences
{
  public:
    // Over the standard user defaults; the shell-output fallback is the application-group folder's.
    static VelkPreferences& shared();
    VelkPreferences(foundation::UserDefaults& defaults, std::filesystem::path shellOutputDirectory);
    ~VelkPreferences();
    VelkPreferences(const VelkPreferences&) = delete;
    VelkPreferences& operator=(const VelkPreferences&) = delete;

    // Where alerts go; without one, failures are only logged. Not owned.
    void setUserInteraction(UserInteraction* interaction) { interaction_ = interaction; }
    // Which fonts exist; without one, no font is known by name. Not owned.
    void setFontCatalog(const FontCatalog* catalog) { fontCatalog_ = catalog; }

    // The external editors offered, first one the default.
    static const std::array<std::string_view, 10>& knownExternalEditors();

    // Observation of a property by name (e.g. "audibleBell"): the handler runs after the property's
    // setter has written, on the setter's thread.
    [[nodiscard]] foundation::ObserverToken observe(std::string_view property, std::function<void()> handler);

    bool displayDimensionsInTitle() const;
    void setDisplayDimensionsInTitle(bool value);
    std::string terminalFontName() const;
    void setTerminalFontName(const std::string& value);
    // Between 10 and 28 inclusive; anything else reads as 14.
    float terminalFontSize() const;
    void setTerminalFontSize(float value);
    bool useThinStrokes() const;
    void setUseThinStrokes(bool value);
    bool audibleBell() const;
    void setAudibleBell(bool value);
    bool doubleClickOpensNewTab() const;
    void setDoubleClickOpensNewTab(bool value);
    bool switchTabsWithShortcuts() const;
    void setSwitchTabsWithShortcuts(bool value);
    bool activeNewTabOrWindow() const;
    void setActiveNewTabOrWindow(bool value);
    bool restoreLastSession() const;
    void setRestoreLastSession(bool value);
    bool trackOutput() const;
    void setTrackOutput(bool value);
    bool trackHumanReadable() const;
    void setTrackHumanReadable(bool value);
    bool useOptionAsMeta() const;
    void setUseOptionAsMeta(bool value);
    std::int64_t metaKeyOption() const;
    void setMetaKeyOption(std::int64_t value);
    CursorShape cursorShape() const;
    void setCursorShape(CursorShape value);
    bool cacheDirRemovedOnce() const;
    void setCacheDirRemovedOnce(bool value);
    bool sendTransferNotification() const;
    void setSendTransferNotification(bool value);
    std::string externalEditor() const;
    void setExternalEditor(const std::string& value);
    std::optional<std::string> customAuthAgentUnixSock() const;
    // None removes the key; a path inside the home folder is stored with a leading "~".
    void setCustomAuthAgentUnixSock(const std::optional<std::string>& path);
    std::optional<std::string> customConfigFilePath() const;
    void setCustomConfigFilePath(const std::optional<std::string>& path);
    SyncServiceType syncServiceType() const;
    void setSyncServiceType(SyncServiceType value);
    bool askForEachDownload() const;
    void setAskForEachDownload(bool value);
    bool alwaysUseHostNameAsTabTitle() const;
    void setAlwaysUseHostNameAsTabTitle(bool value);
    // A missing or unknown text is replaced by "dock".
    AppIconMode appIconMode() const;
    void setAppIconMode(AppIconMode value);
    // "dock", "menuBar" or "both"; observable, changes with setAppIconMode.
    std::string appIconRawMode() const;
    bool enableSecureKeyboardInput() const;
    void setEnableSecureKeyboardInput(bool value);
    TitleBarDoubleClickAction doubleClickTitleBarAction() const;

    // "SSH_AUTH_SOCK" of the process environment.
    std::optional<std::string> defaultSystemAuthSockPath() const;
    bool canUsePrivilegedHelper() const { return true; }

    // The terminal font, made on first read from the stored name and size; only setTerminalFont
    // replaces it.
    FontDescription terminalFont();
    void setTerminalFont(const FontDescription& font);
    // The font of the name (terminalFontName when none) and size (terminalFontSize when 0 or less) when
    // the system has it, else the user's fixed-pitch font, else the system font, at that size.
    FontDescription makeFont(const std::optional<std::string>& name, double size) const;

    // The three folder locations. Main thread.
    std::filesystem::path trackOutputURL();
    void setTrackOutputURL(const std::filesystem::path& url);
    std::optional<std::filesystem::path> syncServiceFolderURL();
    void setSyncServiceFolderURL(const std::optional<std::filesystem::path>& url);
    std::optional<std::filesystem::path> fileDownloadLocation();
    void setFileDownloadLocation(const std::optional<std::filesystem::path>& url);

    // Start-up steps.
    // Empties the application's own cache folder once per user-defaults domain.
    void removeCachesDirectoryOnce();
    void ensureQuitAlwaysKeepsWindows();

  private:
    struct Location;
    enum class Report
    {
        alert,
        log,
    };

    bool readBool(const char* key) const;
    bool readBoolDefaultingTrue(const char* key) const;
    bool readBoolWritingBackTrue(const char* key) const;
    void writeBool(const char* key, bool value, std::string_view property);
    void changed(std::string_view property) const;
    void report(Report how, const std::string& prefix, const std::string& message) const;
    std::optional<std::filesystem::path> readLocation(Location& location);
    bool writeLocation(Location& location, const std::optional<std::filesystem::path>& url);

    foundation::UserDefaults& defaults_;
    std::filesystem::path shellOutputDirectory_;
    UserInteraction* interaction_ = nullptr;
    const FontCatalog* fontCatalog_ = nullptr;
    std::optional<FontDescription> cachedTerminalFont_;
    std::unique_ptr<Location> trackOutput_;
    std::unique_ptr<Location> syncFolder_;
    std::unique_ptr<Location> downloadLocation_;
    std::map<std::string, std::unique_ptr<foundation::ObserverList<>>, std::less<>> observers_;
};

} // namespace velk::profiles
