// The application as a user meets it: the real velk-shell in temporary XDG folders on a virtual display
// (Xvfb) with a session bus of its own (dbus-daemon), keys typed with xdotool, a screenshot kept in
// build/artifacts/. Every wait is for an event (a file, a window, a process), bounded by a deadline.

#include "Sshd.hpp"

#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{

namespace fs = std::filesystem;
constexpr std::chrono::seconds Patience{30};

template <class Done>
bool eventually(Done done, std::chrono::milliseconds patience = Patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::poll(nullptr, 0, 20);
    }
    return true;
}

// Starts a program with the current environment; stdout to `out` when given.
pid_t spawn(const std::vector<std::string>& arguments, int out = -1)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (out >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a program to its end and returns its status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& arguments)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return {-1, {}};
    const pid_t pid = spawn(arguments, pipe[1]);
    ::close(pipe[1]);
    std::string output;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(pipe[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(got));
    ::close(pipe[0]);
    int status = 0;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    return {pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Reads one line a starting program writes to the descriptor it was given (Xvfb's display number,
// dbus-daemon's address).
std::optional<std::string> readLine(int fd)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char c;
        if (::read(fd, &c, 1) != 1)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
    return std::nullopt;
}

// Whether something accepts connections on the Unix socket.
bool answers(const fs::path& socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.string().copy(address.sun_path, sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

bool alive(pid_t pid) { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    if (!eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(10)))
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

std::vector<std::string> visibleWindows(const std::string& name)
{
    auto [status, output] = run({"xdotool", "search", "--onlyvisible", "--name", name});
    std::vector<std::string> ids;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            ids.push_back(line);
    return ids;
}

class Application : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        runtime = home.path() / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        home.env().set("XDG_RUNTIME_DIR", runtime.string());
        home.env().set("QT_QPA_PLATFORM", "xcb");

        int display[2];
        ASSERT_EQ(::pipe(display), 0);
        xvfb = spawn({"Xvfb", "-displayfd", std::to_string(display[1]), "-screen", "0", "1024x700x24",
                      "-nolisten", "tcp"});
        ::close(display[1]);
        auto number = readLine(display[0]);
        ::close(display[0]);
        ASSERT_TRUE(number) << "Xvfb did not start";
        home.env().set("DISPLAY", ":" + *number);

        int address[2];
        ASSERT_EQ(::pipe(address), 0);
        bus =
            spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(address[1])});
        ::close(address[1]);
        auto busAddress = readLine(address[0]);
        ::close(address[0]);
        ASSERT_TRUE(busAddress) << "dbus-daemon did not start";
        home.env().set("DBUS_SESSION_BUS_ADDRESS", *busAddress);
    }

    void TearDown() override
    {
        stop(shell);
        stop(bus);
        stop(xvfb);
    }

    // Types a command line into the focused window and presses Return.
    static void type(const std::string& line)
    {
        run({"xdotool", "type", "--delay", "5", line});
        run({"xdotool", "key", "Return"});
    }

    void screenshot(const std::string& name)
    {
        static int argc = 1;
        static char program[] = "app-e2e-tests";
        static char* argv[] = {program, nullptr};
        // A display connection of our own, closed again before the display goes away.
        QImage image;
        {
            QGuiApplication application(argc, argv);
            auto* screen = QGuiApplication::primaryScreen();
            ASSERT_NE(screen, nullptr);
            image = screen->grabWindow(0).toImage();
        }
        ASSERT_FALSE(image.isNull());
        fs::create_directories(VELK_TEST_ARTIFACTS);
        ASSERT_TRUE(
            image.save(QString::fromStdString((fs::path(VELK_TEST_ARTIFACTS) / name).string()), "PNG"));
    }

    velk::test::TempHome home;
    fs::path runtime;
    pid_t xvfb = -1, bus = -1, shell = -1;
};

