// A local shell's output rate: the real helper runs `cat` of a plain-text corpus on a pseudo-terminal and
// the session hands every byte to its delegate (no terminal). The terminal tab's own output path is
// measured apart ("tab/ascii"): chunks handed to a ShellTab as a session hands them, applied by its
// view-less terminal. In the same run the engine's plain-text rate
// is measured on the same corpus with a view-less Terminal, so the printed ratio shows whether the session
// could ever limit the terminal (the aim: at least 1.0, the session never slower than the engine), and
// the pseudo-terminal's own rate (`cat` on a fresh one, read in a plain loop), the most any session
// reading it could reach on this machine.
//
// session-bench [--benchmark_repetitions=N] [--corpus_mib=M]

#include "Corpora.hpp"
#include "MedianReporter.hpp"
#include "OwnHome.hpp"

#include <VelkHelper/Spawn.hpp>
#include <VelkProfiles/Profile.hpp>
#include <VelkProfiles/ProfileStack.hpp>
#include <VelkProfiles/VelkPreferences.hpp>
#include <VelkSessions/LocalShell.hpp>
#include <VelkWindowCore/ShellTab.hpp>

#include <VavuDudEngine/Terminal.hpp>
#include <Xpc/Socket.hpp>

#include <Dispatch/Dispatch.hpp>
#include <Misc/GridSize.hpp>

#include <benchmark/benchmark.h>

