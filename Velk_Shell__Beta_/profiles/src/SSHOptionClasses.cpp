#include "VelkProfiles/SSHOptionClasses.hpp"

#include <Misc/Utf8.hpp>

#include <algorithm>
#include <array>

namespace velk::profiles
{
namespace
{

using R = OptionReach;
using W = ReachWhen;

// Every keyword the client reads, its old spellings and aliases included: an alias acts as its option
// does. Only names in the option catalogue reach ssh from a profile, in their exact letter case; the
// others are classed all the same, since stored arguments and other installations' profiles may carry
// any spelling.
constexpr std::array Table = std::to_array<OptionClass>({
    // Run a program or load code here.
    {"ProxyCommand", R::runsProgram, W::always},
    {"LocalCommand", R::runsProgram, W::always},
    {"KnownHostsCommand", R::runsProgram, W::always},
    {"PKCS11Provider", R::runsProgram, W::always},
    {"SmartcardDevice", R::runsProgram, W::always},
    {"SecurityKeyProvider", R::runsProgram, W::always},
    {"XAuthLocation", R::runsProgram, W::always},
    // "Match exec" runs a command; an included file may hold any option.
    {"Match", R::runsProgram, W::always},
    {"Include", R::runsProgram, W::always},

    // Let the server, or what is typed into the session, reach this computer.
    {"ForwardAgent", R::reachesThisComputer, W::unlessNo},
    {"IdentityAgent", R::reachesThisComputer, W::unlessNone},
    {"ForwardX11", R::reachesThisComputer, W::unlessNo},
    {"ForwardX11Trusted", R::reachesThisComputer, W::unlessNo},
    // Any form: the server listens and connects back through this computer, as its user.
    {"RemoteForward", R::reachesThisComputer, W::always},
    {"Tunnel", R::reachesThisComputer, W::unlessNo},
    // The escape command line adds forwards; with PermitLocalCommand its "!" runs commands here.
    {"EnableEscapeCommandline", R::reachesThisComputer, W::unlessNo},
    {"PermitLocalCommand", R::reachesThisComputer, W::unlessNo},
    {"GSSAPIDelegateCredentials", R::reachesThisComputer, W::unlessNo},
    // Signs with this computer's host key.
    {"EnableSSHKeysign", R::reachesThisComputer, W::unlessNo},
    // Removes a socket file here to put a forward's in its place.
    {"StreamLocalBindUnlink", R::reachesThisComputer, W::unlessNo},

    // Listen for other machines.
    {"LocalForward", R::listensForOthers, W::localListenerOffLoopback},
    {"DynamicForward", R::listensForOthers, W::dynamicListenerOffLoopback},
    {"GatewayPorts", R::listensForOthers, W::unlessNo},
    {"StreamLocalBindMask", R::listensForOthers, W::always},

    // Weaken host-key checks: another file, another host's entry or DNS decides which key is right.
    {"StrictHostKeyChecking", R::weakensHostKeys, W::unlessStrict},
    {"UserKnownHostsFile", R::weakensHostKeys, W::always},
    {"GlobalKnownHostsFile", R::weakensHostKeys, W::always},
    {"HostKeyAlias", R::weakensHostKeys, W::always},
    {"NoHostAuthenticationForLocalhost", R::weakensHostKeys, W::unlessNo},
    {"VerifyHostKeyDNS", R::weakensHostKeys, W::unlessNo},

    // Leave a process after the tab.
    {"ControlMaster", R::outlivesTab, W::unlessNo},
    {"ControlPersist", R::outlivesTab, W::unlessNo},
    // Another session's master, whoever started it, would carry this one.
    {"ControlPath", R::outlivesTab, W::unlessNone},
    {"ForkAfterAuthentication", R::outlivesTab, W::unlessNo},

    // The connection and the server only.
    {"AddKeysToAgent", R::none, W::never},
    {"AddressFamily", R::none, W::never},
    {"BatchMode", R::none, W::never},
    {"BindAddress", R::none, W::never},
    {"BindInterface", R::none, W::never},
    {"CanonicalDomains", R::none, W::never},
    {"CanonicalizeFallbackLocal", R::none, W::never},
    {"CanonicalizeHostname", R::none, W::never},
    {"CanonicalizeMaxDots", R::none, W::never},
    {"CanonicalizePermittedCNAMEs", R::none, W::never},
    {"CASignatureAlgorithms", R::none, W::never},
    {"CertificateFile", R::none, W::never},
    {"ChallengeResponseAuthentication", R::none, W::never},
    {"CheckHostIP", R::none, W::never},
    {"Cipher", R::none, W::never},
    {"Ciphers", R::none, W::never},
    {"ClearAllForwardings", R::none, W::never},
    {"Compression", R::none, W::never},
    {"CompressionLevel", R::none, W::never},
    {"ConnectionAttempts", R::none, W::never},
    {"ConnectTimeout", R::none, W::never},
    {"DSAAuthentication", R::none, W::never},
    {"EscapeChar", R::none, W::never},
    {"ExitOnForwardFailure", R::none, W::never},
    {"FingerprintHash", R::none, W::never},
    {"ForwardX11Timeout", R::none, W::never},
    {"GSSAPIAuthentication", R::none, W::never},
    {"GSSAPIClientIdentity", R::none, W::never},
    {"GSSAPIKexAlgorithms", R::none, W::never},
    {"GSSAPIKeyExchange", R::none, W::never},
    {"GSSAPIRenewalForcesRekey", R::none, W::never},
    {"GSSAPIServerIdentity", R::none, W::never},
    {"GSSAPITrustDns", R::none, W::never},
    {"HashKnownHosts", R::none, W::never},
    {"Host", R::none, W::never},
    {"HostbasedAcceptedAlgorithms", R::none, W::never},
    {"HostbasedAuthentication", R::none, W::never},
    {"HostbasedKeyTypes", R::none, W::never},
    {"HostKeyAlgorithms", R::none, W::never},
    {"HostName", R::none, W::never},
    {"IdentitiesOnly", R::none, W::never},
    {"IdentityFile", R::none, W::never},
    {"IgnoreUnknown", R::none, W::never},
    {"IPQoS", R::none, W::never},
    {"KbdInteractiveAuthentication", R::none, W::never},
    {"KbdInteractiveDevices", R::none, W::never},
    {"KeepAlive", R::none, W::never},
    {"KexAlgorithms", R::none, W::never},
    {"LogLevel", R::none, W::never},
    {"LogVerbose", R::none, W::never},
    {"MACs", R::none, W::never},
    {"NumberOfPasswordPrompts", R::none, W::never},
    {"PasswordAuthentication", R::none, W::never},
    // Only a RemoteForward of one word uses it, and that asks.
    {"PermitRemoteOpen", R::none, W::never},
    {"Port", R::none, W::never},
    {"PreferredAuthentications", R::none, W::never},
    {"Protocol", R::none, W::never},
    {"ProxyJump", R::none, W::never},
    {"ProxyUseFdpass", R::none, W::never},
    {"PubkeyAcceptedAlgorithms", R::none, W::never},
    {"PubkeyAcceptedKeyTypes", R::none, W::never},
    {"PubkeyAuthentication", R::none, W::never},
    {"RekeyLimit", R::none, W::never},
    {"RemoteCommand", R::none, W::never},
    {"RequestTTY", R::none, W::never},
    {"RequiredRSASize", R::none, W::never},
    {"RevokedHostKeys", R::none, W::never},
    {"SendEnv", R::none, W::never},
    {"ServerAliveCountMax", R::none, W::never},
    {"ServerAliveInterval", R::none, W::never},
    {"SessionType", R::none, W::never},
    {"SetEnv", R::none, W::never},
    {"StdinNull", R::none, W::never},
    {"SyslogFacility", R::none, W::never},
    {"TCPKeepAlive", R::none, W::never},
    // Only with Tunnel, which asks.
    {"TunnelDevice", R::none, W::never},
    {"UpdateHostKeys", R::none, W::never},
    {"User", R::none, W::never},
    {"UseRoaming", R::none, W::never},
    {"VisualHostKey", R::none, W::never},
    // The application's own, kept among the ssh options and never given to ssh.
    {"UserNotification", R::none, W::never},
});

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && misc::utf8::lowercased(a) == misc::utf8::lowercased(b);
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> names)
{
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return sameName(name, value); });
}

