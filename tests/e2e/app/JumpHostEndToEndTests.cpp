// A new user's connections through jump hosts with the real velk-shell (AppDesktop.hpp): a profile
// imported with a ProxyJump to one or two more sshd on 127.0.0.1. The hop's questions come in windows
// titled with the hop, its failures end the tab as a direct connection's do (ssh's reason, no retry),
// and a login through it runs a shell that comes back after its connection drops.

#include "FirstConnection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

using namespace e2e::app;
using namespace e2e::app::connect;

// Opens the profile through its hop, and reads what the hop asked and why the tab ended.
class ThroughAJumpHost : public FirstConnection
{
  protected:
    // Hosts ▸ Import Profiles… (fourth from the menu's end) with a file of one profile "behind" for
    // `target` through `hop`, then Return on the imported row: the path of the window of its tab. Call
    // it as ASSERT_TRUE(openThrough(…)), then read `tab`.
    [[nodiscard]] ::testing::AssertionResult openThrough(const Sshd& hop, const Sshd& target,
                                                         const std::string& keyName = {})
    {
        return openThrough(jump(hop), target, keyName);
    }
    [[nodiscard]] ::testing::AssertionResult openThrough(const std::string& proxyJump, const Sshd& target,
                                                         const std::string& keyName = {})
    {
        const auto file = home.path() / "behind.velkssh";
        std::ofstream(file) << R"({"profiles": [{"name": "behind", "address": "127.0.0.1", "port": )"
                            << target.port() << R"(, "user": ")" << target.user() << R"(", )"
                            << (keyName.empty() ? "" : R"("privateKeyName": ")" + keyName + R"(", )")
                            << R"("forwardings": [], "options": {"ProxyJump": ")" << proxyJump
                            << R"(", "PubkeyAuthentication": ")" << (keyName.empty() ? "no" : "yes")
                            << R"("}}]})";
        if (!focus("^Hosts$"))
            return ::testing::AssertionFailure() << "no hosts window";
        key("alt+o");
        for (int i = 0; i < 4; ++i)
            key("Up");
        key("Return");
        if (!eventually([] { return focusedWindowTitle() == "Open"; }))
            return ::testing::AssertionFailure() << "no import panel";
        type(file.string());
        if (!eventually([] {
                return script(App, Scripting + "Profiles").value_or("").find("'behind'") != std::string::npos;
            }))
            return ::testing::AssertionFailure() << "nothing imported";
        if (!eventually([] { return focusedWindowTitle() == "Velk Shell (Beta)"; }))
            return ::testing::AssertionFailure() << "no import result";
        key("Return");
        if (!eventually([] { return focusedWindowTitle() != "Velk Shell (Beta)"; }) || !focus("^Hosts$"))
            return ::testing::AssertionFailure() << "the hosts window did not come back";
        key("Return"); // the imported profile is the selected row
        // The window with a terminal (the hosts window's own object may become it).
        if (!eventually([&] {
                for (const auto& path : windows())
                {
                    auto rows = script(path, WindowInterface + "Rows");
                    if (rows && rows->find("int64 0") == std::string::npos)
                        tab = path;
                }
                return !tab.empty();
            }))
        {
            screenshot("jump-host-no-tab.png");
            return ::testing::AssertionFailure() << "no tab opened";
        }
        return ::testing::AssertionSuccess();
    }

    static std::string jump(const Sshd& hop)
    {
        return hop.user() + "@127.0.0.1:" + std::to_string(hop.port());
    }

    // The title of a prompt window on screen that begins with `kind` and names the hop as its destination.
    static bool hopPromptShown(const std::string& kind, const Sshd& hop)
    {
        return promptShown(kind + " — " + jump(hop) + "$");
    }

    // Answers the hop's password prompt with `password`; false when it did not come or did not go.
    static bool answerHopPassword(const Sshd& hop, const std::string& password, bool remember = false)
    {
        if (!eventually([&] { return hopPromptShown("Authentication", hop); }))
            return false;
        const auto shown = promptWindow("Authentication");
        typeText(password);
        if (remember)
        {
            key("Tab");
            key("space");
        }
        key("Return");
        return answered(shown);
    }

    // Connections the server's log shows from `from` (a size of its log taken before).
    static std::size_t connectionsIn(const Sshd& server, std::size_t from)
    {
        const auto said = server.log().substr(from);
        std::size_t count = 0;
        for (auto at = said.find("Connection from "); at != std::string::npos;
             at = said.find("Connection from ", at + 1))
            ++count;
        return count;
    }

    // The line the attempt's end was reported with, the one before its state line: what the tab's status
    // shows (its first critical line; the hop's own, when the hop failed, is the same).
    static std::string endReason(const std::string& log)
    {
        const auto state = log.rfind(" Abnormal Disconnect");
        const auto stateLine = state == std::string::npos ? state : log.rfind('\n', state);
        if (stateLine == std::string::npos || stateLine == 0)
            return {};
        const auto before = log.rfind('\n', stateLine - 1);
        return log.substr(before + 1, stateLine - before - 1);
    }

    // Whether no line the application logged (with its time) holds what ssh writes once a hop went away
    // under it; ssh's own words, shown as written, may.
    static ::testing::AssertionResult noFollowOnLine(const std::string& log)
    {
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
        {
            const bool timed = line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ';
            for (const char* followOn : {"Connection closed by UNKNOWN", "Killed by signal"})
                if (timed && line.find(followOn) != std::string::npos)
                    return ::testing::AssertionFailure() << "logged: " << line << "\n" << log;
        }
        return ::testing::AssertionSuccess();
    }

    // The lines of the log that hold both texts: a reason under a hop's name.
    static std::size_t linesHolding(const std::string& log, const std::string& one, const std::string& other)
    {
        std::istringstream lines(log);
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);)
            count += line.find(one) != std::string::npos && line.find(other) != std::string::npos ? 1 : 0;
        return count;
    }

    std::string tab;
};

