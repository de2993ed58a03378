#pragma once
// Test support for the screen model, shared by the engine's tests, its fuzzer and the replay tool (so
// it needs no test framework): the one text dump of a screen, and the check that an engine's storage
// says exactly what its lines say.

#include <VavuDudEngine/Engine.hpp>

#include <string>
#include <vector>

namespace vavudud::testing
{

struct Screen
{
    std::vector<std::string> rows; // UTF-8, trailing blanks removed
    Coord cursor;
    // "row: from-to attrs; ...; end bg…" for each row with non-default cells or line end. A character's
    // colours are shown as resolved, beside the palette index asked for ("fg1=#990000"; "fg=#123456" for
    // a colour given directly), then its styles; a blank shows only the background it paints, and "end"
    // the background of the line's newline, which paints the rest of the row.
    std::vector<std::string> attributes;
    // Per row and column, the attribute code of each cell that shows a character ("" for blanks and the
    // right halves of wide characters): fgN, bgN (palette colours), B bold, F faint, I italic, K blink,
    // R inverse, H hidden, U underline, S strikethrough, comma-separated; "A/B" when a later unit of the
    // character (a combining mark) has other attributes than its first ("-" for none).
    std::vector<std::vector<std::string>> cellCodes;
};

// The screen rows of `engine` as its storage shows them, with its cursor. Every scheduled storage edit
// must have been committed.
[[nodiscard]] Screen screenOf(const Engine& engine);

// Rows, then "cursor: ROW,COLUMN", then "attributes:" and the attribute lines.
[[nodiscard]] std::string format(const Screen& screen);

// format(screenOf(engine)).
[[nodiscard]] std::string dump(const Engine& engine);

// Empty when each line is one row of the view: a paragraph (lines joined by their wraps, text without a
// newline) wrapped at the engine's width, a character that does not fit starting the next row, gives
// exactly as many rows as it has lines, each with that line's cells; a clipped paragraph is one row.
// Otherwise which lines differ.
[[nodiscard]] std::string rowsMismatch(const Engine& engine);

// Empty when the storage holds exactly what the lines say (each line's characters, wide characters
// marked with span 2, orphans as U+2592, blank cells as spaces of the padding, void or tabular kind,
// then a newline unless the line wraps into the next), the lines are linked as listed, their element
// ranges cover every stored cell contiguously, each character cell holds exactly one character with a
// resolved colour, and the cursor stands on the screen on an existing line. Otherwise what is wrong.
[[nodiscard]] std::string modelMismatch(const Engine& engine);

// After a whole chunk (Engine::finishChunk and the commit): modelMismatch, then rowsMismatch.
[[nodiscard]] std::string committedMismatch(const Engine& engine);

} // namespace vavudud::testing
