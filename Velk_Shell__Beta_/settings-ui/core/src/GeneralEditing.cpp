#include <VelkSettingsCore/GeneralEditing.hpp>

#include <VelkProfiles/ProfileQueries.hpp>

#include <Misc/Account.hpp>
#include <VelkAppCore/LocalizedStrings.hpp>

#include <limits>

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

std::vector<ForwardingsModel::ForwardingPtr> ForwardingsModel::rows() const
{
    return profile_ ? profiles::sortedForwardings(*profile_) : std::vector<ForwardingPtr>{};
}

ForwardingsModel::ForwardingPtr ForwardingsModel::add()
{
    if (!profile_)
        return nullptr;
    auto context = profile_->managedObjectContext();
    if (!context)
        return nullptr;
    const auto existing = rows();
    std::int16_t priority = 0;
    if (!existing.empty())
    {
        const auto last = existing.back()->priority();
        priority =
            last < std::numeric_limits<std::int16_t>::max() ? static_cast<std::int16_t>(last + 1) : last;
    }
    auto forwarding = profiles::Forwarding::insert(*context);
    forwarding->setType(static_cast<std::int16_t>(profiles::ForwardingType::local));
    forwarding->setEnabled(true);
    forwarding->setPriority(priority);
    forwarding->setProfile(profile_);
    return forwarding;
}

void ForwardingsModel::remove(const std::set<std::size_t>& rowIndexes)
{
    if (!profile_)
        return;
    auto context = profile_->managedObjectContext();
    const auto all = rows();
    for (auto index : rowIndexes)
        if (index < all.size() && context)
            context->deleteObject(all[index]);
}

} // namespace velk::settings