#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace
{

namespace fs = std::filesystem;
using velk::sessions::Bytes;
using velk::sessions::LocalShell;
using velk::sessions::ShellInterface;

constexpr std::size_t kChunkSize = 16 << 10;

std::string& corpus()
{
    static std::string bytes;
    return bytes;
}
fs::path& corpusFile()
{
    static fs::path file;
    return file;
}

class CountingTab : public velk::sessions::ShellDelegate
{
  public:
    void shellDidReceive(ShellInterface&, const Bytes& data) override
    {
        const auto now = std::chrono::steady_clock::now();
        if (received == 0)
            first = now;
        received += data.size();
        last = now;
    }
    void shellDidStartWithName(ShellInterface&, const std::string&) override {}
    void shellDidTerminateCleanly(ShellInterface&, bool) override { ended = true; }
    void shellDidChangeTitle(ShellInterface&, const std::string&) override {}
    void shellIsPromptingForPassword(ShellInterface&, bool) override {}
    void shellDidFailWithMessage(ShellInterface&, const std::string& message) override
    {
        std::fprintf(stderr, "session failed: %s\n", message.c_str());
        ended = true;
    }
    void setIsFirstDeal(bool) override {}

    std::atomic<std::size_t> received{0};
    std::atomic<bool> ended{false};
    // The first and the latest output; written on the session's queue, read once it has all arrived.
    std::chrono::steady_clock::time_point first, last;
};

// Timed from the first byte of output to the last: the rate of the output path. Starting the login
// program and its shell through the helper comes before and is shown apart ("start ms").
void session(benchmark::State& state)
{
    // The pseudo-terminal turns each line feed into a carriage return and a line feed.
    const auto expected =
        corpus().size() + static_cast<std::size_t>(std::count(corpus().begin(), corpus().end(), '\n'));
    double startMilliseconds = 0;
    for (auto _ : state)
    {
        auto tab = std::make_shared<CountingTab>();
        auto shell = LocalShell::create(std::nullopt, "/bin/cat " + corpusFile().string(), tab);
        const auto started = std::chrono::steady_clock::now();
        shell->start(winsize{40, 120, 0, 0}, std::nullopt, false);
        dispatch::runMainUntil(
            [&] { return tab->received >= expected || (tab->ended && tab->received == 0); },
            std::chrono::minutes(10));
        if (tab->received < expected)
            state.SkipWithError("the session did not deliver the whole corpus");
        shell->terminate();
        state.SetIterationTime(std::chrono::duration<double>(tab->last - tab->first).count());
        startMilliseconds += std::chrono::duration<double, std::milli>(tab->first - started).count();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
    state.counters["start ms"] = startMilliseconds / static_cast<double>(state.iterations());
}

// `cat` of the corpus on a pseudo-terminal of our own, read as fast as a plain loop reads it.
void pty(benchmark::State& state)
{
    const auto expected =
        corpus().size() + static_cast<std::size_t>(std::count(corpus().begin(), corpus().end(), '\n'));
    std::vector<char> buffer(1 << 16);
    for (auto _ : state)
    {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, master);
        std::string path = corpusFile().string();
        char cat[] = "/bin/cat";
        char* argv[] = {cat, path.data(), nullptr};
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, cat, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(slave);
        std::size_t received = 0;
        while (spawned == 0)
        {
            const ssize_t n = ::read(master, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) // EIO once cat has closed the terminal
                break;
            received += static_cast<std::size_t>(n);
        }
        ::close(master);
        if (spawned == 0)
            ::waitpid(pid, nullptr, 0);
        if (received < expected)
            state.SkipWithError("the pseudo-terminal did not deliver the whole corpus");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
}

class Counter : public vavudud::TerminalDelegate
{
  public:
    std::atomic<std::size_t> updates{0};
    void terminalDidUpdate(vavudud::Terminal&) override { ++updates; }
};

void engine(benchmark::State& state)
{
    auto counter = std::make_shared<Counter>();
    auto terminal =
        vavudud::Terminal::create(vavudud::Theme{}, vavudud::CursorShape::block, vavudud::Font{"Mono", 12},
                                  misc::gridSize(120, 40), false, counter);
    const auto& bytes = corpus();
    std::size_t expected = 0;
    for (auto _ : state)
    {
        std::thread producer([&] {
            for (std::size_t at = 0; at < bytes.size(); at += kChunkSize)
                terminal->receive(bytes.substr(at, kChunkSize));
        });
        expected += (bytes.size() + kChunkSize - 1) / kChunkSize;
        dispatch::runMainUntil([&] { return counter->updates >= expected; }, std::chrono::minutes(10));
        producer.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// What the tab shows: only the bell at the end of the corpus is heard.
class BellView final : public velk::window::ShellTabView
{
  public:
    bool isInWindow() const override { return false; }
    void showTitles(const velk::window::Titles&) override {}
    void showRepresentedPath(const std::optional<std::string>&) override {}
    void showSessionStatus(const velk::window::SessionStatus&) override {}
    void sessionDidStart(bool) override {}
    void sessionDidEnd() override {}
    void sessionWasDropped() override {}
    void closeWindow() override {}
    void ringBell() override { rang = true; }
    bool confirmLocalCommands(const velk::profiles::Profile&,
                              const std::vector<velk::profiles::LocalCommand>&) override
    {
        return false;
    }
    bool confirmLoosenedChecks(const velk::profiles::Profile&,
                               const std::vector<velk::profiles::LocalCommand>&) override
    {
        return false;
    }
    bool rang = false;
};

// A session that is only a source of output: the bench hands its chunks to the tab.
class OutputOnlySession final : public ShellInterface
{
  public:
    std::shared_ptr<velk::sessions::ShellDelegate> delegate() const override { return nullptr; }
    void setDelegate(std::weak_ptr<velk::sessions::ShellDelegate>) override {}
    void write(Bytes) override {}
    void changeGridSize(winsize) override {}
    bool start(winsize, std::optional<std::string>, bool) override { return true; }
    void terminate() override {}
};

// The corpus in chunks through ShellTab::shellDidReceive on a reader thread, timed until the bell that
// ends it rings (every chunk before it is applied by then). Output tracking is off, as it is by default.
void tab(benchmark::State& state)
{
    auto opened = velk::profiles::ProfileStack::open(
        fs::temp_directory_path() / ("velk-session-bench-store-" + std::to_string(::getpid())) /
        "VelkSSH.sqlite");
    if (!opened)
    {
        state.SkipWithError("no profile store");
        return;
    }
    auto stack = std::move(*opened);
    auto profile = velk::profiles::Profile::insert(*stack->viewContext());
    profile->setName("bench");
    profile->setAddress("example.com");
    velk::profiles::VelkPreferences::shared().setAudibleBell(true);
    velk::window::ShellTab::setSessionFactory(
        [](auto&, const auto&, auto) { return std::make_shared<OutputOnlySession>(); });
    const auto& bytes = corpus();
    for (auto _ : state)
    {
        BellView view;
        velk::window::ShellTab::TerminalSettings settings;
        settings.font = vavudud::Font{"Mono", 12};
        settings.gridSize = misc::gridSize(120, 40);
        auto shellTab = velk::window::ShellTab::create(profile, std::nullopt, settings, &view);
        auto session = shellTab->shell();
        std::thread reader([&] {
            for (std::size_t at = 0; at < bytes.size(); at += kChunkSize)
            {
                const auto end = std::min(bytes.size(), at + kChunkSize);
                shellTab->shellDidReceive(*session, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                          bytes.begin() + static_cast<std::ptrdiff_t>(end)));
            }
            shellTab->shellDidReceive(*session, Bytes{'\a'});
        });
        dispatch::runMainUntil([&] { return view.rang; }, std::chrono::minutes(10));
        reader.join();
        if (!view.rang)
            state.SkipWithError("the tab did not apply the whole corpus");
        shellTab->close();
    }
    velk::window::ShellTab::setSessionFactory({});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The helper and its login program in a throwaway bundle, serving a throwaway runtime folder.
struct Helper
{
    fs::path runtime, bundle;
    pid_t pid = -1;

    bool start()
    {
        auto folder = [](const char* name) {
            std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
            return fs::path(::mkdtemp(pattern.data()));
        };
        runtime = folder("velk-bench-runtime");
        bundle = folder("velk-bench-bundle");
        const fs::path libexec = VELK_BENCH_LIBEXEC;
        const std::string service = "Q7RM2XZK4P.io.velkssh.VelkHelperBeta";
        fs::copy_file(libexec / service, bundle / service);
        fs::copy_file(libexec / "Info.plist", bundle / "Info.plist");
        fs::copy_file(VELK_BENCH_LOGIN, bundle / "login");
        fs::copy_file(libexec / "io.velkssh.openssh", bundle / "io.velkssh.openssh");
        // Loaded from beside the worker, as installed.
        fs::copy_file(libexec / "io.velkssh.openssh-keys.so", bundle / "io.velkssh.openssh-keys.so");
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        auto path = (bundle / service).string();
        auto spawned = helper::spawn({.path = path, .arguments = {path}});
        if (!spawned)
            return false;
        pid = *spawned;
        auto socketPath = xpc::servicePath(service).value_or("");
        for (int attempt = 0; attempt < 3000; ++attempt)
        {
            int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
            const bool up =
                ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            ::close(probe);
            if (up)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~Helper()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(runtime, ignored);
        fs::remove_all(bundle, ignored);
    }
};

} // namespace

int main(int argc, char** argv)
{
    bench::runInOwnHome(argc, argv);
    std::size_t mib = 32;
    std::vector<char*> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=3";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp(argv[i], "--corpus_mib=", 13) == 0)
            mib = std::strtoul(argv[i] + 13, nullptr, 10);
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    for (auto& c : bench::throughputCorpora(mib << 20))
        if (c.name == "ascii")
            corpus() = std::move(c.bytes);
    corpusFile() = fs::temp_directory_path() / ("velk-session-bench-" + std::to_string(::getpid()));
    std::ofstream(corpusFile(), std::ios::binary) << corpus();

    // The tab reads and writes preferences: a throwaway home for them, never the user's.
    const fs::path settings =
        fs::temp_directory_path() / ("velk-session-bench-home-" + std::to_string(::getpid()));
    fs::create_directories(settings);
    ::setenv("XDG_CONFIG_HOME", (settings / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (settings / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (settings / "cache").c_str(), 1);

    Helper helper;
    if (!helper.start())
    {
        std::fprintf(stderr, "the helper did not start\n");
        return 1;
    }
    benchmark::RegisterBenchmark("session/cat", session)->Unit(benchmark::kMillisecond)->UseManualTime();
    benchmark::RegisterBenchmark("engine/ascii", engine)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("tab/ascii", tab)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("pty/cat", pty)->Unit(benchmark::kMillisecond)->UseRealTime();
    bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    fs::remove(corpusFile());
    std::error_code ignored;
    fs::remove_all(settings, ignored);
    fs::remove_all(fs::temp_directory_path() / ("velk-session-bench-store-" + std::to_string(::getpid())),
                   ignored);

    auto session = reporter.counter("session/cat", "bytes_per_second");
    auto engineRate = reporter.counter("engine/ascii", "bytes_per_second");
    auto ptyRate = reporter.counter("pty/cat", "bytes_per_second");
    auto tabRate = reporter.counter("tab/ascii", "bytes_per_second");
    if (tabRate && engineRate && *engineRate > 0)
        std::printf("\nthe tab's output path %.2f MB/s: %.2f of the engine alone\n", *tabRate / 1e6,
                    *tabRate / *engineRate);
    if (session && engineRate && *engineRate > 0)
        std::printf("\nsession %.2f MB/s, engine %.2f MB/s, ratio %.2f (aim: at least 1.0)\n", *session / 1e6,
                    *engineRate / 1e6, *session / *engineRate);
    if (session && ptyRate && *ptyRate > 0)
        std::printf("pseudo-terminal alone %.2f MB/s: the session reaches %.2f of it\n", *ptyRate / 1e6,
                    *session / *ptyRate);
    benchmark::Shutdown();
    return 0;
}
