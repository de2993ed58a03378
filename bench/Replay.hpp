#pragma once
// Headless replay: a byte stream through a view-less Terminal, and the final screen in the engine's test
// dump (rows, cursor, then the cells whose attributes differ from the defaults). Used by vavudud-replay
// and by the comparison with the reference emulator. Main thread.

#include <VavuDudEngineTestSupport/ScreenDump.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vavudud::replay
{

// The screen dump of the engine's test support.
using Screen = testing::Screen;
using testing::format;

// Feeds `bytes` in chunks of `chunkSize` through a Terminal of `size` and waits for the last commit.
// `outputsText` off runs the Terminal as a tab without a readable log does (Terminal::setOutputsText).
[[nodiscard]] Screen run(std::string_view bytes, std::size_t chunkSize, winsize size,
                         bool outputsText = true);

} // namespace vavudud::replay
