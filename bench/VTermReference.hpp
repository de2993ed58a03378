#pragma once
// The reference emulator (libvterm) fed the same bytes: the independent screen our engine is compared
// with, and the peer of the throughput benchmark.

#include "Replay.hpp"

#include <string_view>

namespace vavudud::replay
{

// The final screen of libvterm for `bytes` at `columns` x `rows` (the attribute lines left empty; cell codes
// filled).
[[nodiscard]] Screen reference(std::string_view bytes, int columns, int rows);

} // namespace vavudud::replay
