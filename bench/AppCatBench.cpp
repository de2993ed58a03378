// The real application against xterm, as a user feels it: `cat` of a 10 MB coloured file in a 120 x 40
// terminal, timed until the terminal has consumed every byte. Both run on one virtual display (Xvfb) in
// the same run, repetitions interleaved at random; velk-shell starts from a new user's empty folders, so
// every preference has its default, and xterm draws with the same fontconfig font and size.
//
// The time is taken inside the terminal by this program itself (`app-cat-bench --probe FILE RESULT`,
// typed into velk-shell's local shell, or xterm's -e command): it asks for the cursor position
// (CSI 6 n) and waits for the answer, starts the clock, runs /bin/cat FILE, asks again and stops the
// clock at the answer. A terminal answers only once it has consumed everything written before the
// question, so the figure is the terminal's, not the pseudo-terminal's. The aim: velk-shell within 0.3
// of xterm's time.
//
// `--keys` measures key to screen instead, in both: keys typed 20 ms apart through the X server's test
// extension into a terminal that runs this program as its far side (`--echo READY`: raw mode, cursor
// hidden, each key echoed as a letter on the top row), alone and while 13 other terminals stream (`yes`):
// in velk-shell 13 other tabs of the same window, in xterm 13 xterms under the one typed into. A key is on
// the screen when the row of its echo differs, read back from the display, from what it was before the
// key, looked at every 100 us; the figure of a run is the median of its keys. A few keys typed first are
// not counted: the first echoes find caches cold.
//
// `--keys --drawn` reads the screen back only when the display server reports drawing there (its damage
// extension, watched on the root window) and takes the time of that report: the looks add about a fifth
// of a millisecond to every key, for both terminals alike, and load the display server they share. The
// figures are lower and the ratio to xterm higher than the looks' (the aim's figures are the looks').
// Where the extension is missing, the looks are used.
//
// Nothing is measured where xterm, Xvfb, xdotool or dbus-daemon is missing (scripts/packages-test.txt
// lists them); the test command never runs it.
//
// `--keys --also=PATH` times a second velk-shell too (another build's bin/velk-shell, with its own
// helpers beside it) as "keys/velk-shell@also", its repetitions interleaved with the others in the same
// run on the same display: two builds compared where the machine's mood changes for both alike.
//
// `--keys --interval=MS` types the keys MS milliseconds apart instead (the pause from one key's echo on the
// screen to the next key): under a frame's 16.7 ms, as rollover, chords and fast key repeat put them, the
// echo of a key finds the last frame recent.
//
// A key is let go once its echo is on the screen (or its time is up), before the pause to the next key:
// a person holds a key down for tens of milliseconds, far longer than its echo takes, so its release never
// comes between a press and its echo (in a rollover another key's may). `--keys --release=with-press`
// sends the release in the same flush as the press, as this bench once did: the terminal then handles the
// release while the echo is on its way, and the figure holds that handling too, which costs one terminal
// more than another and no user's key ever pays. `--release=after-echo` is the default.
//
// app-cat-bench [--keys [--drawn] [--also=PATH] [--interval=MS] [--release=after-echo|with-press]]
//               [--benchmark_repetitions=N]

#include "AppDesktop.hpp"
#include "Corpora.hpp"
#include "MedianReporter.hpp"
#include "OwnHome.hpp"

#include <VelkTestSupport/TempHome.hpp>

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned short Columns = 120;
constexpr unsigned short Rows = 40;
constexpr std::size_t FileBytes = 10'000'000;
constexpr int FontSize = 14;
// How long one cat may take on a loaded machine before the run counts as failed.
constexpr auto RunPatience = std::chrono::minutes(5);

