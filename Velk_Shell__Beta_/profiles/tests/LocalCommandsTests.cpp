/*
 * Tests how profile options are sorted into commands that ssh would run on this computer and
 * settings that loosen its checks, and how the user's answers about them are kept. The
 * parameterized suite gives one StringDictionary to both localCommands and loosenedChecks and
 * compares each result with an expected list of name and value pairs. The Approvals fixture builds
 * profiles in a test store. It then asks a LocalCommandApprovals, backed by user defaults, which
 * of those pairs are still unanswered for a profile, and approves some of them by profile UUID and
 * value.
 */
#include <VelkProfiles/LocalCommands.hpp>
#include <VelkProfiles/ProfileQueries.hpp>

#include "TestStore.hpp"

#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

using namespace velk::profiles;

namespace
{

// One table row: the options given to a profile, the pairs localCommands should return, and the
// pairs loosenedChecks should return. The name becomes the test name through the generator given
// to the instantiation.
struct OptionsCase
{
    const char* name;
    StringDictionary options;
    std::vector<LocalCommand> commands;
    // Expected pairs keep each option's spelling as given and are listed in byte order of that
    // spelling, capitals before lower case. In HostKeyChecks, for example, StrictHostKeyChecking
    // comes before globalknownhostsfile.
    std::vector<LocalCommand> loosened;
};

class ProfileOptions : public testing::TestWithParam<OptionsCase>
{
};

TEST_P(ProfileOptions, FindWhatRunsHereAndWhatLoosensChecks)
{
    // RemoteCommand, ProxyJump and User never appear here. A match line with an exec value does
    // appear, under whatever letter case it was written in, and so does every spelling of a
    // command option.
    EXPECT_EQ(localCommands(GetParam().options), GetParam().commands);
    EXPECT_EQ(loosenedChecks(GetParam().options), GetParam().loosened);
}

// ssh reads option names in any letter case and takes the first value it receives of each: every
// spelling counts, so none can hide another.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileOptions,
    testing::Values(
        OptionsCase{"NoneOfThem",
                    {{"Compression", "yes"},
                     {"RemoteCommand", "id"},
                     {"ProxyJump", "jump"},
                     {"User", "x"},
                     {"StrictHostKeyChecking", "yes"},
                     {"GatewayPorts", "no"},
                     {"CheckHostIP", "no"}},
                    {},
                    {}},
        OptionsCase{"EachCommandOption",
                    {{"KnownHostsCommand", "k"},
                     {"PKCS11Provider", "/p.so"},
                     {"ProxyCommand", "nc h 22"},
                     {"SecurityKeyProvider", "/s.so"},
                     {"XAuthLocation", "/x"}},
                    {{"KnownHostsCommand", "k"},
                     {"PKCS11Provider", "/p.so"},
                     {"ProxyCommand", "nc h 22"},
                     {"SecurityKeyProvider", "/s.so"},
                     {"XAuthLocation", "/x"}},
                    {}},
        OptionsCase{"AnyLetterCase",
                    {{"proxycommand", "x"}, {"match", "exec y"}},
                    {{"match", "exec y"}, {"proxycommand", "x"}},
                    {}},
        OptionsCase{"EverySpellingOfOneName",
                    {{"PROXYCOMMAND", "a"}, {"ProxyCommand", "b"}, {"proxycommand", "c"}},
                    {{"PROXYCOMMAND", "a"}, {"ProxyCommand", "b"}, {"proxycommand", "c"}},
                    {}},
        // PermitLocalCommand may be on in the user's own config, and a "no" in another case never
        // reaches ssh: LocalCommand asks whatever the profile says of it.
        OptionsCase{"LocalCommandAlone", {{"LocalCommand", "touch x"}}, {{"LocalCommand", "touch x"}}, {}},
        OptionsCase{
            "LocalCommandWithTheCaseTrick",
            {{"LocalCommand", "touch x"}, {"PermitLocalCommand", "yes"}, {"permitlocalcommand", "no"}},
            {{"LocalCommand", "touch x"}},
            {{"PermitLocalCommand", "yes"}}},
        OptionsCase{"LocalCommandForbidden",
                    {{"localcommand", "touch x"}, {"PermitLocalCommand", "No"}},
                    {{"localcommand", "touch x"}},
                    {}},
        OptionsCase{"HostKeyChecks",
                    {{"StrictHostKeyChecking", "no"},
                     {"stricthostkeychecking", "accept-new"},
                     {"STRICTHOSTKEYCHECKING", "Ask"},
                     {"UserKnownHostsFile", "/dev/null"},
                     {"globalknownhostsfile", "/tmp/k"},
                     {"HostKeyAlias", "other"},
                     {"NoHostAuthenticationForLocalhost", "yes"},
                     {"VerifyHostKeyDNS", "no"}},
                    {},
                    {{"HostKeyAlias", "other"},
                     {"NoHostAuthenticationForLocalhost", "yes"},
                     {"StrictHostKeyChecking", "no"},
                     {"UserKnownHostsFile", "/dev/null"},
                     {"globalknownhostsfile", "/tmp/k"},
                     {"stricthostkeychecking", "accept-new"}}},
        OptionsCase{"ListenersOnLoopbackOnly",
                    {{"DynamicForward", "1080"},
                     {"LocalForward", "127.0.0.1:8080 h:80"},
                     {"LOCALFORWARD", "[::1]:8082 h:80"}},
                    {},
                    {}},
        // A name may resolve to any address, and a socket is made at any path.
        OptionsCase{"ListenersOnANameOrASocket",
                    {{"localforward", "localhost:8081 h:80"}, {"localForward", "/tmp/socket h:80"}},
                    {},
                    {{"localForward", "/tmp/socket h:80"}, {"localforward", "localhost:8081 h:80"}}},
        OptionsCase{"ListenersForOtherMachines",
                    {{"DynamicForward", "0.0.0.0:1080"},
                     {"dynamicforward", "*:1081"},
                     {"LocalForward", ":8080 h:80"},
                     {"localforward", "[::]:8081 h:80"},
                     {"localFORWARD", "8083"},
                     {"RemoteForward", "192.0.2.1:80 localhost:80"},
                     {"GatewayPorts", "yes"},
                     {"gatewayports", "clientspecified"}},
                    {},
                    {{"DynamicForward", "0.0.0.0:1080"},
                     {"GatewayPorts", "yes"},
                     {"LocalForward", ":8080 h:80"},
                     {"RemoteForward", "192.0.2.1:80 localhost:80"},
                     {"dynamicforward", "*:1081"},
                     {"gatewayports", "clientspecified"},
                     {"localFORWARD", "8083"},
                     {"localforward", "[::]:8081 h:80"}}},
        // A remote forward of any form: the server listens, and connects through this computer.
        OptionsCase{"ServerReachesThisComputer",
                    {{"RemoteForward", "/tmp/socket /tmp/there"},
                     {"remoteforward", "22346"},
                     {"ForwardAgent", "yes"},
                     {"forwardagent", "no"},
                     {"IdentityAgent", "none"},
                     {"ForwardX11", "false"},
                     {"EnableEscapeCommandline", "yes"},
                     {"ControlPersist", "yes"},
                     {"ControlPath", "none"},
                     {"Frobnicate", "no"}},
                    {},
                    {{"ControlPersist", "yes"},
                     {"EnableEscapeCommandline", "yes"},
                     {"ForwardAgent", "yes"},
                     {"Frobnicate", "no"},
                     {"RemoteForward", "/tmp/socket /tmp/there"},
                     {"remoteforward", "22346"}}}),
    [](const auto& param) { return std::string(param.param.name); });

