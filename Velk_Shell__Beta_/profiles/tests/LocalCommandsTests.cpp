#include <VelkProfiles/LocalCommands.hpp>

#include "TestStore.hpp"

#include <VelkTestSupport/TempHome.hpp>
#include <gtest/gtest.h>

using namespace velk::profiles;

namespace
{

struct OptionsCase
{
    const char* name;
    StringDictionary options;
    std::vector<LocalCommand> expected;
};

class LocalCommandOptions : public testing::TestWithParam<OptionsCase>
{
};

TEST_P(LocalCommandOptions, FindsWhatWouldRunHere)
{
    EXPECT_EQ(localCommands(GetParam().options), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalCommandOptions,
    testing::Values(
        OptionsCase{"NoneOfThem",
                    {{"Compression", "yes"}, {"RemoteCommand", "id"}, {"ProxyJump", "jump"}, {"User", "x"}},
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
                     {"XAuthLocation", "/x"}}},
        // ssh reads option names in any letter case.
        OptionsCase{"AnyLetterCase",
                    {{"proxycommand", "x"}, {"match", "exec y"}},
                    {{"match", "exec y"}, {"proxycommand", "x"}}},
        // The user's own config may turn PermitLocalCommand on: only an explicit "no" here makes it inert.
        OptionsCase{"LocalCommandAlone", {{"LocalCommand", "touch x"}}, {{"LocalCommand", "touch x"}}},
        OptionsCase{"LocalCommandPermitted",
                    {{"LocalCommand", "touch x"}, {"PermitLocalCommand", "yes"}},
                    {{"LocalCommand", "touch x"}}},
        OptionsCase{
            "LocalCommandForbidden", {{"LocalCommand", "touch x"}, {"PermitLocalCommand", "No"}}, {}}),
    [](const auto& param) { return std::string(param.param.name); });

class Approvals : public testing::Test
{
  protected:
    void SetUp() override
    {
        stack = velk::test::openTestStore(home.data() / "store");
        ASSERT_TRUE(stack);
        context = stack->viewContext();
    }
    std::shared_ptr<Profile> profile(const StringDictionary& options)
    {
        auto made = Profile::insert(*context);
        made->setName("p");
        made->setAddress("h");
        made->setSafeOptions(options);
        return made;
    }

    velk::test::TempHome home;
    std::unique_ptr<ProfileStack> stack;
    std::shared_ptr<derodata::Context> context;
    std::unique_ptr<foundation::UserDefaults> defaults = foundation::UserDefaults::inMemory();
    LocalCommandApprovals approvals{*defaults};
};

TEST_F(Approvals, AllowedForOneProfileAndOneValueOnly)
{
    auto first = profile({{"ProxyCommand", "nc a 22"}, {"LocalCommand", "touch x"}});
    auto second = profile({{"ProxyCommand", "nc a 22"}});
    ASSERT_EQ(approvals.unapproved(*first).size(), 2u);

    approvals.approve(*first->uuid(), {{"ProxyCommand", "nc a 22"}});
    EXPECT_EQ(approvals.unapproved(*first), (std::vector<LocalCommand>{{"LocalCommand", "touch x"}}));
    // The same value in another profile is another question.
    EXPECT_EQ(approvals.unapproved(*second).size(), 1u);

    // A changed value asks again; allowing it replaces the old one.
    first->setSafeOptions(StringDictionary{{"ProxyCommand", "nc b 22"}});
    EXPECT_EQ(approvals.unapproved(*first), (std::vector<LocalCommand>{{"ProxyCommand", "nc b 22"}}));
    approvals.approve(*first->uuid(), {{"ProxyCommand", "nc b 22"}});
    EXPECT_TRUE(approvals.unapproved(*first).empty());
    first->setSafeOptions(StringDictionary{{"ProxyCommand", "nc a 22"}});
    EXPECT_EQ(approvals.unapproved(*first).size(), 1u);
}

// After an update nobody is asked about the profiles they already had; what arrives later is asked about.
TEST_F(Approvals, ProfilesAlreadyHereAreAdoptedOnce)
{
    auto before = profile({{"ProxyCommand", "nc a 22"}});
    ASSERT_TRUE(context->save());
    approvals.adoptExistingProfiles(*context);
    EXPECT_TRUE(approvals.unapproved(*before).empty());

    auto later = profile({{"ProxyCommand", "nc a 22"}});
    ASSERT_TRUE(context->save());
    approvals.adoptExistingProfiles(*context);
    EXPECT_EQ(approvals.unapproved(*later).size(), 1u);

    // Kept in the defaults, so another start reads the same answers.
    LocalCommandApprovals again(*defaults);
    EXPECT_TRUE(again.unapproved(*before).empty());
    EXPECT_EQ(again.unapproved(*later).size(), 1u);
}

TEST_F(Approvals, ANewInstallationAdoptsNothingLater)
{
    approvals.adoptExistingProfiles(*context);
    auto imported = profile({{"PKCS11Provider", "/tmp/x.so"}});
    ASSERT_TRUE(context->save());
    approvals.adoptExistingProfiles(*context);
    EXPECT_EQ(approvals.unapproved(*imported).size(), 1u);
}

} // namespace
