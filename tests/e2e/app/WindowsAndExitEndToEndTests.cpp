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

// A window's frame on the screen, title bar and borders included, as the window manager drew it: its
// edges, right and bottom exclusive; none when it cannot be read.
struct Frame
{
    int left = 0, top = 0, right = 0, bottom = 0;
};

std::optional<Frame> frameOf(const std::string& id)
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
    return Frame{x - sides[0], y - sides[2], x + width + sides[1], y + height + sides[3]};
}

std::string describe(const Frame& frame)
{
    return std::to_string(frame.left) + "," + std::to_string(frame.top) + " to " +
           std::to_string(frame.right) + "," + std::to_string(frame.bottom);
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

// A desktop the windows are placed on: its screen and its monospace font, which sizes a new window (80 by
// 24 cells of the terminal's font at 14 pt).
struct Desktop
{
    const char* name;
    const char* screen;
    int width, height;
    const char* monospace;
    const char* package;
};

// DejaVu Sans Mono's standard window fits the small screen; Noto Sans Mono's, with its taller lines, is
// taller than it and must be made to fit; the larger screen leaves room for a few steps down.
const Desktop Desktops[] = {
    {"SmallScreenDejaVu", "1024x700", 1024, 700, "DejaVu Sans Mono", "fonts-dejavu-core"},
    {"SmallScreenNoto", "1024x700", 1024, 700, "Noto Sans Mono", "fonts-noto-mono"},
    {"LargerScreenNoto", "1280x800", 1280, 800, "Noto Sans Mono", "fonts-noto-mono"},
};

class WindowPlacement : public WindowsAndExit, public ::testing::WithParamInterface<Desktop>
{
  protected:
    WindowPlacement() { screenSize = GetParam().screen; }

    void SetUp() override
    {
        WindowsAndExit::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!useFonts(GetParam().monospace))
            GTEST_SKIP() << "no " << GetParam().monospace << " on this machine (" << GetParam().package
                         << ")";
        if (!startWindowManager())
            GTEST_SKIP() << "no window manager (openbox) on this machine";
    }

    // The window that came since those seen, once it is mapped and placed: its id, added to those seen.
    std::optional<std::string> newWindow()
    {
        std::optional<std::string> found;
        eventually([&] {
            for (const auto& id : visibleWindows("."))
                if (std::find(seen.begin(), seen.end(), id) == seen.end() && frameOf(id))
                    found = id;
            return found.has_value();
        });
        if (found)
            seen.push_back(*found);
        return found;
    }

    // A window of its own for a shell a script asks for, or for a link (nothing listens on port 1).
    std::optional<std::string> openByScript()
    {
        if (!script("/io/velkssh/shell_beta", "io.velkssh.shell_beta.Scripting.OpenShell", {"{}"}))
            return std::nullopt;
        return newWindow();
    }
    std::optional<std::string> openByLink()
    {
        if (run({VELK_TEST_SHELL, "ssh://nobody@127.0.0.1:1"}).first != 0)
            return std::nullopt;
        return newWindow();
    }

    // Every frame lies wholly on the screen.
    void expectOnScreen(const std::string& id, const Frame& frame) const
    {
        SCOPED_TRACE(id + ": " + describe(frame));
        EXPECT_GE(frame.left, 0);
        EXPECT_GE(frame.top, 0);
        EXPECT_LE(frame.right, GetParam().width);
        EXPECT_LE(frame.bottom, GetParam().height);
    }

    std::vector<std::string> seen;
};

// Windows a script opens, and one a link opens: each is cascaded a step right of the one before it, not
// stacked at the screen's top-left corner, and each stays on the screen.
TEST_P(WindowPlacement, WindowsOfScriptsAndLinksCascadeFromTheFrontWindow)
{
    ASSERT_TRUE(startShell());
    const auto hosts = visibleWindows("^Hosts$");
    ASSERT_EQ(hosts.size(), 1U);
    seen.push_back(hosts.front());
    std::vector<Frame> frames{*frameOf(hosts.front())};
    for (int opened = 0; opened < 2; ++opened)
    {
        const auto id = openByScript();
        ASSERT_TRUE(id) << "no window for the script's shell";
        frames.push_back(*frameOf(*id));
    }
    // A link opens a window of its own while more than the hosts window is open.
    const auto linked = openByLink();
    ASSERT_TRUE(linked) << "no window for the link";
    frames.push_back(*frameOf(*linked));
    screenshot(std::string("windows-cascade-") + GetParam().name + ".png");

    for (std::size_t i = 1; i < frames.size(); ++i)
    {
        SCOPED_TRACE(std::to_string(i) + ": " + describe(frames[i]) + " after " + describe(frames[i - 1]));
        EXPECT_EQ(frames[i].left, frames[i - 1].left + 22);
        // A step down where the screen leaves room for it, else at the screen's top.
        EXPECT_TRUE(frames[i].top == frames[i - 1].top + 22 || frames[i].top == 0);
        expectOnScreen(seen[i], frames[i]);
    }
}

