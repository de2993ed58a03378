#pragma once
// The General pane of the preferences window: the Meta-key and cursor radio groups, the download pop-up,
// the two folder panels, revealing the output-tracking folder, and the notifications that tell open
// terminal tabs to follow a change. Main thread only.

#include <VelkSettingsCore/IdentitiesPane.hpp>

#include <VelkProfiles/UserInteraction.hpp>
#include <VelkProfiles/VelkPreferences.hpp>

#include <Foundation/NotificationCenter.hpp>

#include <cstdint>
#include <optional>

namespace velk::settings
{

// The Meta-key radios by tag: left Option 0, right Option 1, both 2.
inline constexpr int MetaKeyLeftTag = 0;
inline constexpr int MetaKeyRightTag = 1;
inline constexpr int MetaKeyBothTag = 2;

// The stored Meta-key value of a radio's tag: 0x20, 0x40, 0x60; any other tag stores the empty set, 0.
[[nodiscard]] std::int64_t metaKeyOptionForTag(int tag);
// The radio a stored value turns on; none for any value but 0x20, 0x40 and 0x60.
[[nodiscard]] std::optional<int> metaKeyTagForOption(std::int64_t option);

// The download pop-up's items the pane uses: the stored folder and asking on every download. A further
// item opens the folder panel.
inline constexpr int DownloadFolderIndex = 0;
inline constexpr int DownloadAskEachIndex = 2;

class GeneralPreferences
{
  public:
    struct Environment
    {
        profiles::VelkPreferences& preferences;
        profiles::UserInteraction& interaction;
        Workspace& workspace;
        foundation::NotificationCenter& center;
    };

    explicit GeneralPreferences(Environment environment) : environment_(environment) {}

    // What the radios show when the pane loads.
    [[nodiscard]] std::optional<int> metaKeyTag() const;
    [[nodiscard]] profiles::CursorShape cursorShape() const;
    // What the download pop-up shows each time the pane is about to appear.
    [[nodiscard]] int downloadMenuIndex() const;

    // Stores the Meta key of the radio's tag; posts nothing.
    void changeMetaKeyOption(int tag);
    // Stores the shape and posts "VelkShellCursorShapeDidChangeNotificationName" (no object).
    void changeCursorShape(profiles::CursorShape shape);
    // After the check box wrote `useThinStrokes`: posts "VelkShellThinStrokesDidChangeNotificationName"
    // with the stored setting (a bool) as object.
    void switchUseThinStrokesMode();

    void selectFileDownloadLocationMode();
    void selectAskForEachDownloadMode();

    // The download folder panel. Confirmed with a folder: stores it, or, when this user cannot write to
    // it, says so and keeps the stored one. Either way asking on each download is switched off; answers
    // the pop-up index to show.
    int openDownloadLocationSelectionPanel(profiles::WindowHandle window);
    // The output-tracking folder panel: stores a confirmed folder; nothing else changes.
    void openTrackOutputSelectionPanel(profiles::WindowHandle window);
    // Reveals the output-tracking folder in the file manager.
    void showTrackOutputPathInFileManager();

    // The folder panels' request: folders only, one, hidden files shown, prompt "Select".
    [[nodiscard]] static profiles::OpenPanelRequest folderPanelRequest(std::filesystem::path directory);

  private:
    std::optional<std::filesystem::path> runFolderPanel(std::filesystem::path directory,
                                                        profiles::WindowHandle window);

    Environment environment_;
};

} // namespace velk::settings