TEST_F(ThroughAJumpHost, AWrongPasswordAtTheHopEndsTheTabOnOneConnection)
{
    static Sshd hop(Sshd::Options{.passwordLogin = true});
    static Sshd target;
    ASSERT_TRUE(startShell());
    const auto logged = hop.log().size();
    ASSERT_TRUE(openThrough(hop, target));

    // The hop's own questions, titled with the hop: its host key, then its password three times.
    ASSERT_TRUE(eventually([&] { return hopPromptShown("Confirmation", hop); }))
        << "no hop host-key question";
    key("alt+y");
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        if (attempt == 1)
        {
            ASSERT_TRUE(eventually([&] { return hopPromptShown("Authentication", hop); }));
            screenshot("jump-host-password.png");
        }
        ASSERT_TRUE(answerHopPassword(hop, "wrong " + std::to_string(attempt)))
            << "no hop prompt " << attempt;
    }
    ASSERT_TRUE(eventually([&] { return failed(contents(tab)); })) << contents(tab);
    EXPECT_FALSE(eventually([] { return promptShown("Authentication"); }, std::chrono::seconds(5)))
        << "a failed login at the hop was tried again";
    screenshot("jump-host-password-failed.png");
    EXPECT_EQ(connectionsIn(hop, logged), 1U) << hop.log().substr(logged);
    const auto log = copiedConnectionLog("behind");
    EXPECT_NE(log.find("[" + jump(hop) + "] "), std::string::npos) << log;
    const auto reason = endReason(log);
    EXPECT_NE(reason.find("[" + jump(hop) + "] "), std::string::npos) << log;
    EXPECT_NE(reason.find("Permission denied"), std::string::npos) << log;
    EXPECT_EQ(linesHolding(log, "[" + jump(hop) + "] ", "Permission denied ("), 1U) << log;
    EXPECT_TRUE(noFollowOnLine(log));
}

