// The application as a user meets it: the real velk-shell on the desktop of a new user (AppDesktop.hpp).

#include "AppDesktop.hpp"
#include "Sshd.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

namespace
{

namespace fs = std::filesystem;
using namespace e2e::app;

class Application : public AppDesktop
{
};

TEST_F(Application, OpensALocalShellByItsShortcutRunsATypedCommandAndHandsASecondStartOver)
{
    startShell();
    ASSERT_TRUE(fs::exists(helperService()));

    // Ctrl+Shift+N: a window with the default local shell.
    run({"xdotool", "search", "--onlyvisible", "--name", "^Hosts$", "windowfocus", "--sync"});
    run({"xdotool", "key", "ctrl+shift+n"});
    ASSERT_TRUE(eventually([] { return visibleWindows(".").size() >= 2; })) << "no terminal window";
    const auto made = home.path() / "made.txt";
    type("echo typed-by-xdotool > " + made.string());
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(made);
        std::string text;
        return std::getline(in, text) && text == "typed-by-xdotool";
    })) << "the typed command did not write its file";
    screenshot("velk-shell-local-tab.png");

    // A second start hands over to the first and leaves its shell alive.
    auto [status, output] = run({VELK_TEST_SHELL});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(alive(shell));
    const auto again = home.path() / "again.txt";
    type("echo still-here > " + again.string());
    EXPECT_TRUE(eventually([&] { return fs::exists(again) && fs::file_size(again) > 0; }));

    // Closing the last window quits through the quit path: the application ends and so does its helper.
    for (int i = 0; i < 4 && alive(shell) && !visibleWindows(".").empty(); ++i)
    {
        run({"xdotool", "search", "--onlyvisible", "--name", ".", "windowfocus", "--sync"});
        run({"xdotool", "key", "ctrl+shift+w"});
        eventually(
            [&, before = visibleWindows(".").size()] {
                return !alive(shell) || visibleWindows(".").size() < before;
            },
            std::chrono::seconds(10));
    }
    // alive() reaps the process once it has ended, so it is asked again rather than waitpid.
    EXPECT_TRUE(eventually([&] { return !alive(shell); })) << "the application still runs with no window";
    shell = -1;
    const auto service = helperService();
    EXPECT_FALSE(answers(service)) << "the helper still serves after the application quit";
}

// The first line of a file once it has one (a command in the terminal wrote it).
std::optional<std::string> firstLine(const fs::path& file)
{
    std::optional<std::string> line;
    eventually([&] {
        std::ifstream in(file);
        std::string text;
        if (!std::getline(in, text))
            return false;
        line = text;
        return true;
    });
    return line;
}

// Starts `cat -v` into the file in the focused terminal and waits until it runs: keys sent earlier
// would reach the shell's line editor, or a terminal still in its raw mode, instead of cat.
bool catInto(const fs::path& file)
{
    type("cat -v > " + file.string());
    return eventually([&] { return fs::exists(file); });
}

