#include <VelkSettingsCore/AdvancedPreferences.hpp>

#include <VelkAppCore/Globals.hpp>

#include <Foundation/Locations.hpp>
#include <Misc/ShellString.hpp>

namespace velk::settings
{

AdvancedPreferences::Controls AdvancedPreferences::viewDidLoad()
{
    auto update = [this] {
        controls_.canAccessSystemResource = environment_.preferences.canUsePrivilegedHelper();
        controls_.authAgentSockPlaceholder = environment_.preferences.defaultSystemAuthSockPath();
        controls_.configPathPlaceholder = "~/.ssh/config";
        environment_.store.ensureLocalShellProfile();
    };
    // The helper can always be used: the observation reports once, with the initial value.
    update();
    canAccessSystemResourceObserver_ = environment_.preferences.observe("canUsePrivilegedHelper", update);
    return controls_;
}

profiles::OpenPanelRequest AdvancedPreferences::configFilePanelRequest() const
{
    profiles::OpenPanelRequest request;
    // A fixed text: this prompt is not in the string catalogue.
    request.prompt = "Select";
    request.canChooseFiles = true;
    request.canChooseDirectories = false;
    request.showsHiddenFiles = true;
    if (!environment_.preferences.customConfigFilePath())
        request.directory = misc::expandingTilde("~/.ssh", foundation::homeDir().string());
    return request;
}

bool AdvancedPreferences::openConfigFileSelectionPanel(profiles::WindowHandle window)
{
    auto chosen = environment_.interaction.runOpenPanel(configFilePanelRequest(), window);
    if (!chosen)
        return false;
    environment_.preferences.setCustomConfigFilePath(
        chosen->empty() ? std::nullopt : std::optional<std::string>(chosen->front().string()));
    return true;
}

std::string AdvancedPreferences::sshConfigManpageURL()
{
    auto base = app::manPageBaseURL();
    if (!base.empty() && base.back() != '/')
        base += '/';
    return base + "ssh_config.5";
}

void AdvancedPreferences::openSSHConfigManpage()
{
    if (environment_.openURL)
        environment_.openURL(sshConfigManpageURL());
}

} // namespace velk::settings
