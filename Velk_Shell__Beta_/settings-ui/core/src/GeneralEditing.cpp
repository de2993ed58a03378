#include <VelkSettingsCore/GeneralEditing.hpp>

#include <VelkProfiles/ProfileQueries.hpp>

#include <Misc/Account.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>

namespace velk::settings
{

void GeneralEditing::load(ProfilePtr profile, ContextPtr context)
{
    profile_ = std::move(profile);
    context_ = std::move(context);
}

bool GeneralEditing::isValidPort(std::int32_t port)
{
    return static_cast<std::uint32_t>(port) - 1u < 0xFFFFu;
}

bool GeneralEditing::validate(bool focusOnError)
{
    canSave = true;
    if (view_ && view_->hasWindow())
        view_->endEditing();
    if (!profile_)
        return false;
    const auto address = profile_->address();
    isAddressOK.set(address && !address->empty());
    // A port field that held no number (canSave cleared when editing ended) is marked as a bad port.
    isPortOK.set(canSave && isValidPort(profile_->port()));
    if (focusOnError)
        focusInvalidField();
    return isAddressOK.value() && isPortOK.value();
}

void GeneralEditing::focusInvalidField()
{
    if (!view_)
        return;
    const bool addressBad = !isAddressOK.value();
    const bool portBad = !isPortOK.value();
    if (view_->hasWindow())
    {
        if (addressBad)
            view_->focusAddressField();
        else if (portBad)
            view_->focusPortField();
    }
    if (addressBad || portBad)
        view_->scrollToTop();
}

void GeneralEditing::controlTextDidChange(std::string_view identifier)
{
    if (identifier == AddressFieldIdentifier)
        isAddressOK.set(true);
    else if (identifier == PortFieldIdentifier)
        isPortOK.set(true);
}

bool GeneralEditing::didFailToFormatString()
{
    // The port field is the one field with a formatter.
    canSave = false;
    isPortOK.set(false);
    return false;
}

std::string LocalShellEditing::runCommandPlaceholder() { return misc::loginShellURL().string(); }

std::string LocalShellEditing::workingDirectoryPlaceholder() { return misc::homeDirectoryURL().string(); }

std::vector<FaviconEntry> favicons(const std::vector<std::string>& choices)
{
    std::vector<FaviconEntry> entries;
    entries.reserve(choices.size());
    for (const auto& name : choices)
        entries.push_back(
            {name, name == "default" ? app::LocalizedStrings::shellFaviconDisplayNameDefault() : name});
    return entries;
}

} // namespace velk::settings