// ---- inside the terminal ---------------------------------------------------------------------------

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty())
    {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// CSI 6 n, then the terminal's answer (CSI row ; column R) read to its end.
bool fence(int tty)
{
    if (!writeAll(tty, "\x1b[6n"))
        return false;
    const auto deadline = Clock::now() + RunPatience;
    char c = 0;
    while (c != 'R')
    {
        pollfd ready{tty, POLLIN, 0};
        if (Clock::now() >= deadline)
            return false;
        if (::poll(&ready, 1, 1000) <= 0)
            continue;
        if (::read(tty, &c, 1) != 1)
            return false;
    }
    return true;
}

std::pair<unsigned short, unsigned short> gridOf(int tty)
{
    winsize size{};
    ::ioctl(tty, TIOCGWINSZ, &size);
    return {size.ws_col, size.ws_row};
}

// Asks the terminal for 120 x 40 (CSI 8 ; rows ; columns t) unless it has it, and waits for the size.
bool askForGrid(int tty)
{
    if (gridOf(tty) == std::pair{Columns, Rows})
        return true;
    writeAll(tty, "\x1b[8;" + std::to_string(Rows) + ";" + std::to_string(Columns) + "t");
    return e2e::app::eventually([&] { return gridOf(tty) == std::pair{Columns, Rows}; });
}

// Writes "SECONDS COLUMNS ROWS" (seconds negative on failure) to `result`, whole or not at all.
int probe(const char* file, const char* result)
{
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    termios saved{};
    if (tty < 0 || ::tcgetattr(tty, &saved) != 0)
        return 1;
    // The answers are read without echo and without waiting for a line; output stays as cat's would be.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    ::tcsetattr(tty, TCSANOW, &quiet);

    double seconds = -1;
    if (askForGrid(tty) && fence(tty))
    {
        const auto start = Clock::now();
        char cat[] = "/bin/cat";
        std::string path = file;
        char* argv[] = {cat, path.data(), nullptr};
        pid_t pid = -1;
        int status = -1;
        if (::posix_spawn(&pid, cat, nullptr, nullptr, argv, environ) == 0)
            ::waitpid(pid, &status, 0);
        if (status == 0 && fence(tty))
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    const auto [columns, rows] = gridOf(tty);
    ::tcsetattr(tty, TCSANOW, &saved);
    ::close(tty);

    const std::string partial = std::string(result) + ".partial";
    std::ofstream(partial) << seconds << ' ' << columns << ' ' << rows << '\n';
    return std::rename(partial.c_str(), result) == 0 ? 0 : 1;
}

// Keys echoed per row before the echo starts over at the row's start with the other letter: the row
// fits the 80 columns of a new velk-shell window, and each echo changes what its cell showed.
constexpr std::size_t EchoesPerRow = 50;

// The far side of typed keys: raw mode, the cursor hidden (a blinking cursor would change the row by
// itself), the screen cleared; then each key read is echoed on the top row. READY is made once keys
// are read.
int echo(const char* ready)
{
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    termios mode{};
    if (tty < 0 || ::tcgetattr(tty, &mode) != 0)
        return 1;
    ::cfmakeraw(&mode);
    ::tcsetattr(tty, TCSANOW, &mode);
    if (!writeAll(tty, "\x1b[?25l\x1b[H\x1b[2J"))
        return 1;
    std::ofstream{ready};
    char c = 0;
    for (std::size_t key = 0; ::read(tty, &c, 1) == 1; ++key)
    {
        std::string out = key % EchoesPerRow == 0 && key > 0 ? "\r" : "";
        out += key / EchoesPerRow % 2 == 0 ? 'a' : 'b';
        if (!writeAll(tty, out))
            return 1;
    }
    return 0;
}

// ---- the desktop -----------------------------------------------------------------------------------

std::optional<fs::path> findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (::access((fs::path(folder) / name).c_str(), X_OK) == 0)
            return fs::path(folder) / name;
    return std::nullopt;
}

// One line a starting program writes to the descriptor it was given (Xvfb's display, the bus address).
std::optional<std::string> readLine(int fd)
{
    std::string line;
    const auto deadline = Clock::now() + e2e::app::Patience;
    while (Clock::now() < deadline)
    {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
    return std::nullopt;
}

// Starts a program whose standard output is a pipe, and reads the first line it writes there.
std::optional<std::string> startAndRead(const std::vector<std::string>& arguments, pid_t& pid)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return std::nullopt;
    pid = e2e::app::spawn(arguments, pipe[1]);
    ::close(pipe[1]);
    auto line = pid > 0 ? readLine(pipe[0]) : std::nullopt;
    ::close(pipe[0]);
    return line;
}

// Whether exactly one mapped window's title matches `title`; it is then in `window`.
bool onlyWindow(const std::string& title, std::string& window)
{
    const auto found = e2e::app::visibleWindows(title);
    if (found.size() != 1)
        return false;
    window = found.front();
    return true;
}

// Waits for a terminal whose command has ended to end as well, and ends it when it does not. A child
// that has ended is reaped by the look (e2e::app::alive), and its pid may be the next process's at
// once: it is never signalled after that.
void endTerminal(pid_t& terminal)
{
    if (e2e::app::eventually([&] { return !e2e::app::alive(terminal); }))
        terminal = -1;
    else
        e2e::app::stop(terminal);
}

// The test file, this program's own path and a display wide enough for both terminals side by side, with
// a private session bus that activates no service of the machine; a new user's empty home.
class Desktop
{
  public:
    Desktop()
    {
        runtime_ = home_.path() / "runtime";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        home_.env().set("XDG_RUNTIME_DIR", runtime_.string());
        home_.env().set("QT_QPA_PLATFORM", "xcb");
        writeColouredFile();
    }
    ~Desktop()
    {
        e2e::app::stop(shell_);
        e2e::app::stop(bus_);
        e2e::app::stop(xvfb_);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool start()
    {
        // A display named here: Xvfb locks it before it listens, where looking for the lowest free one
        // races with a server ending there. Taken, Xvfb ends and another is tried.
        std::optional<std::string> display;
        std::random_device random;
        for (int attempt = 0; !display && attempt < 20; ++attempt)
        {
            display = startAndRead({"Xvfb", ":" + std::to_string(100 + random() % 9000), "-displayfd", "1",
                                    "-noreset", "-screen", "0", "2900x1100x24", "-nolisten", "tcp"},
                                   xvfb_);
            if (!display)
                e2e::app::stop(xvfb_);
        }
        if (!display)
            return failed("Xvfb did not start");
        home_.env().set("DISPLAY", ":" + *display);
        auto address = startAndRead(
            {"dbus-daemon", "--config-file=" VELK_BENCH_BUS_CONFIG, "--nofork", "--print-address=1"}, bus_);
        if (!address)
            return failed("dbus-daemon did not start");
        home_.env().set("DBUS_SESSION_BUS_ADDRESS", *address);
        return true;
    }

    // velk-shell (this build's, or `program`) with a local shell window open and its shell answering;
    // started on first use.
    std::optional<std::string> velkTerminal(const std::string& program = VELK_BENCH_SHELL)
    {
        if (terminalWindow_)
            return terminalWindow_;
        using namespace e2e::app;
        shell_ = spawn({program});
        // The window found is kept: a second search can come back empty (a walk that met a window
        // closing), and the first of none is no window at all.
        std::string hosts;
        if (shell_ <= 0 || !eventually([&] { return onlyWindow("^Hosts$", hosts); }))
            return failed("velk-shell showed no hosts window"), std::nullopt;
        run({"xdotool", "windowfocus", "--sync", hosts});
        key("ctrl+shift+n");
        std::string window;
        if (!eventually([&] {
                for (const auto& id : visibleWindows("."))
                    if (id != hosts)
                        window = id;
                return !window.empty();
            }))
            return failed("velk-shell opened no terminal window"), std::nullopt;
        if (!awaitShell(window))
            return failed("the local shell did not start"), std::nullopt;
        terminalWindow_ = window;
        return terminalWindow_;
    }

    // velk-shell's terminal window with `streams` tabs running `yes` and, in front of them, a tab whose
    // far side is this program's echo; started anew.
    std::optional<std::string> velkEchoTab(int streams, const std::string& program)
    {
        using namespace e2e::app;
        endVelkShell();
        auto window = velkTerminal(program);
        if (!window)
            return std::nullopt;
        // Each tab is a window of its own, grouped by the tab host; a new one has the focus.
        for (int i = 0; i < streams; ++i)
        {
            if (i > 0 && (key("ctrl+shift+t"), !awaitShell()))
                return failed("a new tab's shell did not start"), std::nullopt;
            type("yes");
        }
        if (streams > 0 && (key("ctrl+shift+t"), !awaitShell()))
            return failed("a new tab's shell did not start"), std::nullopt;
        const auto ready = readyFile();
        type(echoCommand(ready));
        if (!eventually([&] { return fs::exists(ready); }))
            return failed("the echo did not start in velk-shell"), std::nullopt;
        auto [status, focused] = run({"xdotool", "getwindowfocus"});
        if (status != 0)
            return failed("no velk-shell window has the focus"), std::nullopt;
        return std::to_string(std::stoul(focused));
    }
    void endVelkShell()
    {
        e2e::app::stop(shell_);
        terminalWindow_.reset();
    }

    // xterms at one place: `streams` running `yes`, and over them the one whose far side is this
    // program's echo, with the keyboard focus; its window.
    std::optional<std::string> xtermEchoWindow(int streams, std::vector<pid_t>& terminals)
    {
        using namespace e2e::app;
        const std::vector<std::string> look = {"-geometry", "120x40+0+0", "-fa",
                                               "monospace", "-fs",        std::to_string(FontSize)};
        const auto xterm = [&](std::vector<std::string> more) {
            std::vector<std::string> arguments = {"xterm"};
            arguments.insert(arguments.end(), look.begin(), look.end());
            arguments.insert(arguments.end(), more.begin(), more.end());
            terminals.push_back(spawn(arguments));
        };
        for (int i = 0; i < streams; ++i)
            xterm({"-T", "velk-stream", "-e", "yes"});
        if (!eventually(
                [&] { return visibleWindows("^velk-stream$").size() == static_cast<std::size_t>(streams); }))
            return failed("the streaming xterms did not show"), std::nullopt;
        const auto ready = readyFile();
        xterm({"-T", "velk-echo", "-e", "/bin/sh", "-c", echoCommand(ready)});
        std::string window;
        if (!eventually([&] { return fs::exists(ready) && onlyWindow("^velk-echo$", window); }))
            return failed("the echo did not start in xterm"), std::nullopt;
        run({"xdotool", "windowraise", window, "windowfocus", "--sync", window});
        return window;
    }

    [[nodiscard]] std::string echoCommand(const fs::path& ready) const
    {
        return self_.string() + " --echo " + ready.string();
    }
    [[nodiscard]] std::string probeCommand(const fs::path& result) const
    {
        return self_.string() + " --probe " + file_.string() + " " + result.string();
    }
    // Keeps a picture of the whole display as <build folder>/artifacts/<name>, to see what the terminals
    // drew.
    static void screenshot(const std::string& name)
    {
        static int argc = 1;
        static char program[] = "app-cat-bench";
        static char* argv[] = {program, nullptr};
        QImage image;
        {
            QGuiApplication application(argc, argv);
            if (auto* screen = QGuiApplication::primaryScreen())
                image = screen->grabWindow(0).toImage();
        }
        // The application adopted the user's locale; the figures printed later keep their decimal point.
        std::setlocale(LC_NUMERIC, "C");
        fs::create_directories(VELK_BENCH_ARTIFACTS);
        if (image.isNull() ||
            !image.save(QString::fromStdString((fs::path(VELK_BENCH_ARTIFACTS) / name).string()), "PNG"))
            failed("no screenshot");
    }

    [[nodiscard]] fs::path resultFile() { return home_.path() / ("result-" + std::to_string(++runs_)); }
    [[nodiscard]] fs::path readyFile() { return home_.path() / ("ready-" + std::to_string(++runs_)); }
    [[nodiscard]] std::size_t fileBytes() const { return fs::file_size(file_); }

    static bool failed(const char* what)
    {
        std::fprintf(stderr, "app-cat-bench: %s\n", what);
        return false;
    }

  private:
    // Typing reaches the shell of the window (the focused one when none is named) once it has started.
    bool awaitShell(const std::string& window = {})
    {
        using namespace e2e::app;
        const auto ready = readyFile();
        return eventually([&] {
            if (!window.empty())
                run({"xdotool", "windowfocus", "--sync", window});
            type("touch " + ready.string());
            return eventually([&] { return fs::exists(ready); }, std::chrono::seconds(3));
        });
    }

    void writeColouredFile()
    {
        file_ = home_.path() / "coloured.txt";
        std::string text;
        text.reserve(FileBytes + (1 << 16));
        bench::colouredLines(1'000'000, 1 << 16, [&](std::string_view piece) {
            if (text.size() < FileBytes)
                text.append(piece);
        });
        text.resize(text.rfind('\n', FileBytes) + 1);
        std::ofstream(file_, std::ios::binary) << text;
        self_ = fs::read_symlink("/proc/self/exe");
    }

    velk::test::TempHome home_;
    fs::path runtime_, file_, self_;
    pid_t xvfb_ = -1, bus_ = -1, shell_ = -1;
    std::optional<std::string> terminalWindow_;
    int runs_ = 0;
};

// ---- keys to the screen ------------------------------------------------------------------------------

constexpr std::size_t KeysPerRun = 150;
// Typed and not counted before a run's keys.
constexpr std::size_t WarmUpKeys = 10;
constexpr auto KeyInterval = std::chrono::milliseconds(20);
// The pause from one counted key's echo on the screen to the next key (--interval).
std::chrono::milliseconds keyInterval = KeyInterval;
// When a typed key is let go (--release). A person's key stays down for tens of milliseconds, well past
// its echo; a release sent with the press is handled while the echo is still on its way.
enum class Release
{
    AfterEcho,
    WithPress,
};
Release keyRelease = Release::AfterEcho;
// A key whose echo has not shown by then counts as lost.
constexpr auto EchoPatience = std::chrono::seconds(5);

// The parts of the X damage extension's client library used here (libXdamage), loaded at run time.
struct DamageNotify
{
    int type;
    unsigned long serial;
    Bool sendEvent;
    Display* display;
    Drawable drawable;
    XID damage;
    int level;
    Bool more;
    Time timestamp;
    XRectangle area;
    XRectangle geometry;
};
constexpr int DamageReportRawRectangles = 0;

// Types into the focused window through the X server's test extension, as a keyboard would, and reads
// the screen back. The extension's library is loaded at run time: only this case needs it.
class Typist
{
  public:
    // `drawn`: echoes are timed by the display server's reports of drawing, where it has them.
    static std::unique_ptr<Typist> open(bool drawn, Release release)
    {
        auto typist = std::unique_ptr<Typist>(new Typist);
        typist->release_ = release;
        typist->display_ = ::XOpenDisplay(nullptr);
        typist->library_ = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!typist->display_ || !typist->library_)
            return nullptr;
        typist->fakeKey_ = reinterpret_cast<FakeKey>(::dlsym(typist->library_, "XTestFakeKeyEvent"));
        typist->code_ = ::XKeysymToKeycode(typist->display_, XK_a);
        if (!typist->fakeKey_ || typist->code_ == 0)
            return nullptr;
        if (drawn)
            typist->watchDamage();
        return typist;
    }
    ~Typist()
    {
        if (display_)
            ::XCloseDisplay(display_);
        if (library_)
            ::dlclose(library_);
        if (damageLibrary_)
            ::dlclose(damageLibrary_);
    }
    Typist(const Typist&) = delete;
    Typist& operator=(const Typist&) = delete;

    // Types keys into `window` until two in a row change the same rows: those are the echo's. A key's
    // press can meet another change of the window (the tab's title and label follow the command that
    // started, reported a moment later); watching that instead of the echo would time every later key
    // out. False when a key changed nothing or no two keys agreed.
    bool findEchoRow(const e2e::app::Geometry& window)
    {
        area_ = window;
        std::optional<std::pair<int, int>> agreed;
        for (int key = 0; key < 5; ++key)
        {
            const auto rows = changedRows();
            if (!rows)
                return false;
            if (agreed && rows->first <= agreed->second && agreed->first <= rows->second)
            {
                const int top = std::max(rows->first, agreed->first);
                const int bottom = std::min(rows->second, agreed->second);
                area_.y += std::max(0, top - 2);
                area_.height = std::min(area_.height - std::max(0, top - 2), bottom - top + 5);
                return true;
            }
            agreed = rows;
            std::this_thread::sleep_for(KeyInterval);
        }
        return false;
    }

    // Types `count` keys, each keyInterval after the last one's echo showed (and the key was let go); each
    // one's time from the press to its echo on the screen, in milliseconds. Stops at a key that never shows.
    std::vector<double> type(std::size_t count)
    {
        std::vector<double> times;
        for (std::size_t i = 0; i < count; ++i)
        {
            const auto before = grab();
            if (damageEvent_)
                dropEvents();
            const auto pressed = Clock::now();
            press();
            const auto shown = damageEvent_ ? awaitDrawn(before, pressed + EchoPatience)
                                            : lookUntilChanged(before, pressed + EchoPatience);
            letGo();
            if (!shown)
                return times;
            times.push_back(std::chrono::duration<double, std::milli>(*shown - pressed).count());
            std::this_thread::sleep_for(keyInterval);
        }
        return times;
    }

    // Whether echoes are timed by the display server's reports of drawing.
    [[nodiscard]] bool watchesDamage() const { return damageEvent_.has_value(); }
    [[nodiscard]] Release release() const { return release_; }

  private:
    using FakeKey = int (*)(Display*, unsigned int, int, unsigned long);
    using QueryDamage = Bool (*)(Display*, int*, int*);
    using CreateDamage = XID (*)(Display*, Drawable, int);

    Typist() = default;

    // Reports of every drawing on the screen, where the display server has the extension.
    void watchDamage()
    {
        damageLibrary_ = ::dlopen("libXdamage.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!damageLibrary_)
            return;
        auto query = reinterpret_cast<QueryDamage>(::dlsym(damageLibrary_, "XDamageQueryExtension"));
        auto create = reinterpret_cast<CreateDamage>(::dlsym(damageLibrary_, "XDamageCreate"));
        int eventBase = 0, errorBase = 0;
        if (!query || !create || !query(display_, &eventBase, &errorBase))
            return;
        create(display_, ::XDefaultRootWindow(display_), DamageReportRawRectangles);
        ::XSync(display_, False);
        damageEvent_ = eventBase; // XDamageNotify is the extension's first event
    }

    void dropEvents()
    {
        ::XSync(display_, False);
        while (::XPending(display_) > 0)
        {
            XEvent event;
            ::XNextEvent(display_, &event);
        }
    }

    // When the display server reported drawing over the echo's rows that left them unlike `before`.
    std::optional<Clock::time_point> awaitDrawn(const std::vector<char>& before, Clock::time_point deadline)
    {
        const int fd = ConnectionNumber(display_);
        for (;;)
        {
            while (::XPending(display_) > 0)
            {
                XEvent event;
                ::XNextEvent(display_, &event);
                const auto at = Clock::now();
                if (event.type != *damageEvent_)
                    continue;
                const auto& area = reinterpret_cast<const DamageNotify&>(event).area;
                const bool over = area.x < area_.x + area_.width && area_.x < area.x + area.width &&
                                  area.y < area_.y + area_.height && area_.y < area.y + area.height;
                if (over && grab() != before)
                    return at;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return std::nullopt;
            pollfd ready{fd, POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(left));
        }
    }

    std::optional<Clock::time_point> lookUntilChanged(const std::vector<char>& before,
                                                      Clock::time_point deadline)
    {
        while (grab() == before)
        {
            if (Clock::now() > deadline)
                return std::nullopt;
            // Each look is a round trip through the display server, which the terminals share.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return Clock::now();
    }

    // Types a key and answers the first and last row of the window that changed: none when nothing did
    // within EchoPatience.
    std::optional<std::pair<int, int>> changedRows()
    {
        const auto before = grab();
        press();
        std::vector<char> after;
        const bool changed =
            !before.empty() && e2e::app::eventually([&] { return (after = grab()) != before; }, EchoPatience);
        letGo();
        if (!changed || after.size() != before.size())
            return std::nullopt;
        int top = area_.height, bottom = -1;
        const std::size_t line = after.size() / static_cast<std::size_t>(area_.height);
        for (int y = 0; y < area_.height; ++y)
        {
            const auto at = static_cast<long>(static_cast<std::size_t>(y) * line);
            if (!std::equal(after.begin() + at, after.begin() + at + static_cast<long>(line),
                            before.begin() + at))
            {
                top = std::min(top, y);
                bottom = y;
            }
        }
        if (bottom < 0)
            return std::nullopt;
        return std::pair{top, bottom};
    }

    // With Release::WithPress the key comes up in the same flush, queued behind its press.
    void press()
    {
        fakeKey_(display_, code_, True, CurrentTime);
        if (release_ == Release::WithPress)
            fakeKey_(display_, code_, False, CurrentTime);
        ::XFlush(display_);
    }

    // Once the key's echo showed, or never will: a key left down would repeat into the next ones.
    void letGo()
    {
        if (release_ != Release::AfterEcho)
            return;
        fakeKey_(display_, code_, False, CurrentTime);
        ::XFlush(display_);
    }

    std::vector<char> grab()
    {
        XImage* image = ::XGetImage(display_, ::XDefaultRootWindow(display_), area_.x, area_.y,
                                    static_cast<unsigned>(area_.width), static_cast<unsigned>(area_.height),
                                    ::XAllPlanes(), ZPixmap);
        if (!image)
            return {};
        std::vector<char> pixels(
            image->data, image->data + static_cast<std::ptrdiff_t>(image->bytes_per_line) * image->height);
        XDestroyImage(image);
        return pixels;
    }

    Display* display_ = nullptr;
    void* library_ = nullptr;
    void* damageLibrary_ = nullptr;
    // The damage extension's notify event; none without the extension.
    std::optional<int> damageEvent_;
    FakeKey fakeKey_ = nullptr;
    KeyCode code_ = 0;
    Release release_ = Release::AfterEcho;
    e2e::app::Geometry area_;
};

Desktop* desktop = nullptr;
// --drawn.
bool timeDrawing = false;

// The probe's answer once it has written it: seconds, columns, rows.
std::optional<std::tuple<double, int, int>> awaitResult(const fs::path& result, pid_t terminal = -1)
{
    std::tuple<double, int, int> answer{-1, 0, 0};
    const bool written = e2e::app::eventually(
        [&] { return fs::exists(result) || (terminal > 0 && !e2e::app::alive(terminal)); },
        std::chrono::duration_cast<std::chrono::milliseconds>(RunPatience));
    if (!written || !fs::exists(result))
        return std::nullopt;
    std::ifstream in(result);
    in >> std::get<0>(answer) >> std::get<1>(answer) >> std::get<2>(answer);
    return answer;
}

void report(benchmark::State& state, const std::optional<std::tuple<double, int, int>>& answer)
{
    if (!answer || std::get<0>(*answer) < 0)
    {
        state.SkipWithError("the terminal did not answer");
        return;
    }
    const auto [seconds, columns, rows] = *answer;
    if (columns != Columns || rows != Rows)
    {
        state.SkipWithError(
            ("the terminal was " + std::to_string(columns) + " x " + std::to_string(rows) + ", not 120 x 40")
                .c_str());
        return;
    }
    state.SetIterationTime(seconds);
}

void velkShell(benchmark::State& state)
{
    auto window = desktop->velkTerminal();
    if (!window)
    {
        state.SkipWithError("velk-shell did not start");
        return;
    }
    for (auto _ : state)
    {
        const auto result = desktop->resultFile();
        e2e::app::run({"xdotool", "windowfocus", "--sync", *window});
        e2e::app::type(desktop->probeCommand(result));
        report(state, awaitResult(result));
    }
    Desktop::screenshot("app-cat-bench-velk-shell.png");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * desktop->fileBytes()));
}

void xterm(benchmark::State& state)
{
    for (auto _ : state)
    {
        const auto result = desktop->resultFile();
        pid_t terminal =
            e2e::app::spawn({"xterm", "-geometry", "120x40+1450+0", "-fa", "monospace", "-fs",
                             std::to_string(FontSize), "-e", "/bin/sh", "-c", desktop->probeCommand(result)});
        report(state, awaitResult(result, terminal));
        endTerminal(terminal);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * desktop->fileBytes()));
}

// Types KeysPerRun keys into the terminal `window` shows; the run's figure is their median.
void typeKeys(benchmark::State& state, const std::string& name, const std::optional<std::string>& window)
{
    auto typist = Typist::open(timeDrawing, keyRelease);
    const auto geometry = window ? e2e::app::windowGeometry(*window) : std::nullopt;
    if (!typist || !geometry || !typist->findEchoRow(*geometry))
    {
        state.SkipWithError(!typist ? "no X test extension" : "the first key's echo did not show");
        return;
    }
    if (typist->type(WarmUpKeys).size() < WarmUpKeys)
    {
        state.SkipWithError("a key's echo did not show");
        return;
    }
    auto times = typist->type(KeysPerRun);
    if (times.size() < KeysPerRun)
    {
        state.SkipWithError("a key's echo did not show");
        return;
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double share) {
        return times[std::min(times.size() - 1,
                              static_cast<std::size_t>(share * static_cast<double>(times.size())))];
    };
    state.SetIterationTime(at(0.5) / 1000);
    state.counters["p90 ms"] = at(0.9);
    state.counters["max ms"] = times.back();
    std::printf("%s: key to screen median %s ms, p90 %s ms, worst %s ms (%s, %s)\n", name.c_str(),
                bench::decimal(at(0.5), 2).c_str(), bench::decimal(at(0.9), 2).c_str(),
                bench::decimal(times.back(), 2).c_str(),
                typist->watchesDamage() ? "drawing reported" : "looked for",
                typist->release() == Release::AfterEcho ? "let go after the echo" : "let go with the press");
    std::fflush(stdout);
}

void velkKeys(benchmark::State& state, int streams, const std::string& program, const std::string& name)
{
    for (auto _ : state)
    {
        const auto window = desktop->velkEchoTab(streams, program);
        typeKeys(state, name + ", " + std::to_string(streams) + " streams", window);
        Desktop::screenshot("app-keys-" + name + "-" + std::to_string(streams) + ".png");
        desktop->endVelkShell();
    }
}

void xtermKeys(benchmark::State& state, int streams)
{
    for (auto _ : state)
    {
        std::vector<pid_t> terminals;
        const auto window = desktop->xtermEchoWindow(streams, terminals);
        typeKeys(state, "xterm, " + std::to_string(streams) + " streams", window);
        Desktop::screenshot("app-keys-xterm-" + std::to_string(streams) + ".png");
        for (auto& terminal : terminals)
            e2e::app::stop(terminal);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--probe") == 0)
        return probe(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "--echo") == 0)
        return echo(argv[2]);
    bench::runInOwnHome(argc, argv);
    const bool keys = argc > 1 && std::strcmp(argv[1], "--keys") == 0;
    if (keys)
    {
        std::copy(argv + 2, argv + argc + 1, argv + 1);
        --argc;
    }
    std::optional<std::string> also;
    constexpr std::string_view AlsoOption = "--also=";
    constexpr std::string_view IntervalOption = "--interval=";
    constexpr std::string_view ReleaseOption = "--release=";
    // The options of --keys, before Google Benchmark's.
    while (keys && argc > 1)
    {
        const std::string_view option = argv[1];
        if (option == "--drawn")
            timeDrawing = true;
        else if (option.starts_with(AlsoOption))
            also = std::string(option.substr(AlsoOption.size()));
        else if (option.starts_with(IntervalOption))
        {
            const auto value = option.substr(IntervalOption.size());
            int ms = -1;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (error != std::errc{} || end != value.data() + value.size() || ms < 0)
            {
                std::fprintf(stderr,
                             "app-cat-bench: %s: the interval is a whole number of milliseconds, 0 or more\n",
                             argv[1]);
                return 2;
            }
            keyInterval = std::chrono::milliseconds(ms);
        }
        else if (option.starts_with(ReleaseOption))
        {
            const auto value = option.substr(ReleaseOption.size());
            if (value == "after-echo")
                keyRelease = Release::AfterEcho;
            else if (value == "with-press")
                keyRelease = Release::WithPress;
            else
            {
                std::fprintf(stderr, "app-cat-bench: %s: a key is released after-echo or with-press\n",
                             argv[1]);
                return 2;
            }
        }
        else
            break;
        std::copy(argv + 2, argv + argc + 1, argv + 1);
        --argc;
    }

    for (const char* tool : {"xterm", "Xvfb", "xdotool", "dbus-daemon"})
        if (!findProgram(tool))
        {
            std::printf("app-cat-bench: %s is missing (scripts/packages-test.txt lists it); nothing "
                        "measured\n",
                        tool);
            return 0;
        }

    std::vector<char*> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    ::signal(SIGPIPE, SIG_IGN);

    auto owned = std::make_unique<Desktop>();
    if (!owned->start())
        return 1;
    desktop = owned.get();
    if (keys)
    {
        for (const int streams : {0, 13})
        {
            const auto suffix = "/" + std::to_string(streams) + " streams";
            benchmark::RegisterBenchmark(("keys/velk-shell" + suffix).c_str(), velkKeys, streams,
                                         std::string(VELK_BENCH_SHELL), std::string("velk-shell"))
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(1);
            if (also)
                benchmark::RegisterBenchmark(("keys/velk-shell@also" + suffix).c_str(), velkKeys, streams,
                                             *also, std::string("velk-shell@also"))
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime()
                    ->Iterations(1);
            benchmark::RegisterBenchmark(("keys/xterm" + suffix).c_str(), xtermKeys, streams)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(1);
        }
        bench::MedianReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        desktop = nullptr;
        owned.reset();
        benchmark::Shutdown();
        return 0;
    }
    benchmark::RegisterBenchmark("cat/velk-shell", velkShell)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("cat/xterm", xterm)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
    bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto ours = reporter.time("cat/velk-shell"), peer = reporter.time("cat/xterm");
    if (ours && peer && *peer > 0)
        std::printf(
            "\ncat of %.1f MB at 120 x 40: velk-shell %.0f ms, xterm %.0f ms, ratio %.3f (aim: at most "
            "0.3)\n",
            static_cast<double>(desktop->fileBytes()) / 1e6, *ours, *peer, *ours / *peer);
    desktop = nullptr;
    owned.reset();
    benchmark::Shutdown();
    return 0;
}
