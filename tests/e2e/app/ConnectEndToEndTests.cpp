// A new user's first connections with the real velk-shell (AppDesktop.hpp): a link to a throwaway sshd on
// 127.0.0.1 whose host key the application has never seen, the prompts that follow in the application's
// own windows (host key, passphrase, password), the keyring that remembers an answer, failures that end
// with ssh's reason, and the connection's popovers; and a profile imported with a jump host, whose hop
// asks in windows of its own and fails, like a direct connection, for good. Keys are typed with xdotool into
// whatever has the keyboard, as a user would type them; a key file is put where the Identities pane's import
// puts it.

#include "AppDesktop.hpp"
#include "Sshd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace e2e::app;
using worker::testing::Sshd;

const std::string App = "/io/velkssh/shell_beta";
const std::string Scripting = "io.velkssh.shell_beta.Scripting.";
const std::string WindowInterface = "io.velkssh.shell_beta.Window.";

// Every object path of an answer, in order.
std::vector<std::string> objectPathsIn(const std::string& answer)
{
    std::vector<std::string> paths;
    for (auto start = answer.find("objectpath '"); start != std::string::npos;
         start = answer.find("objectpath '", start + 1))
        paths.push_back(objectPathIn(answer.substr(start)));
    return paths;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool promptShown(const std::string& title) { return !visibleWindows("^" + title).empty(); }

// The window of the prompt on screen with this title; empty when there is none.
std::string promptWindow(const std::string& title)
{
    auto found = visibleWindows("^" + title);
    return found.empty() ? std::string() : found.front();
}

// Waits until the prompt window answered goes (a prompt that follows is a new window).
bool answered(const std::string& window)
{
    return eventually([&] {
        auto shown = visibleWindows("^Authentication");
        return std::find(shown.begin(), shown.end(), window) == shown.end();
    });
}

// Whether the tab's session ended in failure (its banner is in the terminal).
bool failed(const std::string& contents)
{
    return contents.find("[Abnormal Disconnect") != std::string::npos;
}

// Whether the tab's login ended because the user backed out of a prompt (its banner says so).
bool loginCancelled(const std::string& contents)
{
    return contents.find("[Login Cancelled") != std::string::npos;
}

class FirstConnection : public AppDesktop
{
  protected:
    // The windows of the running application, as scripts see them.
    static std::vector<std::string> windows()
    {
        auto answer = script(App, Scripting + "Windows");
        return answer ? objectPathsIn(*answer) : std::vector<std::string>{};
    }

    // A link handed to a second start, as a click on it in a browser does; the path of the window whose
    // terminal it opened (one that was not there before).
    std::string openLink(const std::string& link)
    {
        const auto before = windows();
        EXPECT_EQ(run({VELK_TEST_SHELL, link}).first, 0);
        std::string opened;
        EXPECT_TRUE(eventually([&] {
            for (const auto& path : windows())
            {
                auto rows = script(path, WindowInterface + "Rows");
                const bool isNew = std::find(before.begin(), before.end(), path) == before.end();
                const bool wasHosts = opened.empty() && before.size() == 1 && path == before.front();
                if (rows && rows->find("int64 0") == std::string::npos && (isNew || wasHosts))
                {
                    opened = path;
                    return true;
                }
            }
            return false;
        })) << "the link opened no terminal";
        return opened;
    }

    std::string link(const Sshd& server, const std::string& name, const std::string& keyName = {}) const
    {
        return "velkssh://" + server.user() + "@127.0.0.1:" + std::to_string(server.port()) +
               "?name=" + name + (keyName.empty() ? std::string() : "&VkPrivateKeyName=" + keyName);
    }

    // A key file where importing it in the Identities pane puts it.
    void importKey(const fs::path& key)
    {
        fs::create_directories(appGroup() / ".ssh" / "privatekey");
        fs::permissions(appGroup(), fs::perms::owner_all, fs::perm_options::replace);
        const auto copy = appGroup() / ".ssh" / "privatekey" / key.filename();
        fs::copy_file(key, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }

    static std::string contents(const std::string& window)
    {
        return script(window, WindowInterface + "Contents").value_or("");
    }

    // Whether the tab's remote shell runs a command: typed through the scripting interface until the shell
    // is there to read it (text sent before is dropped). Once the answered prompt has gone, a prompt on
    // screen is a failure.
    bool runsCommands(const std::string& window, const std::string& marker)
    {
        const auto made = home.path() / marker;
        if (!eventually([] { return !promptShown("Authentication") && !promptShown("Confirmation"); }))
            return false;
        for (int attempt = 0; attempt < 30; ++attempt)
        {
            if (promptShown("Authentication") || promptShown("Confirmation"))
                return false;
            script(App, Scripting + "DoScript",
                   {"touch " + made.string(), "{'Target': <objectpath '" + window + "'>}"});
            if (eventually([&] { return fs::exists(made); }, std::chrono::seconds(1)))
                return true;
        }
        return false;
    }

    // Whether text typed with the keyboard reaches the terminal with the keyboard focus and runs there.
    bool typedCommandRuns(const std::string& marker)
    {
        const auto made = home.path() / marker;
        type("touch " + made.string());
        return eventually([&] { return fs::exists(made); }, std::chrono::seconds(10));
    }

    // The popover window with this title, once it is on screen.
    static std::optional<Geometry> popover(const std::string& title)
    {
        std::optional<Geometry> geometry;
        eventually([&] {
            auto found = visibleWindows("^" + title + "$");
            if (!found.empty())
                geometry = windowGeometry(found.front());
            return geometry.has_value();
        });
        return geometry;
    }

    static bool gone(const std::string& title)
    {
        return eventually([&] { return visibleWindows("^" + title + "$").empty(); });
    }

    // The connection log as a user copies it: a click on the tab's status text (under the toolbar's title,
    // at the window's left), Ctrl+A and Ctrl+C in the popover, then Escape.
    static std::string copiedConnectionLog(const std::string& tabName)
    {
        auto tab = visibleWindows("^" + tabName + "$");
        if (tab.empty())
            return "no window " + tabName;
        auto frame = windowGeometry(tab.front());
        if (!frame)
            return "no frame";
        clickAt(frame->x + 100, frame->y + 60);
        if (!popover("Connection Log"))
            return "no connection log";
        key("ctrl+a");
        key("ctrl+c");
        std::string copied;
        eventually([&] {
            copied = run({"xclip", "-o", "-selection", "clipboard"}).second;
            return !copied.empty();
        });
        key("Escape");
        if (!gone("Connection Log"))
            return "the log stayed open after Escape";
        return copied;
    }

    static bool inside(const Geometry& window)
    {
        return window.x >= 0 && window.y >= 0 && window.x + window.width <= 1024 &&
               window.y + window.height <= 700;
    }

    // Whether the tab's session has ended (its banner is in the terminal).
    static bool disconnected(const std::string& window)
    {
        return contents(window).find("[Disconnected") != std::string::npos;
    }

    // Gives the keyboard to the terminal window whose title begins with the profile's name.
    static bool focusTab(const std::string& name) { return focus("^" + name); }

    [[nodiscard]] fs::path knownHosts() const { return appGroup() / ".ssh" / "known_hosts"; }
    [[nodiscard]] static std::string hostEntry(const Sshd& server)
    {
        return "[127.0.0.1]:" + std::to_string(server.port());
    }
};

TEST_F(FirstConnection, AnUnknownHostKeyIsAskedAcceptedKeptAndNotAskedAgain)
{
    static Sshd server;
    importKey(server.key());
    ASSERT_TRUE(startShell());
    const auto first = openLink(link(server, "first", server.key().filename().string()));

    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    screenshot("first-connection-host-key.png");
    // The question has the keyboard; Alt+Y answers Yes.
    EXPECT_EQ(focusedWindowTitle().rfind("Confirmation", 0), 0U) << focusedWindowTitle();
    key("alt+y");
    ASSERT_TRUE(runsCommands(first, "first-connected")) << contents(first);
    EXPECT_NE(readFile(knownHosts()).find(hostEntry(server)), std::string::npos) << readFile(knownHosts());
    screenshot("first-connection-connected.png");

    // The inspector (Ctrl+Shift+I) opens on the screen under the title of a window at x = 0, closes with
    // Escape and with a click elsewhere, and the terminal takes typed text afterwards. The keyboard is back
    // in the tab's window since the host-key question closed.
    key("ctrl+shift+i");
    auto inspector = popover("Inspector");
    ASSERT_TRUE(inspector) << "no inspector";
    EXPECT_TRUE(inside(*inspector)) << inspector->x << "," << inspector->y << " " << inspector->width << "x"
                                    << inspector->height;
    screenshot("first-connection-inspector.png");
    key("Escape");
    EXPECT_TRUE(gone("Inspector")) << "Escape left the inspector open";
    EXPECT_TRUE(typedCommandRuns("typed-after-escape"));
    key("ctrl+shift+i");
    ASSERT_TRUE(popover("Inspector")) << "no inspector the second time";
    clickAt(700, 400); // on the terminal, away from the inspector
    EXPECT_TRUE(gone("Inspector")) << "a click elsewhere left the inspector open";
    EXPECT_TRUE(typedCommandRuns("typed-after-click"));

    // A second connection to the same host asks nothing.
    const auto second = openLink(link(server, "second", server.key().filename().string()));
    EXPECT_TRUE(runsCommands(second, "second-connected")) << contents(second);
    EXPECT_FALSE(promptShown("Confirmation"));
}

// A profile made on another computer names a key this one does not have: the tab says so, naming the key,
// before ssh runs and asks anything (it would end with a bare "Permission denied" much later).
TEST_F(FirstConnection, AKeyThisComputerLacksIsNamedInTheTabBeforeSshAsks)
{
    static Sshd server;
    ASSERT_TRUE(startShell());
    const auto tab = openLink(link(server, "synced", "id_from_laptop"));
    std::string shown;
    EXPECT_TRUE(eventually([&] {
        shown = contents(tab);
        return shown.find("id_from_laptop") != std::string::npos &&
               shown.find("is not on this computer") != std::string::npos;
    })) << shown;
    // Before the host-key question: the notice is the first line the tab shows.
    EXPECT_EQ(shown.find("[Connected"), std::string::npos) << shown;
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "ssh did not go on to connect";
    screenshot("missing-key-tab.png");
}

TEST_F(FirstConnection, NoToAnUnknownHostKeyEndsTheTabWithTheReasonAndNoRetry)
{
    static Sshd server;
    importKey(server.key());
    ASSERT_TRUE(startShell());
    const auto tab = openLink(link(server, "refused", server.key().filename().string()));

    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    key("Return"); // the default answer is No
    ASSERT_TRUE(eventually([] { return !promptShown("Confirmation"); }));
    // No new attempt asks again once the retry delay (3 s) has passed.
    EXPECT_FALSE(eventually([] { return promptShown("Confirmation"); }, std::chrono::seconds(6)))
        << "the refused host key was asked again";
    screenshot("first-connection-host-key-refused.png");
    EXPECT_EQ(readFile(knownHosts()).find(hostEntry(server)), std::string::npos);
    EXPECT_NE(copiedConnectionLog("refused").find("Host key verification failed."), std::string::npos);
    const auto text = contents(tab);
    EXPECT_EQ(text.find("Abnormal Disconnect", text.find("Abnormal Disconnect") + 1), std::string::npos)
        << "more than one attempt: " << text;
}

TEST_F(FirstConnection, APassphraseRememberedInTheKeyringIsUsedOnceAndAWrongOneAsksAgain)
{
    static Sshd server;
    importKey(server.lockedKey());
    ASSERT_TRUE(startShell());
    const auto tab = openLink(link(server, "locked", server.lockedKey().filename().string()));
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    key("alt+y");

    // The passphrase prompt has the keyboard: typed without a click, "remember" ticked, then Return. A wrong
    // one first, so the keyring holds a wrong passphrase.
    ASSERT_TRUE(eventually([] { return promptShown("Authentication"); })) << "no passphrase prompt";
    screenshot("first-connection-passphrase.png");
    EXPECT_EQ(focusedWindowTitle().rfind("Authentication", 0), 0U) << focusedWindowTitle();
    const auto first = promptWindow("Authentication");
    typeText("not the passphrase");
    key("Tab");
    key("space");
    key("Return");
    // ssh asks again: the stored answer is not used a second time within the attempt; Escape gives up,
    // and the login ends there.
    ASSERT_TRUE(answered(first));
    ASSERT_TRUE(eventually([] { return promptShown("Authentication"); })) << "no second passphrase prompt";
    key("Escape");
    ASSERT_TRUE(eventually([&] { return loginCancelled(contents(tab)); })) << contents(tab);
    EXPECT_NE(copiedConnectionLog("locked").find("Login Cancelled"), std::string::npos);

    // Reconnect: the wrong stored passphrase is tried once, then the prompt comes back with "remember"
    // ticked; the right one typed there replaces it and connects.
    ASSERT_TRUE(focusTab("locked"));
    key("ctrl+shift+r");
    ASSERT_TRUE(eventually([] { return promptShown("Authentication"); }))
        << "no prompt after the wrong stored one";
    typeText(Sshd::LockedPassphrase);
    key("Return");
    ASSERT_TRUE(runsCommands(tab, "locked-connected")) << contents(tab);

    // The shell ends; Reconnect connects with the stored passphrase and shows nothing.
    script(App, Scripting + "DoScript", {"exit", "{'Target': <objectpath '" + tab + "'>}"});
    ASSERT_TRUE(eventually([&] { return disconnected(tab); })) << contents(tab);
    ASSERT_TRUE(focusTab("locked"));
    key("ctrl+shift+r");
    EXPECT_TRUE(runsCommands(tab, "locked-reconnected")) << "a prompt or no connection: " << contents(tab);
    EXPECT_FALSE(promptShown("Authentication"));
}

TEST_F(FirstConnection, AWrongPasswordAsksAgainThenEndsWithSshsReason)
{
    static Sshd server(Sshd::Options{.passwordLogin = true});
    ASSERT_TRUE(startShell());
    const auto tab = openLink(link(server, "password"));
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    key("alt+y");
    // ssh asks three times; every password fails on this server.
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        ASSERT_TRUE(eventually([] { return promptShown("Authentication"); }))
            << "no password prompt " << attempt;
        if (attempt == 1)
            screenshot("first-connection-password.png");
        const auto shown = promptWindow("Authentication");
        typeText("wrong " + std::to_string(attempt));
        key("Return");
        ASSERT_TRUE(answered(shown));
    }
    ASSERT_TRUE(eventually([&] { return failed(contents(tab)); })) << contents(tab);
    EXPECT_NE(copiedConnectionLog("password").find("Permission denied"), std::string::npos);
    EXPECT_FALSE(eventually([] { return promptShown("Authentication"); }, std::chrono::seconds(5)))
        << "a failed login was tried again";
}

TEST_F(FirstConnection, EscapeAtThePasswordPromptEndsTheLoginAndReconnectAsksAgain)
{
    static Sshd server(Sshd::Options{.passwordLogin = true});
    ASSERT_TRUE(startShell());
    const auto logged = server.log().size();
    const auto tab = openLink(link(server, "cancelled"));
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    key("alt+y");
    ASSERT_TRUE(eventually([] { return promptShown("Authentication"); })) << "no password prompt";
    const auto shown = promptWindow("Authentication");
    key("Escape");
    ASSERT_TRUE(answered(shown));

    // Nothing more is asked, the tab says why it ended, and the server saw the connection go without a
    // single login tried on it.
    EXPECT_FALSE(eventually([] { return promptShown("Authentication"); }, std::chrono::seconds(5)))
        << "the cancelled prompt was asked again";
    ASSERT_TRUE(eventually([&] { return loginCancelled(contents(tab)); })) << contents(tab);
    EXPECT_FALSE(failed(contents(tab))) << contents(tab);
    screenshot("connect-password-cancelled.png");
    EXPECT_TRUE(server.waitForLog(logged, [](std::string_view said) {
        return said.find("Connection closed") != std::string_view::npos ||
               said.find("Connection reset") != std::string_view::npos;
    })) << server.log().substr(logged);
    EXPECT_EQ(server.log().find("Failed password", logged), std::string::npos) << server.log().substr(logged);
    const auto log = copiedConnectionLog("cancelled");
    EXPECT_NE(log.find("Login Cancelled"), std::string::npos) << log;
    EXPECT_EQ(log.find("Permission denied"), std::string::npos) << log;

    // Reconnect asks again.
    ASSERT_TRUE(focusTab("cancelled"));
    key("ctrl+shift+r");
    EXPECT_TRUE(eventually([] { return promptShown("Authentication"); })) << "Reconnect asked nothing";
    key("Escape");
}

TEST_F(FirstConnection, APasteADroppedConnectionNeverReadIsNotTypedIntoTheNextOne)
{
    static Sshd server;
    importKey(server.key());
    ASSERT_TRUE(startShell());
    const auto tab = openLink(link(server, "dropped", server.key().filename().string()));
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    key("alt+y");
    ASSERT_TRUE(runsCommands(tab, "dropped-connected")) << contents(tab);

    // A command that reads nothing, then a paste of a few megabytes: far more than the server side takes
    // in, so most of it is still on its way when the server side goes. Every line would leave the marker.
    script(App, Scripting + "DoScript", {"sleep 600", "{'Target': <objectpath '" + tab + "'>}"});
    const auto stale = home.path() / "stale-marker";
    const auto pasted = home.path() / "paste.txt";
    {
        std::ofstream out(pasted);
        for (int line = 0; out.tellp() < 4 * 1024 * 1024; ++line)
            out << "touch " << stale.string() << " # STALE-" << line << "\n";
    }
    // xclip serves the clipboard from a child of its own, which holds no pipe of ours.
    const pid_t clip = spawn({"xclip", "-selection", "clipboard", "-i", pasted.string()});
    ASSERT_GT(clip, 0);
    ASSERT_TRUE(eventually([&] { return !alive(clip); }));
    ASSERT_TRUE(focusTab("dropped"));
    key("ctrl+shift+v");
    // The remote terminal echoes what it holds for the sleeping shell: the paste is under way.
    ASSERT_TRUE(eventually([&] { return contents(tab).find("STALE-") != std::string::npos; }))
        << contents(tab);

    ASSERT_GT(server.endSessions(), 0);
    ASSERT_TRUE(eventually([&] { return failed(contents(tab)); })) << contents(tab);
    // The automatic retry connects; a command typed to the new shell runs, and nothing of the paste did.
    const bool reconnected = runsCommands(tab, "dropped-reconnected");
    screenshot("connect-paste-dropped.png");
    EXPECT_FALSE(fs::exists(stale)) << "the dropped connection's paste ran in the next one";
    EXPECT_TRUE(reconnected) << contents(tab);
}

TEST_F(FirstConnection, ARightPasswordRememberedConnectsAndTheNextConnectionAsksNothing)
{
    if (auto why = Sshd::passwordUnavailable())
        GTEST_SKIP() << *why;
    static Sshd server(std::string("velk test password"));
    ASSERT_TRUE(startShell());
    const auto tab = openLink(link(server, "keyring"));
    ASSERT_TRUE(eventually([] { return promptShown("Confirmation"); })) << "no host-key question";
    key("alt+y");
    ASSERT_TRUE(eventually([] { return promptShown("Authentication"); })) << "no password prompt";
    typeText("velk test password");
    key("Tab");
    key("space"); // remember in the keyring
    key("Return");
    ASSERT_TRUE(runsCommands(tab, "keyring-connected")) << contents(tab);

    script(App, Scripting + "DoScript", {"exit", "{'Target': <objectpath '" + tab + "'>}"});
    ASSERT_TRUE(eventually([&] { return disconnected(tab); })) << contents(tab);
    ASSERT_TRUE(focusTab("keyring"));
    key("ctrl+shift+r");
    EXPECT_TRUE(runsCommands(tab, "keyring-reconnected")) << "a prompt or no connection: " << contents(tab);
    EXPECT_FALSE(promptShown("Authentication"));
}

TEST_F(FirstConnection, ARefusedPortShowsSshsReason)
{
    ASSERT_TRUE(startShell());
    // Port 1: nothing listens there on a test machine.
    openLink("velkssh://nobody@127.0.0.1:1?name=closed");
    // The log popover opens inside the screen, holds ssh's line, and closes on a click elsewhere too.
    const auto log = copiedConnectionLog("closed");
    EXPECT_NE(log.find("Connection refused"), std::string::npos) << log;
    auto windows = visibleWindows("^closed$");
    ASSERT_FALSE(windows.empty());
    auto frame = windowGeometry(windows.front());
    ASSERT_TRUE(frame);
    clickAt(frame->x + 100, frame->y + 60);
    auto shown = popover("Connection Log");
    ASSERT_TRUE(shown);
    EXPECT_TRUE(inside(*shown));
    screenshot("first-connection-refused-log.png");
    clickAt(700, 450);
    EXPECT_TRUE(gone("Connection Log")) << "a click elsewhere left the log open";
}

// A profile imported with a ProxyJump to a second sshd on 127.0.0.1: the hop's questions come in windows
// titled with the hop, its failures end the tab as a direct connection's do, with ssh's reason and no
// retry, and a login through it runs a shell.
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
    const auto reason = endReason(copiedConnectionLog("behind"));
    EXPECT_NE(reason.find("[" + jump(second) + "] [" + jump(first) + "] "), std::string::npos) << reason;
    EXPECT_NE(reason.find("Permission denied"), std::string::npos) << reason;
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

// A jump host that ssh refuses to read (it would be a command in the ProxyCommand ssh makes of it) runs
// nothing, and the tab ends with ssh's words once: another attempt would only be refused again.
TEST_F(ThroughAJumpHost, AJumpHostSshRefusesEndsTheTabOnceWithSshsWords)
{
    static Sshd target;
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(openThrough("root@$(id):22", target));
    ASSERT_TRUE(eventually([&] { return failed(contents(tab)); })) << contents(tab);
    EXPECT_FALSE(eventually(
        [&] {
            const auto text = contents(tab);
            return text.find("Abnormal Disconnect", text.find("Abnormal Disconnect") + 1) !=
                   std::string::npos;
        },
        std::chrono::seconds(6)))
        << "a refused option was tried again: " << contents(tab);
    screenshot("jump-host-refused-option.png");
    const auto reason = endReason(copiedConnectionLog("behind"));
    EXPECT_NE(reason.find("invalid hostname"), std::string::npos) << reason;
}

} // namespace