// Eight windows, opened in turn by a script and by a link: the cascade passes the screen's edges, and
// every window is still wholly on the screen, none exactly on another.
TEST_P(WindowPlacement, EightWindowsStayOnTheScreenAndApart)
{
    ASSERT_TRUE(startShell());
    const auto hosts = visibleWindows("^Hosts$");
    ASSERT_EQ(hosts.size(), 1U);
    seen.push_back(hosts.front());
    for (int opened = 0; opened < 8; ++opened)
        ASSERT_TRUE(opened % 2 == 0 ? openByScript() : openByLink())
            << "no window for the " << opened + 1 << ". one";
    screenshot(std::string("windows-eight-") + GetParam().name + ".png");

    std::vector<std::pair<int, int>> corners;
    for (const auto& id : seen)
    {
        // Read again now that all are open: a window that grew after it was placed shows here.
        const auto frame = frameOf(id);
        ASSERT_TRUE(frame) << "no frame for " << id;
        expectOnScreen(id, *frame);
        EXPECT_EQ(std::count(corners.begin(), corners.end(), std::pair{frame->left, frame->top}), 0)
            << id << " stands exactly on another window: " << describe(*frame);
        corners.emplace_back(frame->left, frame->top);
    }
}

// A lone terminal window the user put at the screen's bottom (with Noto on the small screen it is as tall
// as the screen) gets a second tab by the new-tab keys: the tab bar that comes makes it taller, and it is
// moved up, or made smaller where that is not enough, so that it stays wholly on the screen. When the
// second tab closes, the window that is alone again keeps that place, on the screen too.
TEST_P(WindowPlacement, AWindowThatGetsATabBarStaysOnTheScreen)
{
    ASSERT_TRUE(startShell());
    seen = visibleWindows(".");
    const auto lone = openByScript();
    ASSERT_TRUE(lone) << "no window for the script's shell";

    // Dragged down until its frame's bottom is a pixel above the screen's. The window manager places the
    // frame by the request as it likes: a second request makes up for where the first one put it.
    const auto first = frameOf(*lone);
    const auto client = windowGeometry(*lone);
    ASSERT_TRUE(first && client);
    const int left = first->left, top = std::max(0, GetParam().height - 1 - (first->bottom - first->top));
    int requestX = client->x, requestY = client->y + top - first->top;
    for (int request = 0; request < 2; ++request)
    {
        const auto before = frameOf(*lone);
        ASSERT_TRUE(before);
        if (before->left == left && before->top == top)
            break;
        run({"xdotool", "windowmove", "--sync", *lone, std::to_string(requestX), std::to_string(requestY)});
        eventually([&] { return frameOf(*lone) && frameOf(*lone)->top != before->top; },
                   std::chrono::seconds(5));
        const auto after = frameOf(*lone);
        ASSERT_TRUE(after);
        requestX += left - after->left;
        requestY += top - after->top;
    }
    const auto placed = frameOf(*lone);
    ASSERT_TRUE(placed);
    ASSERT_EQ(placed->top, top) << "the window was not moved down: " << describe(*placed);

    ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", *lone}).first, 0);
    key("ctrl+shift+t");
    // The tab group is a frame of its own, in the lone window's place.
    const auto group = newWindow();
    ASSERT_TRUE(group) << "no frame for the tab group";
    const auto onScreen = [&](const Frame& frame) {
        return frame.left >= 0 && frame.top >= 0 && frame.right <= GetParam().width &&
               frame.bottom <= GetParam().height;
    };
    eventually([&] {
        const auto frame = frameOf(*group);
        return frame && onScreen(*frame);
    });
    screenshot(std::string("windows-tab-bar-") + GetParam().name + ".png");
    const auto grouped = frameOf(*group);
    ASSERT_TRUE(grouped) << "no frame for " << *group;
    expectOnScreen(*group, *grouped);
    EXPECT_EQ(grouped->left, placed->left) << "the tab group left the window's place";

    key("ctrl+shift+w");
    const auto again = newWindow();
    ASSERT_TRUE(again) << "no frame for the window alone again";
    const auto alone = frameOf(*again);
    ASSERT_TRUE(alone) << "no frame for " << *again;
    expectOnScreen(*again, *alone);
    EXPECT_EQ(alone->left, grouped->left);
    EXPECT_EQ(alone->top, grouped->top);
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowPlacement, ::testing::ValuesIn(Desktops),
                         [](const auto& desktop) { return std::string(desktop.param.name); });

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
