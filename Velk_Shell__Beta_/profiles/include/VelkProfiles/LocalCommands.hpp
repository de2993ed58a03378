#pragma once
// The values of a profile that make this machine run a program (ssh options, a local shell's run
// command) or that loosen what ssh trusts and exposes (host-key checking, listeners for other machines),
// and which of those values the user has allowed for a profile. A profile may arrive from outside (an
// import file, a paste, another installation through sync), so such a value takes effect only once the
// user typed it in the profile editor or said yes to it before a session. What was allowed is kept in
// this installation's user defaults, never in the profile: it must not travel with the profile through
// sync or export.
//
// Main thread: the profiles read belong to the view context or an editor's context.

#include <VelkProfiles/Profile.hpp>

#include <Foundation/UserDefaults.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::profiles
{

// One option of a profile that runs a local program or loosens a check, with its exact value.
struct LocalCommand
{
    std::string option;
    std::string value;

    friend bool operator==(const LocalCommand&, const LocalCommand&) = default;
};

// The options that run a program here: a command, a library loaded into ssh, the X authority program,
// a "Match exec". Links refuse them too.
[[nodiscard]] std::span<const std::string_view> localCommandOptions();
// Whether ssh would run something of this option's value (ssh reads option names in any letter case).
[[nodiscard]] bool runsLocalCommand(std::string_view option);
// The options in `options` that would run a program, in the dictionary's order. Every spelling of a
// name counts, so whichever value ssh takes first is among them; "LocalCommand" counts whatever
// "PermitLocalCommand" says, as the user's own ssh config may turn it on.
[[nodiscard]] std::vector<LocalCommand> localCommands(const StringDictionary& options);
// The options in `options` that loosen host-key checking away from ssh's default or make a listener other
// machines may reach, in the dictionary's order and in any letter case.
[[nodiscard]] std::vector<LocalCommand> loosenedChecks(const StringDictionary& options);
// "ProxyCommand", "ProxyCommand and LocalCommand", "A, B and C": the names, for a message.
[[nodiscard]] std::string optionNames(const std::vector<LocalCommand>& values);
// The key a local shell's run command is allowed under.
inline constexpr std::string_view RunCommandOption = "RunCommand";

class LocalCommandApprovals
{
  public:
    explicit LocalCommandApprovals(foundation::UserDefaults& defaults);
    // Over the standard user defaults.
    static LocalCommandApprovals& shared();

    // What the profile runs here: its ssh command options, or a local shell's run command.
    [[nodiscard]] static std::vector<LocalCommand> commandsOf(Profile& profile);
    // What the profile loosens: nothing for a local shell, whose ssh options never reach ssh.
    [[nodiscard]] static std::vector<LocalCommand> loosenedChecksOf(Profile& profile);

    // The profile's local commands the user has not allowed for this profile and exactly this value.
    [[nodiscard]] std::vector<LocalCommand> unapproved(Profile& profile) const;
    // The same for its loosened checks.
    [[nodiscard]] std::vector<LocalCommand> unapprovedLoosenedChecks(Profile& profile) const;
    [[nodiscard]] bool isApproved(const Uuid& profile, const LocalCommand& command) const;
    // Allows these values for the profile; another value of the same option asks again.
    void approve(const Uuid& profile, const std::vector<LocalCommand>& commands);
    // Once per installation, at the first open of the store: profiles that were here before the
    // question existed were written here, so nobody is asked about every profile after an update.
    // `record` (beside the store, not in the user defaults) says it was done: lost or damaged user
    // defaults then allow nothing, and everything is asked again.
    void adoptExistingProfiles(derodata::Context& context, const std::filesystem::path& record);

  private:
    foundation::UserDefaults& defaults_;
};

} // namespace velk::profiles
