// Engine throughput against libvterm on the same machine and the same bytes. Each corpus is fed in pty-sized
// chunks to a view-less Terminal (scan, execute, storage commit on the main queue) and to a libvterm
// screen; the figures are bytes per second, and the table printed last gives our speed as a ratio of
// libvterm's (above 1: faster).

#include <VavuDudEngine/Terminal.hpp>

#include <Dispatch/Dispatch.hpp>

#include <benchmark/benchmark.h>
#include <vterm.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr std::size_t kCorpusSize = 2 << 20;
constexpr std::size_t kChunkSize = 16 << 10; // what a pty read typically hands over
constexpr int kColumns = 120;
constexpr int kRows = 40;

std::string denseAscii()
{
    std::mt19937 random(1);
    std::uniform_int_distribution<int> letter(33, 126);
    std::string out;
    while (out.size() < kCorpusSize)
    {
        for (int i = 0; i < kColumns - 1; ++i)
            out += static_cast<char>(letter(random));
        out += "\r\n";
    }
    return out;
}

std::string sgrColoured()
{
    std::mt19937 random(2);
    std::uniform_int_distribution<int> colour(0, 255);
    std::uniform_int_distribution<int> kind(0, 4);
    std::string out;
    int column = 0;
    while (out.size() < kCorpusSize)
    {
        switch (kind(random))
        {
            case 0: out += "\x1b[0m"; break;
            case 1: out += "\x1b[1;3" + std::to_string(colour(random) % 8) + "m"; break;
            case 2: out += "\x1b[38;5;" + std::to_string(colour(random)) + "m"; break;
            case 3:
                out += "\x1b[48;2;" + std::to_string(colour(random)) + ";" + std::to_string(colour(random)) +
                       ";" + std::to_string(colour(random)) + "m";
                break;
            default: out += "\x1b[4m"; break;
        }
        out += "word ";
        column += 5;
        if (column > 100)
        {
            out += "\r\n";
            column = 0;
        }
    }
    return out;
}

std::string unicodeWide()
{
    const std::vector<std::string> pieces = {"日本語", "テキスト", "한국어", "中文字符", "é", "ü",
                                             "ß",      "✓",        "→",      "αβγ",      " "};
    std::mt19937 random(3);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string out;
    int n = 0;
    while (out.size() < kCorpusSize)
    {
        out += pieces[pick(random)];
        if (++n % 20 == 0)
            out += "\r\n";
    }
    return out;
}

std::string cursorMotion()
{
    std::mt19937 random(4);
    std::uniform_int_distribution<int> row(1, kRows);
    std::uniform_int_distribution<int> column(1, kColumns - 10);
    std::string out;
    while (out.size() < kCorpusSize)
        out += "\x1b[" + std::to_string(row(random)) + ";" + std::to_string(column(random)) + "Hcell" +
               "\x1b[2C*\x1b[K";
    return out;
}

std::string scrollRegion()
{
    std::string out = "\x1b[5;35r";
    int n = 0;
    while (out.size() < kCorpusSize)
    {
        out += "\x1b[35;1Hscrolling line " + std::to_string(n++) + " inside the region\n";
        if (n % 50 == 0)
            out += "\x1b[1;1Hstatus " + std::to_string(n) + "\x1b[K";
    }
    return out + "\x1b[r";
}

std::string logCat()
{
    std::mt19937 random(6);
    std::uniform_int_distribution<int> level(0, 3);
    std::uniform_int_distribution<int> number(0, 99999);
    const char* levels[] = {"INFO ", "DEBUG", "WARN ", "ERROR"};
    std::string out;
    int n = 0;
    while (out.size() < kCorpusSize)
    {
        out += "2026-12-12T20:" + std::to_string(10 + n % 50) + ":00.123Z " + levels[level(random)] +
               " [worker-" + std::to_string(n % 8) + "] request " + std::to_string(number(random)) +
               " handled in " + std::to_string(number(random) % 900) + " ms\n";
        ++n;
    }
    return out;
}

const std::map<std::string, std::string>& corpora()
{
    static const std::map<std::string, std::string> all = {
        {"ascii", denseAscii()},    {"sgr", sgrColoured()},     {"unicode", unicodeWide()},
        {"motion", cursorMotion()}, {"region", scrollRegion()}, {"log", logCat()},
    };
    return all;
}

class Counter : public vavudud::TerminalDelegate
{
  public:
    std::atomic<std::size_t> updates{0};
    void terminalDidUpdate(vavudud::Terminal&) override { ++updates; }
};

void engine(benchmark::State& state, const std::string& name)
{
    const std::string& bytes = corpora().at(name);
    auto counter = std::make_shared<Counter>();
    auto terminal =
        vavudud::Terminal::create(vavudud::Theme{}, vavudud::CursorShape::block, vavudud::Font{"Mono", 12},
                                  misc::gridSize(kColumns, kRows), false, counter);
    std::size_t expected = 0;
    for (auto _ : state)
    {
        std::thread producer([&] {
            for (std::size_t at = 0; at < bytes.size(); at += kChunkSize)
                terminal->receive(bytes.substr(at, kChunkSize));
        });
        expected += (bytes.size() + kChunkSize - 1) / kChunkSize;
        dispatch::runMainUntil([&] { return counter->updates >= expected; }, std::chrono::minutes(5));
        producer.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void libvterm(benchmark::State& state, const std::string& name)
{
    const std::string& bytes = corpora().at(name);
    std::unique_ptr<VTerm, decltype(&vterm_free)> vt(vterm_new(kRows, kColumns), &vterm_free);
    vterm_set_utf8(vt.get(), 1);
    VTermScreen* screen = vterm_obtain_screen(vt.get());
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    for (auto _ : state)
    {
        for (std::size_t at = 0; at < bytes.size(); at += kChunkSize)
            vterm_input_write(vt.get(), bytes.data() + at, std::min(kChunkSize, bytes.size() - at));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Keeps each run's bytes per second so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
        {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                rates[run.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    for (const auto& [name, bytes] : corpora())
    {
        benchmark::RegisterBenchmark(("engine/" + name).c_str(), engine, name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("libvterm/" + name).c_str(), libvterm, name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-10s %12s %12s %8s\n", "corpus", "engine MB/s", "libvterm MB/s", "ratio");
    for (const auto& [name, bytes] : corpora())
    {
        const auto ours = reporter.rates.find("engine/" + name + "/real_time");
        const auto peer = reporter.rates.find("libvterm/" + name + "/real_time");
        if (ours == reporter.rates.end() || peer == reporter.rates.end() || peer->second <= 0)
            continue;
        std::printf("%-10s %12.1f %12.1f %8.2f\n", name.c_str(), ours->second / 1e6, peer->second / 1e6,
                    ours->second / peer->second);
    }
    benchmark::Shutdown();
    return 0;
}