// Each test gets a fresh store under a temporary home and an approvals object over user defaults
// held only in memory, so answers reach a file only when a test opens defaults at a path.
class Approvals : public testing::Test
{
  protected:
    // A fatal ASSERT here ends setup, and gtest then does not run the test body, so the body uses
    // context only once a store has opened.
    void SetUp() override
    {
        stack = velk::test::openTestStore(home.data() / "store");
        ASSERT_TRUE(stack);
        context = stack->viewContext();
    }
    // Makes a remote profile in the view context whose safe options are exactly the given ones.
    // The name and address are fixed because these tests look only at options.
    std::shared_ptr<Profile> profile(const StringDictionary& options)
    {
        auto made = Profile::insert(*context);
        made->setName("p");
        made->setAddress("h");
        made->setSafeOptions(options);
        return made;
    }
    // Makes a profile at the local shell address, so approvals look at its run command rather than
    // its options.
    std::shared_ptr<Profile> localProfile(const std::string& command)
    {
        auto made = Profile::insert(*context);
        made->setName("local");
        made->setAddress(std::string(Profile::LocalShellAddress));
        made->setRunCommand(command);
        return made;
    }

    velk::test::TempHome home;
    std::unique_ptr<ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
    // Declared before approvals so it is built first: members are constructed in declaration
    // order, and approvals is initialised from *defaults.
    std::unique_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::inMemory();
    LocalCommandApprovals approvals{*defaults};
};

TEST_F(Approvals, AllowedForOneProfileAndOneValueOnly)
{
    auto first = profile({{"ProxyCommand", "nc a 22"}, {"LocalCommand", "touch x"}});
    auto second = profile({{"ProxyCommand", "nc a 22"}});
    // Two pairs are unanswered at first: the ProxyCommand and the LocalCommand.
    ASSERT_EQ(approvals.unapproved(*first).size(), 2u);

    // An approval is recorded against the profile's UUID together with the exact pairs allowed.
    approvals.approve(*first->uuid(), {{"ProxyCommand", "nc a 22"}});
    EXPECT_EQ(approvals.unapproved(*first), (std::vector<LocalCommand>{{"LocalCommand", "touch x"}}));
    // The same value in another profile is another question.
    EXPECT_EQ(approvals.unapproved(*second).size(), 1u);

    // A changed value asks again; allowing it replaces the old one.
    first->setSafeOptions(StringDictionary{{"ProxyCommand", "nc b 22"}});
    // Only the changed ProxyCommand is asked about, not the whole profile.
    EXPECT_EQ(approvals.unapproved(*first), (std::vector<LocalCommand>{{"ProxyCommand", "nc b 22"}}));
    approvals.approve(*first->uuid(), {{"ProxyCommand", "nc b 22"}});
    EXPECT_TRUE(approvals.unapproved(*first).empty());
    // Going back to nc a 22 asks again, because approving nc b 22 replaced the earlier answer for
    // that option.
    first->setSafeOptions(StringDictionary{{"ProxyCommand", "nc a 22"}});
    EXPECT_EQ(approvals.unapproved(*first).size(), 1u);
}

