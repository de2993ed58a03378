#include "VelkProfiles/SSHOptionClasses.hpp"

#include <Misc/Utf8.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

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
    // A pattern sends whatever of this computer's environment matches it: the agent's socket, the
    // askpass program's, the locale.
    {"SendEnv", R::reachesThisComputer, W::withPattern},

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

    // Paths ssh expands ("~", "%d", "${HOME}") and a command it sends with this computer's values in
    // place of its tokens. A host, user, port or jump host that is not plain is refused before ssh runs
    // (ParameterBuilder.hpp): ssh would hand it to a shell in the jump host's command.
    {"CertificateFile", R::expandsHere, W::unlessPlainPath},
    {"IdentityFile", R::expandsHere, W::unlessPlainPath},
    {"RevokedHostKeys", R::expandsHere, W::unlessPlainPath},
    {"RemoteCommand", R::expandsHere, W::withToken},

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
    {"RequestTTY", R::none, W::never},
    {"RequiredRSASize", R::none, W::never},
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

bool isControl(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool isBlankOrControl(char c) { return c == ' ' || isControl(c); }

bool isDigits(std::string_view text)
{
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ssh's checks of a command-line host and user: the characters a shell reads as more than a name.
constexpr std::string_view HostSpecials = "'`\"$\\;&<>|(){}";
constexpr std::string_view UserSpecials = "'`\";&<>|(){}";
// In a path, besides those: what ssh expands.
constexpr std::string_view PathSpecials = "'`\"$\\;&<>|(){}%";

bool holdsAnyOf(std::string_view text, std::string_view characters)
{
    return text.find_first_of(characters) != std::string_view::npos ||
           std::any_of(text.begin(), text.end(), isControl);
}

// A path ssh reads as it stands: no token, variable, quote or shell character.
bool isPlainPath(std::string_view text) { return !text.empty() && !holdsAnyOf(text, PathSpecials); }

// "host:port", "[address]:port" or a path on the server: the far side of a local forward.
bool isPlainTarget(std::string_view side)
{
    if (side.starts_with('/'))
        return isPlainPath(side);
    const auto colon = side.rfind(':');
    if (colon == std::string_view::npos || !isDigits(side.substr(colon + 1)))
        return false;
    auto host = side.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
    return !host.empty() && host.find('%') == std::string_view::npos && !unplainHostReason("host", host);
}

// A forward's listening side, "[bind:]port", "[bind]:port" or "/socket": on this computer's loopback
// only when it is a port alone or bound to a literal loopback address. Without a bind address ssh binds
// loopback unless "GatewayPorts" says otherwise, which asks on its own. A name may resolve to any
// address, and a socket may be made at any path: both ask.
bool listensOnLoopback(std::string_view side)
{
    const auto colon = side.rfind(':');
    if (colon == std::string_view::npos)
        return isDigits(side);
    return isDigits(side.substr(colon + 1)) && isLiteralLoopback(side.substr(0, colon));
}

// A forward of `count` words whose listening side stays on loopback and whose far side is plain;
// anything ssh would read otherwise, or refuse, asks.
bool listenerOnLoopback(std::string_view value, std::size_t count)
{
    const auto words = configWords(value);
    if (!words || words->size() != count || !listensOnLoopback(words->front()))
        return false;
    return count == 1 || isPlainTarget((*words)[1]);
}

// A "%" token other than "%%", the literal percent sign.
bool holdsToken(std::string_view value)
{
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        if (value[i] != '%')
            continue;
        if (i + 1 < value.size() && value[i + 1] == '%')
            ++i;
        else
            return true;
    }
    return false;
}

// ssh's pattern match: "*" any run of characters, "?" any one.
bool matchesPattern(std::string_view text, std::string_view pattern)
{
    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size())
    {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t]))
        {
            ++t;
            ++p;
        }
        else if (p < pattern.size() && pattern[p] == '*')
        {
            star = p++;
            resume = t;
        }
        else if (star != std::string_view::npos)
        {
            p = star + 1;
            t = ++resume;
        }
        else
            return false;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// ssh's time format: "90", "10m", "1h30m"; none when it is not one. Zero for "yes", which ssh keeps
// running without end, as it does for 0.
std::optional<long long> persistSeconds(std::string_view value)
{
    if (isOneOf(value, {"yes", "true"}))
        return 0;
    if (value.empty())
        return std::nullopt;
    long long total = 0;
    std::size_t i = 0;
    while (i < value.size())
    {
        long long number = 0;
        const auto start = i;
        for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        {
            number = number * 10 + (value[i] - '0');
            if (number > 100'000'000)
                return std::nullopt;
        }
        if (i == start)
            return std::nullopt;
        long long unit = 1;
        if (i < value.size())
        {
            switch (value[i] | 0x20)
            {
                case 's': unit = 1; break;
                case 'm': unit = 60; break;
                case 'h': unit = 3600; break;
                case 'd': unit = 86400; break;
                case 'w': unit = 604800; break;
                default: return std::nullopt;
            }
            ++i;
        }
        total += number * unit;
    }
    return total;
}