// The keys of a Linux terminal: what the program reads for editing keys, Alt and Shift+Tab, the first
// window's size, Bigger, the tab keys and the focus after a tab closes.
TEST_F(Application, TerminalKeysTabsAndFocusAsOnThisDesktop)
{
    shell = spawn({VELK_TEST_SHELL});
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(eventually([] { return visibleWindows("^Hosts$").size() == 1; })) << "no hosts window";
    run({"xdotool", "search", "--onlyvisible", "--name", "^Hosts$", "windowfocus", "--sync"});
    run({"xdotool", "key", "ctrl+shift+n"});
    ASSERT_TRUE(eventually([] { return visibleWindows(".").size() >= 2; })) << "no terminal window";

    // A first window holds 24 rows of 80 columns, its menu bar and toolbar besides.
    const auto size = home.path() / "size.txt";
    type("stty size > " + size.string());
    EXPECT_EQ(firstLine(size), "24 80");

    // What the program reads: cat -v shows ESC as ^[.
    const auto keys = home.path() / "keys.txt";
    ASSERT_TRUE(catInto(keys));
    run({"xdotool", "key", "--delay", "50", "Home", "End", "ctrl+Left", "alt+b", "shift+Tab", "Return",
         "ctrl+d"});
    EXPECT_EQ(firstLine(keys), "^[[H^[[F^[[1;5D^[b^[[Z");

    // Edit > Undo (Ctrl+Shift+Z) sends the program's undo key, Control-_, for the last typing; Redo
    // (Ctrl+Shift+Alt+Z) types it again.
    const auto undone = home.path() / "undo.txt";
    ASSERT_TRUE(catInto(undone));
    run({"xdotool", "key", "--delay", "50", "a", "b", "ctrl+shift+z", "ctrl+shift+alt+z", "Return",
         "ctrl+d"});
    EXPECT_EQ(firstLine(undone), "ab^_b");

    // Bigger types nothing, and the same window then holds fewer columns.
    const auto bigger = home.path() / "bigger.txt";
    ASSERT_TRUE(catInto(bigger));
    run({"xdotool", "key", "--delay", "50", "ctrl+shift+equal", "x", "Return", "ctrl+d"});
    EXPECT_EQ(firstLine(bigger), "x");
    const auto biggerSize = home.path() / "bigger-size.txt";
    type("stty size > " + biggerSize.string());
    const auto grown = firstLine(biggerSize);
    ASSERT_TRUE(grown);
    EXPECT_LT(std::stoi(grown->substr(grown->find(' ') + 1)), 80) << *grown;

    // A second tab: it has the focus; Ctrl+Page Down goes on to the first (wrapping round).
    const auto inFirst = home.path() / "first.txt";
    type("cat > " + inFirst.string());
    run({"xdotool", "key", "ctrl+shift+t"});
    const auto second = home.path() / "second.txt";
    eventually([&] {
        type("echo in-the-second-tab > " + second.string());
        return eventually([&] { return fs::exists(second); }, std::chrono::seconds(3));
    });
    EXPECT_EQ(firstLine(second), "in-the-second-tab");
    screenshot("velk-shell-keys-two-tabs.png");
    run({"xdotool", "key", "ctrl+Next"});
    type("in-the-first-tab");
    run({"xdotool", "key", "ctrl+d"});
    EXPECT_EQ(firstLine(inFirst), "in-the-first-tab");

    // Closing the first tab leaves the second with the focus in its terminal.
    run({"xdotool", "key", "ctrl+shift+w"});
    const auto after = home.path() / "after-close.txt";
    eventually([&] {
        type("echo typed-after-close > " + after.string());
        return eventually([&] { return fs::exists(after); }, std::chrono::seconds(3));
    });
    EXPECT_EQ(firstLine(after), "typed-after-close");
    screenshot("velk-shell-keys.png");
}

TEST_F(Application, QuitsOnSigtermWithATerminalTabOpen)
{
    startShell();
    run({"xdotool", "search", "--onlyvisible", "--name", "^Hosts$", "windowfocus", "--sync"});
    run({"xdotool", "key", "ctrl+shift+n"});
    ASSERT_TRUE(eventually([] { return visibleWindows(".").size() >= 2; })) << "no terminal window";
    const auto ready = home.path() / "ready.txt";
    type("echo ready > " + ready.string());
    ASSERT_TRUE(eventually([&] { return fs::exists(ready) && fs::file_size(ready) > 0; }));

    // The terminal window closes through its session; the quit must not wait for it to agree.
    ::kill(shell, SIGTERM);
    // alive() reaps the process once it has ended, so it is asked again rather than waitpid.
    EXPECT_TRUE(eventually([&] { return !alive(shell); }))
        << "the application stayed up after SIGTERM with a tab open";
    shell = -1;
    EXPECT_FALSE(answers(helperService()));
}

// A script's text without a target goes to a new local shell, on the first call: it is kept until the
// shell has started, not written into a session that cannot take it yet.
TEST_F(Application, AScriptWithoutATargetRunsInANewLocalShell)
{
    startShell();
    const auto made = home.path() / "untargeted.txt";
    ASSERT_TRUE(script("/io/velkssh/shell_beta", "io.velkssh.shell_beta.Scripting.DoScript",
                       {"touch " + made.string(), "{}"}));
    EXPECT_TRUE(eventually([&] { return fs::exists(made); })) << "the text did not reach the new shell";
    screenshot("velk-shell-script-without-target.png");
}

// The Preferences item's shortcut (Ctrl+Shift+comma) opens the one preferences window.
TEST_F(Application, PreferencesShortcutOpensThePreferencesWindow)
{
    startShell();
    run({"xdotool", "search", "--onlyvisible", "--name", "^Hosts$", "windowfocus", "--sync"});
    run({"xdotool", "key", "ctrl+shift+comma"});
    ASSERT_TRUE(eventually([] { return visibleWindows("^Preferences$").size() == 1; }))
        << "no preferences window";
    screenshot("velk-shell-preferences.png");
    run({"xdotool", "search", "--onlyvisible", "--name", "^Hosts$", "windowfocus", "--sync"});
    run({"xdotool", "key", "ctrl+shift+comma"});
    EXPECT_FALSE(
        eventually([] { return visibleWindows("^Preferences$").size() > 1; }, std::chrono::seconds(1)))
        << "a second preferences window";
}

} // namespace

