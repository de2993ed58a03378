#pragma once
// The desktop a new user meets, for end-to-end tests of the real velk-shell: a temporary home with
// empty XDG folders, a virtual display (Xvfb, 1024x700 unless a test sets another size), a private session
// bus that activates no service of the machine, and a real gnome-keyring on it, unlocked and empty. Keys go
// in with xdotool; screenshots are kept under <build folder>/artifacts/. Every wait is for an event (a file,
// a window, a process) bounded by a deadline, never a fixed sleep.
//
// Use it as a fixture:
//
//   class Connect : public e2e::app::AppDesktop {};
//   TEST_F(Connect, Something) {
//       ASSERT_TRUE(startShell());                      // velk-shell, waits for its hosts window
//       focus("^Hosts$"); key("ctrl+shift+n");          // keys to a window
//       ASSERT_TRUE(e2e::app::eventually([] { return !e2e::app::visibleWindows("Prompt").empty(); }));
//       screenshot("something.png");
//   }
//
// Only the test's own thread calls these; the processes started are ended in TearDown.

#include <VelkTestSupport/TempHome.hpp>

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace e2e::app
{

namespace fs = std::filesystem;

// How long a start or a window may take on a loaded machine.
inline constexpr std::chrono::seconds Patience{30};

// Polls `done` every 20 ms until it holds; false when `patience` ran out first.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = Patience);

// Starts a program with the current environment, its standard output to `out` when given. The pid, or -1.
pid_t spawn(const std::vector<std::string>& arguments, int out = -1);
// Runs a program to its end: its exit status (-1 when it did not exit normally) and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& arguments);
// Whether something accepts connections on the Unix socket.
bool answers(const fs::path& socketPath);
// Whether the child is still running (it is not reaped by this call when it is).
bool alive(pid_t pid);
// SIGTERM, then SIGKILL after 10 s; reaps the child and sets `pid` to -1.
void stop(pid_t& pid);

// The X window ids of the mapped windows whose title matches the regular expression (xdotool's).
std::vector<std::string> visibleWindows(const std::string& title);
// The title of the window that has the keyboard focus; empty when none.
std::string focusedWindowTitle();

// A window's place on the screen (its frame as X reports it).
struct Geometry
{
    int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Geometry> windowGeometry(const std::string& windowId);

// Keys as xdotool names them ("Return", "ctrl+shift+i"), to the focused window.
void key(const std::string& keys);
// Text typed into the focused window, without a Return.
void typeText(const std::string& text);
// Text typed into the focused window, then Return.
void type(const std::string& line);
// Gives the keyboard focus to the first visible window whose title matches; false when there is none.
bool focus(const std::string& title);
// A click at a point of the screen: button 1 is the left, 3 the right.
void clickAt(int x, int y, int button = 1);

// A call of the running application's bus interface with gdbus, as a script would make it: its printed
// answer, or none when the call failed. object: "/io/velkssh/shell_beta", or a window's path.
std::optional<std::string> script(const std::string& object, const std::string& method,
                                  const std::vector<std::string>& arguments = {});
// Whether the terminal of a window (its object path) shows any text yet, a prompt say. gdbus prints the
// terminal's line ends as the two characters \n: a blank terminal answers ('\n',).
bool terminalShowsText(const std::string& window);
// The object path inside an answer "(objectpath '/…',)"; empty when there is none.
std::string objectPathIn(const std::string& answer);

class AppDesktop : public ::testing::Test
{
  protected:
    // Starts the display, the bus and the keyring, and points the environment at them.
    void SetUp() override;
    // Ends velk-shell, the keyring, the bus and the display, in that order.
    void TearDown() override;

    // Starts velk-shell with the arguments and waits for its hosts window; a failure says why it did not
    // come. Call it as ASSERT_TRUE(startShell()): a test that goes on without the application only waits.
    [[nodiscard]] ::testing::AssertionResult startShell(const std::vector<std::string>& arguments = {});
    // Keeps a picture of the whole screen as <build folder>/artifacts/<name> (PNG); answers it too.
    QImage screenshot(const std::string& name);
    // Starts a window manager that draws frames around windows (openbox, as many desktops have one);
    // false when none is installed, and the test goes on without one.
    bool startWindowManager();
    // Makes `family` the desktop's monospace font (the one the terminal takes by default) and DejaVu Sans
    // its user-interface font, through a font configuration of the test's own: what the machine's
    // configuration prefers plays no part. Call it before startShell(). False when the family is not
    // installed (fontconfig would answer another one).
    [[nodiscard]] bool useFonts(const std::string& monospaceFamily);

    // The application-group folder the application and its worker read (.ssh/known_hosts, keys, config).
    [[nodiscard]] fs::path appGroup() const { return home.data() / "Q7RM2XZK4P.io.velkssh.ssh"; }
    // The helper's service socket.
    [[nodiscard]] fs::path helperService() const
    {
        return runtime / "velk" / "Q7RM2XZK4P.io.velkssh.VelkHelperBeta";
    }

    velk::test::TempHome home;
    // The virtual display's size, width x height; a fixture may set another before SetUp.
    std::string screenSize = "1024x700";
    fs::path runtime;
    pid_t xvfb = -1, bus = -1, keyring = -1, shell = -1, windowManager = -1;
};

} // namespace e2e::app
