/*
 * Turns the text of a link into a profile to open, plus whether it wants a new tab. Only the ssh,
 * velkssh and velkshell schemes are taken. A "velkshell:profile" link looks up a stored profile by
 * its "name" item and shows a warning alert when none matches; every other link builds a temporary
 * profile with a random UUID from the host, port, user and query items. An ssh option from a link
 * is kept only when the option table gives it no reach, it is on the fixed allow list, and its
 * value is one plain word. urlProfiles wraps profileForURL so that the view context is fetched
 * anew on each call.
 */
#include <VelkApp/URLHandler.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkProfiles/ProfileQueries.hpp>
#include <VelkProfiles/SSHOptionClasses.hpp>

#include <Logging/Logging.hpp>

#include <QByteArray>
#include <QUrl>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace velk::app
{

namespace
{

const logging::Logger& log()
{
    static const logging::Logger Instance("io.velkssh.shell-beta.url");
    return Instance;
}

// Connection tuning only: none of these runs a command, reads or writes a file, forwards a connection,
// offers a key or an agent, or changes how the host's key is checked.
// LogLevel stays out too: the worker reads ssh's debug output.
constexpr std::array<std::string_view, 10> AllowedOptions = {
    "Compression",         "ServerAliveInterval",
    "ServerAliveCountMax", "ConnectTimeout",
    "ConnectionAttempts",  "TCPKeepAlive",
    "AddressFamily",       "IPQoS",
    "RekeyLimit",          "NumberOfPasswordPrompts",
};

// Folds only ASCII A–Z; other bytes must match exactly, so "connecttimeout" equals
// "ConnectTimeout" but bytes above 0x7f are never folded.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// A value ssh reads as one word of one line: printable ASCII without blanks, quotes or "%" tokens.
bool isPlainOptionValue(std::string_view value)
{
    // Empty is rejected, and so are backslash and every byte of 0x80 or above; "yes" passes, while
    // "a b" and "%h" fail.
    return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f && c != '"' && c != '\'' && c != '%' && c != '\\';
    });
}

struct QueryItem
{
    std::string name;
    std::optional<std::string> value; // none: the item had no "="
};

// Decodes only %XX escapes, so "a%20b+c" becomes "a b+c".
std::string decoded(const QByteArray& encoded) { return QUrl::fromPercentEncoding(encoded).toStdString(); }

// The query split into items in order; "+" stays a plus, as in the link's components.
std::vector<QueryItem> queryItems(const QUrl& url)
{
    std::vector<QueryItem> items;
    // Taken fully encoded so that an "&" or "=" written as %26 or %3D stays data: splitting
    // happens on the literal characters first, and decoding only afterwards.
    const QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
    if (query.isEmpty())
        return items;
    for (const QByteArray& part : query.split('&'))
    {
        // Splits at the first "=": "a=b=c" gives name "a" and value "b=c", "x=" gives an empty
        // value, and "&&" gives an item with an empty name.
        const auto equals = part.indexOf('=');
        if (equals < 0)
            items.push_back({decoded(part), std::nullopt});
        else
            items.push_back({decoded(part.left(equals)), decoded(part.mid(equals + 1))});
    }
    return items;
}

bool newTabFlag(const std::optional<std::string>& value)
{
    // A bare "newtab" counts as yes; only the exact words "yes" and "true" do too, so "1" or "YES"
    // mean no.
    return !value || *value == "yes" || *value == "true";
}

// A decimal 16-bit signed integer with an optional sign and nothing else, or 0.
std::int16_t retryCount(const std::string& text)
{
    // from_chars refuses a leading "+", so one is stripped first; "+-5" is then caught by the
    // final check. "-3" gives -3, while "40000" (out of range), "5x" and "+" all give 0.
    std::string_view digits = text;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    std::int16_t value = 0;
    const auto* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || error != std::errc() || stop != end ||
        (text.starts_with('+') && digits.starts_with('-')))
        return 0;
    return value;
}

std::optional<URLOpening> storedProfileForURL(const QUrl& url, derodata::Context* viewContext,
                                              profiles::UserInteraction& interaction)
{
    // With no query there is no name to look for, so nothing opens and no alert is shown.
    if (!url.hasQuery())
        return std::nullopt;
    std::optional<std::string> requested;
    bool newTab = false;
    // A later "name" or "newtab" item overrides an earlier one; a "name" item without "=" is
    // ignored.
    for (const auto& item : queryItems(url))
    {
        if (item.name == "name" && item.value)
            requested = item.value;
        else if (item.name == "newtab")
            newTab = newTabFlag(item.value);
    }
    if (requested && viewContext)
    {
        // The first fetched profile whose name equals the requested one wins.
        if (auto found = viewContext->fetchAs<profiles::Profile>(profiles::searchQuery({})))
            for (const auto& profile : *found)
                if (profile->name() == requested)
                    return URLOpening{profile, newTab};
    }
    // Reached with no name, no view context, a failed fetch or no match; the informative text
    // shows the requested name, or an empty string when none was given.
    profiles::AlertRequest alert;
    alert.style = profiles::AlertRequest::Style::warning;
    alert.messageText = LocalizedStrings::sshUrlAlertMessageProfileNotFound();
    alert.informativeText =
        formatString(LocalizedStrings::sshUrlAlertInformativeProfileNotFound(), {requested.value_or("")});
    interaction.runAlertModalInFront(alert);
    return std::nullopt;
}

} // namespace

