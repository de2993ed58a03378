// Values of a profile that ssh hands to a shell or expands, against the real ssh through a jump host (a
// throwaway sshd on 127.0.0.1, both hop and target): ssh runs a jump host's command with `sh -c`, the
// host name inside it, so a value with shell characters would run its payload here. Each value carries a
// payload that would leave a marker file; the profile is refused before anything is built, or its value
// is one the table asks about, and then the real ssh, run with the arguments as if the user said yes,
// still leaves no marker.

#include <VelkProfiles/LocalCommands.hpp>
#include <VelkProfiles/ParameterBuilder.hpp>
#include <VelkProfiles/SSHClientConfig.hpp>
#include <VelkProfiles/SSHOptionClasses.hpp>

#include "Sshd.hpp"
#include "TestStore.hpp"

#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

using namespace velk::profiles;

namespace
{

namespace fs = std::filesystem;

enum class Outcome
{
    refused,
    asks,
};

struct Row
{
    const char* name;
    // "MARK" stands for a command that makes the marker file; "HOP" for the jump host, "PORT" for the
    // server's port.
    const char* option;
    const char* value;
    Outcome outcome;
};

// Every value ssh may pass through a shell or a token expansion, with payloads in the forms a shell runs.
const Row Rows[] = {
    {"HostNameQuoted", "HostName", "127.0.0.1'$(MARK)'", Outcome::refused},
    {"HostNameBackquotes", "HostName", "127.0.0.1'`MARK`'", Outcome::refused},
    {"HostNameSemicolon", "HostName", "127.0.0.1';MARK;'", Outcome::refused},
    {"HostNameNoBlank", "HostName", "127.0.0.1'$(touch${IFS}MARKFILE)'", Outcome::refused},
    {"HostNameSpelledLower", "hostname", "127.0.0.1'$(MARK)'", Outcome::refused},
    {"UserOption", "User", "me'$(MARK)'", Outcome::refused},
    {"PortOption", "Port", "PORT$(MARK)", Outcome::refused},
    {"BindAddress", "BindAddress", "127.0.0.1$(MARK)", Outcome::refused},
    {"JumpHost", "ProxyJump", "HOP$(MARK)", Outcome::refused},
    {"JumpUser", "ProxyJump", "me`MARK`@HOP", Outcome::refused},
    {"JumpSecondHop", "ProxyJump", "HOP,HOP;MARK", Outcome::refused},
    {"JumpUri", "ProxyJump", "ssh://me|MARK@HOP", Outcome::refused},
    {"JumpVariable", "ProxyJump", "HOP$(touch${IFS}MARKFILE)", Outcome::refused},
    {"IdentityFile", "IdentityFile", "/tmp/velk-id-$(MARK)", Outcome::asks},
    {"IdentityFileToken", "IdentityFile", "%d/.ssh/id_$(MARK)", Outcome::asks},
    {"CertificateFile", "CertificateFile", "/tmp/velk-cert-`MARK`", Outcome::asks},
    {"ControlPath", "ControlPath", "/tmp/velk-cm-$(MARK)", Outcome::asks},
    {"LocalForwardTarget", "LocalForward", "0 127.0.0.1:22$(MARK)", Outcome::asks},
    {"LocalForwardSocket", "LocalForward", "/tmp/velk-$(MARK).sock 127.0.0.1:22", Outcome::asks},
    {"DynamicForward", "DynamicForward", "localhost:0$(MARK)", Outcome::asks},
    {"RemoteForward", "RemoteForward", "0 /tmp/velk-$(MARK).sock", Outcome::asks},
    {"RemoteCommandToken", "RemoteCommand", "echo %d", Outcome::asks},
};

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs ssh with these arguments, its input empty and its output into `log`; its exit status.
int runSsh(const std::vector<std::string>& arguments, const fs::path& log)
{
    std::vector<std::string> words{"ssh"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "ssh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string contentsOf(const fs::path& file)
{
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ShellCharacters : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (auto reason = worker::testing::Sshd::unavailable())
            GTEST_SKIP() << *reason;
        server = std::make_unique<worker::testing::Sshd>();
        stack = velk::test::openTestStore(home.data() / "store");
        ASSERT_TRUE(stack);
        // The jump host's ssh reads no option of the profile but this file, which ssh hands on with "-F".
        config = home.path() / "ssh_config";
        std::ofstream(config) << "Host *\n  IdentityFile " << server->key().string()
                              << "\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
                              << "  UserKnownHostsFile /dev/null\n  BatchMode yes\n  ConnectTimeout 10\n"
                              << "  ControlMaster no\n";
        sources.catalogue = &SSHClientConfig::shared();
        sources.privateKeyFolder = home.path() / "keys";
        sources.certificateFolder = home.path() / "certs";
        sources.customConfigFilePath = config.string();
        marker = home.path() / "ran-here";
    }

    std::shared_ptr<Profile> profileWith(const std::string& option, const std::string& value)
    {
        auto profile = Profile::insert(*stack->viewContext());
        profile->setAddress("127.0.0.1");
        profile->setPort(server->port());
        profile->setUser(server->user());
        StringDictionary options{{"ProxyJump", hop()}};
        options[option] = value;
        profile->setSafeOptions(options);
        return profile;
    }

    // The same server by another name: ssh refuses a hop named as its destination is. The loopback
    // address written short is that name: "localhost" is not in every machine's hosts file.
    std::string hop() const { return server->user() + "@127.1:" + std::to_string(server->port()); }

    std::string withPayload(const std::string& value) const
    {
        auto text = replaced(value, "MARKFILE", marker.string());
        text = replaced(text, "MARK", "touch " + marker.string());
        text = replaced(text, "HOP", hop());
        return replaced(text, "PORT", std::to_string(server->port()));
    }

    velk::test::TempHome home;
    std::unique_ptr<worker::testing::Sshd> server;
    std::unique_ptr<ProfileStack> stack;
    ParameterSources sources;
    fs::path config;
    fs::path marker;
};

// The payload runs with a plain `ssh -o HostName=… -J hop`: what the rows below guard against is real.
TEST_F(ShellCharacters, TheJumpHostsCommandRunsAHostNamesShellCharacters)
{
    const auto log = home.path() / "plain.log";
    runSsh({"-F", config.string(), "-o", withPayload("HostName=127.0.0.1'$(MARK)'"), "-J", hop(), "-p",
            std::to_string(server->port()), "127.0.0.1", "true"},
           log);
    if (!fs::exists(marker))
        GTEST_SKIP() << "this ssh does not hand the host name to a shell unchecked: " << contentsOf(log);
    SUCCEED();
}

TEST_F(ShellCharacters, NothingRunsHereWhateverTheValue)
{
    for (const auto& row : Rows)
    {
        SCOPED_TRACE(row.name);
        fs::remove(marker);
        const auto value = withPayload(row.value);
        auto profile = profileWith(row.option, value);
        auto ssh = sshParameters(*profile, sources);
        auto sftp = sftpParameters(*profile, sources);
        if (row.outcome == Outcome::refused)
        {
            ASSERT_FALSE(ssh) << value;
            EXPECT_FALSE(sftp);
            EXPECT_NE(ssh.error().description().find("Cannot build the ssh arguments: the "),
                      std::string::npos)
                << ssh.error().description();
            continue;
        }
        ASSERT_TRUE(ssh) << ssh.error().description();
        EXPECT_TRUE(sftp);
        // Asked about before ssh starts, and named with what it does.
        auto asked = localCommands(profile->safeOptions());
        const auto checks = loosenedChecks(profile->safeOptions());
        asked.insert(asked.end(), checks.begin(), checks.end());
        EXPECT_NE(std::find(asked.begin(), asked.end(), LocalCommand{row.option, value}), asked.end());
        EXPECT_NE(reachOf(row.option, value), OptionReach::none);

        // Allowed: ssh connects through the hop with it, and still nothing of it runs here.
        auto arguments = ssh->arguments;
        if (std::string(row.option) != "RemoteCommand")
            arguments.push_back("true");
        const auto log = home.path() / (std::string(row.name) + ".log");
        runSsh(arguments, log);
        EXPECT_FALSE(fs::exists(marker)) << value;
    }
    // The hop saw the rows that were built: the arguments reached a real connection.
    EXPECT_NE(server->log().find("Accepted publickey"), std::string::npos) << server->log();
}

// Plain values of each kind are neither refused nor asked about.
TEST_F(ShellCharacters, PlainValuesConnectUnasked)
{
    const std::pair<const char*, std::string> plain[] = {
        {"HostName", "127.0.0.1"},
        {"User", server->user()},
        {"Port", std::to_string(server->port())},
        {"IdentityFile", server->key().string()},
        {"LocalForward", "127.0.0.1:" + std::to_string(server->port() + 1) + " 127.0.0.1:22"},
        {"RemoteCommand", "echo 100%% done"},
        {"SendEnv", "LANG"},
    };
    for (const auto& [option, value] : plain)
    {
        SCOPED_TRACE(option);
        auto profile = profileWith(option, value);
        auto ssh = sshParameters(*profile, sources);
        ASSERT_TRUE(ssh) << ssh.error().description();
        EXPECT_EQ(reachOf(option, value), OptionReach::none);
        auto arguments = ssh->arguments;
        if (std::string(option) != "RemoteCommand")
            arguments.push_back("true");
        const auto log = home.path() / (std::string(option) + ".log");
        EXPECT_EQ(runSsh(arguments, log), 0) << contentsOf(log);
    }
}

} // namespace
