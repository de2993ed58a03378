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

    // Closing every window leaves the application running; a start then shows a hosts window.
    for (int i = 0; i < 4 && !visibleWindows(".").empty(); ++i)
    {
        run({"xdotool", "search", "--onlyvisible", "--name", ".", "windowfocus", "--sync"});
        run({"xdotool", "key", "ctrl+shift+w"});
        eventually([&, before = visibleWindows(".").size()] { return visibleWindows(".").size() < before; },
                   std::chrono::seconds(10));
    }
    ASSERT_TRUE(visibleWindows(".").empty());
    EXPECT_TRUE(alive(shell));
    EXPECT_EQ(run({VELK_TEST_SHELL}).first, 0);
    EXPECT_TRUE(eventually([] { return visibleWindows("^Hosts$").size() == 1; }))
        << "no hosts window after reopen";

    // SIGTERM takes the quit path: the application ends and so does its helper.
    ::kill(shell, SIGTERM);
    EXPECT_TRUE(eventually([&] { return ::waitpid(shell, nullptr, WNOHANG) == shell; }));
    shell = -1;
    const auto service = helperService();
    EXPECT_FALSE(answers(service)) << "the helper still serves after the application quit";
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
    EXPECT_TRUE(eventually([&] { return ::waitpid(shell, nullptr, WNOHANG) == shell; }))
        << "the application stayed up after SIGTERM with a tab open";
    shell = -1;
    EXPECT_FALSE(answers(helperService()));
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
    EXPECT_EQ(script(app, scripting + "CreateSSHProfile", {"{'ProfileName': <7>}"}), "('',)\n");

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

    // The desktop entry's New Window action, from a second start: a hosts window of the running one.
    EXPECT_TRUE(visibleWindows("^Hosts$").empty());
    EXPECT_EQ(run({VELK_TEST_SHELL, "--action", "new-window"}).first, 0);
    EXPECT_TRUE(eventually([] { return visibleWindows("^Hosts$").size() == 1; })) << "no new hosts window";
}

} // namespace
