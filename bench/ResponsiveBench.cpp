// How long heavy or hostile output holds the main thread, through real views on the offscreen platform:
//
// - LongLine / BrokenLines: 2 MB and 10 MB of text without a line break, and the same bytes in
//   80-column lines: the time to consume each and the longest main-thread hold.
// - HostResizes: 2,000 host resize requests (CSI 8 ; rows ; columns t) over 10,000 wrapped lines: the
//   longest and the 99th-percentile hold, and the time the whole storm takes.
// - ViewReflow: the user resizes the window over 10,000 wrapped lines: the main thread's time for it.
// - TabsMemory: 10 tabs, each filled with 10,000 coloured lines, then closed: resident memory after
//   each step, per tab, and the same terminals without views for comparison.
// - BusyTabs: keys typed into a tab whose terminal writes to a real pty, the far side echoing them,
//   alone and while 13 other tabs stream: key to pty and key to screen (the end of the first paint
//   that covers the echo) latency (median, 90th and 99th percentile, worst), what the hidden tabs got
//   through meanwhile, and memory once the streams end. The same through a real display and against
//   another terminal is `app-cat-bench --keys`.
//
// A main-thread hold is measured the way a client of the application sees it: a probe thread posts an
// event to the main thread every 2 ms and records how long it waited to run. A case that has not
// finished within VELK_BENCH_CAP seconds (default 120) stops feeding and says how far it came.

#include "Corpora.hpp"
#include "OwnHome.hpp"

#include <VavuDud/Cathode.hpp>
#include <VavuDud/TextView.hpp>
#include <VavuDud/View.hpp>

#include <VavuDudEngine/Terminal.hpp>

#include <Dispatch/Dispatch.hpp>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QRegion>
#include <QTabWidget>
#include <QVBoxLayout>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace vavudud;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

std::size_t chunkSize()
{
    const char* value = std::getenv("VELK_BENCH_CHUNK");
    return value ? static_cast<std::size_t>(std::atoi(value)) : 4096;
}
const std::size_t ChunkSize = chunkSize();

std::chrono::seconds cap()
{
    const char* value = std::getenv("VELK_BENCH_CAP");
    return std::chrono::seconds(value ? std::atoi(value) : 120);
}

Font benchFont() { return Font("DejaVu Sans Mono", 12); }

double rssMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return static_cast<double>(std::strtol(line.c_str() + 6, nullptr, 10)) / 1024.0;
    return -1;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Posts an event to the main thread every 2 ms and records how long each waited to run.
class HoldProbe
{
  public:
    HoldProbe() : target_(new QObject)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~HoldProbe()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
        delete target_;
    }
    HoldProbe(const HoldProbe&) = delete;
    HoldProbe& operator=(const HoldProbe&) = delete;

    // Holds seen since the last call (milliseconds), the one still waiting included.
    std::vector<double> take()
    {
        std::lock_guard lock(mutex_);
        auto out = std::move(holds_);
        holds_.clear();
        if (waiting_)
            out.push_back(Milliseconds(Clock::now() - postedAt_).count());
        return out;
    }

  private:
    void run()
    {
        std::unique_lock lock(mutex_);
        while (!stop_)
        {
            postedAt_ = Clock::now();
            waiting_ = true;
            const auto posted = postedAt_;
            lock.unlock();
            QMetaObject::invokeMethod(
                target_,
                [this, posted] {
                    std::lock_guard inner(mutex_);
                    holds_.push_back(Milliseconds(Clock::now() - posted).count());
                    waiting_ = false;
                    changed_.notify_all();
                },
                Qt::QueuedConnection);
            lock.lock();
            changed_.wait(lock, [this] { return stop_ || !waiting_; });
            changed_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stop_; });
        }
    }

    QObject* target_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<double> holds_;
    Clock::time_point postedAt_;
    bool waiting_ = false;
    bool stop_ = false;
};

struct Delegate final : TerminalDelegate
{
    std::atomic<std::size_t> updates{0};
    int sendFd = -1;
    void terminalDidUpdate(Terminal&) override { ++updates; }
    void terminalSend(Terminal&, std::string_view bytes) override
    {
        if (sendFd >= 0) [[maybe_unused]]
            auto written = ::write(sendFd, bytes.data(), bytes.size());
    }
};