const OptionClass* entryOf(std::string_view name)
{
    const auto found = std::find_if(Table.begin(), Table.end(),
                                    [&](const OptionClass& entry) { return sameName(entry.name, name); });
    return found == Table.end() ? nullptr : &*found;
}

bool isLoopback(std::string_view host)
{
    if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
    return sameName(host, "localhost") || host == "::1" || host.starts_with("127.");
}

// A forward's listening side, "[bind:]port", "[bind]:port" or "/socket": reachable from elsewhere when
// bound to anything but loopback ("*", an empty or any other address). Without a bind address ssh binds
// loopback unless "GatewayPorts" says otherwise, which asks on its own.
bool listensForOthers(std::string_view side)
{
    if (side.starts_with('/') || side.find(':') == std::string_view::npos)
        return false;
    if (side.starts_with('['))
    {
        const auto close = side.find(']');
        return close == std::string_view::npos || !isLoopback(side.substr(0, close + 1));
    }
    return !isLoopback(side.substr(0, side.rfind(':')));
}

// A forward of `count` words whose listening side stays on loopback; anything ssh would read otherwise,
// or refuse, asks.
bool listenerOnLoopback(std::string_view value, std::size_t count)
{
    const auto words = configWords(value);
    return words && words->size() == count && !listensForOthers(words->front());
}

