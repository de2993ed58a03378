/*
 * Starts and drives a throwaway X desktop for end-to-end tests, and the programs tests use to act
 * on it. Free helpers start children with posix_spawnp, run them to their end under one deadline
 * while capturing standard output, and wrap xdotool and gdbus calls. AppDesktop::SetUp starts
 * Xvfb, then dbus-daemon, then gnome-keyring, and sets the variables that point at each through
 * home.env() before the next one starts. startShell, startWindowManager, useFonts and screenshot
 * then work on that desktop. TearDown ends every process through stop(), which sets each pid to
 * -1, so a process that was never started or was already stopped is skipped.
 */
#include "AppDesktop.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <fontconfig/fontconfig.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp is given this process's environment as it stands at each spawn.
extern char** environ;

namespace e2e::app
{

namespace
{

// Returns -1 when posix_spawnp reports failure. A negative `in` or `out` leaves the child's
// standard input or output the same as this process's.
pid_t spawnWith(const std::vector<std::string>& arguments, int in, int out)
{
    // The pointers borrow from `arguments`, which outlive the spawn; exec's signature wants char*,
    // hence the const_cast.
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // Callers pass O_CLOEXEC pipe ends; the copy dup2 makes on 0 or 1 does not carry
    // close-on-exec, so it is the only copy the child keeps.
    if (in >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Reads one line a starting program writes to the descriptor it was given (Xvfb's display number,
// dbus-daemon's address).
std::optional<std::string> readLine(int fd)
{
    // Reads one byte at a time so nothing after the newline is taken from the pipe. Returns none
    // on end of file, on a read error or at the deadline; text without a final newline is dropped.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd ready{fd, POLLIN, 0};
        // A 100 ms timeout or an interrupted poll just loops, and the deadline is checked again at
        // the top.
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

// The first of the desktop's programs that is not on PATH, with the package that has it.
std::optional<std::string> missingProgram()
{
    // Program name and the package to name in the skip message.
    static const std::pair<const char*, const char*> Needed[] = {
        {"Xvfb", "xvfb"},      {"xdotool", "xdotool"},      {"dbus-daemon", "dbus"},
        {"dbus-send", "dbus"}, {"gdbus", "libglib2.0-bin"}, {"gnome-keyring-daemon", "gnome-keyring"},
    };
    const char* path = std::getenv("PATH");
    for (const auto& [program, package] : Needed)
    {
        bool found = false;
        // An unset PATH is read as empty, so the first program is reported missing. Empty entries
        // are skipped: "/usr/bin::/bin" checks /usr/bin/Xvfb, then /bin/Xvfb.
        std::istringstream folders(path ? path : "");
        for (std::string folder; !found && std::getline(folders, folder, ':');)
            found = !folder.empty() && ::access((fs::path(folder) / program).c_str(), X_OK) == 0;
        if (!found)
            return std::string("no ") + program + " on this machine (" + package + ")";
    }
    return std::nullopt;
}

std::string trimmed(std::string text)
{
    // Drops only trailing newlines and spaces: "Hosts \n" becomes "Hosts".
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

// `done` is checked before the deadline, so it runs at least once even with zero patience, and a
// condition that already holds returns without sleeping. poll on no descriptors serves as a 20 ms
// sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience)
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

// Standard input stays this process's.
pid_t spawn(const std::vector<std::string>& arguments, int out) { return spawnWith(arguments, -1, out); }

std::pair<int, std::string> run(const std::vector<std::string>& arguments)
{
    // O_CLOEXEC keeps the read end out of the child; the write end reaches it only through dup2.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return {-1, {}};
    // The parent's write end must close before reading, or read never sees end of file and the
    // loop waits out the deadline. A failed spawn gives -1, immediate end of file, and the result
    // {-1, ""}.
    const pid_t pid = spawn(arguments, pipe[1]);
    ::close(pipe[1]);
    // A program that does not end is ended after the patience (xdotool's --sync waits for as long as a
    // window does not change), so the test fails instead of waiting on.
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    std::string output;
    for (;;)
    {
        // Recomputed on each pass, so all the reads together stay within one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{pipe[0], POLLIN, 0};
        // A deadline already passed counts as a timeout, which ends reading.
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        // On a timeout or a poll error the output read so far is kept.
        if (polled <= 0)
            break;
        char buffer[512];
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
        // Zero means every write end has closed, including any held by processes the child
        // started.
        if (got <= 0)
            break;
        output.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipe[0]);
    int status = 0;
    if (pid > 0)
    {
        // Its output closed, the program is ending: it has the rest of the patience, then it is ended.
        while (::waitpid(pid, &status, WNOHANG) == 0)
        {
            // After the deadline the child is killed and reaped with a blocking wait; its status
            // then shows a signal, so the result is -1.
            if (std::chrono::steady_clock::now() >= deadline)
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            ::poll(nullptr, 0, 1);
        }
    }
    // Only a normal exit yields the program's own exit code; a failed spawn or a signal gives -1.
    return {pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// A path longer than sun_path holds is cut short, and the zeroed address keeps it terminated. If
// socket fails, connect on -1 fails and the answer is false.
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

// waitpid answers 0 only while the child runs. A child that has ended is reaped by this call, so
// later waits on it fail.
bool alive(pid_t pid) { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The caller's pid is reset to -1, so stopping twice, or stopping a process never started, does
// nothing.
void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // A true result has already reaped the child.
    if (!eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(10)))
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

std::vector<std::string> visibleWindows(const std::string& title)
{
    // A window destroyed while xdotool walks the tree (an alert closing, xclip handing the clipboard on)
    // ends that walk with an X error and no answer: walk again. An answer of none fails every walk.
    auto [status, output] = run({"xdotool", "search", "--onlyvisible", "--name", title});
    // Up to three runs in all. A search that finds nothing also exits nonzero, so a window that is
    // absent costs three runs.
    for (int retry = 0; status != 0 && retry < 2; ++retry)
        std::tie(status, output) = run({"xdotool", "search", "--onlyvisible", "--name", title});
    std::vector<std::string> ids;
    std::istringstream lines(output);
    // xdotool prints one id per line; blank lines are skipped.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            ids.push_back(line);
    return ids;
}

std::string focusedWindowTitle()
{
    auto [status, output] = run({"xdotool", "getwindowfocus", "getwindowname"});
    // A failed call, with no focused window for example, gives an empty title.
    return status == 0 ? trimmed(output) : std::string();
}

std::optional<Geometry> windowGeometry(const std::string& windowId)
{
    // --shell prints KEY=value lines such as "WIDTH=800".
    auto [status, output] = run({"xdotool", "getwindowgeometry", "--shell", windowId});
    if (status != 0)
        return std::nullopt;
    Geometry geometry;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
    {
        // Lines without '=' and keys other than the four below are ignored. atoi turns a value
        // that is not a number into 0, and a key that never appears stays 0.
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const auto name = line.substr(0, equals);
        const int value = std::atoi(line.c_str() + equals + 1);
        if (name == "X")
            geometry.x = value;
        else if (name == "Y")
            geometry.y = value;
        else if (name == "WIDTH")
            geometry.width = value;
        else if (name == "HEIGHT")
            geometry.height = value;
    }
    return geometry;
}

// --clearmodifiers releases modifiers held at the time for the keystroke. The exit status is
// ignored.
void key(const std::string& keys) { run({"xdotool", "key", "--clearmodifiers", keys}); }

// 5 ms between characters.
void typeText(const std::string& text) { run({"xdotool", "type", "--delay", "5", text}); }

void type(const std::string& line)
{
    // Return goes in a second run, after all the text.
    typeText(line);
    run({"xdotool", "key", "Return"});
}

bool focus(const std::string& title)
{
    // The window found may close before it takes the focus (the same race as above): look again.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        // No matching window ends the attempts at once, without retrying.
        const auto windows = visibleWindows(title);
        if (windows.empty())
            return false;
        // --sync waits for the focus to change, bounded by run's deadline.
        if (run({"xdotool", "windowfocus", "--sync", windows.front()}).first == 0)
            return true;
    }
    return false;
}

void clickAt(int x, int y, int button)
{
    // One xdotool run chains the move and the click; --sync makes the click wait until the pointer
    // arrives.
    run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click",
         std::to_string(button)});
}

std::optional<std::string> script(const std::string& object, const std::string& method,
                                  const std::vector<std::string>& arguments)
{
    // The extra arguments follow the method as gdbus parameters.
    std::vector<std::string> command{"gdbus",         "call", "--session", "--dest", "io.velkssh.shell-beta",
                                     "--object-path", object, "--method",  method};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto [status, output] = run(command);
    if (status != 0)
        return std::nullopt;
    return output;
}

bool terminalShowsText(const std::string& window)
{
    auto contents = script(window, "io.velkssh.shell_beta.Window.Contents");
    if (!contents)
        return false;
    std::string text = *contents;
    // Each two-character escape is removed. The search restarts at the same index because the
    // erase shifted the text left.
    for (auto at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at))
        text.erase(at, 2);
    // "('\n',)\n" becomes "('',)\n", made only of wrapper characters, so false; "('$ \n',)" leaves
    // '$', so true. Spaces count as wrapper characters.
    return text.find_first_not_of("(', )\n") != std::string::npos;
}

std::string objectPathIn(const std::string& answer)
{
    // The first quoted span: "(objectpath '/a/b',)" gives "/a/b". When there is no quote, start +
    // 1 wraps to 0 and the second find also fails, giving empty.
    const auto start = answer.find('\'');
    const auto end = answer.find('\'', start + 1);
    return start == std::string::npos || end == std::string::npos ? std::string()
                                                                  : answer.substr(start + 1, end - start - 1);
}

void AppDesktop::SetUp()
{
    // The skip comes before anything starts, so TearDown finds every pid still -1.
    if (auto why = missingProgram())
        GTEST_SKIP() << *why;
    runtime = home.path() / "runtime";
    fs::create_directories(runtime);
    // replace leaves the folder at 0700, owner only, as an XDG runtime folder must be.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    home.env().set("XDG_RUNTIME_DIR", runtime.string());
    home.env().set("QT_QPA_PLATFORM", "xcb");

    // Without -noreset the server resets whenever its last client goes: each xdotool poll while the
    // application is still starting is such a client, and a connection that arrives during the reset is
    // refused ("could not connect to display"). A display named here, not the lowest free one, is locked
    // before Xvfb listens on it; when it is taken Xvfb ends and another is tried.
    std::optional<std::string> number;
    // Display numbers are picked from 100 to 9099.
    std::random_device random;
    for (int attempt = 0; !number && attempt < 20; ++attempt)
    {
        int display[2];
        ASSERT_EQ(::pipe2(display, O_CLOEXEC), 0);
        // The display's descriptor must reach Xvfb: it is duplicated onto standard output.
        xvfb = spawnWith({"Xvfb", ":" + std::to_string(100 + random() % 9000), "-displayfd", "1", "-noreset",
                          "-screen", "0", screenSize + "x24", "-nolisten", "tcp"},
                         -1, display[1]);
        ::close(display[1]);
        // With -displayfd, Xvfb writes the number and a newline once it listens. When none comes,
        // because Xvfb ended on a taken display or timed out, it is stopped and another number is
        // tried, up to 20 times.
        number = readLine(display[0]);
        ::close(display[0]);
        if (!number)
            stop(xvfb);
    }
    ASSERT_TRUE(number) << "Xvfb did not start";
    home.env().set("DISPLAY", ":" + *number);

    int address[2];
    ASSERT_EQ(::pipe2(address, O_CLOEXEC), 0);
    // --print-address=1 writes the bus address to descriptor 1, which is the pipe. The config path
    // macro is a string literal joined at compile time.
    bus = spawnWith({"dbus-daemon", "--config-file=" VELK_E2E_BUS_CONFIG, "--nofork", "--print-address=1"},
                    -1, address[1]);
    ::close(address[1]);
    auto busAddress = readLine(address[0]);
    ::close(address[0]);
    ASSERT_TRUE(busAddress) << "dbus-daemon did not start";
    home.env().set("DBUS_SESSION_BUS_ADDRESS", *busAddress);

    // A keyring whose new login collection is unlocked with a throwaway password read from standard input.
    int password[2];
    ASSERT_EQ(::pipe2(password, O_CLOEXEC), 0);
    // The keyring's standard input is the pipe's read end; its output stays this process's.
    keyring = spawnWith({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                        password[0], -1);
    ::close(password[0]);
    // 17 is the length of the literal. Closing the write end gives the daemon end of file after
    // the password.
    ASSERT_EQ(::write(password[1], "velk-test-keyring", 17), 17);
    ::close(password[1]);
    // Waits until the secrets name has an owner on the private bus. The keyring exiting also ends
    // the wait early, so the next assertion reports it.
    ASSERT_TRUE(eventually([&] {
        auto [status, output] =
            run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
        return output.find("boolean true") != std::string::npos || !alive(keyring);
    }));
    ASSERT_TRUE(alive(keyring)) << "gnome-keyring did not start";
}

bool AppDesktop::startWindowManager()
{
    if (run({"sh", "-c", "command -v openbox"}).first != 0)
        return false;
    windowManager = spawn({"openbox", "--sm-disable"});
    // Managed: the root window carries the manager's check window once it runs.
    return eventually([] {
        // xprop prints "window id" only once the property is set.
        return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).second.find("window id") !=
               std::string::npos;
    });
}

bool AppDesktop::useFonts(const std::string& monospaceFamily)
{
    // The test's own cache is written; the machine's is only read, where it is current.
    const auto config = home.path() / "fonts.conf";
    // The temporary stream flushes and closes at the end of this statement, before fontconfig
    // reads the file.
    std::ofstream(config)
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
        << "  <dir>/usr/share/fonts</dir>\n"
        << "  <cachedir>" << (home.path() / "cache" / "fontconfig").string() << "</cachedir>\n"
        << "  <cachedir>/var/cache/fontconfig</cachedir>\n"
        << "  <alias binding=\"strong\"><family>monospace</family><prefer><family>" << monospaceFamily
        << "</family></prefer></alias>\n"
        << "  <alias binding=\"strong\"><family>sans-serif</family><prefer><family>DejaVu Sans"
        << "</family></prefer></alias>\n"
        << "</fontconfig>\n";
    home.env().set("FONTCONFIG_FILE", config.string());
    // What the application will find: the configuration read afresh, apart from this process's own.
    FcConfig* fonts = FcConfigCreate();
    bool found = false;
    // FcTrue makes parse errors fail the load. FcConfigBuildFonts scans the font folder and may
    // write to the test's cache folder.
    if (FcConfigParseAndLoad(fonts, reinterpret_cast<const FcChar8*>(config.c_str()), FcTrue) &&
        FcConfigBuildFonts(fonts))
    {
        // "monospace" goes through the configuration's substitutions, the strong alias included,
        // then the defaults, as an application's lookup would.
        FcPattern* wanted = FcNameParse(reinterpret_cast<const FcChar8*>("monospace"));
        FcConfigSubstitute(fonts, wanted, FcMatchPattern);
        FcDefaultSubstitute(wanted);
        FcResult result = FcResultNoMatch;
        if (FcPattern* match = FcFontMatch(fonts, wanted, &result))
        {
            FcChar8* family = nullptr;
            // True only when the best match's first family is exactly the one asked for. An
            // uninstalled family is replaced by another, and the comparison fails.
            found = FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch &&
                    monospaceFamily == reinterpret_cast<const char*>(family);
            FcPatternDestroy(match);
        }
        FcPatternDestroy(wanted);
    }
    FcConfigDestroy(fonts);
    return found;
}

void AppDesktop::TearDown()
{
    // Clients end before the display and bus they use.
    stop(shell);
    stop(windowManager);
    stop(keyring);
    stop(bus);
    stop(xvfb);
}

::testing::AssertionResult AppDesktop::startShell(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command{VELK_TEST_SHELL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    shell = spawn(command);
    // spawn returns -1 on failure.
    if (shell <= 0)
        return ::testing::AssertionFailure() << "velk-shell could not be started";
    int status = 0;
    bool ended = false;
    const bool shown = eventually([&] {
        // A child that ended is reaped here with its status, so the message below can report it.
        ended = ::waitpid(shell, &status, WNOHANG) == shell;
        // The anchored pattern asks for exactly one window titled exactly "Hosts".
        return ended || visibleWindows("^Hosts$").size() == 1;
    });
    if (ended)
    {
        // Already reaped, so -1 keeps TearDown from signalling the pid.
        shell = -1;
        return ::testing::AssertionFailure()
               << "velk-shell ended before its hosts window showed: "
               << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status)));
    }
    if (!shown)
        return ::testing::AssertionFailure() << "no hosts window within " << Patience.count() << " s";
    return ::testing::AssertionSuccess();
}

QImage AppDesktop::screenshot(const std::string& name)
{
    // QGuiApplication keeps the argc and argv it is given for its whole life, so these are static.
    static int argc = 1;
    static char program[] = "velk-e2e";
    static char* argv[] = {program, nullptr};
    // A display connection of our own, closed again before the display goes away.
    QImage image;
    {
        // Connects through the xcb platform to DISPLAY, both set in SetUp.
        QGuiApplication application(argc, argv);
        auto* screen = QGuiApplication::primaryScreen();
        EXPECT_NE(screen, nullptr);
        if (screen)
            image = screen->grabWindow(0).toImage();
    }
    EXPECT_FALSE(image.isNull());
    if (image.isNull())
        return image;
    // Created on every call; an existing folder is left as it is.
    fs::create_directories(VELK_TEST_ARTIFACTS);
    EXPECT_TRUE(image.save(QString::fromStdString((fs::path(VELK_TEST_ARTIFACTS) / name).string()), "PNG"));
    return image;
}

} // namespace e2e::app
