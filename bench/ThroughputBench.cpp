// Engine throughput against libvterm on the same machine and the same bytes. Each corpus is fed in
// pty-sized chunks to a view-less Terminal (scan, execute, storage commit on the main queue) and to a
// libvterm screen, both 120x40. Repetitions are interleaved at random so that both see the same machine
// load; the first table printed last gives the medians in MB/s, our speed as a multiple of libvterm's
// (at or above 1: as fast or faster), and the wall and CPU seconds per MB of each (CPU: every thread of
// the process, since our pipeline spreads a chunk over the reading thread, the scanner and the main
// queue; on a busy machine the CPU figure is what the work costs).
//
// The second table holds the targets at 120x40: our wall-time speed as a multiple of libvterm's must
// reach the strongest peer measured on this class of machine, and our CPU seconds per MB must be no more
// than libvterm's. Where a corpus has a 120x40 form (Corpora.hpp) the table uses it.
//
// throughput-bench [--benchmark_filter=cursor_motion] [--benchmark_repetitions=N] [--corpus_mib=M]

#include "Corpora.hpp"
#include "MedianReporter.hpp"
#include "OwnHome.hpp"

#include <VavuDudEngine/Terminal.hpp>

#include <Dispatch/Dispatch.hpp>

#include <benchmark/benchmark.h>
#include <vterm.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr std::size_t kChunkSize = 16 << 10; // what a pty read typically hands over
constexpr int kColumns = 120;
constexpr int kRows = 40;

std::vector<bench::Corpus>& corpora()
{
    static std::vector<bench::Corpus> all;
    return all;
}

struct Target
{
    const char* corpus;
    double multiple; // of libvterm's wall-time speed
};
// alacritty_terminal's measured lead over libvterm at 120x40; on dense cells, where libvterm leads, as
// fast as libvterm.
constexpr std::array<Target, 6> kTargets = {{{"scroll_region_120x40", 11.0},
                                             {"wide_scrolling", 2.6},
                                             {"cjk_emoji", 2.4},
                                             {"scrolling", 7.0},
                                             {"cursor_motion_120x40", 1.1},
                                             {"dense_cells_120x40", 1.0}}};

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Process CPU seconds per MB (1e6 bytes) of the iterations run since `start`.
void countCpu(benchmark::State& state, double start, std::size_t bytes)
{
    const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1e6;
    state.counters["cpu_s_per_MB"] = megabytes > 0 ? (processCpuSeconds() - start) / megabytes : 0;
}

class Counter : public vavudud::TerminalDelegate
{
  public:
    std::atomic<std::size_t> updates{0};
    void terminalDidUpdate(vavudud::Terminal&) override { ++updates; }
};

void engine(benchmark::State& state, const std::string* bytes)
{
    auto counter = std::make_shared<Counter>();
    auto terminal =
        vavudud::Terminal::create(vavudud::Theme{}, vavudud::CursorShape::block, vavudud::Font{"Mono", 12},
                                  misc::gridSize(kColumns, kRows), false, counter);
    std::size_t expected = 0;
    const double cpu = processCpuSeconds();
    for (auto _ : state)
    {
        std::thread producer([&] {
            for (std::size_t at = 0; at < bytes->size(); at += kChunkSize)
                terminal->receive(bytes->substr(at, kChunkSize));
        });
        expected += (bytes->size() + kChunkSize - 1) / kChunkSize;
        dispatch::runMainUntil([&] { return counter->updates >= expected; }, std::chrono::minutes(10));
        producer.join();
    }
    countCpu(state, cpu, bytes->size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}

void libvterm(benchmark::State& state, const std::string* bytes)
{
    std::unique_ptr<VTerm, decltype(&vterm_free)> vt(vterm_new(kRows, kColumns), &vterm_free);
    vterm_set_utf8(vt.get(), 1);
    VTermScreen* screen = vterm_obtain_screen(vt.get());
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    const double cpu = processCpuSeconds();
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < bytes->size(); at += kChunkSize)
            vterm_input_write(vt.get(), bytes->data() + at, std::min(kChunkSize, bytes->size() - at));
    }
    countCpu(state, cpu, bytes->size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}

struct Figures
{
    double ours = 0, peer = 0;       // MB/s, wall time
    double oursCpu = 0, peerCpu = 0; // CPU seconds per MB
};

std::optional<Figures> figures(const bench::MedianReporter& reporter, const std::string& corpus)
{
    const auto ours = reporter.counter("engine/" + corpus, "bytes_per_second");
    const auto peer = reporter.counter("libvterm/" + corpus, "bytes_per_second");
    if (!ours || !peer || *ours <= 0 || *peer <= 0)
        return std::nullopt;
    const auto cpu = [&](const std::string& name) {
        return reporter.counter(name, "cpu_s_per_MB").value_or(0.0);
    };
    return Figures{*ours / 1e6, *peer / 1e6, cpu("engine/" + corpus), cpu("libvterm/" + corpus)};
}

void printTables(const bench::MedianReporter& reporter)
{
    std::printf("\n%-22s %11s %13s %7s %11s %11s %11s %11s\n", "corpus", "engine MB/s", "libvterm MB/s",
                "ratio", "engine wall", "vterm wall", "engine CPU", "vterm CPU");
    std::printf("%-22s %11s %13s %7s %11s %11s %11s %11s\n", "", "", "", "", "s/MB", "s/MB", "s/MB", "s/MB");
    for (const auto& corpus : corpora())
        if (const auto f = figures(reporter, corpus.name))
            std::printf("%-22s %11.2f %13.2f %7.3f %11.4f %11.4f %11.4f %11.4f\n", corpus.name.c_str(),
                        f->ours, f->peer, f->ours / f->peer, 1 / f->ours, 1 / f->peer, f->oursCpu,
                        f->peerCpu);

    std::printf("\nTargets at 120x40 (wall-time ratio to libvterm; CPU s/MB no more than libvterm's)\n");
    std::printf("%-22s %7s %7s %5s %11s %11s %5s\n", "corpus", "ratio", "target", "met", "engine CPU",
                "vterm CPU", "met");
    for (const auto& target : kTargets)
        if (const auto f = figures(reporter, target.corpus))
        {
            const double ratio = f->ours / f->peer;
            std::printf("%-22s %7.3f %7.2f %5s %11.4f %11.4f %5s\n", target.corpus, ratio, target.multiple,
                        ratio >= target.multiple ? "yes" : "no", f->oursCpu, f->peerCpu,
                        f->oursCpu <= f->peerCpu ? "yes" : "no");
        }
}

} // namespace

int main(int argc, char** argv)
{
    bench::runInOwnHome(argc, argv);
    std::size_t mib = 8;
    // Defaults first, so that the caller's own flags (parsed later) win.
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

    corpora() = bench::throughputCorpora(mib << 20);
    for (auto& corpus : bench::wideScreenCorpora(mib << 20))
        corpora().push_back(std::move(corpus));
    for (const auto& corpus : corpora())
    {
        benchmark::RegisterBenchmark(("engine/" + corpus.name).c_str(), engine, &corpus.bytes)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("libvterm/" + corpus.name).c_str(), libvterm, &corpus.bytes)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTables(reporter);
    benchmark::Shutdown();
    return 0;
}
