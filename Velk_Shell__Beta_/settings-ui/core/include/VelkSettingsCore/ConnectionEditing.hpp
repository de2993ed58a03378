#pragma once
// The Connection tab's decisions: the address family radios, the chosen key and certificate (cleared,
// or imported and selected). The profile lives in the editor's context: nothing is saved here. Main
// thread only.

#include <VelkSettingsCore/ProfileTabs.hpp>

#include <VelkProfiles/AppGroupContainer.hpp>
#include <VelkProfiles/UserInteraction.hpp>

#include <Foundation/UserDefaults.hpp>

namespace velk::settings
{

class ConnectionEditing final : public ProfileTab
{
  public:
    struct Environment
    {
        profiles::AppGroupContainer& container;
        profiles::UserInteraction& interaction;
        foundation::UserDefaults& defaults;
    };

    explicit ConnectionEditing(Environment environment) : environment_(environment) {}

    [[nodiscard]] ProfilePtr profile() const override { return profile_; }
    void setProfile(ProfilePtr profile) override { profile_ = std::move(profile); }

    // The radio to switch on: 0 IPv4, 1 IPv6, 2 any (also without a profile).
    [[nodiscard]] int addressFamilyIndex() const;
    // Writes "inet", "inet6" or "any" into the profile's ssh options.
    void selectAddressFamily(int index);

    void disablePrivateKey();
    void disableCertificate();
    // Imports files through the panel and selects the last one imported in the profile. A failed copy
    // shows its alert in front and changes nothing in the profile; a cancelled panel changes nothing.
    void importIdentity(profiles::IdentityKind kind, profiles::WindowHandle window);

    [[nodiscard]] const profiles::AppGroupContainer& container() const { return environment_.container; }

  private:
    Environment environment_;
    ProfilePtr profile_;
};

} // namespace velk::settings