// What a store holds when it opens counts for nothing: the profiles may have come from an import, a
// paste or sync, and the user defaults that kept the answers may be gone.
TEST_F(Approvals, ProfilesAlreadyInTheStoreAreAskedAbout)
{
    auto before = profile({{"ProxyCommand", "nc a 22"}, {"ForwardAgent", "yes"}});
    // Saved before the store closes, so the reopened store holds the profile.
    ASSERT_TRUE(context->save());
    const auto uuid = *before->uuid();
    // The store is dropped and reopened at the same path while approvals and its in-memory
    // defaults stay as they were, so only the store's side changes.
    stack.reset();
    context.reset();
    stack = velk::test::openTestStore(home.data() / "store");
    ASSERT_TRUE(stack);
    context = stack->viewContext();
    auto reopened = findByUUID(uuid, *context);
    ASSERT_TRUE(reopened);
    // ForwardAgent yes is reported as a loosened check and not as a command: the two lists split
    // the same options between them.
    EXPECT_EQ(approvals.unapproved(*reopened), (std::vector<LocalCommand>{{"ProxyCommand", "nc a 22"}}));
    EXPECT_EQ(approvals.unapprovedLoosenedChecks(*reopened),
              (std::vector<LocalCommand>{{"ForwardAgent", "yes"}}));
}

// A local shell's run command and the checks a profile loosens are allowed as its commands are.
TEST_F(Approvals, RunCommandsAndLoosenedChecksAskUntilAllowed)
{
    auto local = localProfile("touch marker");
    // Options of a local profile never reach ssh: only its run command counts.
    local->setSafeOptions(StringDictionary{{"ProxyCommand", "nc a 22"}, {"StrictHostKeyChecking", "no"}});
    // A local profile's command is reported under the name RunCommand, with its text as the value.
    EXPECT_EQ(approvals.unapproved(*local), (std::vector<LocalCommand>{{"RunCommand", "touch marker"}}));
    EXPECT_TRUE(approvals.unapprovedLoosenedChecks(*local).empty());
    // Approving exactly what unapproved returned clears the list.
    approvals.approve(*local->uuid(), approvals.unapproved(*local));
    EXPECT_TRUE(approvals.unapproved(*local).empty());
    local->setRunCommand(std::string("touch other"));
    // Changing the run command asks again.
    EXPECT_EQ(approvals.unapproved(*local).size(), 1u);
    // A local profile with an empty run command has nothing to ask about.
    EXPECT_TRUE(approvals.unapproved(*localProfile("")).empty());

    auto remote = profile({{"GatewayPorts", "yes"}, {"ProxyCommand", "nc a 22"}});
    ASSERT_EQ(approvals.unapprovedLoosenedChecks(*remote),
              (std::vector<LocalCommand>{{"GatewayPorts", "yes"}}));
    // Loosened checks are approved through the same call as commands, by UUID and pair.
    approvals.approve(*remote->uuid(), {{"GatewayPorts", "yes"}});
    EXPECT_TRUE(approvals.unapprovedLoosenedChecks(*remote).empty());
    EXPECT_EQ(approvals.unapproved(*remote).size(), 1u) << "allowing a check allows no command";
}

// Answers live in the user defaults: defaults that are lost or damaged allow nothing.
TEST_F(Approvals, LostOrDamagedDefaultsAllowNothing)
{
    // Answers here go to a JSON file under the temporary home, so the file can be removed or
    // overwritten between openings.
    const auto file = home.path() / "defaults.json";
    auto before = profile({{"ProxyCommand", "nc a 22"}});
    {
        // Kept in its own block so these defaults and this approvals object are gone before the
        // file is touched.
        auto onDisk = foundation::UserDefaults::atPath(file);
        LocalCommandApprovals first(*onDisk);
        first.approve(*before->uuid(), first.unapproved(*before));
        EXPECT_TRUE(first.unapproved(*before).empty());
    }
    // An empty damage removes the file; any other text is written over it, here text that is not
    // JSON.
    for (const std::string damage : {"", "{ not json"})
    {
        if (damage.empty())
            std::filesystem::remove(file);
        else
            velk::test::writeFile(file, damage);
        // Each pass opens the defaults afresh from the file and asks a new approvals object.
        auto onDisk = foundation::UserDefaults::atPath(file);
        LocalCommandApprovals again(*onDisk);
        // Either way the earlier answer is gone and the ProxyCommand is asked about again.
        EXPECT_EQ(again.unapproved(*before).size(), 1u) << (damage.empty() ? "lost" : "damaged");
    }
}

} // namespace
