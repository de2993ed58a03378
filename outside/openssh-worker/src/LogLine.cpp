#include <OpenSSHWorkerCore/LogLine.hpp>

#include <array>
#include <charconv>

namespace worker
{
namespace
{

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Text between `prefix` and `suffix` when the line has that shape.
std::optional<std::string_view> between(std::string_view text, std::string_view prefix,
                                        std::string_view suffix)
{
    if (!startsWith(text, prefix))
        return std::nullopt;
    text.remove_prefix(prefix.size());
    if (!suffix.empty())
    {
        if (text.size() < suffix.size() || text.substr(text.size() - suffix.size()) != suffix)
            return std::nullopt;
        text.remove_suffix(suffix.size());
    }
    return text;
}

std::string_view firstWord(std::string_view text) { return text.substr(0, text.find(' ')); }

// "Connecting to HOST [ADDRESS] port N."
LogFact connecting(std::string_view rest)
{
    auto open = rest.rfind(" [");
    auto close = rest.rfind("] port ");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return {};
    return {LogFact::Kind::Host, std::string(rest.substr(0, open)),
            std::string(rest.substr(open + 2, close - open - 2))};
}

// "Authenticating to HOST:PORT as 'USER'"
LogFact authenticatingTo(std::string_view rest)
{
    auto as = rest.rfind(" as '");
    if (as == std::string_view::npos || rest.back() != '\'')
        return {};
    std::string_view hostPort = rest.substr(0, as);
    std::string_view user = rest.substr(as + 5, rest.size() - as - 6);
    auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos)
        return {};
    std::uint16_t port = 0;
    std::string_view digits = hostPort.substr(colon + 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc{})
        return {};
    LogFact fact{LogFact::Kind::ConnectInfo, std::string(hostPort.substr(0, colon)), std::string(user)};
    fact.port = port;
    return fact;
}

// "PATH TYPE SHA256:..." (the path may hold blanks; the type and fingerprint never do).
std::string identityOf(std::string_view rest)
{
    auto fingerprint = rest.find(" SHA256:");
    if (fingerprint == std::string_view::npos)
        fingerprint = rest.find(" MD5:");
    if (fingerprint == std::string_view::npos)
        return std::string(rest);
    auto type = rest.rfind(' ', fingerprint - 1);
    return std::string(type == std::string_view::npos ? rest.substr(0, fingerprint) : rest.substr(0, type));
}

// `"METHOD"` at the start of `rest`.
std::string quotedMethod(std::string_view rest)
{
    if (rest.size() < 2 || rest.front() != '"')
        return {};
    auto end = rest.find('"', 1);
    return end == std::string_view::npos ? std::string() : std::string(rest.substr(1, end - 1));
}

LogFact debugFact(std::string_view text)
{
    using K = LogFact::Kind;
    if (auto rest = between(text, "Connecting to ", "."))
        return connecting(*rest);
    if (auto rest = between(text, "Authenticating to ", ""))
        return authenticatingTo(*rest);
    if (startsWith(text, "Setting implicit ProxyCommand from ProxyJump:") ||
        startsWith(text, "Executing proxy command:"))
        return {K::Jumping, {}, {}};
    if (text == "SSH2_MSG_SERVICE_ACCEPT received")
        return {K::Authenticating, {}, {}};
    if (auto rest = between(text, "Server accepts key: ", ""))
        return {K::Identity, identityOf(*rest), {}};
    if (auto rest = between(text, "Server host key: ", ""))
        return {K::HostKey, std::string(*rest), {}};
    if (auto rest = between(text, "kex: algorithm: ", ""))
        return {K::Algorithm, std::string(*rest), {}};
    if (auto rest = between(text, "kex: client->server cipher: ", ""))
        return {K::CipherCtoS, std::string(firstWord(*rest)), {}};
    if (auto rest = between(text, "kex: server->client cipher: ", ""))
        return {K::CipherStoC, std::string(firstWord(*rest)), {}};
    if (auto rest = between(text, "Next authentication method: ", ""))
        return {K::NextMethod, std::string(*rest), {}};
    if (text == "Entering interactive session.")
        return {K::Connected, {}, {}};
    return {};
}

} // namespace

