#include "VelkProfiles/ParameterBuilder.hpp"

#include <VelkProfiles/AppGroupContainer.hpp>
#include <VelkProfiles/SSHOptionClasses.hpp>
#include <VelkProfiles/VelkPreferences.hpp>

#include <Misc/ShellString.hpp>
#include <Misc/Utf8.hpp>

#include <algorithm>

namespace velk::profiles
{
namespace
{

std::string_view afterLastAt(std::string_view text)
{
    const auto at = text.rfind('@');
    return at == std::string_view::npos ? text : text.substr(at + 1);
}

// The steps both lists share, from the identity to the certificate.
Expected<void> appendIdentity(ParameterBuilder& builder, Profile& profile, const ParameterSources& sources)
{
    if (auto key = profile.privateKeyName())
    {
        if (auto reason = unsafeFileNameReason("private key", *key))
            return fail(Error::logic("Cannot build the ssh arguments", *reason));
        builder.identityFile((sources.privateKeyFolder / *key).string());
    }
    else if (auto file = profile.identityFile())
    {
        builder.identityFile(*file);
    }
    return {};
}

void appendOptions(ParameterBuilder& builder, Profile& profile, const ParameterSources& sources)
{
    if (!sources.catalogue)
        return;
    // The dictionary is ordered by name, so the options come in a stable order.
    for (const auto& [name, value] : profile.safeOptions())
    {
        if (sources.catalogue->isKnownOption(name))
            builder.option(name, value);
    }
}

Expected<void> appendCertificate(ParameterBuilder& builder, Profile& profile, const ParameterSources& sources)
{
    if (auto certificate = profile.certificateName())
    {
        if (auto reason = unsafeFileNameReason("certificate", *certificate))
            return fail(Error::logic("Cannot build the ssh arguments", *reason));
        builder.appendOption("CertificateFile", (sources.certificateFolder / *certificate).string(), false,
                             true);
    }
    return {};
}

void appendConfigFile(ParameterBuilder& builder, const ParameterSources& sources)
{
    if (sources.customConfigFilePath && !sources.customConfigFilePath->empty())
        builder.configFile(misc::expandingTilde(*sources.customConfigFilePath));
}

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && misc::utf8::lowercased(a) == misc::utf8::lowercased(b);
}

// The options that name where ssh connects, in any spelling: ssh hands the host name to a shell in a
// jump host's command ("… -W '[%h]:%p' hop"), and the jump host and its user in that command itself.
std::optional<std::string> unsafeOptionReason(std::string_view name, std::string_view value)
{
    if (sameName(name, "HostName"))
        return unplainHostReason("option HostName", value);
    if (sameName(name, "BindAddress"))
        return unplainHostReason("option BindAddress", value);
    if (sameName(name, "User"))
        return unplainUserReason("option User", value);
    if (sameName(name, "ProxyJump"))
        return unsafeJumpReason(value);
    if (sameName(name, "Port"))
    {
        const bool digits =
            !value.empty() && value.size() <= 5 &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits)
            return std::string("the option Port is not a number");
    }
    return std::nullopt;
}

// Checked before anything is built, so a refused profile never yields a partial list. Every road a
// profile arrives by passes here before ssh or sftp runs.
Expected<void> checkDestination(Profile& profile)
{
    std::optional<std::string> reason;
    if (auto address = profile.address())
        reason = unsafeDestinationReason("host", *address);
    if (!reason)
    {
        if (auto user = profile.user())
            reason = unsafeDestinationReason("user", *user);
    }
    if (!reason)
    {
        for (const auto& [name, value] : profile.safeOptions())
        {
            reason = unsafeOptionReason(name, value);
            if (reason)
                break;
        }
    }
    if (reason)
        return fail(Error::logic("Cannot build the ssh arguments", *reason));
    return {};
}

} // namespace

// --- ParameterBuilder ----------------------------------------------------------------------------

ParameterBuilder::ParameterBuilder(std::vector<std::string> xpcParams, std::vector<std::string> commandParams,
                                   std::vector<std::string> skipQuickOptions)
    : xpcParams_(std::move(xpcParams)), commandParams_(std::move(commandParams)),
      skipQuickOptions_(std::move(skipQuickOptions))
{
}

