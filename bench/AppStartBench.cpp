// Application start: from process start to the local tab's first prompt drawn, cold (fresh data and
// configuration folders) and warm (the same folders again), and the resident memory of an idle window with
// one tab, the helper apart. Each measurement is a fresh process: this program runs itself as the child
// ("--child"), which starts the application as velk-shell does (terminal view install, helper restart,
// start-up steps), opens the default local shell in a window on the offscreen platform, waits for the
// first prompt to be painted and prints its figures.

#include "OwnHome.hpp"

#include <VelkApp/AppDelegate.hpp>
#include <VelkApp/HelperLoginItem.hpp>

#include <VavuDud/View.hpp>

#include <VelkAppCore/LocalizedStrings.hpp>
#include <VelkWindow/ShellViewController.hpp>
#include <VelkXPC/Protocols.hpp>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// Milliseconds since this process started (its start time in /proc, in clock ticks since boot).
double millisecondsSinceProcessStart()
{
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; ++i)
        fields >> field;
    unsigned long long startTicks = 0;
    fields >> startTicks;
    std::ifstream uptimeFile("/proc/uptime");
    double uptime = 0;
    uptimeFile >> uptime;
    return (uptime - static_cast<double>(startTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK))) * 1000.0;
}

long residentKilobytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Paints of the terminal's text view after its first output.
class PaintWatch final : public QObject
{
  public:
    bool painted = false;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return QObject::eventFilter(watched, event);
    }
};

int runChild(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    vavudud::view::install(velk::app::LocalizedStrings::undoTyping());
    velk::app::HelperLoginItem helper(velk::app::HelperLoginItem::defaultHelperPath(),
                                      std::string(velkxpc::HelperServiceName));
    auto environment = velk::app::AppDelegate::standardEnvironment();
    environment.unregisterHelper = [&] { (void)helper.unregister(); };
    environment.registerHelper = [&] { (void)helper.registerItem(); };
    environment.quit = [] {};
    velk::app::AppDelegate delegate(std::move(environment));
    delegate.applicationWillFinishLaunching();
    delegate.applicationDidFinishLaunching();
    delegate.perform(velk::app::MenuAction::newWindowWithLocalShell);

    auto front = delegate.frontmostMainWindowController();
    auto* tab = front ? front->shellViewController() : nullptr;
    if (!tab)
    {
        std::fprintf(stderr, "no local tab opened\n");
        return 1;
    }
    PaintWatch watch;
    double promptDrawn = -1;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* cathode = tab->cathode();
        const auto contents = tab->terminal()->contents();
        const bool prompt = contents.find_first_not_of(" \n") != std::string::npos;
        if (prompt && cathode && cathode->textView() && !watch.painted && promptDrawn < 0)
        {
            cathode->textView()->installEventFilter(&watch);
            static_cast<QWidget*>(cathode->textView())->update();
            promptDrawn = 0;
        }
        if (promptDrawn == 0 && watch.painted)
        {
            promptDrawn = millisecondsSinceProcessStart();
            poll.stop();
            // Idle a moment so the resident figure is the steady one, not the start-up peak.
            QTimer::singleShot(500, &application, [&] { QApplication::exit(0); });
        }
    });
    poll.start();
    QTimer::singleShot(30000, &application, [&] { QApplication::exit(2); });
    const int status = QApplication::exec();
    const long resident = residentKilobytes();
    (void)helper.unregister();
    if (status != 0)
        return status;
    std::printf("%f %ld\n", promptDrawn, resident);
    return 0;
}

struct Figures
{
    double milliseconds = 0;
    long residentKilobytes = 0;
};

// Runs one child in the given folders.
bool measure(const fs::path& folders, Figures& figures)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string command = "env HOME='" + folders.string() + "' XDG_DATA_HOME='" +
                          (folders / "data").string() + "' XDG_CONFIG_HOME='" +
                          (folders / "config").string() + "' XDG_CACHE_HOME='" +
                          (folders / "cache").string() + "' XDG_RUNTIME_DIR='" +
                          (folders / "runtime").string() + "' '" + self + "' --child";
    FILE* child = ::popen(command.c_str(), "r");
    if (!child)
        return false;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, child) != nullptr;
    const int status = ::pclose(child);
    if (!read || status != 0)
        return false;
    std::istringstream(line) >> figures.milliseconds >> figures.residentKilobytes;
    return true;
}

fs::path freshFolders()
{
    std::string pattern = (fs::temp_directory_path() / "velk-app-start-XXXXXX").string();
    fs::path folders = ::mkdtemp(pattern.data());
    fs::create_directories(folders / "runtime");
    fs::permissions(folders / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    return folders;
}

// The iteration's time, and the averages of both figures over the iterations.
void report(benchmark::State& state, const Figures& figures)
{
    state.SetIterationTime(figures.milliseconds / 1000.0);
    auto add = [&](const char* name, double value) {
        auto& counter = state.counters[name];
        counter = benchmark::Counter(counter.value + value, benchmark::Counter::kAvgIterations);
    };
    add("first_prompt_ms", figures.milliseconds);
    add("resident_MB", static_cast<double>(figures.residentKilobytes) / 1024.0);
}

// Fresh folders every time: no store, no defaults, no caches of ours.
void AppStartCold(benchmark::State& state)
{
    for (auto _ : state)
    {
        const auto folders = freshFolders();
        Figures figures;
        if (!measure(folders, figures))
            state.SkipWithError("the application did not start");
        else
            report(state, figures);
        std::error_code ignored;
        fs::remove_all(folders, ignored);
    }
}

// The same folders again after a first start.
void AppStartWarm(benchmark::State& state)
{
    const auto folders = freshFolders();
    Figures first;
    if (!measure(folders, first))
        state.SkipWithError("the application did not start");
    for (auto _ : state)
    {
        Figures figures;
        if (!measure(folders, figures))
            state.SkipWithError("the application did not start");
        else
            report(state, figures);
    }
    std::error_code ignored;
    fs::remove_all(folders, ignored);
}

BENCHMARK(AppStartCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(AppStartWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--child")
        return runChild(argc, argv);
    bench::runInOwnHome(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