namespace
{

TEST_F(Application, LinksOfASecondStartAndScriptsOverTheBusReachTheRunningInstance)
{
    const std::string app = "/io/velkssh/shell_beta";
    const std::string scripting = "io.velkssh.shell_beta.Scripting.";
    const std::string windowInterface = "io.velkssh.shell_beta.Window.";
    // A throwaway sshd on 127.0.0.1; its key and host where the application keeps them.
    static worker::testing::Sshd server;
    const auto group = appGroup();
    fs::create_directories(group / ".ssh" / "privatekey");
    fs::permissions(group, fs::perms::owner_all);
    const auto key = group / ".ssh" / "privatekey" / server.key().filename();
    fs::copy_file(server.key(), key, fs::copy_options::overwrite_existing);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(group / ".ssh" / "known_hosts") << server.knownHostsLine();

    startShell();

    // A link given to a second start opens its tab in the lone hosts window, and the tab connects.
    const auto link = "velkssh://" + server.user() + "@127.0.0.1:" + std::to_string(server.port()) +
                      "?name=t&VkPrivateKeyName=" + server.key().filename().string();
    EXPECT_EQ(run({VELK_TEST_SHELL, link}).first, 0);
    std::string hostsWindow;
    ASSERT_TRUE(eventually([&] {
        auto windows = script(app, scripting + "Windows");
        if (!windows || windows->find("/windows/") == std::string::npos)
            return false;
        hostsWindow = objectPathIn(*windows);
        auto rows = script(hostsWindow, windowInterface + "Rows");
        return rows && rows->find("int64 0") == std::string::npos;
    })) << "the link opened no terminal in the hosts window";
    // Typed until the remote shell is there to run it (text sent before it is dropped).
    const auto linked = home.path() / "linked.txt";
    bool ran = false;
    for (int attempt = 0; attempt < 30 && !ran; ++attempt)
    {
        script(app, scripting + "DoScript",
               {"touch " + linked.string(), "{'Target': <objectpath '" + hostsWindow + "'>}"});
        ran = eventually([&] { return fs::exists(linked); }, std::chrono::seconds(1));
    }
    EXPECT_TRUE(ran) << "the link's tab did not connect to the test sshd";

    // Profiles: a taken name gets the next number.
    const std::string web = "{'ProfileName': <'web'>, 'User': <'admin'>, 'Address': <'example'>}";
    EXPECT_EQ(script(app, scripting + "CreateSSHProfile", {web}), "('web',)\n");
    EXPECT_EQ(script(app, scripting + "CreateSSHProfile", {web}), "('web 2',)\n");
    // Bad arguments are refused with an error and make nothing: no blank profile, no ssh option in an
    // address.
    for (const auto* bad :
         {"{'ProfileName': <7>, 'User': <'admin'>, 'Address': <'example'>}",
          "{'ProfileName': <''>, 'User': <''>, 'Address': <''>}",
          "{'ProfileName': <'x'>, 'User': <'admin'>, 'Address': <'host -oProxyCommand=x'>}"})
        EXPECT_FALSE(script(app, scripting + "CreateSSHProfile", {bad})) << bad;
    EXPECT_EQ(script(app, scripting + "Profiles").value_or("").find("'x'"), std::string::npos);

    // A local shell window, typed into once its shell is up; what it printed reads back.
    auto opened = script(app, scripting + "OpenShell", {"{}"});
    ASSERT_TRUE(opened);
    const auto window = objectPathIn(*opened);
    ASSERT_EQ(window.rfind(app + "/windows/", 0), 0U) << *opened;
    ASSERT_TRUE(eventually([&] {
        auto contents = script(window, windowInterface + "Contents");
        return contents && contents->find_first_not_of("(', )\n") != std::string::npos;
    })) << "the shell printed nothing";
    const auto made = home.path() / "scripted.txt";
    ASSERT_TRUE(script(app, scripting + "DoScript",
                       {"touch " + made.string(), "{'Target': <objectpath '" + window + "'>}"}));
    EXPECT_TRUE(eventually([&] { return fs::exists(made); })) << "the scripted command did not run";
    EXPECT_TRUE(eventually([&] {
        auto contents = script(window, windowInterface + "Contents");
        return contents && contents->find("touch " + made.string()) != std::string::npos;
    }));

    // A script for a window that is not there runs nowhere: no new tab or window takes it.
    const auto windowsBefore = script(app, scripting + "Windows");
    const auto stray = home.path() / "stray.txt";
    EXPECT_FALSE(script(app, scripting + "DoScript",
                        {"touch " + stray.string(), "{'Target': <objectpath '" + app + "/windows/99'>}"}));
    EXPECT_EQ(script(app, scripting + "Windows"), windowsBefore);
    EXPECT_FALSE(fs::exists(stray));

    // The desktop entry's New Window action, from a second start: a hosts window of the running one.
    EXPECT_TRUE(visibleWindows("^Hosts$").empty());
    EXPECT_EQ(run({VELK_TEST_SHELL, "--action", "new-window"}).first, 0);
    EXPECT_TRUE(eventually([] { return visibleWindows("^Hosts$").size() == 1; })) << "no new hosts window";
}

} // namespace