std::string ParameterBuilder::command() const
{
    std::string text;
    for (const auto& word : commandParams_)
    {
        if (!text.empty())
            text += ' ';
        text += word;
    }
    return text;
}

void ParameterBuilder::append(const std::string& text, bool alsoCommand)
{
    xpcParams_.push_back(text);
    if (alsoCommand)
        commandParams_.push_back(misc::shellQuotedIfNeeded(text));
}

void ParameterBuilder::appendPair(const std::string& flag, const std::string& value)
{
    append(flag, true);
    append(value, true);
}

void ParameterBuilder::appendOption(const std::string& name, const std::string& value, bool raw,
                                    bool alsoCommand)
{
    append("-o", alsoCommand);
    const auto quoted = misc::shellQuotedIfNeeded(value);
    if (raw)
    {
        xpcParams_.push_back(name + "=" + value);
        if (alsoCommand)
            commandParams_.push_back(name + "=" + quoted);
    }
    else
    {
        xpcParams_.push_back(name + "=" + quoted);
        if (alsoCommand)
            commandParams_.push_back(name + "=" + misc::shellEscaped(quoted));
    }
}

void ParameterBuilder::compression(bool enabled)
{
    if (enabled)
        append("-C", true);
}

void ParameterBuilder::addressFamily(int index)
{
    if (index == 0)
        append("-4", true);
    else if (index == 1)
        append("-6", true);
}

void ParameterBuilder::configFile(const std::string& path)
{
    append("-F", false);
    append(path, false);
}

void ParameterBuilder::identityFile(const std::string& path) { appendPair("-i", path); }

void ParameterBuilder::proxyJump(const std::string& jump) { appendPair("-J", jump); }

void ParameterBuilder::verbosity(int level)
{
    if (level == 0)
        return;
    append(level == 1 ? "-v" : level == 3 ? "-vvv" : "-vv", true);
}

void ParameterBuilder::option(const std::string& name, const std::string& value)
{
    if (std::find(skipQuickOptions_.begin(), skipQuickOptions_.end(), name) != skipQuickOptions_.end())
        return;
    // Commands reach ssh without quotes of their own; so do forwards, whose words ssh reads as a line of
    // ssh_config ("RemoteForward 22347 /path"): quoted as one word, the two sides would become one.
    const bool raw =
        name == "LocalCommand" || name == "ProxyCommand" || name == "RemoteCommand" || isForwardOption(name);
    appendOption(name, value, raw, true);
}

// --- SSHParameterBuilder -------------------------------------------------------------------------

SSHParameterBuilder::SSHParameterBuilder()
    : ParameterBuilder({"-tt"}, {"ssh"},
                       {"AddressFamily", "ForwardAgent", "BindAddress", "Compression", "IdentityFile",
                        "ProxyJump", "LogLevel"})
{
}

void SSHParameterBuilder::forwardAgent(bool enabled)
{
    if (enabled)
        append("-A", true);
}

void SSHParameterBuilder::bindAddress(const std::string& address) { appendPair("-b", address); }

void SSHParameterBuilder::destination(const std::optional<std::string>& user,
                                      const std::optional<std::string>& host, std::int32_t port)
{
    if (port != 22 && port > 0)
        appendPair("-p", std::to_string(port));
    if (!host)
        return;
    append(user ? *user + "@" + *host : *host, true);
}

// --- SFTPParameterBuilder ------------------------------------------------------------------------

SFTPParameterBuilder::SFTPParameterBuilder()
    : ParameterBuilder({}, {"sftp"},
                       {"AddressFamily", "Compression", "IdentityFile", "LogLevel", "ForwardAgent",
                        "ForwardX11", "PermitLocalCommand", "ClearAllForwardings", "LocalCommand"})
{
}

