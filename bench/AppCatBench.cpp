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
// Nothing is measured where xterm, Xvfb, xdotool or dbus-daemon is missing (scripts/packages-test.txt
// lists them); the test command never runs it.
//
// app-cat-bench [--benchmark_repetitions=N]

#include "AppDesktop.hpp"
#include "Corpora.hpp"
#include "MedianReporter.hpp"

#include <VelkTestSupport/TempHome.hpp>

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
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
        auto display = startAndRead(
            {"Xvfb", "-displayfd", "1", "-screen", "0", "2900x1100x24", "-nolisten", "tcp"}, xvfb_);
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

    // velk-shell with a local shell window open and its shell answering; started on first use.
    std::optional<std::string> velkTerminal()
    {
        if (terminalWindow_)
            return terminalWindow_;
        using namespace e2e::app;
        shell_ = spawn({VELK_BENCH_SHELL});
        if (shell_ <= 0 || !eventually([] { return visibleWindows("^Hosts$").size() == 1; }))
            return failed("velk-shell showed no hosts window"), std::nullopt;
        const auto hosts = visibleWindows("^Hosts$").front();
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
        // Typing reaches the shell once it has started.
        const auto ready = home_.path() / "ready";
        if (!eventually([&] {
                run({"xdotool", "windowfocus", "--sync", window});
                type("touch " + ready.string());
                return eventually([&] { return fs::exists(ready); }, std::chrono::seconds(3));
            }))
            return failed("the local shell did not start"), std::nullopt;
        terminalWindow_ = window;
        return terminalWindow_;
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
        fs::create_directories(VELK_BENCH_ARTIFACTS);
        if (image.isNull() ||
            !image.save(QString::fromStdString((fs::path(VELK_BENCH_ARTIFACTS) / name).string()), "PNG"))
            failed("no screenshot");
    }

    [[nodiscard]] fs::path resultFile() { return home_.path() / ("result-" + std::to_string(++runs_)); }
    [[nodiscard]] std::size_t fileBytes() const { return fs::file_size(file_); }

    static bool failed(const char* what)
    {
        std::fprintf(stderr, "app-cat-bench: %s\n", what);
        return false;
    }

  private:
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

Desktop* desktop = nullptr;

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
        e2e::app::eventually([&] { return !e2e::app::alive(terminal); });
        e2e::app::stop(terminal);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * desktop->fileBytes()));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--probe") == 0)
        return probe(argv[2], argv[3]);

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
