/*
 * Runs libvterm over the given bytes at the given size and turns its final screen into a Screen.
 * Each row becomes text with trailing blanks trimmed plus one code string per column, and the
 * cursor position is read last. The `code` helper turns one cell's colours and attributes into a
 * comma-joined string.
 */
#include "VTermReference.hpp"

#include <Misc/Utf8.hpp>

#include <VavuDudEngine/Storage.hpp>

#include <vterm.h>

#include <memory>
#include <string>
#include <vector>

namespace vavudud::replay
{

namespace
{

// The same codes as our replay gives (libvterm has no faint or hidden).
std::string code(const VTermScreenCell& cell)
{
    // Only indexed colours that are not the default get a code, so direct RGB colours yield none.
    // For example, bold text in palette colour 1 on the default background gives "fg1,B".
    std::string out;
    auto add = [&](bool on, const std::string& part) {
        if (on)
            out += (out.empty() ? "" : ",") + part;
    };
    add(VTERM_COLOR_IS_INDEXED(&cell.fg) && !VTERM_COLOR_IS_DEFAULT_FG(&cell.fg),
        "fg" + std::to_string(cell.fg.indexed.idx));
    add(VTERM_COLOR_IS_INDEXED(&cell.bg) && !VTERM_COLOR_IS_DEFAULT_BG(&cell.bg),
        "bg" + std::to_string(cell.bg.indexed.idx));
    add(cell.attrs.bold, "B");
    add(cell.attrs.italic, "I");
    add(cell.attrs.blink, "K");
    add(cell.attrs.reverse, "R");
    add(cell.attrs.underline != 0, "U");
    add(cell.attrs.strike, "S");
    return out;
}

} // namespace

Screen reference(std::string_view bytes, int columns, int rows)
{
    std::unique_ptr<VTerm, decltype(&vterm_free)> vt(vterm_new(rows, columns), &vterm_free);
    vterm_set_utf8(vt.get(), 1);
    VTermScreen* vs = vterm_obtain_screen(vt.get());
    // Alternate-screen switches in the input take effect, and the hard reset starts from a blank
    // screen before the bytes are written in one call.
    vterm_screen_enable_altscreen(vs, 1);
    vterm_screen_reset(vs, 1);
    vterm_input_write(vt.get(), bytes.data(), bytes.size());

    Screen screen;
    for (int row = 0; row < rows; ++row)
    {
        std::string line;
        std::vector<std::string> codes(static_cast<std::size_t>(columns));
        for (int column = 0; column < columns; ++column)
        {
            VTermScreenCell cell;
            vterm_screen_get_cell(vs, VTermPos{row, column}, &cell);
            // Empty cells and lone spaces become a blank in the text and keep an empty code.
            if (cell.chars[0] == 0 || (cell.chars[0] == ' ' && cell.chars[1] == 0))
            {
                line += ' ';
                continue;
            }
            codes[static_cast<std::size_t>(column)] = code(cell);
            // Combining characters stored in the cell follow the base character in the row's text.
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i)
                misc::utf8::append(line, cell.chars[i]);
            // A double-width cell covers the next column too. That column gets no text and keeps
            // an empty code.
            if (cell.width == 2)
                ++column;
        }
        // On an all-blank row, find_last_not_of returns npos, and npos + 1 wraps to 0, so the
        // whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        screen.rows.push_back(std::move(line));
        screen.cellCodes.push_back(std::move(codes));
    }
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(vt.get()), &cursor);
    screen.cursor = Coord{cursor.col, cursor.row};
    return screen;
}

} // namespace vavudud::replay