void SFTPParameterBuilder::destination(const std::optional<std::string>& user,
                                       const std::optional<std::string>& host, std::int32_t port)
{
    if (port != 22)
        appendPair("-P", std::to_string(port));
    if (!host)
        return;
    std::string bracketed = *host;
    const bool wrapped = host->starts_with('[') && host->ends_with(']');
    if (host->find(':') != std::string::npos && !wrapped)
        bracketed = "[" + *host + "]";
    append((user ? *user + "@" : std::string()) + bracketed + ":", true);
}

// --- Profile operations --------------------------------------------------------------------------

ParameterSources ParameterSources::standard()
{
    ParameterSources sources;
    sources.catalogue = &SSHClientConfig::shared();
    sources.privateKeyFolder = AppGroupContainer::shared().privateKeyURL();
    sources.certificateFolder = AppGroupContainer::shared().certificateURL();
    sources.customConfigFilePath = VelkPreferences::shared().customConfigFilePath();
    return sources;
}

std::optional<std::string> unsafeDestinationReason(std::string_view what, std::string_view text)
{
    return what == "user" ? unplainUserReason(what, text) : unplainHostReason(what, text);
}

std::optional<std::string> unsafeJumpReason(std::string_view jump)
{
    // The jump host's name and user stand unquoted in the command ssh runs with a shell: a user name
    // there is held to the rules of a host name.
    if (sameName(jump, "none"))
        return std::nullopt;
    if (auto reason = unplainHostReason("jump host", jump))
        return reason;
    std::size_t start = 0;
    while (start <= jump.size())
    {
        const auto comma = jump.find(',', start);
        const auto hop =
            jump.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (hop.starts_with('-') || afterLastAt(hop).starts_with('-'))
            return std::string("the jump host begins with \"-\"");
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return std::nullopt;
}

std::optional<std::string> unsafeFileNameReason(std::string_view what, std::string_view name)
{
    // The name is a file inside its folder: anything that leads elsewhere is refused.
    if (name.find('/') != std::string_view::npos || name == ".." || name == "." || name.empty())
        return "the " + std::string(what) + " name is not a plain file name";
    if (name.find('\0') != std::string_view::npos)
        return "the " + std::string(what) + " name holds a zero byte";
    return std::nullopt;
}

Expected<WorkerParameters> sshParameters(Profile& profile, const ParameterSources& sources)
{
    if (auto checked = checkDestination(profile); !checked)
        return fail(checked.error());

    SSHParameterBuilder builder;
    builder.addressFamily(profile.addressFamilyIndex());
    builder.forwardAgent(profile.forwardAgent());
    if (auto bind = profile.bindAddress())
        builder.bindAddress(*bind);
    builder.compression(profile.compression());
    appendConfigFile(builder, sources);
    if (auto identity = appendIdentity(builder, profile, sources); !identity)
        return fail(identity.error());
    if (auto jump = profile.proxyJump())
        builder.proxyJump(*jump);
    builder.verbosity(profile.logLevelIndex());
    appendOptions(builder, profile, sources);
    if (auto certificate = appendCertificate(builder, profile, sources); !certificate)
        return fail(certificate.error());
    builder.destination(profile.user(), profile.address(), profile.port());
    return WorkerParameters{builder.xpcParams(), builder.command()};
}

Expected<WorkerParameters> sftpParameters(Profile& profile, const ParameterSources& sources)
{
    // A "ProxyJump" option passes as "-o" here; its value is checked like the jump host of ssh.
    if (auto checked = checkDestination(profile); !checked)
        return fail(checked.error());

    SFTPParameterBuilder builder;
    builder.addressFamily(profile.addressFamilyIndex());
    builder.compression(profile.compression());
    appendConfigFile(builder, sources);
    if (auto identity = appendIdentity(builder, profile, sources); !identity)
        return fail(identity.error());
    // Every transfer runs with one "-v", whatever the profile's log level: its reports come from it.
    builder.append("-v", true);
    appendOptions(builder, profile, sources);
    if (auto certificate = appendCertificate(builder, profile, sources); !certificate)
        return fail(certificate.error());
    builder.destination(profile.user(), profile.address(), profile.port());
    return WorkerParameters{builder.xpcParams(), builder.command()};
}

} // namespace velk::profiles
