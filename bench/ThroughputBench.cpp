// Engine throughput against libvterm on the same machine and the same bytes. Each corpus is fed in
// pty-sized chunks to a view-less Terminal (scan, execute, storage commit on the main queue) and to a
// libvterm screen, both 120x40. Repetitions are interleaved at random so that both see the same machine
// load; the table printed last gives the medians in MB/s and our speed as a multiple of libvterm's
// (at or above 1: as fast or faster).
//
// throughput-bench [--benchmark_filter=cursor_motion] [--benchmark_repetitions=N] [--corpus_mib=M]

#include "Corpora.hpp"

#include <VavuDudEngine/Terminal.hpp>

#include <Dispatch/Dispatch.hpp>

#include <benchmark/benchmark.h>
#include <vterm.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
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
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}

void libvterm(benchmark::State& state, const std::string* bytes)
{
    std::unique_ptr<VTerm, decltype(&vterm_free)> vt(vterm_new(kRows, kColumns), &vterm_free);
    vterm_set_utf8(vt.get(), 1);
    VTermScreen* screen = vterm_obtain_screen(vt.get());
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < bytes->size(); at += kChunkSize)
            vterm_input_write(vt.get(), bytes->data() + at, std::min(kChunkSize, bytes->size() - at));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}

// Keeps each benchmark's median bytes per second so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
        {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            auto it = run.counters.find("bytes_per_second");
            if ((single || median) && it != run.counters.end())
                rates[run.run_name.function_name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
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
    for (const auto& corpus : corpora())
    {
        benchmark::RegisterBenchmark(("engine/" + corpus.name).c_str(), engine, &corpus.bytes)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("libvterm/" + corpus.name).c_str(), libvterm, &corpus.bytes)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-16s %12s %14s %8s\n", "corpus", "engine MB/s", "libvterm MB/s", "ratio");
    for (const auto& corpus : corpora())
    {
        const auto ours = reporter.rates.find("engine/" + corpus.name);
        const auto peer = reporter.rates.find("libvterm/" + corpus.name);
        if (ours == reporter.rates.end() || peer == reporter.rates.end() || peer->second <= 0)
            continue;
        std::printf("%-16s %12.2f %14.2f %8.3f\n", corpus.name.c_str(), ours->second / 1e6,
                    peer->second / 1e6, ours->second / peer->second);
    }
    benchmark::Shutdown();
    return 0;
}