std::span<const std::string_view> urlOptionAllowList() { return AllowedOptions; }

// Both checks must pass: the option table's reach, then a case-insensitive match against the allow
// list.
bool isURLOptionAllowed(std::string_view name)
{
    // The option table holds over the allow list, should an option there ever act on this computer.
    return profiles::worstReachOf(name) == profiles::OptionReach::none &&
           std::any_of(AllowedOptions.begin(), AllowedOptions.end(),
                       [&](std::string_view allowed) { return equalsIgnoringCase(allowed, name); });
}

std::function<std::optional<URLOpening>(const std::string& url)> urlProfiles(
    std::function<std::shared_ptr<derodata::Context>()> viewContext,
    std::shared_ptr<profiles::UserInteraction> interaction)
{
    return
        [viewContext = std::move(viewContext), interaction = std::move(interaction)](const std::string& url) {
            // Without a provider the context is null, and a stored-profile link then ends in the
            // not-found alert.
            auto context = viewContext ? viewContext() : nullptr;
            return profileForURL(url, context.get(), *interaction);
        };
}

std::shared_ptr<profiles::Profile> makeTemporaryProfile()
{
    auto profile =
        derodata::ManagedObject::makeDetachedAs<profiles::Profile>(profiles::profileModel(), "Profile");
    // The random UUID is set only when creation succeeded; a null profile is returned as is.
    if (profile)
        profile->setUuid(profiles::Uuid::random());
    return profile;
}

std::optional<URLOpening> profileForURL(std::string_view text, derodata::Context* viewContext,
                                        profiles::UserInteraction& interaction)
{
    // The scheme exactly as written: "SSH:" is not one of ours.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const auto scheme = text.substr(0, colon);
    if (scheme != "ssh" && scheme != "velkssh" && scheme != "velkshell")
        return std::nullopt;
    // Parsed strictly; an invalid link yields nothing and no alert.
    const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    // For "velkshell:profile?name=Work" the path is "profile"; any other velkshell link is built
    // like an ssh one.
    if (scheme == "velkshell" && url.path() == QLatin1String("profile"))
        return storedProfileForURL(url, viewContext, interaction);

    auto profile = makeTemporaryProfile();
    if (!profile)
        return std::nullopt;
    if (!url.host().isEmpty())
        profile->setAddress(url.host(QUrl::FullyDecoded).toStdString());
    profile->setPort(url.port(22));
    if (!url.userName().isEmpty())
        profile->setUser(url.userName(QUrl::FullyDecoded).toStdString());

    URLOpening opening{profile, false};
    // The options start from the new profile's own and are written back once, after every item has
    // been read.
    auto options = profile->safeOptions();
    for (const auto& item : queryItems(url))
    {
        const auto& name = item.name;
        // Items without "=" still pass their absent value to these setters, except colorScheme,
        // which needs a value.
        if (name == "name" || name == "VkProfileName")
            profile->setName(item.value);
        else if (name == "newtab")
            opening.newTab = newTabFlag(item.value);
        else if ((name == "colorScheme" || name == "VkColorScheme") && item.value)
            profile->setColorScheme(item.value);
        else if (name == "privateKeyName" || name == "VkPrivateKeyName")
            profile->setPrivateKeyName(item.value);
        else if (name == "certificateName" || name == "VkCertificateName")
            profile->setCertificateName(item.value);
        else if (name == "retryAttempts" || name == "VkRetryAttempts")
        {
            // A retry item without a value is skipped, and a malformed number becomes 0.
            if (item.value)
                profile->setRetryAttempts(retryCount(*item.value));
        }
        else if (!isURLOptionAllowed(name))
            log().warning("A link asked for the ssh option \"{}\", which links may not set: dropped", name);
        else if (!item.value)
            options.erase(name);
        else if (!isPlainOptionValue(*item.value))
            log().warning("A link gave the ssh option \"{}\" a value that is not one plain word: dropped",
                          name);
        else
            options[name] = *item.value;
    }
    profile->setSafeOptions(options);
    // With no "name" item the profile is named after its address.
    if (!profile->name())
        profile->setName(profile->address());
    return opening;
}

} // namespace velk::app
