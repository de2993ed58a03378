// Where the real velk-shell puts the windows that scripts and links open, and how it ends when it cannot
// go on: on the desktop of a new user (AppDesktop.hpp).

#include "AppDesktop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
using namespace e2e::app;

class WindowsAndExit : public AppDesktop
{
  protected:
    void TearDown() override
    {
        // A helper left behind by a failed test is ended here, not left on the machine.
        if (const pid_t orphan = servingPid(); orphan > 0)
            ::kill(orphan, SIGTERM);
        AppDesktop::TearDown();
    }

    // The process behind the helper's socket; 0 when nothing answers.
    [[nodiscard]] pid_t servingPid() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        helperService().string().copy(address.sun_path, sizeof address.sun_path - 1);
        pid_t pid = 0;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        {
            ucred credentials{};
            socklen_t length = sizeof credentials;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0)
                pid = credentials.pid;
        }
        ::close(fd);
        return pid;
    }
};

// The bottom-right corner of a window's frame, title bar and borders included, as the window manager drew
// it; none when it cannot be read.
std::optional<std::pair<int, int>> frameBottomRight(const std::string& id)
{
    const auto number = [](const std::string& text, const std::string& label) {
        const auto at = text.find(label);
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + label.size());
    };
    const auto info = run({"xwininfo", "-id", id}).second;
    const int x = number(info, "Absolute upper-left X:"), y = number(info, "Absolute upper-left Y:");
    const int width = number(info, "Width:"), height = number(info, "Height:");
    // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
    const auto extents = run({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}).second;
    const auto equals = extents.find('=');
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || equals == std::string::npos)
        return std::nullopt;
    int sides[4] = {}; // left, right, top, bottom
    const char* at = extents.data() + equals + 1;
    const char* const end = extents.data() + extents.size();
    for (int& side : sides)
    {
        while (at != end && (*at == ' ' || *at == ','))
            ++at;
        const auto [next, error] = std::from_chars(at, end, side);
        if (error != std::errc{})
            return std::nullopt;
        at = next;
    }
    return std::pair{x + width + sides[1], y + height + sides[3]};
}

// Everything written to the descriptor until every writer has closed it; false when one still held it
// open after the patience.
bool readToEnd(int fd, std::string& output)
{
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return false;
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return got == 0;
        output.append(buffer, static_cast<std::size_t>(got));
    }
}

// Windows a script opens, and one a link opens, under a window manager: each is cascaded from the last, a
// step right and down, not stacked at the screen's top-left corner.
TEST_F(WindowsAndExit, WindowsOfScriptsAndLinksCascadeFromTheFrontWindow)
{
    if (!startWindowManager())
        GTEST_SKIP() << "no window manager (openbox) on this machine";
    ASSERT_TRUE(startShell());
    const auto hosts = visibleWindows("^Hosts$");
    ASSERT_EQ(hosts.size(), 1U);
    std::vector<std::string> seen{hosts.front()};
    std::vector<Geometry> frames{*windowGeometry(hosts.front())};
    // The window that came since the last one: its id, once it is mapped and placed.
    const auto newWindow = [&]() -> std::optional<std::string> {
        std::optional<std::string> found;
        eventually([&] {
            for (const auto& id : visibleWindows("."))
                if (std::find(seen.begin(), seen.end(), id) == seen.end() && windowGeometry(id))
                    found = id;
            return found.has_value();
        });
        return found;
    };
    for (int opened = 0; opened < 2; ++opened)
    {
        ASSERT_TRUE(script("/io/velkssh/shell_beta", "io.velkssh.shell_beta.Scripting.OpenShell", {"{}"}));
        auto id = newWindow();
        ASSERT_TRUE(id) << "no window for the script's shell";
        seen.push_back(*id);
        frames.push_back(*windowGeometry(*id));
    }
    // A link opens a window of its own while more than the hosts window is open (nothing listens on port 1).
    EXPECT_EQ(run({VELK_TEST_SHELL, "ssh://nobody@127.0.0.1:1"}).first, 0);
    auto linked = newWindow();
    ASSERT_TRUE(linked) << "no window for the link";
    frames.push_back(*windowGeometry(*linked));
    screenshot("windows-cascade.png");

    // Each new window stands right of the one before it and not above it: this small screen leaves room
    // for little more than one step down, and a window is kept on the screen.
    for (std::size_t i = 1; i < frames.size(); ++i)
    {
        const auto& frame = frames[i];
        SCOPED_TRACE(std::to_string(i) + ": " + std::to_string(frame.x) + "," + std::to_string(frame.y) +
                     " after " + std::to_string(frames[i - 1].x) + "," + std::to_string(frames[i - 1].y));
        EXPECT_GT(frame.x, frames[i - 1].x);
        EXPECT_GE(frame.y, frames[i - 1].y);
        const auto corner = frameBottomRight(seen.size() > i ? seen[i] : *linked);
        ASSERT_TRUE(corner);
        EXPECT_LE(corner->first, 1024);
        EXPECT_LE(corner->second, 700);
    }
}

// A store that cannot be read ends the application with status 1 and "Unresolved error", shown first in an
// alert a user who started it from the desktop sees (see velk-shell-unreadable-store.png), and written to
// standard error; it ends once the alert is dismissed. The helper it had started ends with it: nothing is
// left running that holds the application's standard error.
TEST_F(WindowsAndExit, AnUnreadableStoreEndsTheApplicationAndTheHelperItStarted)
{
    const auto store = home.data() / "io.velkssh.shell-beta" / "VelkSSH.sqlite";
    fs::create_directories(store.parent_path());
    std::ofstream(store) << std::string(8192, 'x');

    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    // Its standard error and output both to the pipe.
    shell = spawn({"sh", "-c", "exec \"$0\" 2>&1", VELK_TEST_SHELL}, output[1]);
    ::close(output[1]);
    ASSERT_GT(shell, 0);
    const std::string alertTitle = "^Velk Shell \\(Beta\\)$";
    ASSERT_TRUE(eventually([&] { return !visibleWindows(alertTitle).empty() || !alive(shell); }));
    ASSERT_TRUE(alive(shell)) << "the application ended without an alert";
    screenshot("velk-shell-unreadable-store.png");
    // It waits for the user: Return dismisses the alert.
    ASSERT_TRUE(focus(alertTitle));
    EXPECT_TRUE(alive(shell)) << "the application did not wait for the alert";
    key("Return");
    std::string written;
    const bool closed = readToEnd(output[0], written);
    ::close(output[0]);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(shell, &status, WNOHANG) == shell; }))
        << "the application did not end: " << written;
    shell = -1;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(written.find("Unresolved error"), std::string::npos) << written;
    // The helper had been started: its socket is there (it stays behind a helper that was ended).
    EXPECT_TRUE(fs::exists(helperService())) << "no helper was started before the store was read";
    EXPECT_TRUE(closed) << "the application's standard error stayed open after it ended";
    EXPECT_TRUE(eventually([&] { return servingPid() == 0; })) << "the helper outlived the application";
}

// A hang-up (the terminal velk-shell was started from closed) quits as the menu does: the helper ends too.
TEST_F(WindowsAndExit, AHangUpQuitsAndEndsTheHelper)
{
    ASSERT_TRUE(startShell());
    ASSERT_TRUE(eventually([&] { return servingPid() > 0; })) << "no helper answers";
    ::kill(shell, SIGHUP);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(shell, &status, WNOHANG) == shell; }))
        << "the application stayed up after SIGHUP";
    shell = -1;
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(servingPid(), 0) << "the helper outlived the application";
}

} // namespace
