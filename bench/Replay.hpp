#pragma once
// Headless replay: a byte stream through a view-less Terminal, and the final screen as plain text (rows,
// cursor, then the cells whose attributes differ from the defaults). Used by vavudud-replay and by the
// comparison with the reference emulator. Main thread.

#include <VavuDudEngine/Types.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vavudud::replay
{

struct Screen
{
    std::vector<std::string> rows; // UTF-8, trailing blanks removed
    Coord cursor;
    // "row: from-to attrs; ..." for each row with non-default cells
    std::vector<std::string> attributes;
    // Per row and column, the attribute code of each cell that shows a character ("" for blanks and the
    // right halves of wide characters): fgN, bgN (palette colours), B bold, F faint, I italic, K blink,
    // R inverse, H hidden, U underline, S strikethrough, comma-separated.
    std::vector<std::vector<std::string>> cellCodes;
};

// Feeds `bytes` in chunks of `chunkSize` through a Terminal of `size` and waits for the last commit.
[[nodiscard]] Screen run(std::string_view bytes, std::size_t chunkSize, winsize size);

// Rows, then "cursor: ROW,COLUMN", then "attributes:" and the attribute lines.
[[nodiscard]] std::string format(const Screen& screen);

} // namespace vavudud::replay
