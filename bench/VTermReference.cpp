#include "VTermReference.hpp"

#include <vterm.h>

#include <memory>

namespace vavudud::replay
{

namespace
{

void appendUtf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80)
    {
        out += static_cast<char>(c);
    }
    else if (c < 0x800)
    {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000)
    {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

Screen reference(std::string_view bytes, int columns, int rows)
{
    std::unique_ptr<VTerm, decltype(&vterm_free)> vt(vterm_new(rows, columns), &vterm_free);
    vterm_set_utf8(vt.get(), 1);
    VTermScreen* vs = vterm_obtain_screen(vt.get());
    vterm_screen_enable_altscreen(vs, 1);
    vterm_screen_reset(vs, 1);
    vterm_input_write(vt.get(), bytes.data(), bytes.size());

    Screen screen;
    for (int row = 0; row < rows; ++row)
    {
        std::string line;
        for (int column = 0; column < columns; ++column)
        {
            VTermScreenCell cell;
            vterm_screen_get_cell(vs, VTermPos{row, column}, &cell);
            if (cell.chars[0] == 0)
            {
                line += ' ';
                continue;
            }
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i)
                appendUtf8(line, cell.chars[i]);
            if (cell.width == 2)
                ++column;
        }
        line.erase(line.find_last_not_of(' ') + 1);
        screen.rows.push_back(std::move(line));
    }
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(vt.get()), &cursor);
    screen.cursor = Coord{cursor.col, cursor.row};
    return screen;
}

} // namespace vavudud::replay
