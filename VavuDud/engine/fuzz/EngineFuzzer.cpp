// libFuzzer target: host bytes, in chunks whose sizes the input chooses, through a view-less terminal
// (ViewlessTerminal.hpp). Every few chunks and after the last both engines must hold exactly what their
// storages show, with the cursor on the screen; anything else aborts with what was wrong. Checking every
// chunk would make the check, not the engine, what the time is spent on.

#include "ViewlessTerminal.hpp"

#include <VavuDudEngineTestSupport/ScreenDump.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{

constexpr std::size_t CheckEvery = 8;

void check(const vavudud::Engine& engine, const char* which, std::size_t chunk)
{
    const std::string mismatch = vavudud::testing::modelMismatch(engine);
    if (mismatch.empty())
        return;
    std::fprintf(stderr, "%s engine after chunk %zu: %s\n", which, chunk, mismatch.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    winsize grid{};
    grid.ws_col = static_cast<unsigned short>(2 + data[0] % 120);
    grid.ws_row = static_cast<unsigned short>(1 + data[1] % 40);
    std::uint32_t state = data[2] | 1u; // chooses the chunk sizes
    const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

    vavudud::fuzzing::ViewlessTerminal terminal(grid);
    std::size_t chunks = 0;
    for (std::size_t at = 0; at < stream.size(); ++chunks)
    {
        state = state * 1103515245u + 12345u;
        const std::size_t length = std::min<std::size_t>(stream.size() - at, 1 + (state >> 16) % 97);
        terminal.feed(stream.substr(at, length));
        at += length;
        if (chunks % CheckEvery == CheckEvery - 1 || at == stream.size())
        {
            check(terminal.primary(), "primary", chunks);
            check(terminal.alternate(), "alternate", chunks);
        }
    }
    return 0;
}
