/*
 * Tests how a Profile and ParameterSources become ssh and sftp arguments. Each table Case sets up
 * a fresh profile and gives the exact argument vector and the shell-quoted display command for
 * both programs. One test compares these; another passes the ssh vector to the real ssh -G and
 * checks what it parsed. The hostile cases check that both builders refuse values that ssh or a
 * shell would misread, with a message saying what was refused.
 */
#include "TestStore.hpp"
#include <VelkProfiles/ParameterBuilder.hpp>

#include <Misc/ShellString.hpp>
#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

using namespace velk::profiles;
using velk::test::TempHome;

// Declared here for posix_spawnp, which hands the test's own environment to the child.
extern char** environ;

namespace
{

using Strings = std::vector<std::string>;

// setup changes the profile after newProfile; ssh and sftp are the expected vectors, and the
// Command fields are the strings shown to the user, which drop ssh's -tt.
struct Case
{
    std::string name;
    std::function<void(Profile&)> setup;
    Strings ssh;
    std::string sshCommand;
    Strings sftp;
    std::string sftpCommand;
};

// Runs a program and answers its exit status and standard output.
std::pair<int, std::string> run(const Strings& argv)
{
    // A failed pipe or spawn gives status -1 and no output.
    int out[2];
    if (::pipe(out) != 0)
        return {-1, {}};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout goes to the write end, the child's copy of the read end is closed, and
    // stderr goes to /dev/null, so ssh's diagnostics are discarded.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The p variant searches PATH, so argv[0] can be a bare name such as ssh.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent closes its write end just before reading, so the read loop reaches end of file
    // once the child exits; with that end still open in the parent, the read would block forever.
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Checked only after the pipe is drained and both ends are closed, so a failed spawn leaves no
    // descriptor open.
    if (spawned != 0)
        return {-1, {}};
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ends by a signal also gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// gtest prints a parameter through this overload, so failures show the case name instead of the
// struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParameterBuilderTest : public testing::TestWithParam<Case>
{
  protected:
    // The key and certificate folders set here are what appear as /keys/... and /certs/... in the
    // expected vectors.
    void SetUp() override
    {
        stack = velk::test::openTestStore(home.data() / "store");
        ASSERT_TRUE(stack);
        context = stack->viewContext();
        // UncataloguedOptionLeftOut shows that an option name missing from this catalogue is
        // dropped from both vectors.
        sources.catalogue = &SSHClientConfig::shared();
        sources.privateKeyFolder = "/keys";
        sources.certificateFolder = "/certs";
        // A config file holding only a comment. OpenSSHAcceptsTheList points -F at it, and ssh
        // takes no settings from it.
        velk::test::writeFile(home.path() / "custom.conf", "# nothing\n");
    }

    std::shared_ptr<Profile> newProfile()
    {
        auto profile = Profile::insert(*context);
        profile->setAddress("example.com");
        // Clears the options that Profile::insert gives a new profile, so each case sees only what
        // it sets. DefaultProfile copies them back to show the three -o options they produce.
        profile->setSafeOptions(StringDictionary{});
        return profile;
    }

    TempHome home;
    std::unique_ptr<ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
    ParameterSources sources;
};

// Every ssh vector here begins with -tt, and every sftp vector holds -v. ssh takes the port as -p,
// sftp as -P, and port 0 is left out only for ssh. With an address, sftp's vector ends with the
// host and a colon.
const Case Cases[] = {
    {"DefaultProfile",
     [](Profile& p) { p.setSafeOptions(Profile::insert(*p.managedObjectContext())->safeOptions()); },
     {"-tt", "-o", "ExitOnForwardFailure=yes", "-o", "ServerAliveCountMax=3", "-o", "ServerAliveInterval=15",
      "example.com"},
     "ssh -o ExitOnForwardFailure=yes -o ServerAliveCountMax=3 -o ServerAliveInterval=15 example.com",
     {"-v", "-o", "ExitOnForwardFailure=yes", "-o", "ServerAliveCountMax=3", "-o", "ServerAliveInterval=15",
      "example.com:"},
     "sftp -v -o ExitOnForwardFailure=yes -o ServerAliveCountMax=3 -o ServerAliveInterval=15 example.com:"},
    {"Port2200",
     [](Profile& p) { p.setPort(2200); },
     {"-tt", "-p", "2200", "example.com"},
     "ssh -p 2200 example.com",
     {"-v", "-P", "2200", "example.com:"},
     "sftp -v -P 2200 example.com:"},
    {"Port0",
     [](Profile& p) { p.setPort(0); },
     {"-tt", "example.com"},
     "ssh example.com",
     {"-v", "-P", "0", "example.com:"},
     "sftp -v -P 0 example.com:"},
    {"IPv6WithUser",
     [](Profile& p) {
         // sftp needs brackets around an IPv6 address before the colon; ssh takes bob@fe80::1
         // bare.
         p.setAddress("fe80::1");
         p.setUser("bob");
     },
     {"-tt", "bob@fe80::1"},
     "ssh bob@fe80::1",
     {"-v", "bob@[fe80::1]:"},
     "sftp -v 'bob@[fe80::1]:'"},
    {"BracketedIPv6",
     [](Profile& p) { p.setAddress("[::1]"); },
     {"-tt", "[::1]"},
     "ssh '[::1]'",
     {"-v", "[::1]:"},
     "sftp -v '[::1]:'"},
    {"SendEnvQuoting",
     [](Profile& p) {
         // A value with a space is wrapped in single quotes inside the one argument, so ssh's
         // option parser splits it into two names. The display command then escapes those quotes,
         // the space and the star for the shell.
         p.setSafeOptions(StringDictionary{{"SendEnv", "LANG LC_*"}});
     },
     {"-tt", "-o", "SendEnv='LANG LC_*'", "example.com"},
     R"(ssh -o SendEnv=\'LANG\ LC_\*\' example.com)",
     {"-v", "-o", "SendEnv='LANG LC_*'", "example.com:"},
     R"(sftp -v -o SendEnv=\'LANG\ LC_\*\' example.com:)"},
    {"ProxyCommandRaw",
     [](Profile& p) {
         // Passed through without added quotes, since ssh takes the rest of a ProxyCommand line as
         // the command.
         p.setSafeOptions(StringDictionary{{"ProxyCommand", "nc -X 5 -x proxy:1080 %h %p"}});
     },
     {"-tt", "-o", "ProxyCommand=nc -X 5 -x proxy:1080 %h %p", "example.com"},
     R"(ssh -o ProxyCommand='nc -X 5 -x proxy:1080 %h %p' example.com)",
     {"-v", "-o", "ProxyCommand=nc -X 5 -x proxy:1080 %h %p", "example.com:"},
     R"(sftp -v -o ProxyCommand='nc -X 5 -x proxy:1080 %h %p' example.com:)"},
    {"Debug3",
     [](Profile& p) { p.setLogLevelLabel("debug3"); },
     {"-tt", "-vvv", "example.com"},
     "ssh -vvv example.com",
     {"-v", "example.com:"},
     "sftp -v example.com:"},
    {"Debug1",
     [](Profile& p) { p.setLogLevelLabel("Debug1"); },
     {"-tt", "-v", "example.com"},
     "ssh -v example.com",
     {"-v", "example.com:"},
     "sftp -v example.com:"},
    {"Debug2",
     [](Profile& p) { p.setLogLevelLabel("Debug2"); },
     {"-tt", "-vv", "example.com"},
     "ssh -vv example.com",
     {"-v", "example.com:"},
     "sftp -v example.com:"},
    {"PrivateKeyWinsOverIdentityFile",
     [](Profile& p) {
         // The key name is joined to privateKeyFolder and the identity file is dropped; sftp
         // places -i before -v.
         p.setPrivateKeyName("id_ed25519");
         p.setIdentityFile("/elsewhere/id_rsa");
     },
     {"-tt", "-i", "/keys/id_ed25519", "example.com"},
     "ssh -i /keys/id_ed25519 example.com",
     {"-i", "/keys/id_ed25519", "-v", "example.com:"},
     "sftp -i /keys/id_ed25519 -v example.com:"},
    {"IdentityFileAsStored",
     [](Profile& p) { p.setIdentityFile("~/my key"); },
     {"-tt", "-i", "~/my key", "example.com"},
     "ssh -i '~/my key' example.com",
     {"-i", "~/my key", "-v", "example.com:"},
     "sftp -i '~/my key' -v example.com:"},
    {"NoAddress",
     [](Profile& p) {
         // With no address, the user is dropped along with the host, but the port stays.
         p.setAddress(std::nullopt);
         p.setUser("bob");
         p.setPort(2200);
     },
     {"-tt", "-p", "2200"},
     "ssh -p 2200",
     {"-v", "-P", "2200"},
     "sftp -v -P 2200"},
    // The words of a forward reach ssh as ssh_config reads them: two sides, not one quoted word.
    {"ForwardsAsTwoWords",
     [](Profile& p) {
         p.setSafeOptions(StringDictionary{{"LocalForward", "8080 localhost:80"},
                                           {"RemoteForward", "22347 \"/tmp/my socket\""}});
     },
     {"-tt", "-o", "LocalForward=8080 localhost:80", "-o", "RemoteForward=22347 \"/tmp/my socket\"",
      "example.com"},
     "ssh -o LocalForward='8080 localhost:80' -o RemoteForward='22347 \"/tmp/my socket\"' example.com",
     {"-v", "-o", "LocalForward=8080 localhost:80", "-o", "RemoteForward=22347 \"/tmp/my socket\"",
      "example.com:"},
     "sftp -v -o LocalForward='8080 localhost:80' -o RemoteForward='22347 \"/tmp/my socket\"' example.com:"},
    {"JumpHost",
     [](Profile& p) { p.setProxyJump("jump@bastion:2222,other"); },
     {"-tt", "-J", "jump@bastion:2222,other", "example.com"},
     "ssh -J jump@bastion:2222,other example.com",
     {"-v", "-o", "ProxyJump=jump@bastion:2222,other", "example.com:"},
     "sftp -v -o ProxyJump=jump@bastion:2222,other example.com:"},
    {"FlagsInOrder",
     [](Profile& p) {
         // sftp gets -6 and -C but nothing for agent forwarding, and takes the bind address as -o
         // BindAddress. User notification adds nothing to either vector.
         p.setAddressFamily("IPv6");
         p.setForwardAgent(true);
         p.setBindAddress("10.0.0.1");
         p.setCompression(true);
         p.setUserNotification(true);
     },
     {"-tt", "-6", "-A", "-b", "10.0.0.1", "-C", "example.com"},
     "ssh -6 -A -b 10.0.0.1 -C example.com",
     {"-6", "-C", "-v", "-o", "BindAddress=10.0.0.1", "example.com:"},
     "sftp -6 -C -v -o BindAddress=10.0.0.1 example.com:"},
    {"IPv4",
     [](Profile& p) { p.setAddressFamilyIndex(0); },
     {"-tt", "-4", "example.com"},
     "ssh -4 example.com",
     {"-4", "-v", "example.com:"},
     "sftp -4 -v example.com:"},
    {"Certificate",
     [](Profile& p) { p.setCertificateName("id-cert.pub"); },
     {"-tt", "-o", "CertificateFile=/certs/id-cert.pub", "example.com"},
     "ssh -o CertificateFile=/certs/id-cert.pub example.com",
     {"-v", "-o", "CertificateFile=/certs/id-cert.pub", "example.com:"},
     "sftp -v -o CertificateFile=/certs/id-cert.pub example.com:"},
    {"UncataloguedOptionLeftOut",
     [](Profile& p) {
         p.setSafeOptions(StringDictionary{{"NoSuchOption", "1"}});
     },
     {"-tt", "example.com"},
     "ssh example.com",
     {"-v", "example.com:"},
     "sftp -v example.com:"},
};

TEST_P(ParameterBuilderTest, ArgumentLists)
{
    const auto& c = GetParam();
    auto profile = newProfile();
    c.setup(*profile);

    // When building fails, the error's description is printed before the test stops.
    auto ssh = sshParameters(*profile, sources);
    ASSERT_TRUE(ssh) << ssh.error().description();
    EXPECT_EQ(ssh->arguments, c.ssh);
    EXPECT_EQ(ssh->command, c.sshCommand);

    auto sftp = sftpParameters(*profile, sources);
    ASSERT_TRUE(sftp) << sftp.error().description();
    EXPECT_EQ(sftp->arguments, c.sftp);
    EXPECT_EQ(sftp->command, c.sftpCommand);
}

// The real OpenSSH client parses the list and prints its configuration without connecting.
TEST_P(ParameterBuilderTest, OpenSSHAcceptsTheList)
{
    const auto& c = GetParam();
    auto profile = newProfile();
    c.setup(*profile);
    // Only this test sets a custom config file, so its ssh vector also carries -F, which the
    // table's vectors leave out.
    sources.customConfigFilePath = (home.path() / "custom.conf").string();
    auto ssh = sshParameters(*profile, sources);
    ASSERT_TRUE(ssh);
    // NoAddress builds a list with no host, which ssh -G would reject.
    if (!profile->address())
        GTEST_SKIP() << "ssh -G needs a destination";

    // -G makes ssh print its resolved configuration and exit without connecting; the built list,
    // -tt included, follows it.
    Strings argv = {"ssh", "-G"};
    argv.insert(argv.end(), ssh->arguments.begin(), ssh->arguments.end());
    const auto [status, output] = run(argv);
    EXPECT_EQ(status, 0) << testing::PrintToString(argv);
    if (status != 0)
        return;
    // Every successful -G output holds a hostname line.
    EXPECT_NE(output.find("hostname "), std::string::npos);
    if (c.name == "SendEnvQuoting")
    {
        // Two variable names, not one quoted word.
        EXPECT_NE(output.find("\nsendenv LANG LC_*\n"), std::string::npos) << output;
    }
    if (c.name == "ProxyCommandRaw")
    {
        EXPECT_NE(output.find("proxycommand nc -X 5 -x proxy:1080 %h %p\n"), std::string::npos) << output;
    }
    if (c.name == "ForwardsAsTwoWords")
    {
        // ssh -G prints the listen side and the target as separate fields, with brackets around
        // the host, showing that the value reached it as two words.
        EXPECT_NE(output.find("\nlocalforward 8080 [localhost]:80\n"), std::string::npos) << output;
        EXPECT_NE(output.find("\nremoteforward 22347 /tmp/my socket\n"), std::string::npos) << output;
    }
    if (c.name == "Port2200")
    {
        EXPECT_NE(output.find("port 2200\n"), std::string::npos) << output;
    }
    if (c.name == "IPv6WithUser")
    {
        EXPECT_NE(output.find("user bob\n"), std::string::npos) << output;
    }
}

// Each case's name becomes the test name.
INSTANTIATE_TEST_SUITE_P(Profiles, ParameterBuilderTest, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

TEST_F(ParameterBuilderTest, CustomConfigFileIsArgumentOnly)
{
    // A tilde path, to check that the builder expands it for -F.
    sources.customConfigFilePath = "~/custom.conf";
    const auto expanded = misc::expandingTilde("~/custom.conf");
    // Makes sure expansion changes the string; otherwise the expected -F value could not tell an
    // expanded path from an unexpanded one.
    ASSERT_NE(expanded, "~/custom.conf");
    auto profile = newProfile();
    auto ssh = sshParameters(*profile, sources);
    ASSERT_TRUE(ssh);
    // -F comes right after -tt for ssh and before -v for sftp, and neither display command
    // mentions it.
    EXPECT_EQ(ssh->arguments, (Strings{"-tt", "-F", expanded, "example.com"}));
    EXPECT_EQ(ssh->command, "ssh example.com");
    auto sftp = sftpParameters(*profile, sources);
    ASSERT_TRUE(sftp);
    EXPECT_EQ(sftp->arguments, (Strings{"-F", expanded, "-v", "example.com:"}));
    EXPECT_EQ(sftp->command, "sftp -v example.com:");
}

// A named setup that both builders must refuse.
struct Hostile
{
    std::string name;
    std::function<void(Profile&)> setup;
};

// Reuses the parameterized fixture's store and sources; TEST_F on it never reads a parameter.
class HostileProfileTest : public ParameterBuilderTest
{
};

// Values that arrive by import, paste or sync and would be read by ssh as options, split into words, or
// lead out of the key folders: refused for both programs, with a message saying what is wrong.
TEST_F(HostileProfileTest, RefusedBeforeAnyArgumentIsBuilt)
{
    // Covered here: leading dashes that ssh would take as options; blanks, tabs, newlines and
    // control characters that split or garble words; shell characters in the host, user or hops;
    // the destination options in any letter case; a Port that is not a number; and key or
    // certificate names that are not a single plain file name.
    const Hostile cases[] = {
        {"host option", [](Profile& p) { p.setAddress("-oProxyCommand=touch /tmp/pwned"); }},
        {"host dash", [](Profile& p) { p.setAddress("-v"); }},
        {"host blank", [](Profile& p) { p.setAddress("example.com -oProxyCommand=x"); }},
        {"host tab", [](Profile& p) { p.setAddress("example.com\t"); }},
        {"host newline", [](Profile& p) { p.setAddress("example.com\nProxyCommand x"); }},
        {"host delete", [](Profile& p) { p.setAddress("exa\x7fmple"); }},
        {"user option", [](Profile& p) { p.setUser("-oProxyCommand=x"); }},
        {"user blank", [](Profile& p) { p.setUser("bob smith"); }},
        {"user control", [](Profile& p) { p.setUser("bob\x1b[2J"); }},
        {"jump option", [](Profile& p) { p.setProxyJump("-oProxyCommand=x"); }},
        {"jump second hop", [](Profile& p) { p.setProxyJump("bastion,-oProxyCommand=x"); }},
        {"jump host after user", [](Profile& p) { p.setProxyJump("me@-oProxyCommand=x"); }},
        {"jump blank", [](Profile& p) { p.setProxyJump("bastion other"); }},
        // ssh runs a jump host's command with a shell, the host name and the hop inside it.
        {"host command", [](Profile& p) { p.setAddress("h$(touch${IFS}x)"); }},
        {"host quote", [](Profile& p) { p.setAddress("h'x"); }},
        {"host semicolon", [](Profile& p) { p.setAddress("h;x"); }},
        {"host pipe", [](Profile& p) { p.setAddress("h|x"); }},
        {"user quote", [](Profile& p) { p.setUser("me'$(x)'"); }},
        {"user backquote", [](Profile& p) { p.setUser("me`x`"); }},
        {"user trailing backslash", [](Profile& p) { p.setUser("me\\"); }},
        {"jump variable", [](Profile& p) { p.setProxyJump("bastion$(touch${IFS}x)"); }},
        {"jump user backslash", [](Profile& p) { p.setProxyJump("DOMAIN\\me@bastion"); }},
        {"jump redirect", [](Profile& p) { p.setProxyJump("bastion,other>x"); }},
        {"option HostName",
         [](Profile& p) {
             p.setSafeOptions(StringDictionary{{"HostName", "h'$(touch${IFS}x)'"}});
         }},
        {"option hostname",
         [](Profile& p) {
             p.setSafeOptions(StringDictionary{{"hostname", "h`x`"}});
         }},
        {"option User",
         [](Profile& p) {
             p.setSafeOptions(StringDictionary{{"User", "me;x"}});
         }},
        {"option Port",
         [](Profile& p) {
             p.setSafeOptions(StringDictionary{{"Port", "22$(x)"}});
         }},
        {"option Port name",
         [](Profile& p) {
             p.setSafeOptions(StringDictionary{{"Port", "ssh"}});
         }},
        {"option BindAddress",
         [](Profile& p) {
             p.setSafeOptions(StringDictionary{{"BindAddress", "-oProxyCommand=x"}});
         }},
        {"option ProxyJump spelled lower",
         [](Profile& p) {
             p.setSafeOptions(StringDictionary{{"proxyjump", "h&x"}});
         }},
        {"key parent", [](Profile& p) { p.setPrivateKeyName("../../.ssh/id_rsa"); }},
        {"key dotdot", [](Profile& p) { p.setPrivateKeyName(".."); }},
        {"key slash", [](Profile& p) { p.setPrivateKeyName("sub/key"); }},
        {"certificate parent", [](Profile& p) { p.setCertificateName("../cert.pub"); }},
        {"certificate absolute", [](Profile& p) { p.setCertificateName("/etc/passwd"); }},
    };
    // A fresh profile for each case, so one case's value never carries into the next.
    for (const auto& c : cases)
    {
        auto profile = newProfile();
        c.setup(*profile);
        auto ssh = sshParameters(*profile, sources);
        auto sftp = sftpParameters(*profile, sources);
        EXPECT_FALSE(ssh) << c.name;
        EXPECT_FALSE(sftp) << c.name;
        // Only the ssh message is checked, against the fixed prefix that each refusal starts with.
        if (!ssh)
        {
            EXPECT_NE(ssh.error().description().find("Cannot build the ssh arguments: the "),
                      std::string::npos)
                << ssh.error().description();
        }
    }
}

// Dashes, dots, an @ and a port in a hop all pass. A key name holding two dots passes too; only ..
// alone or a name with a slash is refused.
TEST_F(HostileProfileTest, OrdinaryNamesPass)
{
    auto profile = newProfile();
    profile->setAddress("host-1.example.com");
    profile->setUser("deploy-bot");
    profile->setProxyJump("ops@jump-1:2222,jump-2");
    profile->setPrivateKeyName("id..backup");
    EXPECT_TRUE(sshParameters(*profile, sources));
    EXPECT_TRUE(sftpParameters(*profile, sources));

    // A scoped address, a domain user as ssh takes one on its command line, a bracketed hop and the
    // options that name the destination in their plain forms.
    profile->setAddress("fe80::1%eth0");
    // A backslash is accepted in the profile's user, while the hostile cases refuse a trailing one
    // and one inside a hop's user.
    profile->setUser("DOMAIN\\deploy");
    profile->setProxyJump("ssh://ops@[::1]:2222,none-such.example");
    profile->setSafeOptions(StringDictionary{{"HostName", "10.0.0.7"},
                                             {"User", "ops.2"},
                                             {"Port", "2222"},
                                             {"BindAddress", "192.168.1.2"},
                                             {"ProxyJump", "ops@jump-1:2222"}});
    auto ssh = sshParameters(*profile, sources);
    EXPECT_TRUE(ssh) << ssh.error().description();
    EXPECT_TRUE(sftpParameters(*profile, sources));
    // ProxyJump none among the options passes.
    profile->setSafeOptions(StringDictionary{{"ProxyJump", "none"}});
    EXPECT_TRUE(sshParameters(*profile, sources));
}

TEST_F(HostileProfileTest, TheRefusalNamesTheCharacter)
{
    auto profile = newProfile();
    // The value holds several characters that a shell would read; the single quote comes first and
    // is the one named.
    profile->setSafeOptions(StringDictionary{{"HostName", "127.0.0.1'$(touch${IFS}x)'"}});
    auto ssh = sshParameters(*profile, sources);
    ASSERT_FALSE(ssh);
    // The message names the option as it was spelled and shows the character in double quotes.
    EXPECT_EQ(ssh.error().description(),
              "Cannot build the ssh arguments: the option HostName holds \"'\", which a shell would read");
}

} // namespace
