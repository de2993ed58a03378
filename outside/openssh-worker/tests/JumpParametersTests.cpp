// What the worker asks the application to run for a jump host, from the arguments ssh gives the program
// it runs as a hop's ssh.

#include <OpenSSHWorkerCore/SshRun.hpp>

#include <gtest/gtest.h>

namespace
{

struct Case
{
    const char* name;
    std::vector<std::string> given;
    std::optional<std::string> jump; // none: nothing is asked
    std::vector<std::string> params;
};

class JumpParameters : public testing::TestWithParam<Case>
{
};

TEST_P(JumpParameters, FollowWhatSshGaveItsHop)
{
    auto got = worker::SshRun::jumpParameters(GetParam().given);
    ASSERT_EQ(got.has_value(), GetParam().jump.has_value());
    if (!got)
        return;
    EXPECT_EQ(got->jump, *GetParam().jump);
    EXPECT_EQ(got->params, GetParam().params);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, JumpParameters,
    testing::Values(
        Case{"UserPortAndConfig",
             {"-l", "root", "-p", "2201", "-F", "/run/x/config", "-v", "-W", "[10.0.0.5]:22", "bastion"},
             "root@bastion:2201",
             {"-l", "root", "-p", "2201", "-F", "/run/x/config", "-W", "[10.0.0.5]:22", "bastion"}},
        Case{"HostAlone", {"-vvv", "-W", "[t]:22", "bastion"}, "bastion", {"-W", "[t]:22", "bastion"}},
        Case{"EarlierHopsStayWithTheHop",
             {"-J", "a@first:2222", "-W", "[t]:22", "second"},
             "second",
             {"-J", "a@first:2222", "-W", "[t]:22", "second"}},
        Case{"NoForwarding", {"-l", "root", "bastion"}, std::nullopt, {}},
        Case{"NoHost", {"-W", "[t]:22"}, std::nullopt, {}},
        Case{"WordsAfterTheHost", {"-W", "[t]:22", "bastion", "uptime"}, std::nullopt, {}},
        Case{"HostLikeAnOption", {"-W", "[t]:22", "-oProxyCommand=x"}, std::nullopt, {}},
        Case{"ValueMissing", {"-W", "[t]:22", "bastion", "-l"}, std::nullopt, {}},
        Case{"Nothing", {}, std::nullopt, {}}),
    [](const testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

} // namespace