LogLine readLogLine(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);

    static constexpr std::array<std::pair<std::string_view, LogLevel>, 3> DebugPrefixes{{
        {"debug1: ", LogLevel::Debug1},
        {"debug2: ", LogLevel::Debug2},
        {"debug3: ", LogLevel::Debug3},
    }};
    for (const auto& [prefix, level] : DebugPrefixes)
    {
        if (startsWith(line, prefix))
        {
            LogLine out{level, std::string(line.substr(prefix.size())), false, {}};
            out.fact = debugFact(out.text);
            return out;
        }
    }

    // Lines at the verbose level carry no prefix; these are the ones one -v adds, which ssh would not
    // have shown on its own.
    if (auto rest = between(line, "Authenticated to ", "."))
    {
        auto usingAt = rest->rfind(" using ");
        LogFact fact;
        if (usingAt != std::string_view::npos)
            fact = {LogFact::Kind::AuthMethod, quotedMethod(rest->substr(usingAt + 7)), {}};
        return {LogLevel::Verbose, std::string(line), false, fact};
    }
    if (auto rest = between(line, "Authenticated using ", ""))
        return {LogLevel::Verbose,
                std::string(line),
                false,
                {LogFact::Kind::AuthMethod, quotedMethod(*rest), {}}};
    for (std::string_view verbose : {"Transferred: ", "Bytes per second: ", "OpenSSH_"})
        if (startsWith(line, verbose))
            return {LogLevel::Verbose, std::string(line), false, {}};

    return {LogLevel::Info, std::string(line), true, {}};
}

Prompt rewordPrompt(std::string_view sshPrompt, bool confirm, bool keyboardInteractive)
{
    std::string text(sshPrompt);

    // The host-key question also accepts a fingerprint; the application answers yes or no only.
    static constexpr std::string_view WithFingerprint = "(yes/no/[fingerprint])";
    if (auto at = text.find(WithFingerprint); at != std::string::npos)
        text.replace(at, WithFingerprint.size(), "(yes/no)");

    static constexpr std::string_view TypeAgain = "Please type 'yes', 'no' or the fingerprint: ";
    if (text == TypeAgain)
        text = "Please type 'yes' or 'no' (yes/no): ";

    // A keyboard-interactive question arrives as "(USER@HOST) QUESTION"; the application asks it as
    // the question of that user and host.
    if (keyboardInteractive && !text.empty() && text.front() == '(')
    {
        auto close = text.find(") ");
        std::string_view who = std::string_view(text).substr(1, close == std::string::npos ? 0 : close - 1);
        if (close != std::string::npos && who.find('@') != std::string_view::npos &&
            who.find(' ') == std::string_view::npos)
            text = "Answer " + std::string(who) + "'s question - " + text.substr(close + 2);
    }

    Prompt prompt;
    auto endsWith = [&](std::string_view suffix) {
        return text.size() >= suffix.size() &&
               std::string_view(text).substr(text.size() - suffix.size()) == suffix;
    };
    if (startsWith(text, "Answer "))
        prompt.kind = PromptKind::Question;
    else if (endsWith("'s password: "))
        prompt.kind = PromptKind::Password;
    else if (startsWith(text, "Enter passphrase for key"))
        prompt.kind = PromptKind::Passphrase;
    else if (startsWith(text, "Enter PIN for "))
        prompt.kind = PromptKind::Pin;
    else if (text.find("(yes/no)") != std::string::npos)
        prompt.kind = PromptKind::Confirmation;
    else if (confirm)
    {
        // A permission ssh asks for without naming the answers.
        text += text.empty() || text.back() == ' ' ? "(yes/no)" : " (yes/no)";
        prompt.kind = PromptKind::Confirmation;
    }
    prompt.echo = prompt.kind == PromptKind::Confirmation;
    prompt.text = std::move(text);
    return prompt;
}

} // namespace worker