// A Terminal with its view, shown in `parent` (a tab) or in a window of its own sized for the grid.
struct Tab
{
    Tab(int columns, int rows, QTabWidget* tabs = nullptr)
    {
        delegate = std::make_shared<Delegate>();
        terminal = Terminal::create(Theme::defaultTheme(), CursorShape::block, benchFont(),
                                    misc::gridSize(columns, rows), false, delegate);
        auto made = terminal->makeCathode();
        cathode = dynamic_cast<view::Cathode*>(made.get());
        const CellSize cell = fontMetrics()->fixedAdvanceSize(benchFont());
        if (tabs)
            tabs->addTab(cathode->view(), "tab");
        else
        {
            window = std::make_unique<QWidget>();
            auto* layout = new QVBoxLayout(window.get());
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(cathode->view());
            window->resize(static_cast<int>(columns * cell.width + 8),
                           static_cast<int>(rows * cell.height + 4));
            window->show();
        }
        QCoreApplication::processEvents();
        terminal->attach(std::move(made), cathode->currentGridSize());
    }
    ~Tab()
    {
        terminal.reset();
        window.reset();
    }
    Tab(const Tab&) = delete;
    Tab& operator=(const Tab&) = delete;

    void waitForUpdates(std::size_t count, Clock::time_point deadline = Clock::time_point::max()) const
    {
        while (delegate->updates < count && Clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }

    std::shared_ptr<Delegate> delegate;
    std::shared_ptr<Terminal> terminal;
    view::Cathode* cathode = nullptr;
    std::unique_ptr<QWidget> window;
};

// Runs the event loop and the main queue for a while: deferred deletions and delayed main-queue work
// (the memory given back after a close) happen before a figure is taken.
void settle()
{
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until)
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        dispatch::drainMain();
    }
}

// Joins a thread that may wait for the main thread, which runs meanwhile.
void joinPumping(std::thread& thread)
{
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        thread.join();
        joined = true;
    });
    while (!joined)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        dispatch::drainMain();
    }
    joiner.join();
}

struct FeedResult
{
    double seconds = 0;
    std::size_t fed = 0;   // bytes committed
    bool finished = false; // all of it within the cap
    double maxHold = 0;
    double p99Hold = 0;
};

// Feeds `chunks` from a producer thread (as a session's reader does) and runs the main thread until
// they are committed or the cap passes.
FeedResult feed(Tab& tab, std::vector<std::string> chunks)
{
    std::vector<std::size_t> sizes;
    for (const auto& chunk : chunks)
        sizes.push_back(chunk.size());
    const std::size_t before = tab.delegate->updates;
    HoldProbe probe;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> sent{0};
    const auto start = Clock::now();
    const auto deadline = start + cap();
    std::thread producer([&] {
        for (auto& chunk : chunks)
        {
            if (stop)
                break;
            tab.terminal->receive(std::move(chunk));
            ++sent;
        }
    });
    tab.waitForUpdates(before + chunks.size(), deadline);
    FeedResult result;
    result.finished = tab.delegate->updates >= before + chunks.size();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    // What was sent still commits; it is not counted.
    const std::size_t committed = tab.delegate->updates - before;
    for (std::size_t i = 0; i < committed && i < sizes.size(); ++i)
        result.fed += sizes[i];
    auto holds = probe.take();
    joinPumping(producer);
    tab.waitForUpdates(before + sent);
    result.maxHold = percentile(holds, 1.0);
    result.p99Hold = percentile(holds, 0.99);
    return result;
}

std::vector<std::string> split(const std::string& bytes)
{
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < bytes.size(); at += ChunkSize)
        chunks.push_back(bytes.substr(at, ChunkSize));
    return chunks;
}

std::string letters(std::size_t count, std::size_t lineLength)
{
    std::string out;
    out.reserve(count + count / std::max<std::size_t>(lineLength, 1) * 2);
    for (std::size_t i = 0; i < count; ++i)
    {
        out += static_cast<char>('a' + i % 26);
        if (lineLength > 0 && (i + 1) % lineLength == 0)
            out += "\r\n";
    }
    return out;
}