bool takesReach(ReachWhen when, std::string_view value)
{
    switch (when)
    {
        case W::never: return false;
        case W::always: return true;
        case W::unlessNo: return !isOneOf(value, {"no", "false"});
        case W::unlessNone: return !isOneOf(value, {"none"});
        case W::unlessStrict: return !isOneOf(value, {"yes", "true", "ask"});
        case W::localListenerOffLoopback: return !listenerOnLoopback(value, 2);
        case W::dynamicListenerOffLoopback: return !listenerOnLoopback(value, 1);
    }
    return true;
}

} // namespace

std::span<const OptionClass> optionClasses() { return Table; }

OptionReach reachOf(std::string_view name, std::string_view value)
{
    const auto* entry = entryOf(name);
    if (!entry)
        return OptionReach::unknown;
    return takesReach(entry->when, value) ? entry->reach : OptionReach::none;
}

OptionReach worstReachOf(std::string_view name)
{
    const auto* entry = entryOf(name);
    return entry ? entry->reach : OptionReach::unknown;
}

bool isForwardOption(std::string_view name)
{
    return isOneOf(name, {"LocalForward", "RemoteForward", "DynamicForward"});
}

std::optional<std::vector<std::string>> configWords(std::string_view value)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < value.size())
    {
        if (blank(value[i]))
        {
            ++i;
            continue;
        }
        if (value[i] == '#')
            break;
        std::string word;
        char quote = 0;
        for (; i < value.size(); ++i)
        {
            const char c = value[i];
            if (c == '\\' && i + 1 < value.size())
            {
                const char next = value[i + 1];
                if (next == '\'' || next == '"' || next == '\\' || (quote == 0 && next == ' '))
                    ++i;
                word += value[i];
            }
            else if (quote == 0 && blank(c))
                break;
            else if (quote == 0 && (c == '"' || c == '\''))
                quote = c;
            else if (quote != 0 && c == quote)
                quote = 0;
            else
                word += c;
        }
        if (quote != 0)
            return std::nullopt;
        words.push_back(std::move(word));
    }
    return words;
}

std::string_view reachDescription(OptionReach reach)
{
    switch (reach)
    {
        case R::none: return "acts on the connection only";
        case R::runsProgram: return "runs a program on this computer";
        case R::reachesThisComputer: return "lets the server reach into this computer";
        case R::listensForOthers: return "opens a listener other computers can reach";
        case R::weakensHostKeys: return "weakens the host-key check";
        case R::outlivesTab: return "leaves ssh running after the tab closes";
        case R::unknown: return "is an option this application does not know";
    }
    return "";
}

} // namespace velk::profiles
