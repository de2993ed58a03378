#include <VelkSettingsCore/GeneralPreferences.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkAppCore/Notifications.hpp>

#include <memory>

#include <unistd.h>

namespace velk::settings
{

namespace
{

constexpr std::int64_t LeftOption = 0x20;
constexpr std::int64_t RightOption = 0x40;
constexpr std::int64_t BothOptions = 0x60;

} // namespace

std::int64_t metaKeyOptionForTag(int tag)
{
    switch (tag)
    {
        case MetaKeyLeftTag: return LeftOption;
        case MetaKeyRightTag: return RightOption;
        case MetaKeyBothTag: return BothOptions;
        default: return 0;
    }
}

std::optional<int> metaKeyTagForOption(std::int64_t option)
{
    switch (option)
    {
        case LeftOption: return MetaKeyLeftTag;
        case RightOption: return MetaKeyRightTag;
        case BothOptions: return MetaKeyBothTag;
        default: return std::nullopt;
    }
}

std::optional<int> GeneralPreferences::metaKeyTag() const
{
    return metaKeyTagForOption(environment_.preferences.metaKeyOption());
}

profiles::CursorShape GeneralPreferences::cursorShape() const
{
    return environment_.preferences.cursorShape();
}

int GeneralPreferences::downloadMenuIndex() const
{
    return environment_.preferences.askForEachDownload() ? DownloadAskEachIndex : DownloadFolderIndex;
}

void GeneralPreferences::changeMetaKeyOption(int tag)
{
    environment_.preferences.setMetaKeyOption(metaKeyOptionForTag(tag));
}

void GeneralPreferences::changeCursorShape(profiles::CursorShape shape)
{
    environment_.preferences.setCursorShape(shape);
    environment_.center.post(std::string(app::notifications::CursorShapeDidChange));
}

void GeneralPreferences::switchUseThinStrokesMode()
{
    environment_.center.post(std::string(app::notifications::ThinStrokesDidChange),
                             std::make_shared<bool>(environment_.preferences.useThinStrokes()));
}

void GeneralPreferences::selectFileDownloadLocationMode()
{
    environment_.preferences.setAskForEachDownload(false);
}

void GeneralPreferences::selectAskForEachDownloadMode()
{
    environment_.preferences.setAskForEachDownload(true);
}

profiles::OpenPanelRequest GeneralPreferences::folderPanelRequest(std::filesystem::path directory)
{
    profiles::OpenPanelRequest request;
    request.prompt = app::LocalizedStrings::commonActionSelect();
    request.directory = std::move(directory);
    request.canChooseFiles = false;
    request.canChooseDirectories = true;
    request.allowsMultipleSelection = false;
    request.showsHiddenFiles = true;
    return request;
}

std::optional<std::filesystem::path> GeneralPreferences::runFolderPanel(std::filesystem::path directory,
                                                                        profiles::WindowHandle window)
{
    auto chosen = environment_.interaction.runOpenPanel(folderPanelRequest(std::move(directory)), window);
    if (!chosen || chosen->empty())
        return std::nullopt;
    return chosen->front();
}

int GeneralPreferences::openDownloadLocationSelectionPanel(profiles::WindowHandle window)
{
    auto& preferences = environment_.preferences;
    if (auto folder =
            runFolderPanel(preferences.fileDownloadLocation().value_or(std::filesystem::path()), window))
    {
        // Every download to a folder we cannot write would fail later, one by one: say so now and keep
        // the folder there was.
        if (::access(folder->c_str(), W_OK | X_OK) == 0)
            preferences.setFileDownloadLocation(*folder);
        else
        {
            profiles::AlertRequest alert;
            alert.style = profiles::AlertRequest::Style::warning;
            alert.messageText =
                app::formatString(app::LocalizedStrings::preferencesDownloadLocationRefusedAlertMessage(),
                                  {folder->filename().string()});
            alert.informativeText =
                app::formatString(app::LocalizedStrings::preferencesDownloadLocationRefusedAlertInformative(),
                                  {folder->string()});
            environment_.interaction.runAlertSheet(alert, window);
        }
    }
    // Cancelled too: the folder item stands for where downloads go from now on.
    preferences.setAskForEachDownload(false);
    return DownloadFolderIndex;
}

void GeneralPreferences::openTrackOutputSelectionPanel(profiles::WindowHandle window)
{
    auto& preferences = environment_.preferences;
    if (auto folder = runFolderPanel(preferences.trackOutputURL(), window))
        preferences.setTrackOutputURL(*folder);
}

void GeneralPreferences::showTrackOutputPathInFileManager()
{
    environment_.workspace.activateFileViewerSelecting({environment_.preferences.trackOutputURL()});
}

} // namespace velk::settings
