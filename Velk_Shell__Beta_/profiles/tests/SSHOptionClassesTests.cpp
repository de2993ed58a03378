// The option table against the real ssh: what `ssh -G` says a profile's options would do on this
// computer is always among what the table asks about, for the arguments a profile gives and for options
// written in any letter case, in the "=" and blank forms, twice over or with "-o" inside a value.

#include <VelkProfiles/LocalCommands.hpp>
#include <VelkProfiles/ParameterBuilder.hpp>
#include <VelkProfiles/SSHClientConfig.hpp>
#include <VelkProfiles/SSHOptionClasses.hpp>

#include "TestStore.hpp"

#include <Misc/Utf8.hpp>
#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

extern char** environ;

using namespace velk::profiles;

namespace
{

struct SshRun
{
    int status = -1;
    std::string out;
    std::string err;
};

std::string drain(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;)
    {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// `ssh -G -F /dev/null` with these arguments: what ssh would use, read and printed, never connected.
SshRun sshG(const std::vector<std::string>& arguments)
{
    std::vector<std::string> words{"ssh", "-G", "-F", "/dev/null"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "ssh", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    SshRun run;
    // ssh -G prints a few kilobytes at most: one pipe read to its end, then the other, never blocks it.
    run.out = drain(out[0]);
    run.err = drain(err[0]);
    int status = 0;
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

bool haveSsh() { return sshG({"h"}).status == 0; }

std::multimap<std::string, std::string> settings(const std::string& printed)
{
    std::multimap<std::string, std::string> lines;
    std::size_t start = 0;
    while (start < printed.size())
    {
        auto end = printed.find('\n', start);
        if (end == std::string::npos)
            end = printed.size();
        const auto line = printed.substr(start, end - start);
        const auto blank = line.find(' ');
        lines.emplace(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1));
        start = end + 1;
    }
    return lines;
}

bool loopbackListener(const std::string& forward)
{
    // As ssh -G prints it: "port", "[bind]:port" or "/socket", then the other side.
    const auto side = forward.substr(0, forward.find(' '));
    if (side.find(':') == std::string::npos)
        return !side.starts_with('/');
    const auto bind = side.substr(0, side.rfind(':'));
    return bind == "[::1]" || bind.starts_with("[127.");
}

// Read from ssh's own report, independently of the table: each setting that would act on this computer,
// by its keyword. `plain` is what ssh prints for a host without any option.
std::set<std::string> actsHere(const std::multimap<std::string, std::string>& printed,
                               const std::multimap<std::string, std::string>& plain)
{
    const auto changed = [&](const std::string& key) {
        const auto [a, b] = printed.equal_range(key);
        const auto [c, d] = plain.equal_range(key);
        return !std::equal(a, b, c, d);
    };
    std::set<std::string> found;
    for (const auto& [key, value] : printed)
    {
        const bool acts =
            // Runs a program or loads code.
            key == "proxycommand" || key == "localcommand" || key == "knownhostscommand" ||
            (key == "pkcs11provider" && value != "none") ||
            ((key == "securitykeyprovider" || key == "xauthlocation") && changed(key)) ||
            // Reaches this computer.
            (key == "forwardagent" && value != "no") || (key == "identityagent" && value != "none") ||
            (key == "forwardx11" && value == "yes") || key == "remoteforward" ||
            (key == "tunnel" && value != "false") || (key == "enableescapecommandline" && value == "yes") ||
            (key == "permitlocalcommand" && value == "yes") ||
            (key == "gssapidelegatecredentials" && value == "yes") ||
            (key == "enablesshkeysign" && value == "yes") ||
            (key == "streamlocalbindunlink" && value == "yes") ||
            // Listens for others.
            ((key == "localforward" || key == "dynamicforward") && !loopbackListener(value)) ||
            (key == "gatewayports" && value == "yes") || (key == "streamlocalbindmask" && changed(key)) ||
            // Weakens host keys.
            (key == "stricthostkeychecking" && (value == "false" || value == "accept-new")) ||
            ((key == "userknownhostsfile" || key == "globalknownhostsfile") && changed(key)) ||
            key == "hostkeyalias" || (key == "nohostauthenticationforlocalhost" && value == "yes") ||
            (key == "verifyhostkeydns" && value != "false") ||
            // Outlives the tab.
            (key == "controlmaster" && value != "false") || (key == "controlpersist" && value != "no") ||
            key == "controlpath" || (key == "forkafterauthentication" && value == "yes");
        if (acts)
            found.insert(key);
    }
    return found;
}

// The keyword ssh prints for an option name: its own, lower case, with the aliases folded.
std::string keyword(const std::string& name)
{
    const auto lower = misc::utf8::lowercased(name);
    return lower == "smartcarddevice" ? "pkcs11provider" : lower;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct OptionsCase
{
    const char* name;
    Pairs options;
    // The names the table asks about, in the dictionary's order.
    std::vector<std::string> asks;
    // Lines `ssh -G` must print for the profile's arguments; "refused" when ssh must refuse them.
    std::vector<std::string> sshShows;
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class OptionTable : public testing::TestWithParam<OptionsCase>
{
  protected:
    void SetUp() override
    {
        if (!haveSsh())
            GTEST_SKIP() << "no ssh client that runs `ssh -G` on this machine";
        plain_ = settings(sshG({"h"}).out);
    }

    StringDictionary dictionary() const
    {
        StringDictionary options;
        // As stored arguments are read: a second option of exactly the same name is not kept.
        for (const auto& [name, value] : GetParam().options)
            options.emplace(name, value);
        return options;
    }
    std::set<std::string> asked(const StringDictionary& options) const
    {
        std::set<std::string> names;
        for (const auto& value : localCommands(options))
            names.insert(keyword(value.option));
        for (const auto& value : loosenedChecks(options))
            names.insert(keyword(value.option));
        return names;
    }
    // Every setting ssh would act on here is asked about.
    void expectAsked(const SshRun& run, const std::set<std::string>& names, const std::string& what) const
    {
        if (run.status != 0)
            return;
        for (const auto& key : actsHere(settings(run.out), plain_))
            EXPECT_TRUE(names.count(key)) << what << ": ssh would use " << key << " unasked";
    }

    velk::test::TempHome home_;
    std::multimap<std::string, std::string> plain_;
};

TEST_P(OptionTable, WhatSshWouldDoHereIsAsked)
{
    const auto& param = GetParam();
    const auto options = dictionary();
    std::vector<std::string> asks;
    for (const auto& value : localCommands(options))
        asks.push_back(value.option);
    for (const auto& value : loosenedChecks(options))
        asks.push_back(value.option);
    std::sort(asks.begin(), asks.end());
    EXPECT_EQ(asks, param.asks);
    const auto names = asked(options);

    // The arguments of a profile holding these options, as a tab gives them to the worker.
    auto stack = velk::test::openTestStore(home_.data() / "store");
    ASSERT_TRUE(stack);
    auto profile = Profile::insert(*stack->viewContext());
    profile->setAddress("h");
    profile->setSafeOptions(options);
    ParameterSources sources;
    sources.catalogue = &SSHClientConfig::shared();
    auto parameters = sshParameters(*profile, sources);
    ASSERT_TRUE(parameters) << parameters.error().description();
    const auto run = sshG(parameters->arguments);
    if (param.sshShows == std::vector<std::string>{"refused"})
        EXPECT_NE(run.status, 0) << run.out;
    else
    {
        ASSERT_EQ(run.status, 0) << run.err;
        for (const auto& line : param.sshShows)
            EXPECT_NE(run.out.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << run.out;
    }
    expectAsked(run, names, "profile");

    // Every option given as stored arguments carry it, in both of ssh's forms: ssh takes the first value
    // of a name in any letter case, whichever that is.
    for (const std::string separator : {"=", " "})
    {
        std::vector<std::string> arguments;
        for (const auto& [name, value] : param.options)
            arguments.insert(arguments.end(), {"-o", name + separator + value});
        arguments.push_back("h");
        expectAsked(sshG(arguments), names, "\"" + separator + "\" form");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Classes, OptionTable,
    testing::Values(
        OptionsCase{"ConnectionOnly",
                    {{"Compression", "yes"},
                     {"ServerAliveInterval", "15"},
                     {"LocalForward", "8080 localhost:80"},
                     {"DynamicForward", "1080"},
                     {"RemoteCommand", "id"},
                     {"StrictHostKeyChecking", "yes"},
                     {"ForwardAgent", "no"},
                     {"ControlMaster", "no"},
                     {"UserNotification", "yes"}},
                    {},
                    {"localforward 8080 [localhost]:80", "dynamicforward 1080", "remotecommand id"}},
        OptionsCase{"RunAProgram",
                    {{"ProxyCommand", "nc h 22"},
                     {"LocalCommand", "touch x"},
                     {"KnownHostsCommand", "/bin/k %H"},
                     {"PKCS11Provider", "/p.so"},
                     {"SecurityKeyProvider", "/s.so"},
                     {"XAuthLocation", "/x"}},
                    {"KnownHostsCommand", "LocalCommand", "PKCS11Provider", "ProxyCommand",
                     "SecurityKeyProvider", "XAuthLocation"},
                    {"proxycommand nc h 22", "localcommand touch x", "pkcs11provider /p.so"}},
        OptionsCase{"ReachThisComputer",
                    {{"ForwardAgent", "yes"},
                     {"IdentityAgent", "/tmp/agent.sock"},
                     {"ForwardX11", "yes"},
                     {"ForwardX11Trusted", "yes"},
                     {"Tunnel", "point-to-point"},
                     {"EnableEscapeCommandline", "yes"},
                     {"PermitLocalCommand", "yes"}},
                    {"EnableEscapeCommandline", "ForwardAgent", "ForwardX11", "ForwardX11Trusted",
                     "IdentityAgent", "PermitLocalCommand", "Tunnel"},
                    {"forwardagent yes", "identityagent /tmp/agent.sock", "enableescapecommandline yes"}},
        // Any form listens on the server and connects from here; the two-word forms reach ssh as two words.
        OptionsCase{"RemoteForwardOfEveryForm",
                    {{"RemoteForward", "22347 /tmp/here.sock"},
                     {"remoteforward", "22346"},
                     {"REMOTEFORWARD", "127.0.0.1:22348 localhost:22"}},
                    {"REMOTEFORWARD", "RemoteForward", "remoteforward"},
                    {"remoteforward 22347 /tmp/here.sock"}},
        OptionsCase{"ListenersForOthers",
                    {{"LocalForward", "0.0.0.0:8080 localhost:80"},
                     {"DynamicForward", "*:1080"},
                     {"GatewayPorts", "yes"},
                     {"localforward", "\"[::]:8081\" localhost:80"}},
                    {"DynamicForward", "GatewayPorts", "LocalForward", "localforward"},
                    {"localforward [0.0.0.0]:8080 [localhost]:80", "dynamicforward [*]:1080"}},
        OptionsCase{"WeakerHostKeys",
                    {{"StrictHostKeyChecking", "accept-new"},
                     {"UserKnownHostsFile", "/dev/null"},
                     {"GlobalKnownHostsFile", "/tmp/k"},
                     {"HostKeyAlias", "other"},
                     {"VerifyHostKeyDNS", "yes"},
                     {"NoHostAuthenticationForLocalhost", "yes"}},
                    {"GlobalKnownHostsFile", "HostKeyAlias", "NoHostAuthenticationForLocalhost",
                     "StrictHostKeyChecking", "UserKnownHostsFile", "VerifyHostKeyDNS"},
                    {"stricthostkeychecking accept-new"}},
        OptionsCase{"LeftAfterTheTab",
                    {{"ControlMaster", "auto"},
                     {"ControlPersist", "yes"},
                     {"ControlPath", "/tmp/cm-%C"},
                     {"ForkAfterAuthentication", "yes"},
                     {"RemoteCommand", "sleep 1"}},
                    {"ControlMaster", "ControlPath", "ControlPersist", "ForkAfterAuthentication"},
                    {"controlmaster auto", "controlpersist yes"}},
        // A "no" in one spelling hides nothing: each spelling is asked about by its own value.
        OptionsCase{"MixedCaseAndDuplicates",
                    {{"ForwardAgent", "No"},
                     {"forwardagent", "YES"},
                     {"CONTROLPERSIST", "1h"},
                     {"ControlPersist", "no"},
                     {"stricthostkeychecking", "Off"},
                     {"StrictHostKeyChecking", "Ask"}},
                    {"CONTROLPERSIST", "forwardagent", "stricthostkeychecking"},
                    {"forwardagent no", "controlpersist no", "stricthostkeychecking ask"}},
        // Another option hidden in a value stays part of that value, which ssh then refuses; a forward
        // with more than its words asks.
        OptionsCase{"OptionsInsideValues",
                    {{"Compression", "yes -oProxyCommand=touch /tmp/x"},
                     {"LocalForward", "8080 localhost:80 -oProxyCommand=touch /tmp/x"}},
                    {"LocalForward"},
                    {"refused"}},
        OptionsCase{"OptionInsideAForwardWithALineBreak",
                    {{"DynamicForward", "1080\nProxyCommand touch /tmp/x"}},
                    {"DynamicForward"},
                    {"refused"}},
        // Only a literal loopback address keeps a listener here: a name may resolve to any address, and
        // a socket is made at any path.
        OptionsCase{"NamesAndSocketsListen",
                    {{"LocalForward", "localhost:8080 127.0.0.1:80"},
                     {"localforward", "/tmp/velk-forward.sock 127.0.0.1:80"},
                     {"LOCALFORWARD", "127.0.0.1.example:8082 127.0.0.1:80"},
                     {"DynamicForward", "localhost:1080"},
                     {"Localforward", "127.0.0.2:8083 127.0.0.1:80"},
                     {"LocalFORWARD", "[::1]:8084 [::1]:80"},
                     {"dynamicforward", "127.0.0.1:1081"}},
                    {"DynamicForward", "LOCALFORWARD", "LocalForward", "localforward"},
                    {"localforward [localhost]:8080 [127.0.0.1]:80"}},
        // Patterns send whatever matches; a name sends that one variable.
        OptionsCase{"SendEnvPatterns",
                    {{"SendEnv", "*"}, {"sendenv", "LC_?"}, {"SENDENV", "LANG"}},
                    {"SendEnv", "sendenv"},
                    {"sendenv *"}},
        // Paths ssh expands and commands sent with this computer's values in place of tokens.
        OptionsCase{"ExpandedHere",
                    {{"IdentityFile", "~/.ssh/id_%u"},
                     {"CertificateFile", "/tmp/c$(touch x)"},
                     {"identityfile", "/home/me/.ssh/id_ed25519"},
                     {"RemoteCommand", "echo %d"},
                     {"remotecommand", "echo 100%%"}},
                    {"CertificateFile", "IdentityFile", "RemoteCommand"},
                    {}},
        // Never given to ssh, and still asked about: the table does not know what it would do.
        OptionsCase{"UnknownName", {{"Frobnicate", "yes"}}, {"Frobnicate"}, {}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(OptionTable, ClassesEveryCatalogueOptionAndEveryKeywordSshPrints)
{
    for (const auto& name : SSHClientConfig::shared().knownOptions())
        EXPECT_NE(worstReachOf(name), OptionReach::unknown) << name;
    if (!haveSsh())
        GTEST_SKIP() << "no ssh client that runs `ssh -G` on this machine";
    for (const auto& [key, value] : settings(sshG({"h"}).out))
        EXPECT_NE(worstReachOf(key), OptionReach::unknown) << key;
    // And every name of the table is one ssh reads (but the application's own).
    for (const auto& entry : optionClasses())
    {
        if (entry.name == "UserNotification")
            continue;
        const auto run = sshG({"-o", std::string(entry.name) + "=x", "h"});
        EXPECT_EQ(run.err.find("Bad configuration option"), std::string::npos)
            << entry.name << ": " << run.err;
    }
}

struct WordsCase
{
    const char* value;
    std::optional<std::vector<std::string>> words;
};

TEST(OptionTable, OnlyALiteralLoopbackAddressIsLoopback)
{
    for (const char* address : {"127.0.0.1", "127.255.0.9", "::1", "[::1]", "[127.0.0.1]", "0:0:0:0:0:0:0:1"})
        EXPECT_TRUE(isLiteralLoopback(address)) << address;
    for (const char* address : {"localhost", "LOCALHOST", "127.0.0.1.example", "127.example", "128.0.0.1",
                                "0.0.0.0", "::", "*", "", "[::1", "127.0.0.1 ", "::ffff:10.0.0.1"})
        EXPECT_FALSE(isLiteralLoopback(address)) << address;
}

// What the question says of a value: how long a lingering ssh keeps running, which variables a pattern
// sends.
TEST(OptionTable, TheQuestionSaysWhatTheValueDoes)
{
    const std::vector<std::string> environment{"HOME", "LANG", "LC_ALL", "PATH", "SSH_AUTH_SOCK", "TERM"};
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"ControlPersist", "yes",
         "keeps ssh running after this window closes and after Quit, without end, until it is stopped or "
         "this computer restarts"},
        {"ControlPersist", "0",
         "keeps ssh running after this window closes and after Quit, without end, until it is stopped or "
         "this computer restarts"},
        {"ControlPersist", "10m",
         "keeps ssh running after this window closes and after Quit, for 10 minutes after its last session "
         "ends"},
        {"controlpersist", "1h30M",
         "keeps ssh running after this window closes and after Quit, for 1 hour 30 minutes after its last "
         "session ends"},
        {"ControlPersist", "90",
         "keeps ssh running after this window closes and after Quit, for 1 minute 30 seconds after its "
         "last session ends"},
        {"ControlPersist", "2d",
         "keeps ssh running after this window closes and after Quit, for 2 days after its last session "
         "ends"},
        {"ControlPersist", "soon",
         "keeps ssh running after this window closes and after Quit, for as long as ssh reads \"soon\""},
        {"ControlMaster", "auto",
         "keeps ssh running after this window closes and after Quit, for as long as other sessions use its "
         "connection"},
        {"ForkAfterAuthentication", "yes",
         "keeps ssh running after this window closes and after Quit, until its connection ends"},
        {"SendEnv", "*",
         "sends these variables of this computer's environment to the server: HOME, LANG, LC_ALL, PATH, "
         "SSH_AUTH_SOCK, TERM"},
        {"SendEnv", "LC_* SSH_*",
         "sends these variables of this computer's environment to the server: LC_ALL, SSH_AUTH_SOCK"},
        // "-" takes off listed patterns, never variables: "*" stays.
        {"SendEnv", "LANG SSH_* -SSH_*",
         "sends these variables of this computer's environment to the server: LANG"},
        {"SendEnv", "* -SSH_*",
         "sends these variables of this computer's environment to the server: HOME, LANG, LC_ALL, PATH, "
         "SSH_AUTH_SOCK, TERM"},
        {"SendEnv", "X?",
         "sends every variable of this computer's environment that matches it to the server (none now)"},
        {"SendEnv", "LANG", "acts on the connection only"},
        {"ForwardAgent", "yes", "lets the server reach into this computer"},
    };
    for (const auto& [name, value, effect] : cases)
        EXPECT_EQ(valueEffect(name, value, environment), effect) << name << " " << value;
}

TEST(OptionTable, SplitsAValueAsSshReadsALine)
{
    const std::vector<WordsCase> cases = {
        {"22347 /path", {{"22347", "/path"}}},
        {"  8080\tlocalhost:80  ", {{"8080", "localhost:80"}}},
        {"\"[::]:8081\" 'a b'", {{"[::]:8081", "a b"}}},
        {R"(a\ b c\"d e\\f)", {{"a b", "c\"d", "e\\f"}}},
        {"1080 #comment", {{"1080"}}},
        {"a#b", {{"a#b"}}},
        {"1080\nx", {{"1080\nx"}}},
        {"\"open", std::nullopt},
        {"", std::vector<std::string>{}},
    };
    for (const auto& [value, words] : cases)
        EXPECT_EQ(configWords(value), words) << value;
}

} // namespace
