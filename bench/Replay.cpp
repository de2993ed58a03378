#include "Replay.hpp"

#include <VavuDudEngine/Terminal.hpp>

#include <Dispatch/Dispatch.hpp>

#include <atomic>
#include <cstdio>
#include <thread>

namespace vavudud::replay
{

namespace
{

class Counter : public TerminalDelegate
{
  public:
    std::atomic<std::size_t> updates{0};
    void terminalDidUpdate(Terminal&) override { ++updates; }
};

} // namespace

Screen run(std::string_view bytes, std::size_t chunkSize, winsize size, bool outputsText)
{
    if (chunkSize == 0)
        chunkSize = 1;
    auto counter = std::make_shared<Counter>();
    auto terminal = Terminal::create(Theme{}, CursorShape::block, Font{"Mono", 12}, size, false, counter);
    terminal->setOutputsText(outputsText);
    const std::size_t chunks = (bytes.size() + chunkSize - 1) / chunkSize;
    // A producer thread, so that the scan slots hold it back while the main queue commits.
    std::thread producer([&] {
        for (std::size_t at = 0; at < bytes.size(); at += chunkSize)
            terminal->receive(std::string(bytes.substr(at, chunkSize)));
    });
    dispatch::runMainUntil([&] { return counter->updates >= chunks; }, std::chrono::hours(1));
    producer.join();

    // Every chunk is committed and nothing is in flight: the engine can be read from here.
    return testing::screenOf(terminal->usingAlternateScreenBuffer() ? terminal->alternateEngine()
                                                                    : terminal->primaryEngine());
}

} // namespace vavudud::replay
