#include "VelkProfiles/LocalCommands.hpp"

#include <Logging/Logging.hpp>
#include <Misc/Utf8.hpp>

#include <VelkCore/CarefulIo.hpp>

#include <algorithm>
#include <array>
#include <system_error>

namespace velk::profiles
{
namespace
{

constexpr std::array<std::string_view, 7> CommandOptions = {
    "ProxyCommand",  "LocalCommand", "KnownHostsCommand", "PKCS11Provider", "SecurityKeyProvider",
    "XAuthLocation", "Match",
};

// { "<profile uuid>": { "<option>": "<value>" } }; before the first start was recorded beside the store,
// its presence said the existing profiles were adopted.
constexpr const char* ApprovalsKey = "ApprovedLocalCommands";

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && misc::utf8::lowercased(a) == misc::utf8::lowercased(b);
}

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> names)
{
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return sameName(name, value); });
}

bool isLoopback(std::string_view host)
{
    if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
    return sameName(host, "localhost") || host == "::1" || host.starts_with("127.");
}

// A forward's listening side, "[bind:]port" or "[bind]:port" or "/socket": reachable from elsewhere when
// bound to anything but loopback ("*", an empty or any other address). Without a bind address ssh
// binds loopback unless "GatewayPorts" says otherwise, which asks on its own.
bool listensForOthers(std::string_view value)
{
    value = value.substr(0, value.find_first_of(" \t"));
    if (value.starts_with('/') || value.find(':') == std::string_view::npos)
        return false;
    if (value.starts_with('['))
    {
        const auto close = value.find(']');
        return close == std::string_view::npos || !isLoopback(value.substr(0, close + 1));
    }
    return !isLoopback(value.substr(0, value.rfind(':')));
}

// Whether this option and value takes something from the host-key check or exposes a listener.
bool loosens(std::string_view name, std::string_view value)
{
    if (sameName(name, "StrictHostKeyChecking"))
        return !isOneOf(value, {"yes", "true", "ask"});
    // Another file, another host's entry or DNS decides which key is right.
    if (isOneOf(name, {"UserKnownHostsFile", "GlobalKnownHostsFile", "HostKeyAlias"}))
        return true;
    if (isOneOf(name, {"NoHostAuthenticationForLocalhost", "VerifyHostKeyDNS", "GatewayPorts"}))
        return !isOneOf(value, {"no", "false"});
    if (isOneOf(name, {"LocalForward", "DynamicForward", "RemoteForward"}))
        return listensForOthers(value);
    return false;
}

} // namespace

std::span<const std::string_view> localCommandOptions() { return CommandOptions; }

bool runsLocalCommand(std::string_view option)
{
    return std::any_of(CommandOptions.begin(), CommandOptions.end(),
                       [&](std::string_view name) { return sameName(name, option); });
}

std::vector<LocalCommand> localCommands(const StringDictionary& options)
{
    std::vector<LocalCommand> found;
    for (const auto& [name, value] : options)
        if (runsLocalCommand(name))
            found.push_back({name, value});
    return found;
}

std::vector<LocalCommand> loosenedChecks(const StringDictionary& options)
{
    std::vector<LocalCommand> found;
    for (const auto& [name, value] : options)
        if (loosens(name, value))
            found.push_back({name, value});
    return found;
}

std::string optionNames(const std::vector<LocalCommand>& values)
{
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        if (i > 0)
            text += i + 1 == values.size() ? " and " : ", ";
        text += values[i].option;
    }
    return text;
}

LocalCommandApprovals::LocalCommandApprovals(foundation::UserDefaults& defaults) : defaults_(defaults) {}

LocalCommandApprovals& LocalCommandApprovals::shared()
{
    static LocalCommandApprovals approvals(foundation::UserDefaults::standard());
    return approvals;
}

std::vector<LocalCommand> LocalCommandApprovals::commandsOf(Profile& profile)
{
    if (!profile.isLocalShell())
        return localCommands(profile.safeOptions());
    // Typed into the shell or run in its place: either way it runs here.
    if (auto command = profile.runCommand(); command && !command->empty())
        return {{std::string(RunCommandOption), *command}};
    return {};
}

std::vector<LocalCommand> LocalCommandApprovals::loosenedChecksOf(Profile& profile)
{
    return profile.isLocalShell() ? std::vector<LocalCommand>{} : loosenedChecks(profile.safeOptions());
}

std::vector<LocalCommand> LocalCommandApprovals::unapproved(Profile& profile) const
{
    auto commands = commandsOf(profile);
    if (const auto uuid = profile.uuid())
        std::erase_if(commands, [&](const LocalCommand& command) { return isApproved(*uuid, command); });
    return commands;
}

std::vector<LocalCommand> LocalCommandApprovals::unapprovedLoosenedChecks(Profile& profile) const
{
    auto checks = loosenedChecksOf(profile);
    if (const auto uuid = profile.uuid())
        std::erase_if(checks, [&](const LocalCommand& check) { return isApproved(*uuid, check); });
    return checks;
}

bool LocalCommandApprovals::isApproved(const Uuid& profile, const LocalCommand& command) const
{
    const auto stored = defaults_.objectForKey(ApprovalsKey);
    if (!stored || !stored->is_object())
        return false;
    const auto entry = stored->find(profile.uuidString());
    if (entry == stored->end() || !entry->is_object())
        return false;
    const auto value = entry->find(command.option);
    return value != entry->end() && value->is_string() && value->get<std::string>() == command.value;
}

void LocalCommandApprovals::approve(const Uuid& profile, const std::vector<LocalCommand>& commands)
{
    auto stored = defaults_.objectForKey(ApprovalsKey).value_or(nlohmann::json::object());
    if (!stored.is_object())
        stored = nlohmann::json::object();
    auto& entry = stored[profile.uuidString()];
    if (!entry.is_object())
        entry = nlohmann::json::object();
    for (const auto& command : commands)
        entry[command.option] = command.value;
    defaults_.setObject(ApprovalsKey, std::move(stored));
}

void LocalCommandApprovals::adoptExistingProfiles(derodata::Context& context,
                                                  const std::filesystem::path& record)
{
    std::error_code error;
    if (std::filesystem::exists(record, error) || error)
        return;
    // Written before anything is adopted: should it fail, nothing is adopted and everything asks.
    const bool alreadyAdopted = defaults_.hasKey(ApprovalsKey);
    if (auto written = velk::writeFileAtomically(record, "", 0600); !written)
    {
        logging::Logger("io.velkssh.profiles")
            .error("Cannot record the first start: {}", written.error().description());
        return;
    }
    if (alreadyAdopted)
        return;
    auto stored = nlohmann::json::object();
    context.performAndWait([&] {
        auto profiles = context.fetchAs<Profile>(Profile::fetchRequest());
        if (!profiles)
        {
            // Nothing is adopted: asking about what was here is the safe side.
            logging::Logger("io.velkssh.profiles")
                .error("Cannot read the profiles to adopt their commands: {}",
                       profiles.error().description());
            stored = nullptr;
            return;
        }
        for (const auto& profile : *profiles)
        {
            const auto uuid = profile->uuid();
            if (!uuid)
                continue;
            for (const auto& command : commandsOf(*profile))
                stored[uuid->uuidString()][command.option] = command.value;
            for (const auto& check : loosenedChecksOf(*profile))
                stored[uuid->uuidString()][check.option] = check.value;
        }
    });
    if (!stored.is_null())
        defaults_.setObject(ApprovalsKey, std::move(stored));
}

} // namespace velk::profiles
