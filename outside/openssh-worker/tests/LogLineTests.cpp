#include <OpenSSHWorkerCore/LogLine.hpp>

#include <gtest/gtest.h>

namespace
{

using worker::LogFact;
using worker::LogLevel;
using worker::PromptKind;

struct LineCase
{
    const char* name;
    const char* line;
    LogLevel level;
    bool shown;
    LogFact::Kind kind;
    const char* text;
    const char* detail;
    std::uint16_t port;
};

class LogLines : public testing::TestWithParam<LineCase>
{
};

TEST_P(LogLines, ReadsLevelVisibilityAndFact)
{
    const LineCase& c = GetParam();
    auto line = worker::readLogLine(c.line);
    EXPECT_EQ(line.level, c.level);
    EXPECT_EQ(line.shownToUser, c.shown);
    EXPECT_EQ(line.fact.kind, c.kind);
    EXPECT_EQ(line.fact.text, c.text);
    EXPECT_EQ(line.fact.detail, c.detail);
    EXPECT_EQ(line.fact.port, c.port);
}

using K = LogFact::Kind;
INSTANTIATE_TEST_SUITE_P(
    Ssh, LogLines,
    testing::Values(
        LineCase{"connecting", "debug1: Connecting to example.org [192.0.2.7] port 22.\r", LogLevel::Debug1,
                 false, K::Host, "example.org", "192.0.2.7", 0},
        LineCase{"connectingV6", "debug1: Connecting to ::1 [::1] port 2222.", LogLevel::Debug1, false,
                 K::Host, "::1", "::1", 0},
        LineCase{"authenticatingTo", "debug1: Authenticating to 127.0.0.1:42222 as 'root'", LogLevel::Debug1,
                 false, K::ConnectInfo, "127.0.0.1", "root", 42222},
        LineCase{"authenticatingToV6", "debug1: Authenticating to fe80::1:22 as 'a b'", LogLevel::Debug1,
                 false, K::ConnectInfo, "fe80::1", "a b", 22},
        LineCase{"algorithm", "debug1: kex: algorithm: curve25519-sha256", LogLevel::Debug1, false,
                 K::Algorithm, "curve25519-sha256", "", 0},
        LineCase{"ctos",
                 "debug1: kex: client->server cipher: chacha20-poly1305@openssh.com MAC: <implicit> "
                 "compression: none",
                 LogLevel::Debug1, false, K::CipherCtoS, "chacha20-poly1305@openssh.com", "", 0},
        LineCase{
            "stoc",
            "debug1: kex: server->client cipher: aes128-ctr MAC: umac-64-etm@openssh.com compression: none",
            LogLevel::Debug1, false, K::CipherStoC, "aes128-ctr", "", 0},
        LineCase{"hostKey", "debug1: Server host key: ssh-ed25519 SHA256:HbR9s9/B84", LogLevel::Debug1, false,
                 K::HostKey, "ssh-ed25519 SHA256:HbR9s9/B84", "", 0},
        LineCase{"identityWithBlank",
                 "debug1: Server accepts key: /tmp/my keys/id ED25519 SHA256:voE7pt explicit",
                 LogLevel::Debug1, false, K::Identity, "/tmp/my keys/id", "", 0},
        LineCase{"serviceAccept", "debug1: SSH2_MSG_SERVICE_ACCEPT received", LogLevel::Debug1, false,
                 K::Authenticating, "", "", 0},
        LineCase{"nextMethod", "debug1: Next authentication method: keyboard-interactive", LogLevel::Debug1,
                 false, K::NextMethod, "keyboard-interactive", "", 0},
        LineCase{"jump", "debug1: Setting implicit ProxyCommand from ProxyJump: ssh -v -W '[%h]:%p' j",
                 LogLevel::Debug1, false, K::Jumping, "", "", 0},
        LineCase{"connected", "debug1: Entering interactive session.", LogLevel::Debug1, false, K::Connected,
                 "", "", 0},
        LineCase{"authenticated", "Authenticated to 127.0.0.1 ([127.0.0.1]:42222) using \"publickey\".",
                 LogLevel::Verbose, false, K::AuthMethod, "publickey", "", 0},
        LineCase{"partial", "Authenticated using \"password\" with partial success.", LogLevel::Verbose,
                 false, K::AuthMethod, "password", "", 0},
        LineCase{"transferred", "Transferred: sent 3480, received 3316 bytes, in 3.4 seconds",
                 LogLevel::Verbose, false, K::None, "", "", 0},
        LineCase{"debug3", "debug3: send packet: type 5", LogLevel::Debug3, false, K::None, "", "", 0},
        LineCase{"refused", "ssh: connect to host 127.0.0.1 port 1: Connection refused", LogLevel::Info, true,
                 K::None, "", "", 0},
        LineCase{"warning",
                 "Warning: Permanently added '[127.0.0.1]:42222' (ED25519) to the list of known hosts.",
                 LogLevel::Info, true, K::None, "", "", 0},
        LineCase{"malformedConnecting", "debug1: Connecting to nowhere.", LogLevel::Debug1, false, K::None,
                 "", "", 0},
        LineCase{"malformedPort", "debug1: Authenticating to host:notaport as 'u'", LogLevel::Debug1, false,
                 K::None, "", "", 0}),
    [](const testing::TestParamInfo<LineCase>& param) { return std::string(param.param.name); });

TEST(LogLine, DebugPrefixIsRemovedFromTheText)
{
    EXPECT_EQ(worker::readLogLine("debug2: channel 0: open confirm").text, "channel 0: open confirm");
}

struct PromptCase
{
    const char* name;
    const char* ssh;
    bool confirm;
    bool keyboardInteractive;
    const char* text;
    PromptKind kind;
    bool echo;
};

class Prompts : public testing::TestWithParam<PromptCase>
{
};

TEST_P(Prompts, AreWordedAsTheApplicationRecognisesThem)
{
    const PromptCase& c = GetParam();
    auto prompt = worker::rewordPrompt(c.ssh, c.confirm, c.keyboardInteractive);
    EXPECT_EQ(prompt.text, c.text);
    EXPECT_EQ(prompt.kind, c.kind);
    EXPECT_EQ(prompt.echo, c.echo);
}

INSTANTIATE_TEST_SUITE_P(
    Ssh, Prompts,
    testing::Values(
        PromptCase{"password", "root@127.0.0.1's password: ", false, false,
                   "root@127.0.0.1's password: ", PromptKind::Password, false},
        PromptCase{"passphrase", "Enter passphrase for key '/k/id': ", false, false,
                   "Enter passphrase for key '/k/id': ", PromptKind::Passphrase, false},
        PromptCase{"hostKey",
                   "The authenticity of host 'h' can't be established.\nAre you sure you want to continue "
                   "connecting "
                   "(yes/no/[fingerprint])? ",
                   false, false,
                   "The authenticity of host 'h' can't be established.\nAre you sure you want to continue "
                   "connecting "
                   "(yes/no)? ",
                   PromptKind::Confirmation, true},
        PromptCase{"hostKeyAgain", "Please type 'yes', 'no' or the fingerprint: ", false, false,
                   "Please type 'yes' or 'no' (yes/no): ", PromptKind::Confirmation, true},
        PromptCase{"keyboardInteractive", "(alice@example.org) Verification code: ", false, true,
                   "Answer alice@example.org's question - Verification code: ", PromptKind::Question, false},
        PromptCase{"parenthesesOutsideKeyboardInteractive", "(alice@example.org) Verification code: ", false,
                   false, "(alice@example.org) Verification code: ", PromptKind::Input, false},
        PromptCase{"keyboardInteractiveWithoutUser", "(no user here) Code: ", false, true,
                   "(no user here) Code: ", PromptKind::Input, false},
        PromptCase{"pin", "Enter PIN for ED25519-SK key /k/sk: ", false, false,
                   "Enter PIN for ED25519-SK key /k/sk: ", PromptKind::Pin, false},
        PromptCase{"permission", "Allow use of key /k/id?", true, false, "Allow use of key /k/id? (yes/no)",
                   PromptKind::Confirmation, true},
        PromptCase{"capitalYesNo", "Continue (YES/NO)? ", false, false, "Continue (YES/NO)? ",
                   PromptKind::Input, false}),
    [](const testing::TestParamInfo<PromptCase>& param) { return std::string(param.param.name); });

} // namespace
