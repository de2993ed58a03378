#pragma once
// The values of a profile that make this machine run a program (ssh options, a local shell's run
// command) or otherwise act on it (the server reaching its agent, display or network, listeners for other
// machines, weaker host-key checks, processes left after the tab), and which of those values the user has
// allowed for a profile. A profile may arrive from outside (an import file, a paste, another installation
// through sync), so such a value takes effect only once the user typed it in the profile editor or said
// yes to it before a session; nothing already in the store counts as allowed. What was allowed is kept in
// this installation's user defaults, never in the profile: it must not travel with the profile through
// sync or export.
//
// Main thread: the profiles read belong to the view context or an editor's context.

#include <VelkProfiles/Profile.hpp>

#include <Foundation/UserDefaults.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::profiles
{

// One option of a profile that runs a local program or otherwise acts on this computer, with its exact
// value.
struct LocalCommand
{
    std::string option;
    std::string value;

    friend bool operator==(const LocalCommand&, const LocalCommand&) = default;
};

// The options in `options` that would run a program (SSHOptionClasses.hpp): a command, a library loaded
// into ssh, the X authority program, a "Match exec"; in the dictionary's order. Every spelling of a
// name counts, so whichever value ssh takes first is among them; "LocalCommand" counts whatever
// "PermitLocalCommand" says, as the user's own ssh config may turn it on.
[[nodiscard]] std::vector<LocalCommand> localCommands(const StringDictionary& options);
// Every other option in `options` that acts on this computer, with the value it has (SSHOptionClasses.hpp):
// it lets the server reach this computer, listens for other machines, weakens the host-key check, leaves a
// process after the tab, or is a name that is not known. In the dictionary's order and any letter case.
[[nodiscard]] std::vector<LocalCommand> loosenedChecks(const StringDictionary& options);
// "ProxyCommand", "ProxyCommand and LocalCommand", "A, B and C": the names, for a message.
[[nodiscard]] std::string optionNames(const std::vector<LocalCommand>& values);
// "ForwardAgent lets the server reach into this computer and ControlPersist keeps ssh running …": each
// option with what it does (valueEffect, over the environment names ssh runs with), for a message about
// loosened checks.
[[nodiscard]] std::string optionEffects(const std::vector<LocalCommand>& values,
                                        std::span<const std::string> environmentNames = {});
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
    // What else the profile's options do to this computer: nothing for a local shell, whose ssh options
    // never reach ssh.
    [[nodiscard]] static std::vector<LocalCommand> loosenedChecksOf(Profile& profile);

    // The profile's local commands the user has not allowed for this profile and exactly this value.
    [[nodiscard]] std::vector<LocalCommand> unapproved(Profile& profile) const;
    // The same for its loosened checks.
    [[nodiscard]] std::vector<LocalCommand> unapprovedLoosenedChecks(Profile& profile) const;
    [[nodiscard]] bool isApproved(const Uuid& profile, const LocalCommand& command) const;
    // Allows these values for the profile; another value of the same option asks again.
    void approve(const Uuid& profile, const std::vector<LocalCommand>& commands);

  private:
    foundation::UserDefaults& defaults_;
};

} // namespace velk::profiles
