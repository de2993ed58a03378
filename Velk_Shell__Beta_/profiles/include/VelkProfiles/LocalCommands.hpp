#pragma once
// The ssh options whose value makes ssh run a program on this machine, and which of those values the
// user has allowed for a profile. A profile may arrive from outside (an import file, a paste, another
// installation through sync), so such a value runs only once the user typed it in the profile editor
// or said yes to it before a connection. What was allowed is kept in this installation's user defaults,
// never in the profile: it must not travel with the profile through sync or export.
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

// One option of a profile that runs a local program, with its exact value.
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
// The options in `options` that would run a program, in the dictionary's order. "LocalCommand" counts
// unless the same options turn "PermitLocalCommand" off: the user's own ssh config may turn it on.
[[nodiscard]] std::vector<LocalCommand> localCommands(const StringDictionary& options);

class LocalCommandApprovals
{
  public:
    explicit LocalCommandApprovals(foundation::UserDefaults& defaults);
    // Over the standard user defaults.
    static LocalCommandApprovals& shared();

    // The profile's local commands the user has not allowed for this profile and exactly this value.
    [[nodiscard]] std::vector<LocalCommand> unapproved(Profile& profile) const;
    [[nodiscard]] bool isApproved(const Uuid& profile, const LocalCommand& command) const;
    // Allows these values for the profile; another value of the same option asks again.
    void approve(const Uuid& profile, const std::vector<LocalCommand>& commands);
    // Once per installation, at the first open of the store: profiles that were here before the
    // question existed were written here, so nobody is asked about every profile after an update.
    void adoptExistingProfiles(derodata::Context& context);

  private:
    foundation::UserDefaults& defaults_;
};

} // namespace velk::profiles
