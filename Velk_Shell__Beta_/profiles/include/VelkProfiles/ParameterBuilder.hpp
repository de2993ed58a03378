#pragma once
// The argument lists the OpenSSH worker runs with, made from a profile: the arguments themselves (without
// a program name) and the printable equivalent command shown in the connection log. Each builder serves
// one list and is then dropped.
//
// Addresses and names in a profile may arrive by import, paste, scripting, sync or a resumed download, so
// the profile operations refuse a host, user, port or jump host (the profile's own or its "HostName",
// "User", "Port", "BindAddress" and "ProxyJump" options) that ssh would not take as a plain name on its
// command line: one that could be read as an option, split into several words or, since ssh runs a jump
// host's command with a shell, read by that shell; and key or certificate names that would leave their
// folder.

#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/SSHClientConfig.hpp>

#include <VelkCore/Expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::profiles
{

class ParameterBuilder
{
  public:
    virtual ~ParameterBuilder() = default;

    [[nodiscard]] const std::vector<std::string>& xpcParams() const { return xpcParams_; }
    [[nodiscard]] const std::vector<std::string>& commandParams() const { return commandParams_; }
    [[nodiscard]] const std::vector<std::string>& skipQuickOptions() const { return skipQuickOptions_; }
    // The words of the printable command joined by single blanks.
    [[nodiscard]] std::string command() const;

    // The text to the arguments; its quoted form to the printable command when asked.
    virtual void append(const std::string& text, bool alsoCommand);
    // One "-o name=value". Raw values reach the worker without quotes of their own.
    virtual void appendOption(const std::string& name, const std::string& value, bool raw, bool alsoCommand);
    virtual void compression(bool enabled);
    // 0 gives "-4", 1 "-6", anything else nothing.
    virtual void addressFamily(int index);
    // "-F path", to the arguments only.
    virtual void configFile(const std::string& path);
    virtual void identityFile(const std::string& path);
    virtual void proxyJump(const std::string& jump);
    // 0 nothing, 1 "-v", 3 "-vvv", anything else "-vv".
    virtual void verbosity(int level);
    // One profile option, unless the builder expresses that option with a flag of its own.
    virtual void option(const std::string& name, const std::string& value);

  protected:
    ParameterBuilder(std::vector<std::string> xpcParams, std::vector<std::string> commandParams,
                     std::vector<std::string> skipQuickOptions);

    // A flag and its value, both to both lists.
    void appendPair(const std::string& flag, const std::string& value);

    std::vector<std::string> xpcParams_;
    std::vector<std::string> commandParams_;
    std::vector<std::string> skipQuickOptions_;
};

class SSHParameterBuilder : public ParameterBuilder
{
  public:
    // A builder for a session on a terminal: the worker's ssh gets "-tt".
    SSHParameterBuilder();

    void forwardAgent(bool enabled);
    void bindAddress(const std::string& address);
    // "-p port" unless 22 or not positive; then "[user@]host" as it is.
    void destination(const std::optional<std::string>& user, const std::optional<std::string>& host,
                     std::int32_t port);
};

class SFTPParameterBuilder : public ParameterBuilder
{
  public:
    SFTPParameterBuilder();

    // "-P port" unless 22; then "[user@]host:" with an IPv6 host in brackets.
    void destination(const std::optional<std::string>& user, const std::optional<std::string>& host,
                     std::int32_t port);
};

// What a profile's argument lists are made with besides the profile.
struct ParameterSources
{
    const SSHClientConfig* catalogue = nullptr;
    std::filesystem::path privateKeyFolder;
    std::filesystem::path certificateFolder;
    // The preference customConfigFilePath; a leading "~" is expanded.
    std::optional<std::string> customConfigFilePath;

    // The option catalogue, the application-group folder and the preferences of this process.
    static ParameterSources standard();
};

struct WorkerParameters
{
    std::vector<std::string> arguments;
    std::string command;
};

// Why a profile's value cannot go into an argument list; empty when it can. `what` "user" is held to ssh's
// rules for a user name, anything else to those for a host name.
[[nodiscard]] std::optional<std::string> unsafeDestinationReason(std::string_view what,
                                                                 std::string_view text);
[[nodiscard]] std::optional<std::string> unsafeJumpReason(std::string_view jump);
[[nodiscard]] std::optional<std::string> unsafeFileNameReason(std::string_view what, std::string_view name);

// The ssh list of a terminal session and the sftp list of a transfer. Fail, without building anything,
// for a host, user, port or jump host that is not plain (a leading "-", blanks, control characters,
// quotes, "$", "`", ";" and the other characters a shell reads), and for a key or certificate name with
// "/" or "..".
[[nodiscard]] Expected<WorkerParameters> sshParameters(Profile& profile, const ParameterSources& sources);
[[nodiscard]] Expected<WorkerParameters> sftpParameters(Profile& profile, const ParameterSources& sources);

} // namespace velk::profiles
