// A new user imports a profile file someone shared, whose ProxyCommand would run a program on this
// computer, and connects: the real velk-shell (AppDesktop.hpp) asks first, showing the command, and a
// Cancel runs nothing. The ProxyCommand would leave a marker file; it never appears.

#include "AppDesktop.hpp"
#include "Sshd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace e2e::app;

const std::string App = "/io/velkssh/shell_beta";
const std::string Scripting = "io.velkssh.shell_beta.Scripting.";
const std::string WindowInterface = "io.velkssh.shell_beta.Window.";
// The title of the application's alerts and questions.
const std::string AlertTitle = "Velk Shell (Beta)";

std::string jsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The command lines of running processes that hold `text`, one per line.
std::string processesNaming(const std::string& text)
{
    std::string found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error))
    {
        std::ifstream file(entry.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(text) != std::string::npos)
            found += line + "\n";
    }
    return found;
}

bool focusedOn(const std::string& title)
{
    return eventually([&] { return focusedWindowTitle() == title; });
}

// The terminal text of every window, as a script reads it.
std::string allContents()
{
    std::string text;
    auto answer = script(App, Scripting + "Windows").value_or("");
    // "([objectpath '/a', '/b'],)": every quoted path.
    for (auto at = answer.find("'/"); at != std::string::npos; at = answer.find("'/", at + 1))
        text += script(objectPathIn(answer.substr(at)), WindowInterface + "Contents").value_or("");
    return text;
}

class ImportedProfile : public AppDesktop
{
  protected:
    // An import file of one profile for `server`, whose ProxyCommand leaves `marker`.
    fs::path profileFile(const worker::testing::Sshd& server, const fs::path& marker)
    {
        return profileFile(server, {{"ProxyCommand", server.proxyCommand(marker)}});
    }
    // An import file of one profile for `server` with these ssh options.
    fs::path profileFile(const worker::testing::Sshd& server,
                         const std::vector<std::pair<std::string, std::string>>& options)
    {
        const auto file = home.path() / "team-hosts.velkssh";
        std::string dictionary;
        for (const auto& [name, value] : options)
            dictionary += (dictionary.empty() ? "" : ", ") + jsonString(name) + ": " + jsonString(value);
        std::ofstream(file) << R"({"profiles": [{"name": "team server", "address": "127.0.0.1", "port": )"
                            << server.port() << R"(, "user": )" << jsonString(server.user())
                            << R"(, "forwardings": [], "options": {)" << dictionary << "}}]}";
        return file;
    }
    // Hosts ▸ Import Profiles… (fourth from the menu's end), the file named in the panel. Call it as
    // ASSERT_TRUE(importFile(…)).
    [[nodiscard]] ::testing::AssertionResult importFile(const fs::path& file)
    {
        if (!focus("^Hosts$"))
            return ::testing::AssertionFailure() << "no hosts window";
        key("alt+o");
        for (int i = 0; i < 4; ++i)
            key("Up");
        key("Return");
        if (!focusedOn("Open"))
            return ::testing::AssertionFailure() << "no import panel";
        type(file.string());
        if (!eventually([] {
                return script(App, Scripting + "Profiles").value_or("").find("'team server'") !=
                       std::string::npos;
            }))
            return ::testing::AssertionFailure() << "nothing imported";
        if (!focusedOn(AlertTitle))
            return ::testing::AssertionFailure() << "no import result";
        key("Return");
        return ::testing::AssertionSuccess();
    }
};

TEST_F(ImportedProfile, AsksBeforeItsProxyCommandRunsAndRunsNothingOnCancel)
{
    worker::testing::Sshd server;
    const auto marker = home.path() / "proxy-command-ran";
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(importFile(profileFile(server, marker)));

    // The imported profile is the selected row: Return opens it, and the question comes before any
    // connection.
    ASSERT_TRUE(eventually([] { return focusedWindowTitle() != AlertTitle; }));
    ASSERT_TRUE(focus("^Hosts$"));
    key("Return");
    ASSERT_TRUE(focusedOn(AlertTitle)) << "no question before the connection";
    screenshot("velk-shell-local-command-question.png");
    EXPECT_FALSE(fs::exists(marker));

    // Cancel (Escape, as Return): the tab says why, and the command never ran.
    key("Escape");
    ASSERT_TRUE(eventually([] {
        return allContents().find("The connection was not opened") != std::string::npos;
    })) << allContents();
    screenshot("velk-shell-local-command-refused.png");
    EXPECT_FALSE(fs::exists(marker));
}