// Two hops (ProxyJump a,b): the first hop asks in windows titled with it, and its failure ends the tab
// once, its words under both hops' names.
TEST_F(ThroughAJumpHost, AWrongPasswordAtTheFirstOfTwoHopsEndsTheTabOnce)
{
    static Sshd first(Sshd::Options{.passwordLogin = true});
    static Sshd second;
    static Sshd target;
    ASSERT_TRUE(startShell());
    const auto logged = first.log().size();
    ASSERT_TRUE(openThrough(jump(first) + "," + jump(second), target));
    ASSERT_TRUE(eventually([&] { return hopPromptShown("Confirmation", first); }))
        << "no host-key question of the first hop";
    key("alt+y");
    for (int attempt = 1; attempt <= 3; ++attempt)
        ASSERT_TRUE(answerHopPassword(first, "wrong " + std::to_string(attempt)))
            << "no hop prompt " << attempt;
    ASSERT_TRUE(eventually([&] { return failed(contents(tab)); })) << contents(tab);
    EXPECT_FALSE(eventually([] { return promptShown("Authentication") || promptShown("Confirmation"); },
                            std::chrono::seconds(5)))
        << "a failed login at the first hop was tried again";
    screenshot("jump-host-two-hops-failed.png");
    EXPECT_EQ(connectionsIn(first, logged), 1U) << first.log().substr(logged);
    const auto log = copiedConnectionLog("behind");
    const auto reason = endReason(log);
    EXPECT_NE(reason.find("[" + jump(second) + "] [" + jump(first) + "] "), std::string::npos) << reason;
    EXPECT_NE(reason.find("Permission denied"), std::string::npos) << reason;
    EXPECT_EQ(linesHolding(log, "[" + jump(first) + "] ", "Permission denied ("), 1U) << log;
}

TEST_F(ThroughAJumpHost, EscapeAtTheHopsPasswordEndsTheLoginForGood)
{
    static Sshd hop(Sshd::Options{.passwordLogin = true});
    static Sshd target;
    ASSERT_TRUE(startShell());
    const auto logged = hop.log().size();
    ASSERT_TRUE(openThrough(hop, target));
    ASSERT_TRUE(eventually([&] { return hopPromptShown("Confirmation", hop); }))
        << "no hop host-key question";
    key("alt+y");
    ASSERT_TRUE(eventually([&] { return hopPromptShown("Authentication", hop); }))
        << "no hop password prompt";
    const auto shown = promptWindow("Authentication");
    key("Escape");
    ASSERT_TRUE(answered(shown));
    ASSERT_TRUE(eventually([&] { return loginCancelled(contents(tab)); })) << contents(tab);
    EXPECT_FALSE(eventually([] { return promptShown("Authentication"); }, std::chrono::seconds(5)))
        << "the cancelled hop prompt was asked again";
    screenshot("jump-host-password-cancelled.png");
    EXPECT_EQ(connectionsIn(hop, logged), 1U) << hop.log().substr(logged);
    EXPECT_EQ(hop.log().find("Failed password", logged), std::string::npos) << hop.log().substr(logged);
    const auto log = copiedConnectionLog("behind");
    EXPECT_NE(log.find("Login Cancelled"), std::string::npos) << log;
    EXPECT_TRUE(noFollowOnLine(log));
}

TEST_F(ThroughAJumpHost, NoToTheHopsKeyIsAskedOnce)
{
    static Sshd hop;
    static Sshd target;
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(openThrough(hop, target));
    ASSERT_TRUE(eventually([&] { return hopPromptShown("Confirmation", hop); }))
        << "no hop host-key question";
    screenshot("jump-host-key.png");
    key("Return"); // the default answer is No
    ASSERT_TRUE(eventually([] { return !promptShown("Confirmation"); }));
    EXPECT_FALSE(eventually([] { return promptShown("Confirmation"); }, std::chrono::seconds(6)))
        << "the refused hop key was asked again";
    ASSERT_TRUE(eventually([&] { return failed(contents(tab)); })) << contents(tab);
    const auto log = copiedConnectionLog("behind");
    const auto reason = endReason(log);
    EXPECT_NE(reason.find("[" + jump(hop) + "] Host key verification failed."), std::string::npos) << log;
    EXPECT_EQ(linesHolding(log, "[" + jump(hop) + "] ", "Host key verification failed."), 1U) << log;
    EXPECT_TRUE(noFollowOnLine(log));
    const auto text = contents(tab);
    EXPECT_EQ(text.find("Abnormal Disconnect", text.find("Abnormal Disconnect") + 1), std::string::npos)
        << "more than one attempt: " << text;
}