TEST_F(Application, OpensALocalShellByItsShortcutRunsATypedCommandAndHandsASecondStartOver)
{
    shell = spawn({VELK_TEST_SHELL});
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(eventually([] { return visibleWindows("^Hosts$").size() == 1; })) << "no hosts window";
    ASSERT_TRUE(fs::exists(runtime / "velk" / "Q7RM2XZK4P.io.velkssh.VelkHelperBeta"));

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
    EXPECT_TRUE(eventually([&] { return ::waitpid(shell, nullptr, WNOHANG) == shell; }))
        << "the application still runs with no window";
    shell = -1;
    const auto service = runtime / "velk" / "Q7RM2XZK4P.io.velkssh.VelkHelperBeta";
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

    // A first window is 80 columns wide (its height still comes out a row short of 24 here).
    const auto size = home.path() / "size.txt";
    type("stty size > " + size.string());
    const auto first = firstLine(size);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->substr(first->find(' ') + 1), "80") << *first;

    // What the program reads: cat -v shows ESC as ^[.
    const auto keys = home.path() / "keys.txt";
    type("cat -v > " + keys.string());
    run({"xdotool", "key", "--delay", "50", "Home", "End", "ctrl+Left", "alt+b", "shift+Tab", "Return",
         "ctrl+d"});
    EXPECT_EQ(firstLine(keys), "^[[H^[[F^[[1;5D^[b^[[Z");

    // Bigger types nothing, and the same window then holds fewer columns.
    const auto bigger = home.path() / "bigger.txt";
    type("cat -v > " + bigger.string());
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
    shell = spawn({VELK_TEST_SHELL});
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(eventually([] { return visibleWindows("^Hosts$").size() == 1; })) << "no hosts window";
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
    EXPECT_FALSE(answers(runtime / "velk" / "Q7RM2XZK4P.io.velkssh.VelkHelperBeta"));
}

// The Preferences item's shortcut (Ctrl+Shift+comma) opens the one preferences window.
TEST_F(Application, PreferencesShortcutOpensThePreferencesWindow)
{
    shell = spawn({VELK_TEST_SHELL});
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(eventually([] { return visibleWindows("^Hosts$").size() == 1; })) << "no hosts window";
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

// A call with gdbus, as a script would make it; its printed answer, or none when the call failed.
std::optional<std::string> script(const std::string& object, const std::string& method,
                                  const std::vector<std::string>& arguments = {})
{
    std::vector<std::string> command{"gdbus",         "call", "--session", "--dest", "io.velkssh.shell-beta",
                                     "--object-path", object, "--method",  method};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto [status, output] = run(command);
    if (status != 0)
        return std::nullopt;
    return output;
}

// The object path inside "(objectpath '/…',)".
std::string objectPathIn(const std::string& answer)
{
    const auto start = answer.find('\'');
    const auto end = answer.find('\'', start + 1);
    return start == std::string::npos || end == std::string::npos ? std::string()
                                                                  : answer.substr(start + 1, end - start - 1);
}

TEST_F(Application, LinksOfASecondStartAndScriptsOverTheBusReachTheRunningInstance)
{
    const std::string app = "/io/velkssh/shell_beta";
    const std::string scripting = "io.velkssh.shell_beta.Scripting.";
    const std::string windowInterface = "io.velkssh.shell_beta.Window.";
    // A throwaway sshd on 127.0.0.1; its key and host where the application keeps them.
    static worker::testing::Sshd server;
    const auto group = home.data() / "Q7RM2XZK4P.io.velkssh.ssh";
    fs::create_directories(group / ".ssh" / "privatekey");
    fs::permissions(group, fs::perms::owner_all);
    const auto key = group / ".ssh" / "privatekey" / server.key().filename();
    fs::copy_file(server.key(), key, fs::copy_options::overwrite_existing);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(group / ".ssh" / "known_hosts") << server.knownHostsLine();

    shell = spawn({VELK_TEST_SHELL});
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(eventually([] { return visibleWindows("^Hosts$").size() == 1; })) << "no hosts window";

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