// Options that let the server reach into this computer or leave ssh running after the tab: the agent,
// a remote forward to a socket here, a shared master connection kept after the tab. The question names
// them before ssh starts; on Cancel no connection reaches the server and no master is left behind.
TEST_F(ImportedProfile, AsksBeforeOptionsThatReachThisComputerAndStartsNothingOnCancel)
{
    worker::testing::Sshd server;
    const auto controlPath = home.path() / "velk-e2e-master";
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(
        importFile(profileFile(server, {{"ForwardAgent", "yes"},
                                        {"RemoteForward", "22347 " + (home.path() / "here.sock").string()},
                                        {"ControlMaster", "auto"},
                                        {"ControlPersist", "yes"},
                                        {"ControlPath", controlPath.string()}})));

    ASSERT_TRUE(eventually([] { return focusedWindowTitle() != AlertTitle; }));
    ASSERT_TRUE(focus("^Hosts$"));
    key("Return");
    ASSERT_TRUE(focusedOn(AlertTitle)) << "no question before the connection";
    screenshot("velk-shell-reaching-options-question.png");

    key("Escape");
    ASSERT_TRUE(eventually([] {
        return allContents().find("The connection was not opened") != std::string::npos;
    })) << allContents();
    screenshot("velk-shell-reaching-options-refused.png");
    // ssh never ran: the server saw no connection (so no session and no agent socket of one), and no
    // process carries the master's path, which every ssh of this profile would.
    EXPECT_EQ(server.log().find("Connection from"), std::string::npos) << server.log();
    EXPECT_EQ(server.openSessions(), "");
    EXPECT_FALSE(fs::exists(controlPath));
    EXPECT_EQ(processesNaming(controlPath.string()), "");
}

// A host name with shell characters behind a jump host: ssh would put it into the hop's command, which
// it runs with a shell. The tab says why it cannot connect, ssh never runs, and the payload never ran.
TEST_F(ImportedProfile, AHostNameWithShellCharactersBehindAJumpHostRunsNothing)
{
    worker::testing::Sshd server;
    const auto marker = home.path() / "ran-here";
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(importFile(
        profileFile(server, {{"HostName", "127.0.0.1'$(touch${IFS}" + marker.string() + ")'"},
                             {"ProxyJump", server.destination() + ":" + std::to_string(server.port())}})));

    ASSERT_TRUE(eventually([] { return focusedWindowTitle() != AlertTitle; }));
    ASSERT_TRUE(focus("^Hosts$"));
    key("Return");
    ASSERT_TRUE(eventually([] { return allContents().find("HostName") != std::string::npos; }))
        << allContents();
    screenshot("velk-shell-hostname-refused.png");
    EXPECT_NE(allContents().find("This connection cannot be opened"), std::string::npos) << allContents();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(server.log().find("Connection from"), std::string::npos) << server.log();
}

// A listener on a name, a pattern of variables to send and a master kept after Quit: the question names
// each with what it does before ssh starts.
TEST_F(ImportedProfile, AsksBeforeListenersOnANameSentVariablesAndALingeringMaster)
{
    worker::testing::Sshd server;
    const auto controlPath = home.path() / "velk-e2e-master";
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(importFile(profileFile(server, {{"LocalForward", "localhost:0 127.0.0.1:22"},
                                                {"SendEnv", "*"},
                                                {"ControlMaster", "auto"},
                                                {"ControlPersist", "10m"},
                                                {"ControlPath", controlPath.string()}})));

    ASSERT_TRUE(eventually([] { return focusedWindowTitle() != AlertTitle; }));
    ASSERT_TRUE(focus("^Hosts$"));
    key("Return");
    ASSERT_TRUE(focusedOn(AlertTitle)) << "no question before the connection";
    screenshot("velk-shell-lingering-master-question.png");
    key("Escape");
    ASSERT_TRUE(eventually([] {
        return allContents().find("The connection was not opened") != std::string::npos;
    })) << allContents();
    EXPECT_EQ(server.log().find("Connection from"), std::string::npos) << server.log();
    EXPECT_FALSE(fs::exists(controlPath));
}