TEST_F(ThroughAJumpHost, AWrongPasswordBehindTheHopEndsWithTheTargetsReason)
{
    if (auto why = Sshd::passwordUnavailable())
        GTEST_SKIP() << *why;
    static Sshd hop(std::string("velk hop password"));
    static Sshd target(Sshd::Options{.passwordLogin = true});
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(openThrough(hop, target));
    ASSERT_TRUE(eventually([&] { return hopPromptShown("Confirmation", hop); }))
        << "no hop host-key question";
    key("alt+y");
    ASSERT_TRUE(answerHopPassword(hop, "velk hop password"));
    // The target's questions are the profile's.
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation — behind"); }))
        << "no target host-key question";
    key("alt+y");
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        ASSERT_TRUE(eventually([] { return promptShown("Authentication — behind"); }))
            << "no target prompt " << attempt;
        const auto shown = promptWindow("Authentication");
        typeText("wrong " + std::to_string(attempt));
        key("Return");
        ASSERT_TRUE(answered(shown));
    }
    ASSERT_TRUE(eventually([&] { return failed(contents(tab)); })) << contents(tab);
    EXPECT_FALSE(eventually([] { return promptShown("Authentication"); }, std::chrono::seconds(5)))
        << "a failed login behind the hop was tried again";
    screenshot("jump-host-target-password-failed.png");
    const auto log = copiedConnectionLog("behind");
    const auto reason = endReason(log);
    EXPECT_NE(reason.find("Permission denied"), std::string::npos) << log;
    EXPECT_EQ(reason.find("[" + jump(hop) + "]"), std::string::npos) << log;
    EXPECT_TRUE(noFollowOnLine(log));
}

TEST_F(ThroughAJumpHost, ALoginThroughTheHopRunsAShellAndADroppedOneComesBack)
{
    if (auto why = Sshd::passwordUnavailable())
        GTEST_SKIP() << *why;
    static Sshd hop(std::string("velk hop password"));
    static Sshd target;
    importKey(target.key());
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(openThrough(hop, target, target.key().filename().string()));
    ASSERT_TRUE(eventually([&] { return hopPromptShown("Confirmation", hop); }))
        << "no hop host-key question";
    key("alt+y");
    // Remembered, so that the automatic retry below asks nothing.
    ASSERT_TRUE(answerHopPassword(hop, "velk hop password", true));
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation — behind"); }))
        << "no target host-key question";
    key("alt+y");
    ASSERT_TRUE(runsCommands(tab, "behind-connected")) << contents(tab);
    ASSERT_TRUE(focusTab("behind"));
    type("echo through-$((6 * 7))");
    EXPECT_TRUE(eventually([&] { return contents(tab).find("through-42") != std::string::npos; }))
        << contents(tab);
    screenshot("jump-host-connected.png");

    // The target's side goes away: the tab fails (its log, open now, holds the hop's lines under the hop's
    // name), retries after its pause, and connects through the hop again with the remembered password.
    ASSERT_GT(target.endSessions(), 0);
    ASSERT_TRUE(eventually([&] { return failed(contents(tab)); })) << contents(tab);
    const auto log = copiedConnectionLog("behind");
    EXPECT_NE(log.find("[" + jump(hop) + "] Authenticated to"), std::string::npos) << log;
    EXPECT_TRUE(runsCommands(tab, "behind-reconnected")) << contents(tab);
    screenshot("jump-host-reconnected.png");
}

// A jump host a shell would read (ssh puts it into the command it runs for the hop) is refused before
// ssh runs: the tab says why at once, nothing reaches the server, and no attempt follows.
TEST_F(ThroughAJumpHost, AJumpHostAShellWouldReadIsRefusedBeforeSshRuns)
{
    static Sshd target;
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(openThrough("root@$(id):22", target));
    ASSERT_TRUE(eventually([&] {
        return contents(tab).find("This connection cannot be opened") != std::string::npos;
    })) << contents(tab);
    screenshot("jump-host-refused-option.png");
    EXPECT_NE(contents(tab).find("jump host holds"), std::string::npos) << contents(tab);
    EXPECT_FALSE(failed(contents(tab))) << "ssh ran: " << contents(tab);
    EXPECT_EQ(target.log().find("Connection from"), std::string::npos) << target.log();
}

} // namespace
