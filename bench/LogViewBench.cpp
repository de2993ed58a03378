// The connection log and the inspector over a full log (the handler's cap of about a million
// characters): opening one (the whole log laid out, shown at the bottom), and one line appended while it
// is shown at the bottom (mirrored, laid out and painted). The appends run past the cap, so the older half
// is dropped now and then: `worst_ms` is the slowest append, the one that trims. Arg 0: the log view,
// 1: the inspector. Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include "OwnHome.hpp"

#include <VelkWindow/ConnectionLogView.hpp>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{

using namespace velk;

std::u16string logLine(int n)
{
    // About the length of a worker's debug line.
    const std::string text = "12:34:56 debug1: channel " + std::to_string(n % 7) +
                             ": new session [client-session] (inactive timeout: 0) line " + std::to_string(n);
    return {text.begin(), text.end()};
}

std::shared_ptr<sessions::TextStorageLogHandler> fullLog(int& n)
{
    auto handler = sessions::TextStorageLogHandler::create();
    const auto colors = {sessions::LogColor::secondaryLabel, sessions::LogColor::label,
                         sessions::LogColor::systemOrange};
    while (handler->storage().length() < sessions::TextStorageLogHandler::MaximumLength - 200)
    {
        handler->append(logLine(n), *(colors.begin() + n % 3));
        ++n;
    }
    return handler;
}

std::unique_ptr<window::ConnectionLogView> makeView(bool inspector)
{
    if (inspector)
        return std::make_unique<window::SSHInspectorView>();
    return std::make_unique<window::ConnectionLogView>();
}

void BM_OpenFullLog(benchmark::State& state)
{
    int n = 0;
    auto handler = fullLog(n);
    for (auto _ : state)
    {
        auto view = makeView(state.range(0) == 1);
        view->resize(640, 400);
        view->setLogHandler(handler);
        view->show();
        view->repaint();
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(view->verticalScrollBar()->value());
    }
}
BENCHMARK(BM_OpenFullLog)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AppendLineShownAtTheBottom(benchmark::State& state)
{
    int n = 0;
    auto handler = fullLog(n);
    auto view = makeView(state.range(0) == 1);
    view->resize(640, 400);
    view->setLogHandler(handler);
    view->show();
    QCoreApplication::processEvents();
    double worst = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        handler->append(logLine(n), sessions::LogColor::label);
        ++n;
        view->viewport()->repaint();
        QCoreApplication::processEvents();
        worst = std::max(
            worst,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["worst_ms"] = worst;
}
// Enough appends to pass the cap more than once.
BENCHMARK(BM_AppendLineShownAtTheBottom)->Arg(0)->Arg(1)->Iterations(20000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    bench::runInOwnHome(argc, argv);
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
