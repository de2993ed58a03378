#pragma once
// The catalogue of ssh_config options a profile may carry, read once from the resources
// "OptionsInfo.plist" and "OptionGroups.plist". Never changed after loading, so any thread may read it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::profiles
{

class SSHClientConfig
{
  public:
    enum class ValueType
    {
        string,
        integer,
        choice,
    };

    struct Option
    {
        std::string name;
        ValueType type = ValueType::string;
        std::optional<std::vector<std::string>> candidateValues;
        std::optional<std::string> helpContent;
        // Needs the privileged path (the helper) to be used.
        bool strict = false;
    };

    struct Group
    {
        std::string name;
        std::vector<std::string> options;
    };

    // The catalogue of the application's resources, loaded on first use.
    static const SSHClientConfig& shared();
    // A catalogue read from the given files; a missing or malformed file leaves its half empty.
    static SSHClientConfig load(const std::filesystem::path& optionsInfo,
                                const std::filesystem::path& optionGroups);

    [[nodiscard]] const std::vector<Group>& groups() const { return groups_; }
    [[nodiscard]] const std::map<std::string, Option>& options() const { return options_; }
    [[nodiscard]] const std::map<std::string, Option>& strictOptions() const { return strictOptions_; }
    // The option lists of all groups joined in group order; a name in two groups is in it twice.
    [[nodiscard]] const std::vector<std::string>& knownOptions() const { return knownOptions_; }
    // Exact, case-sensitive membership in knownOptions.
    [[nodiscard]] bool isKnownOption(const std::string& name) const;

  private:
    std::vector<Group> groups_;
    std::map<std::string, Option> options_;
    std::map<std::string, Option> strictOptions_;
    std::vector<std::string> knownOptions_;
};

} // namespace velk::profiles