std::string countOf(long long count, std::string_view unit)
{
    return std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s");
}

// "1 hour 30 minutes", largest units first.
std::string spokenDuration(long long seconds)
{
    constexpr std::pair<long long, std::string_view> Units[] = {
        {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
    std::string text;
    for (const auto& [size, unit] : Units)
    {
        if (seconds < size)
            continue;
        if (!text.empty())
            text += ' ';
        text += countOf(seconds / size, unit);
        seconds %= size;
    }
    return text;
}

std::string lingeringEffect(std::string_view name, std::string_view value)
{
    constexpr std::string_view Keeps = "keeps ssh running after this window closes and after Quit, ";
    if (sameName(name, "ControlPersist"))
    {
        const auto seconds = persistSeconds(value);
        if (!seconds)
            return std::string(Keeps) + "for as long as ssh reads \"" + std::string(value) + "\"";
        if (*seconds == 0)
            return std::string(Keeps) + "without end, until it is stopped or this computer restarts";
        return std::string(Keeps) + "for " + spokenDuration(*seconds) + " after its last session ends";
    }
    if (sameName(name, "ForkAfterAuthentication"))
        return std::string(Keeps) + "until its connection ends";
    if (sameName(name, "ControlMaster"))
        return std::string(Keeps) + "for as long as other sessions use its connection";
    return "shares one ssh connection with other sessions, whose ssh may keep running after this window "
           "closes and after Quit";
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
        case W::unlessPlainPath: return !isPlainPath(value);
        case W::withToken: return holdsToken(value);
        case W::withPattern: return value.find_first_of("*?") != std::string_view::npos;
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
        case R::expandsHere: return "puts this computer's names, folders or environment into its value";
        case R::unknown: return "is an option this application does not know";
    }
    return "";
}

std::string valueEffect(std::string_view name, std::string_view value,
                        std::span<const std::string> environmentNames)
{
    const auto reach = reachOf(name, value);
    if (reach == R::outlivesTab)
        return lingeringEffect(name, value);
    if (reach == R::reachesThisComputer && sameName(name, "SendEnv"))
    {
        const auto names = sentVariables(value, environmentNames);
        if (names.empty())
            return "sends every variable of this computer's environment that matches it to the server "
                   "(none now)";
        std::string text = "sends these variables of this computer's environment to the server: ";
        for (std::size_t i = 0; i < names.size(); ++i)
            text += (i > 0 ? ", " : "") + names[i];
        return text;
    }
    return std::string(reachDescription(reach));
}

std::vector<std::string> sentVariables(std::string_view value, std::span<const std::string> environmentNames)
{
    // As ssh reads its list: a word beginning with "-" takes off the patterns listed before it that it
    // matches ("-LC_*" takes off "LC_ALL", never a part of "*").
    std::vector<std::string> patterns;
    for (auto& word : configWords(value).value_or(std::vector<std::string>{}))
    {
        if (word.starts_with('-'))
        {
            const auto takenOff = std::string_view(word).substr(1);
            std::erase_if(patterns,
                          [&](const std::string& pattern) { return matchesPattern(pattern, takenOff); });
        }
        else
            patterns.push_back(std::move(word));
    }
    std::vector<std::string> sent;
    for (const auto& name : environmentNames)
        if (std::any_of(patterns.begin(), patterns.end(),
                        [&](const std::string& pattern) { return matchesPattern(name, pattern); }))
            sent.push_back(name);
    return sent;
}

bool isLiteralLoopback(std::string_view host)
{
    if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN)
        return false;
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<std::string> unplainHostReason(std::string_view what, std::string_view text)
{
    // ssh and sftp would read a leading "-" as an option ("-oProxyCommand=…" runs a command).
    if (text.starts_with('-'))
        return "the " + std::string(what) + " begins with \"-\"";
    if (std::any_of(text.begin(), text.end(), isBlankOrControl))
        return "the " + std::string(what) + " holds a blank or a control character";
    // ssh puts a jump host's name and the host into a command it runs with a shell.
    if (const auto at = text.find_first_of(HostSpecials); at != std::string_view::npos)
        return "the " + std::string(what) + " holds \"" + std::string(1, text[at]) +
               "\", which a shell would read";
    return std::nullopt;
}

std::optional<std::string> unplainUserReason(std::string_view what, std::string_view text)
{
    if (text.starts_with('-'))
        return "the " + std::string(what) + " begins with \"-\"";
    if (std::any_of(text.begin(), text.end(), isBlankOrControl))
        return "the " + std::string(what) + " holds a blank or a control character";
    if (const auto at = text.find_first_of(UserSpecials); at != std::string_view::npos)
        return "the " + std::string(what) + " holds \"" + std::string(1, text[at]) +
               "\", which a shell would read";
    if (text.ends_with('\\'))
        return "the " + std::string(what) + " ends with \"\\\"";
    return std::nullopt;
}

} // namespace velk::profiles
