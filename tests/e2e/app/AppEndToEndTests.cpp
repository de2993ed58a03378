// The application as a user meets it: the real velk-shell on the desktop of a new user (AppDesktop.hpp).

#include "AppDesktop.hpp"
#include "Sshd.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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
    ASSERT_TRUE(startShell());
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

// The pid of the running process whose command line is `words`; 0 when there is none.
pid_t runningProcess(const std::vector<std::string>& words)
{
    std::string wanted;
    for (const auto& word : words)
        wanted += word + '\0';
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error))
    {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry.path() / "cmdline");
        const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::ifstream stat(entry.path() / "stat");
        const std::string status((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto state = status.rfind(") ");
        if (line == wanted && state != std::string::npos && status.compare(state + 2, 1, "Z") != 0)
            return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// Ctrl+Shift+W closes a local tab: the shell and its own jobs end with it; a job the user disowned or
// started with nohup goes on running, as after closing any terminal.
TEST_F(Application, ClosingALocalTabLeavesDisownedAndNohupJobsRunning)
{
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(focus("^Hosts$"));
    key("ctrl+shift+n");
    ASSERT_TRUE(eventually([] { return visibleWindows(".").size() >= 2; })) << "no terminal window";
    type("sleep 7771 & disown; nohup sleep 7772 & sleep 7773 &");
    pid_t disowned = 0, nohup = 0, job = 0;
    ASSERT_TRUE(eventually([&] {
        disowned = runningProcess({"sleep", "7771"});
        nohup = runningProcess({"sleep", "7772"});
        job = runningProcess({"sleep", "7773"});
        return disowned && nohup && job;
    })) << "the jobs did not start";
    struct Cleanup
    {
        std::vector<pid_t> pids;
        ~Cleanup()
        {
            for (pid_t pid : pids)
                ::kill(pid, SIGKILL);
        }
    } cleanup{{disowned, nohup, job}};
    screenshot("velk-shell-local-tab-jobs.png");

    const auto windows = visibleWindows(".").size();
    key("ctrl+shift+w");
    ASSERT_TRUE(eventually([&] { return visibleWindows(".").size() < windows; })) << "the tab stayed";
    screenshot("velk-shell-local-tab-closed.png");
    EXPECT_TRUE(eventually([&] {
        return runningProcess({"sleep", "7773"}) == 0;
    })) << "the shell's own job outlived the tab";
    EXPECT_EQ(runningProcess({"sleep", "7771"}), disowned) << "the disowned job ended with the tab";
    EXPECT_EQ(runningProcess({"sleep", "7772"}), nohup) << "the nohup job ended with the tab";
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
    ASSERT_TRUE(startShell());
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
    ASSERT_TRUE(startShell());
    const auto made = home.path() / "untargeted.txt";
    ASSERT_TRUE(script("/io/velkssh/shell_beta", "io.velkssh.shell_beta.Scripting.DoScript",
                       {"touch " + made.string(), "{}"}));
    EXPECT_TRUE(eventually([&] { return fs::exists(made); })) << "the text did not reach the new shell";
    screenshot("velk-shell-script-without-target.png");
}

// The Preferences item's shortcut (Ctrl+Shift+comma) opens the one preferences window.
TEST_F(Application, PreferencesShortcutOpensThePreferencesWindow)
{
    ASSERT_TRUE(startShell());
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

// Everything the shell output folder holds, its files one after the other.
std::string savedOutput(const fs::path& folder)
{
    std::string all;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    {
        if (!it->is_regular_file())
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

// Preferences ▸ Save shell output to files: a tab's output lands in the default folder as it came,
// control sequences and all; with readable text switched on in the open session, without them.
TEST_F(Application, ShellOutputSavedFromThePreferencesAsItCameThenAsReadableText)
{
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(focus("^Hosts$"));
    key("ctrl+shift+comma");
    ASSERT_TRUE(eventually([] { return visibleWindows("^Preferences$").size() == 1; }))
        << "no preferences window";
    // The General pane opens with its tab bar focused; "Save shell output to files" is the tenth stop on
    // from there (a box that does not tick shows as no saved output below).
    ASSERT_TRUE(focus("^Preferences$"));
    for (int i = 0; i < 10; ++i)
        key("Tab");
    key("space");

    ASSERT_TRUE(focus("^Hosts$"));
    key("ctrl+shift+n");
    ASSERT_TRUE(eventually([] {
        const auto title = focusedWindowTitle();
        return !title.empty() && title != "Hosts" && title != "Preferences";
    })) << "no terminal window";
    // Its title follows the shell; its window stays.
    const auto focused = run({"xdotool", "getwindowfocus"}).second;
    const auto terminalWindow = focused.substr(0, focused.find('\n'));
    // Bold, so that the bytes as they came and the readable text differ.
    type(R"(printf '\033[1mraw-%d\033[0m\n' 42)");
    const auto folder = appGroup() / "Logs";
    ASSERT_TRUE(eventually([&] { return savedOutput(folder).find("\x1b[1mraw-42") != std::string::npos; }))
        << "no output saved under " << folder << ":\n"
        << savedOutput(folder);

    // Readable text on, the session still open: the focus is still on the first box, the second is next.
    ASSERT_TRUE(focus("^Hosts$"));
    key("ctrl+shift+comma");
    ASSERT_TRUE(focus("^Preferences$"));
    key("Tab");
    key("space");
    screenshot("velk-shell-preferences-shell-output.png");
    ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", terminalWindow}).first, 0);
    type(R"(printf '\033[1mreadable-%d\033[0m\n' 42)");
    EXPECT_TRUE(eventually([&] { return savedOutput(folder).find("\nreadable-42") != std::string::npos; }))
        << "no readable text saved after the switch:\n"
        << savedOutput(folder);
    EXPECT_EQ(savedOutput(folder).find("\x1b[1mreadable-42"), std::string::npos) << savedOutput(folder);
    screenshot("velk-shell-shell-output-tab.png");
}

} // namespace

namespace
{

// The test sshd's key and host where the application keeps them.
void trustTestSshd(const worker::testing::Sshd& server, const fs::path& group)
{
    fs::create_directories(group / ".ssh" / "privatekey");
    fs::permissions(group, fs::perms::owner_all);
    const auto key = group / ".ssh" / "privatekey" / server.key().filename();
    fs::copy_file(server.key(), key, fs::copy_options::overwrite_existing);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(group / ".ssh" / "known_hosts") << server.knownHostsLine();
}

TEST_F(Application, LinksOfASecondStartAndScriptsOverTheBusReachTheRunningInstance)
{
    const std::string app = "/io/velkssh/shell_beta";
    const std::string scripting = "io.velkssh.shell_beta.Scripting.";
    const std::string windowInterface = "io.velkssh.shell_beta.Window.";
    // A throwaway sshd on 127.0.0.1; its key and host where the application keeps them.
    static worker::testing::Sshd server;
    trustTestSshd(server, appGroup());

    ASSERT_TRUE(startShell());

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

    // A local shell window, sent a command at once, while its shell may still be starting: the command is
    // kept until the shell takes it, and what the shell echoed reads back.
    auto opened = script(app, scripting + "OpenShell", {"{}"});
    ASSERT_TRUE(opened);
    const auto window = objectPathIn(*opened);
    ASSERT_EQ(window.rfind(app + "/windows/", 0), 0U) << *opened;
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

namespace
{

// A desktop without a desktop environment: xdg-open's generic launcher reads the entry that
// scripts/install-desktop-entry wrote and runs its Exec line, whose link reaches the running instance.
TEST_F(Application, ALinkOpenedWithXdgOpenWithoutADesktopEnvironmentConnects)
{
    if (run({"sh", "-c", "command -v xdg-open && command -v xdg-mime"}).first != 0)
        GTEST_SKIP() << "xdg-utils is not installed";
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "KDE_FULL_SESSION", "XDG_SESSION_DESKTOP", "BROWSER"})
        home.env().unset(name);
    static worker::testing::Sshd server;
    trustTestSshd(server, appGroup());

    const auto [installed, said] = run({VELK_TEST_INSTALL_ENTRY, VELK_TEST_SHELL});
    ASSERT_EQ(installed, 0) << said;
    std::ifstream entry(home.data() / "applications" / "io.velkssh.shell-beta.desktop");
    std::string line;
    while (std::getline(entry, line) && line.rfind("Exec=", 0) != 0)
    {
    }
    EXPECT_EQ(line, std::string("Exec=") + VELK_TEST_SHELL + " %U") << "a path that needs no quotes got them";

    ASSERT_TRUE(startShell());
    const std::string app = "/io/velkssh/shell_beta";
    const std::string scripting = "io.velkssh.shell_beta.Scripting.";
    const auto link = "velkssh://" + server.user() + "@127.0.0.1:" + std::to_string(server.port()) +
                      "?name=opened&VkPrivateKeyName=" + server.key().filename().string();
    const auto [status, output] = run({"xdg-open", link});
    EXPECT_EQ(status, 0) << output;
    // The link's window connects: a command sent to the windows runs over ssh (only a shell the test's sshd
    // started has SSH_CONNECTION) in one of them.
    const auto linked = home.path() / "xdg-opened.txt";
    const auto command = "[ -n \"$SSH_CONNECTION\" ] && touch " + linked.string();
    bool ran = false;
    for (int attempt = 0; attempt < 30 && !ran; ++attempt)
    {
        auto windows = script(app, scripting + "Windows");
        if (windows)
            for (std::size_t at = windows->find("/windows/"); at != std::string::npos;
                 at = windows->find("/windows/", at + 1))
            {
                const auto start = windows->rfind('\'', at) + 1;
                const auto path = windows->substr(start, windows->find('\'', at) - start);
                script(app, scripting + "DoScript", {command, "{'Target': <objectpath '" + path + "'>}"});
            }
        ran = eventually([&] { return fs::exists(linked); }, std::chrono::seconds(1));
    }
    EXPECT_TRUE(ran) << "the link opened with xdg-open did not connect to the test sshd";
    screenshot("velk-shell-xdg-open-link.png");
}

} // namespace

namespace
{

// The stored frame of the main window, as the user defaults file holds it; empty without one.
std::string storedMainWindowFrame(const fs::path& config)
{
    std::ifstream in(config / "io.velkssh.shell-beta" / "io.velkssh.shell-beta.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string key = "\"NSWindow Frame ";
    const auto at = text.find(key);
    if (at == std::string::npos)
        return {};
    const auto colon = text.find(':', at);
    const auto start = text.find('"', colon) + 1;
    return text.substr(start, text.find('"', start) - start);
}

// The hosts window opens where it was left: its stored frame does not creep at each start, with a window
// manager that draws frames (when one is installed) as without.
TEST_F(Application, TheStoredFrameStaysPutOverRestarts)
{
    const bool framed = startWindowManager();
    std::vector<std::string> frames;
    for (int start = 0; start < 4; ++start)
    {
        ASSERT_TRUE(startShell());
        ASSERT_TRUE(focus("^Hosts$"));
        key("ctrl+shift+q");
        ASSERT_TRUE(eventually([&] { return !alive(shell); })) << "the application did not quit";
        shell = -1;
        frames.push_back(storedMainWindowFrame(home.data().parent_path() / "config"));
        ASSERT_FALSE(frames.back().empty()) << "no frame stored";
    }
    for (std::size_t start = 1; start < frames.size(); ++start)
        EXPECT_EQ(frames[start], frames[0]) << "start " << start + 1 << (framed ? " (window manager)" : "");
}

// A terminal's grid stays 24 rows of 80 columns when a second tab brings the tab bar and when closing it
// takes the bar away again. (No window manager: the grown frame would not fit the small screen.)
TEST_F(Application, TheGridKeepsItsSizeWhenTheTabBarComesAndGoes)
{
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(focus("^Hosts$"));
    key("ctrl+shift+n");
    ASSERT_TRUE(eventually([] { return visibleWindows(".").size() >= 2; })) << "no terminal window";
    const auto size = [&](const std::string& name) {
        const auto file = home.path() / (name + ".txt");
        std::optional<std::string> line;
        eventually([&] {
            type("stty size > " + file.string());
            line = firstLine(file);
            return line.has_value();
        });
        return line.value_or("nothing");
    };
    EXPECT_EQ(size("alone"), "24 80");
    key("ctrl+shift+t");
    EXPECT_EQ(size("second-tab"), "24 80") << "the tab bar took a row";
    key("ctrl+Next");
    EXPECT_EQ(size("first-tab"), "24 80") << "the tab bar took a row";
    screenshot("velk-shell-grid-two-tabs.png");
    key("ctrl+Next");
    key("ctrl+shift+w");
    EXPECT_EQ(size("alone-again"), "24 80") << "the terminal did not take the tab bar's room back";
    screenshot("velk-shell-grid-alone-again.png");
}

// How much of `after` shows `before` moved down by some offset in the rectangle: the best share of equal
// pixels over offsets 0 to 60.
double bestMatchMovedDown(const QImage& before, const QImage& after, const QRect& area)
{
    double best = 0;
    for (int dy = 0; dy <= 60; ++dy)
    {
        long same = 0, all = 0;
        for (int y = area.top(); y <= area.bottom() && y + dy < after.height(); y += 2)
            for (int x = area.left(); x <= area.right(); x += 2)
            {
                ++all;
                same += before.pixel(x, y) == after.pixel(x, y + dy);
            }
        if (all > 0)
            best = std::max(best, static_cast<double>(same) / static_cast<double>(all));
    }
    return best;
}

// Hosts ▸ Connect in New Tab on Local Default, staying on the Hosts tab: the list shows with nothing of
// the terminal drawn through it, and the Ctrl+Shift menu shortcuts still work from it.
TEST_F(Application, ABackgroundTerminalTabLeavesTheHostsListAndItsShortcutsAlone)
{
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(focus("^Hosts$"));
    const auto hosts = windowGeometry(visibleWindows("^Hosts$").front());
    ASSERT_TRUE(hosts);
    const QImage before = screenshot("velk-shell-hosts-alone.png");
    // The first row (Local Default) is selected; Hosts ▸ Connect in New Tab is the menu's fifth item.
    key("alt+o");
    for (int i = 0; i < 4; ++i)
        key("Down");
    key("Return");
    const std::string app = "/io/velkssh/shell_beta";
    ASSERT_TRUE(eventually([&] {
        const auto windows = script(app, "io.velkssh.shell_beta.Scripting.Windows").value_or("");
        return windows.find("/windows/") != windows.rfind("/windows/");
    })) << "no terminal tab";
    ASSERT_TRUE(eventually([] { return focusedWindowTitle() == "Hosts"; })) << "the new tab was selected";
    const QImage after = screenshot("velk-shell-hosts-background-tab.png");
    // The list part of the window (below its menu bar and toolbar) shows as before, only lower by the tab
    // strip.
    const QRect list(hosts->x + 10, hosts->y + 80, hosts->width - 20, std::min(hosts->height - 120, 300));
    EXPECT_GT(bestMatchMovedDown(before, after, list), 0.97) << "the background tab shows through the list";

    // Each Ctrl+Shift menu shortcut reaches its item from the Hosts tab.
    struct Shortcut
    {
        const char* keys;
        const char* window;
    };
    // New Window (Ctrl+Shift+H) last: it makes a second window titled Hosts.
    for (const auto& shortcut :
         {Shortcut{"ctrl+shift+comma", "^Preferences$"}, Shortcut{"ctrl+shift+l", "^Transfers$"},
          Shortcut{"ctrl+shift+n", "."}, Shortcut{"ctrl+shift+h", "^Hosts$"}})
    {
        const auto shown = visibleWindows(shortcut.window).size();
        ASSERT_TRUE(focus("^Hosts$"));
        key(shortcut.keys);
        EXPECT_TRUE(eventually([&] { return visibleWindows(shortcut.window).size() > shown; }))
            << shortcut.keys << " did nothing";
        screenshot(std::string("velk-shell-background-tab-") + shortcut.keys + ".png");
        key("Escape");
    }
}

} // namespace