void report(benchmark::State& state, const char* name, const FeedResult& r, double megabytes)
{
    state.counters["s"] = r.seconds;
    state.counters["max hold ms"] = r.maxHold;
    state.counters["p99 hold ms"] = r.p99Hold;
    state.counters["MB done"] = static_cast<double>(r.fed) / 1e6;
    std::printf(
        "%s %.0f MB: %s in %.2f s (%.2f MB consumed), longest main-thread hold %.1f ms, p99 %.1f ms\n", name,
        megabytes, r.finished ? "consumed" : "NOT finished", r.seconds, static_cast<double>(r.fed) / 1e6,
        r.maxHold, r.p99Hold);
}

// Text without a single line break, as minified JSON or a base64 blob.
void LongLine(benchmark::State& state)
{
    const auto bytes = static_cast<std::size_t>(state.range(0)) * 1000 * 1000;
    for (auto _ : state)
    {
        Tab tab(80, 24);
        const auto r = feed(tab, split(letters(bytes, 0)));
        report(state, "long line", r, static_cast<double>(state.range(0)));
    }
}
BENCHMARK(LongLine)->Arg(2)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same number of letters in 80-column lines.
void BrokenLines(benchmark::State& state)
{
    const auto bytes = static_cast<std::size_t>(state.range(0)) * 1000 * 1000;
    for (auto _ : state)
    {
        Tab tab(80, 24);
        const auto r = feed(tab, split(letters(bytes, 80)));
        report(state, "80-column lines", r, static_cast<double>(state.range(0)));
    }
}
BENCHMARK(BrokenLines)->Arg(2)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 lines of 150 letters: each wraps at the widths used below.
std::string wrappedLines()
{
    std::string out;
    for (int line = 0; line < 10000; ++line)
    {
        out += std::to_string(line);
        out += ' ';
        out += letters(140, 0);
        out += "\r\n";
    }
    return out;
}

