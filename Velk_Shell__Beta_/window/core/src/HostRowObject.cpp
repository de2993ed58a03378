#include <VelkWindowCore/HostRowObject.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>

#include <Misc/Account.hpp>
#include <Misc/ShellString.hpp>
#include <ZaviDodeZaz/ContextHelpers.hpp>

#include <cassert>

namespace velk::window
{

using app::LocalizedStrings;

std::string hostNotation(const std::optional<std::string>& address, std::int32_t port,
                         const std::optional<std::string>& user)
{
    std::string host = address.value_or("");
    const bool bracketed = host.starts_with('[') && host.ends_with(']');
    if (host.find(':') != std::string::npos && !bracketed)
        host = "[" + host + "]";
    std::string notation;
    if (user)
        notation = *user + "@";
    return notation + host + " : " + std::to_string(port);
}

HostRowObject::HostRowObject(profiles::ProfilePtr profile, std::shared_ptr<derodata::Context> context)
    : profile_(std::move(profile)), context_(std::move(context))
{
    assert(profile_ && context_);
}

void HostRowObject::setName(const std::optional<std::string>& name)
{
    context_->performAndWait([&] {
        if (auto profile = zavidodezaz::existingObject<profiles::Profile>(*context_, profile_))
            profile->setName(name);
        // A failed rename shows nothing: the field keeps the old name.
        (void)zavidodezaz::saveIfNeeded(*context_);
    });
}

std::optional<NameValidationError> HostRowObject::validateName(const std::optional<std::string>& name) const
{
    if (!name || name->empty())
        return NameValidationError{1570, LocalizedStrings::profileNameCannotBlankAlertMessage(),
                                   LocalizedStrings::profileNameConflictAlertInformative()};
    if (!profiles::isNameAvailable(*name, *context_, profile_.get()))
        return NameValidationError{1550, LocalizedStrings::profileNameConflictAlertMessage(),
                                   LocalizedStrings::profileNameConflictAlertInformative()};
    return std::nullopt;
}

std::string HostRowObject::hostNotation() const
{
    return window::hostNotation(profile_->address(), profile_->port(), profile_->user());
}

std::optional<std::string> HostRowObject::localShellNotation() const
{
    if (!profile_->isLocalShell())
        return std::nullopt;
    static constexpr const char* Separator = "\u2506";
    std::string notation;
    if (profile_->isDefaultProfile())
        notation = LocalizedStrings::commonLabelDefault() + Separator;
    notation += profile_->runCommand().value_or(misc::loginShellURL().string());
    notation += Separator;
    notation +=
        misc::abbreviatingWithTilde(profile_->workingDirectory().value_or(misc::homeDirectoryURL().string()));
    return notation;
}

std::string HostRowObject::iconName() const
{
    return profile_->isLocalShell() ? "favicon/local-shell" : profile_->iconName();
}

std::string HostRowObject::tags() const
{
    std::string joined;
    for (const auto& tag : profile_->tagNames())
        joined += (joined.empty() ? "" : ", ") + tag;
    return joined;
}

bool HostRowObject::hasTag() const { return !profiles::sortedTags(*profile_).empty(); }

} // namespace velk::window
