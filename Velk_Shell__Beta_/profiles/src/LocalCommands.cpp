#include "VelkProfiles/LocalCommands.hpp"

#include <VelkProfiles/SSHOptionClasses.hpp>

#include <algorithm>

namespace velk::profiles
{
namespace
{

// { "<profile uuid>": { "<option>": "<value>" } }
constexpr const char* ApprovalsKey = "ApprovedLocalCommands";

} // namespace

std::vector<LocalCommand> localCommands(const StringDictionary& options)
{
    std::vector<LocalCommand> found;
    for (const auto& [name, value] : options)
        if (reachOf(name, value) == OptionReach::runsProgram)
            found.push_back({name, value});
    return found;
}

std::vector<LocalCommand> loosenedChecks(const StringDictionary& options)
{
    std::vector<LocalCommand> found;
    for (const auto& [name, value] : options)
    {
        const auto reach = reachOf(name, value);
        if (reach != OptionReach::none && reach != OptionReach::runsProgram)
            found.push_back({name, value});
    }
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

std::string optionEffects(const std::vector<LocalCommand>& values,
                          std::span<const std::string> environmentNames)
{
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        if (i > 0)
            text += i + 1 == values.size() ? " and " : ", ";
        text += values[i].option + " " + valueEffect(values[i].option, values[i].value, environmentNames);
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

} // namespace velk::profiles