void HostResizes(benchmark::State& state)
{
    for (auto _ : state)
    {
        Tab tab(80, 30);
        const auto filled = feed(tab, split(wrappedLines()));
        if (!filled.finished)
        {
            state.SkipWithError("filling did not finish");
            return;
        }
        // Ten requests a chunk, as a program resizing in a loop writes them.
        std::vector<std::string> chunks;
        std::string chunk;
        for (int i = 0; i < 2000; ++i)
        {
            chunk += "\x1b[8;" + std::to_string(20 + i % 11) + ";" + std::to_string(60 + (i * 7) % 41) + "t";
            if (i % 10 == 9)
            {
                chunks.push_back(std::move(chunk));
                chunk.clear();
            }
        }
        const auto r = feed(tab, std::move(chunks));
        state.counters["s"] = r.seconds;
        state.counters["max hold ms"] = r.maxHold;
        state.counters["p99 hold ms"] = r.p99Hold;
        std::printf("2000 host resizes over 10000 wrapped lines: %s in %.2f s, longest main-thread hold "
                    "%.1f ms, p99 %.1f ms\n",
                    r.finished ? "done" : "NOT finished", r.seconds, r.maxHold, r.p99Hold);
    }
}
BENCHMARK(HostResizes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The user drags the window narrower and wider: each step lays 10,000 wrapped lines out again.
void ViewReflow(benchmark::State& state)
{
    Tab tab(100, 30);
    if (!feed(tab, split(wrappedLines())).finished)
    {
        state.SkipWithError("filling did not finish");
        return;
    }
    const CellSize cell = fontMetrics()->fixedAdvanceSize(benchFont());
    const auto& layout = tab.cathode->textView()->layoutManager();
    std::vector<double> steps;
    HoldProbe probe;
    int i = 0;
    for (auto _ : state)
    {
        const int columns = 60 + (i++ * 13) % 41;
        if (columns == layout.columns())
            continue;
        const auto start = Clock::now();
        tab.window->resize(static_cast<int>(columns * cell.width + 8), tab.window->height());
        while (layout.columns() != columns)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        steps.push_back(Milliseconds(Clock::now() - start).count());
        // The engine's own reflow follows the debounced grid-size report; its commit is part of the cost.
        const auto settled = Clock::now() + std::chrono::milliseconds(300);
        while (Clock::now() < settled)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const auto holds = probe.take();
    state.counters["median ms"] = percentile(steps, 0.5);
    state.counters["max ms"] = percentile(steps, 1.0);
    state.counters["max hold ms"] = percentile(holds, 1.0);
    std::printf("window resize over 10000 wrapped lines: relayout median %.1f ms, worst %.1f ms (%zu steps); "
                "longest main-thread hold %.1f ms\n",
                percentile(steps, 0.5), percentile(steps, 1.0), steps.size(), percentile(holds, 1.0));
}
BENCHMARK(ViewReflow)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<std::string> colouredChunks(int lines)
{
    std::vector<std::string> chunks;
    bench::colouredLines(lines, ChunkSize, [&](std::string_view piece) { chunks.emplace_back(piece); });
    return chunks;
}

void TabsMemory(benchmark::State& state)
{
    for (auto _ : state)
    {
        const double start = rssMiB();
        std::printf("tabs memory: at start %.1f MiB\n", start);
        auto window = std::make_unique<QTabWidget>();
        window->resize(1000, 700);
        window->show();
        std::vector<std::unique_ptr<Tab>> tabs;
        for (int i = 0; i < 10; ++i)
            tabs.push_back(std::make_unique<Tab>(120, 40, window.get()));
        const double opened = rssMiB();
        std::printf("tabs memory: 10 tabs open %.1f MiB\n", opened);
        for (int i = 0; i < 10; ++i)
        {
            window->setCurrentIndex(i);
            if (!feed(*tabs[static_cast<std::size_t>(i)], colouredChunks(10000)).finished)
            {
                state.SkipWithError("filling did not finish");
                return;
            }
            std::printf("tabs memory: tab %d filled %.1f MiB\n", i + 1, rssMiB());
        }
        const double full = rssMiB();
        tabs.clear();
        window.reset();
        settle();
        const double closed = rssMiB();
        const double perTab = (full - opened) / 10;
        std::printf("tabs memory: all closed %.1f MiB (%+.1f%% of the start), %.1f MiB per full tab\n",
                    closed, (closed - start) / start * 100, perTab);

        // The same terminals without views: what the engine alone holds.
        std::vector<std::shared_ptr<Terminal>> bare;
        std::vector<std::shared_ptr<Delegate>> delegates;
        const double bareStart = rssMiB();
        for (int i = 0; i < 10; ++i)
        {
            delegates.push_back(std::make_shared<Delegate>());
            bare.push_back(Terminal::create(Theme::defaultTheme(), CursorShape::block, benchFont(),
                                            misc::gridSize(120, 40), false, delegates.back()));
            std::size_t sent = 0;
            for (auto& chunk : colouredChunks(10000))
            {
                bare.back()->receive(std::move(chunk));
                ++sent;
                dispatch::runMainUntil([&] { return delegates.back()->updates + Terminal::ScanSlots > sent; },
                                       std::chrono::minutes(5));
            }
            dispatch::runMainUntil([&] { return delegates.back()->updates >= sent; },
                                   std::chrono::minutes(5));
        }
        const double enginePerTab = (rssMiB() - bareStart) / 10;
        std::printf("tabs memory: the engine alone %.1f MiB per full terminal; with the view %.1fx that\n",
                    enginePerTab, perTab / enginePerTab);
        state.counters["start MiB"] = start;
        state.counters["full MiB"] = full;
        state.counters["closed MiB"] = closed;
        state.counters["per tab MiB"] = perTab;
        state.counters["engine per tab MiB"] = enginePerTab;
    }
}
BENCHMARK(TabsMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A pty whose slave side is raw: what the terminal writes to the master arrives there byte by byte.
struct Pty
{
    Pty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::grantpt(master);
        ::unlockpt(master);
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        ::tcgetattr(slave, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave, TCSANOW, &mode);
    }
    ~Pty()
    {
        ::close(slave);
        ::close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    int master = -1;
    int slave = -1;
};

// Stamps the moment the quiet tab's view has drawn each echoed key: a paint that ends after the key's
// echo was committed and whose area holds the echoed character's cell. The host side echoes key k as
// "a", with a line break before every hundredth, so the cursor's column names the last echo committed.
class EchoPaints final : public QObject
{
  public:
    EchoPaints(Tab& tab, std::function<std::size_t()> echoed, std::function<void(std::size_t)> painted)
        : tab_(tab), echoed_(std::move(echoed)), painted_(std::move(painted))
    {
        tab_.cathode->textView()->installEventFilter(this);
        tab_.cathode->textView()->setPaintObserver([this](std::chrono::nanoseconds) { didPaint(); });
    }
    ~EchoPaints() override
    {
        if (auto* view = tab_.cathode->textView())
            view->setPaintObserver({});
    }
    EchoPaints(const EchoPaints&) = delete;
    EchoPaints& operator=(const EchoPaints&) = delete;

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            area_ = static_cast<QPaintEvent*>(event)->region();
        return false;
    }

  private:
    void didPaint()
    {
        const Cursor cursor = tab_.terminal->cursor();
        const std::size_t echoed = echoed_();
        if (cursor.coord.x < 1 || echoed == 0)
            return;
        // The latest echo whose column the cursor stands after.
        const auto column = static_cast<std::size_t>(cursor.coord.x - 1);
        std::size_t key = (echoed - 1) / 100 * 100 + column;
        if (key >= echoed)
        {
            if (key < 100)
                return;
            key -= 100;
        }
        auto* view = tab_.cathode->textView();
        const CellSize cell = fontMetrics()->fixedAdvanceSize(benchFont());
        const std::int64_t row =
            view->layoutManager().rowForLocation(std::max<std::int64_t>(0, cursor.location - 1)) -
            view->topRow();
        const QRect echo(static_cast<int>(std::floor(static_cast<double>(column) * cell.width)),
                         static_cast<int>(std::floor(static_cast<double>(row) * cell.height)),
                         static_cast<int>(std::ceil(cell.width)), static_cast<int>(std::ceil(cell.height)));
        if (area_.intersects(echo))
            painted_(key);
    }

    Tab& tab_;
    std::function<std::size_t()> echoed_;
    std::function<void(std::size_t)> painted_;
    QRegion area_;
};

// Keys typed every 20 ms into a tab whose terminal writes to a real pty, while `busyCount` other tabs
// stream. The pty's far side plays a shell in raw mode: it echoes each key, and a reader hands what the
// terminal gets to it, as a session does. Each key is timed to the pty and to the screen.
void BusyTabs(benchmark::State& state)
{
    const auto busyCount = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
    {
        const double start = rssMiB();
        auto window = std::make_unique<QTabWidget>();
        window->resize(1000, 700);
        window->show();
        std::vector<std::unique_ptr<Tab>> busy;
        for (std::size_t i = 0; i < busyCount; ++i)
            busy.push_back(std::make_unique<Tab>(120, 40, window.get()));
        auto quiet = std::make_unique<Tab>(120, 40, window.get());
        window->setCurrentIndex(static_cast<int>(busyCount));
        Pty pty;
        quiet->delegate->sendFd = pty.master;
        QCoreApplication::processEvents();

        std::atomic<bool> streaming{true};
        std::vector<std::thread> producers;
        std::atomic<std::uint64_t> streamed{0};
        std::string yes;
        while (yes.size() < ChunkSize)
            yes += "y\r\n";
        for (auto& tab : busy)
        {
            producers.emplace_back([&, terminal = tab->terminal] {
                while (streaming)
                {
                    terminal->receive(yes);
                    streamed += yes.size();
                }
            });
        }

        std::mutex mutex;
        std::vector<Clock::time_point> typedAt;
        std::vector<double> toPty, toScreen;
        std::atomic<std::size_t> echoed{0};
        std::atomic<bool> reading{true};
        // The host: stamps each key as the pty hands it over and echoes it.
        std::thread host([&] {
            char byte;
            while (reading)
            {
                pollfd p{pty.slave, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                if (::read(pty.slave, &byte, 1) != 1)
                    continue;
                const auto now = Clock::now();
                std::size_t key = 0;
                {
                    std::lock_guard lock(mutex);
                    key = toPty.size();
                    if (key < typedAt.size())
                        toPty.push_back(Milliseconds(now - typedAt[key]).count());
                }
                const std::string echo = key % 100 == 0 && key > 0 ? "\r\na" : "a";
                [[maybe_unused]] auto written = ::write(pty.slave, echo.data(), echo.size());
                ++echoed;
            }
        });
        // The session's reader: what the host wrote, as the terminal's next chunk.
        std::thread session([&] {
            char buffer[4096];
            while (reading)
            {
                pollfd p{pty.master, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = ::read(pty.master, buffer, sizeof buffer);
                if (n > 0)
                    quiet->terminal->receive(std::string(buffer, static_cast<std::size_t>(n)));
            }
        });
        // Main thread.
        auto paints = std::make_unique<EchoPaints>(
            *quiet, [&] { return echoed.load(); },
            [&](std::size_t key) {
                const auto now = Clock::now();
                std::lock_guard lock(mutex);
                while (toScreen.size() <= key && toScreen.size() < typedAt.size())
                    toScreen.push_back(Milliseconds(now - typedAt[toScreen.size()]).count());
            });
        // The first key event makes the toolkit's keyboard device, a QObject of the thread it runs on:
        // made here, on the main thread, not on the typist's.
        {
            [[maybe_unused]] const QKeyEvent first(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
        }
        std::thread typist([&] {
            QWidget* target = quiet->cathode->textView();
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (Clock::now() < until)
            {
                {
                    std::lock_guard lock(mutex);
                    typedAt.push_back(Clock::now());
                }
                QCoreApplication::postEvent(target,
                                            new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a"));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        HoldProbe probe;
        while (typist.joinable())
        {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            std::lock_guard lock(mutex);
            if (typedAt.size() >= 500 ||
                (!typedAt.empty() && Clock::now() - typedAt.front() > std::chrono::seconds(10)))
                break;
        }
        typist.join();
        const double during = rssMiB();
        // Every key typed is on the screen, or waited a second more.
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        for (;;)
        {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::lock_guard lock(mutex);
            if (toScreen.size() >= typedAt.size() || Clock::now() > deadline)
                break;
        }
        streaming = false;
        // The producers may each wait for a scan slot: the main thread commits until all are back.
        for (auto& producer : producers)
            joinPumping(producer);
        reading = false;
        host.join();
        joinPumping(session);
        const auto holds = probe.take();
        paints.reset();
        const double ended = rssMiB();
        busy.clear();
        quiet.reset();
        window.reset();
        settle();
        const double closed = rssMiB();
        std::size_t typed = 0;
        {
            std::lock_guard lock(mutex);
            typed = typedAt.size();
        }
        state.counters["p50 pty ms"] = percentile(toPty, 0.5);
        state.counters["p50 screen ms"] = percentile(toScreen, 0.5);
        state.counters["p90 screen ms"] = percentile(toScreen, 0.9);
        state.counters["p99 screen ms"] = percentile(toScreen, 0.99);
        state.counters["max screen ms"] = percentile(toScreen, 1.0);
        state.counters["max hold ms"] = percentile(holds, 1.0);
        state.counters["MB streamed"] = static_cast<double>(streamed) / 1e6;
        std::printf(
            "%zu busy tabs: %zu keys typed, %zu reached the pty, %zu the screen; key to pty median "
            "%.2f ms, p99 %.2f ms; key to screen median %.2f ms, p90 %.2f ms, p99 %.2f ms, worst %.2f ms; "
            "longest main-thread hold %.1f ms; %.0f MB streamed\n",
            busyCount, typed, toPty.size(), toScreen.size(), percentile(toPty, 0.5), percentile(toPty, 0.99),
            percentile(toScreen, 0.5), percentile(toScreen, 0.9), percentile(toScreen, 0.99),
            percentile(toScreen, 1.0), percentile(holds, 1.0), static_cast<double>(streamed) / 1e6);
        std::printf("%zu busy tabs: memory at start %.1f MiB, while streaming %.1f MiB, after the streams "
                    "end %.1f MiB, all closed %.1f MiB\n",
                    busyCount, start, during, ended, closed);
    }
}
BENCHMARK(BusyTabs)->Arg(0)->Arg(13)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    bench::runInOwnHome(argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Qt adopts the user's locale; the figures printed here are read by scripts and need a decimal point.
    std::setlocale(LC_NUMERIC, "C");
    vavudud::view::install("Undo Typing");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
