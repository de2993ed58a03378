// Peak memory of a view-less Terminal (120x40, 10,000 lines of scrollback) after 100,000 lines of
// coloured 120-column output. The text is generated piece by piece, so the figure is the terminal's
// own and not the input's. Prints the peak and current resident set size.
//
// memory-check [LINES]

#include "Corpora.hpp"
#include "OwnHome.hpp"

#include <VavuDudEngine/Terminal.hpp>

#include <Dispatch/Dispatch.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace
{

class Counter : public vavudud::TerminalDelegate
{
  public:
    std::atomic<std::size_t> updates{0};
    void terminalDidUpdate(vavudud::Terminal&) override { ++updates; }
};

// A "Vm…:" line of /proc/self/status in KiB.
long statusKiB(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    bench::runInOwnHome(argc, argv);
    const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
    const long before = statusKiB("VmRSS");
    auto counter = std::make_shared<Counter>();
    auto terminal =
        vavudud::Terminal::create(vavudud::Theme{}, vavudud::CursorShape::block, vavudud::Font{"Mono", 12},
                                  misc::gridSize(120, 40), false, counter);
    std::size_t sent = 0;
    // Fed from the main thread: each chunk hops to the safeguard queue and is committed here.
    bench::colouredLines(lines, 16 << 10, [&](std::string_view piece) {
        terminal->receive(std::string(piece));
        ++sent;
        dispatch::runMainUntil([&] { return counter->updates + vavudud::Terminal::ScanSlots > sent; },
                               std::chrono::minutes(5));
    });
    dispatch::runMainUntil([&] { return counter->updates >= sent; }, std::chrono::minutes(5));
    std::printf("colour_%d_lines: %zu chunks, storage %lld UTF-16 units in %zu runs\n", lines, sent,
                static_cast<long long>(terminal->primaryEngine().storage()->length()),
                terminal->primaryEngine().storage()->runCount());
    std::printf("peak RSS %.1f MiB (at start %.1f MiB, now %.1f MiB)\n", statusKiB("VmHWM") / 1024.0,
                before / 1024.0, statusKiB("VmRSS") / 1024.0);
    return 0;
}
