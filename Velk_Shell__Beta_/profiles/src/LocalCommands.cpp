#include "VelkProfiles/LocalCommands.hpp"

#include <Logging/Logging.hpp>
#include <Misc/Utf8.hpp>

#include <algorithm>
#include <array>

namespace velk::profiles
{
namespace
{

constexpr std::array<std::string_view, 7> CommandOptions = {
    "ProxyCommand",  "LocalCommand", "KnownHostsCommand", "PKCS11Provider", "SecurityKeyProvider",
    "XAuthLocation", "Match",
};

// { "<profile uuid>": { "<option>": "<value>" } }; its presence also says the existing profiles were
// adopted.
constexpr const char* ApprovalsKey = "ApprovedLocalCommands";

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && misc::utf8::lowercased(a) == misc::utf8::lowercased(b);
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
    const bool localCommandOff = std::any_of(options.begin(), options.end(), [](const auto& entry) {
        return sameName(entry.first, "PermitLocalCommand") && sameName(entry.second, "no");
    });
    std::vector<LocalCommand> found;
    for (const auto& [name, value] : options)
    {
        if (!runsLocalCommand(name) || (localCommandOff && sameName(name, "LocalCommand")))
            continue;
        found.push_back({name, value});
    }
    return found;
}

LocalCommandApprovals::LocalCommandApprovals(foundation::UserDefaults& defaults) : defaults_(defaults) {}

LocalCommandApprovals& LocalCommandApprovals::shared()
{
    static LocalCommandApprovals approvals(foundation::UserDefaults::standard());
    return approvals;
}

std::vector<LocalCommand> LocalCommandApprovals::unapproved(Profile& profile) const
{
    auto commands = localCommands(profile.safeOptions());
    if (const auto uuid = profile.uuid())
        std::erase_if(commands, [&](const LocalCommand& command) { return isApproved(*uuid, command); });
    return commands;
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

void LocalCommandApprovals::adoptExistingProfiles(derodata::Context& context)
{
    if (defaults_.hasKey(ApprovalsKey))
        return;
    auto stored = nlohmann::json::object();
    context.performAndWait([&] {
        auto profiles = context.fetchAs<Profile>(Profile::fetchRequest());
        if (!profiles)
        {
            // Nothing is marked done: the next start tries again rather than asking about everything.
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
            for (const auto& command : localCommands(profile->safeOptions()))
                stored[uuid->uuidString()][command.option] = command.value;
        }
    });
    if (!stored.is_null())
        defaults_.setObject(ApprovalsKey, std::move(stored));
}

} // namespace velk::profiles
