#include <VelkSettingsCore/ConnectionEditing.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

namespace velk::settings
{

int ConnectionEditing::addressFamilyIndex() const { return profile_ ? profile_->addressFamilyIndex() : 2; }

void ConnectionEditing::selectAddressFamily(int index)
{
    if (profile_)
        profile_->setAddressFamilyIndex(index);
}

void ConnectionEditing::disablePrivateKey()
{
    if (profile_)
        profile_->setPrivateKeyName(std::nullopt);
}

void ConnectionEditing::disableCertificate()
{
    if (profile_)
        profile_->setCertificateName(std::nullopt);
}

void ConnectionEditing::importIdentity(profiles::IdentityKind kind, profiles::WindowHandle window)
{
    auto imported = environment_.container.importIdentities(kind, window, environment_.interaction,
                                                            environment_.defaults);
    if (!imported)
    {
        profiles::AlertRequest alert;
        alert.style = profiles::AlertRequest::Style::critical;
        alert.messageText = imported.error().description();
        alert.buttons = {app::LocalizedStrings::commonActionOk()};
        (void)environment_.interaction.runAlertModalInFront(alert);
        return;
    }
    if (imported->empty() || !profile_)
        return;
    const auto& last = imported->back();
    std::optional<std::string> name;
    if (!last.name.empty())
        name = last.name;
    if (kind == profiles::IdentityKind::privateKey)
        profile_->setPrivateKeyName(name);
    else
        profile_->setCertificateName(name);
}

} // namespace velk::settings
