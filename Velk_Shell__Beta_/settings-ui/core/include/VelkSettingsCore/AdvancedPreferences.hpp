#pragma once
// The Advanced pane of the preferences window: the agent socket and ssh config file fields' placeholders,
// the config file panel, the ssh_config manual page, and the default local-shell profile made sure of
// when the pane loads. The two fields themselves edit the preferences directly. Main thread only.

#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/UserInteraction.hpp>
#include <VelkProfiles/VelkPreferences.hpp>

#include <Foundation/ObserverToken.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velk::settings
{

class AdvancedPreferences
{
  public:
    struct Environment
    {
        profiles::VelkPreferences& preferences;
        profiles::ProfileStack& store;
        profiles::UserInteraction& interaction;
        // Opens a web address with the desktop (the workspace helper in the application).
        std::function<void(const std::string& url)> openURL;
    };

    // What the pane shows once it has loaded.
    struct Controls
    {
        bool canAccessSystemResource = false; // the access check box
        std::optional<std::string> authAgentSockPlaceholder;
        std::string configPathPlaceholder;
    };

    explicit AdvancedPreferences(Environment environment) : environment_(std::move(environment)) {}

    // Reads the controls' state and makes sure the default local-shell profile exists.
    Controls viewDidLoad();
    [[nodiscard]] const Controls& controls() const { return controls_; }

    // The access check box's action: the helper can always be used, so nothing changes.
    void toggleCanAccessSystemResource() {}
    // Lets the user choose the ssh config file; answers whether the stored path changed.
    bool openConfigFileSelectionPanel(profiles::WindowHandle window);
    // Opens the ssh_config manual page.
    void openSSHConfigManpage();

    // The config file panel's request: files only, hidden files shown, prompt "Select"; it starts in
    // "~/.ssh" only while no file is set.
    [[nodiscard]] profiles::OpenPanelRequest configFilePanelRequest() const;
    [[nodiscard]] static std::string sshConfigManpageURL();

  private:
    Environment environment_;
    Controls controls_;
    foundation::ObserverToken canAccessSystemResourceObserver_;
};

} // namespace velk::settings