// After a Cancel the tab says how to connect after all: Shell ▸ Reconnect (Ctrl+Shift+R) asks again, and
// Connect there starts the connection.
TEST_F(ImportedProfile, ReconnectAfterACancelAsksAgainAndConnects)
{
    worker::testing::Sshd server;
    ASSERT_TRUE(startShell());
    const std::vector<std::pair<std::string, std::string>> options{{"ForwardAgent", "yes"}};
    ASSERT_TRUE(importFile(profileFile(server, options)));
    ASSERT_TRUE(eventually([] { return focusedWindowTitle() != AlertTitle; }));
    ASSERT_TRUE(focus("^Hosts$"));
    key("Return");
    ASSERT_TRUE(focusedOn(AlertTitle)) << "no question before the connection";
    key("Escape");
    ASSERT_TRUE(eventually([] {
        return allContents().find("click Reconnect above or choose Shell \u25B8 Reconnect (Ctrl+Shift+R)") !=
               std::string::npos;
    })) << allContents();
    screenshot("velk-shell-reaching-options-how-to-reconnect.png");
    EXPECT_EQ(server.log().find("Connection from"), std::string::npos) << server.log();

    // The tab's window has the focus back: the menu item's keys ask again.
    ASSERT_TRUE(focus("^team server$"));
    key("ctrl+shift+r");
    ASSERT_TRUE(focusedOn(AlertTitle)) << "Reconnect did not ask again";
    screenshot("velk-shell-reaching-options-asked-again.png");
    // Connect is the button beside Cancel, which has the focus.
    key("shift+Tab");
    key("space");
    EXPECT_TRUE(eventually([&] { return server.log().find("Connection from") != std::string::npos; }))
        << "allowed, nothing connected: " << allContents();
    // The connection goes on to its host-key question; No ends it.
    ASSERT_TRUE(eventually([] { return !visibleWindows("^Confirmation").empty(); })) << allContents();
    screenshot("velk-shell-reaching-options-connecting.png");
    key("Return");
    EXPECT_TRUE(eventually([] { return allContents().find("[Abnormal Disconnect") != std::string::npos; }))
        << allContents();
    EXPECT_TRUE(eventually([&] { return server.openSessions().empty(); })) << server.openSessions();
}

// The first-start record and the preferences file lost between two starts: the store already holds the
// imported profile, so nothing in it counts as allowed, and opening it asks again.
TEST_F(ImportedProfile, ALostRecordAndPreferencesFileAllowNothing)
{
    worker::testing::Sshd server;
    const auto marker = home.path() / "proxy-command-ran";
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(importFile(
        profileFile(server, {{"ProxyCommand", server.proxyCommand(marker)}, {"ForwardAgent", "yes"}})));
    stop(shell);
    const auto preferences = home.path() / "config" / "io.velkssh.shell-beta" / "io.velkssh.shell-beta.json";
    ASSERT_TRUE(fs::exists(preferences));
    fs::remove(preferences);
    fs::remove(home.data() / "io.velkssh.shell-beta" / "CommandsAdopted");

    ASSERT_TRUE(startShell());
    ASSERT_TRUE(eventually([] {
        return script(App, Scripting + "Profiles").value_or("").find("'team server'") != std::string::npos;
    }));
    ASSERT_TRUE(script(App, Scripting + "OpenShell", {"{'HostName': <'team server'>}"}));
    ASSERT_TRUE(focusedOn(AlertTitle)) << "no question after the preferences were lost";
    screenshot("velk-shell-local-command-question-after-lost-preferences.png");
    key("Escape");
    ASSERT_TRUE(eventually([] { return focusedWindowTitle() != AlertTitle; }));
    screenshot("velk-shell-local-command-refused-after-lost-preferences.png");
    EXPECT_TRUE(eventually([] {
        return allContents().find("The connection was not opened") != std::string::npos;
    })) << allContents();
    EXPECT_FALSE(fs::exists(marker));
}

} // namespace
