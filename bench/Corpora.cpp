/*
 * Builds the synthetic terminal input used by the benchmarks: printable text, dense control
 * sequences, wide and combining characters, long OSC strings, full-screen redraws, scrolling,
 * cursor moves, a coloured listing and compiler diagnostics. Each generator grows its output until
 * it reaches the requested size, usually by repeating one prepared piece, so a corpus can run a
 * little over that size. Randomised generators use a fixed seed each, so the same build yields the
 * same bytes on every run. `throughputCorpora` and `wideScreenCorpora` gather them with names, and
 * `colouredLines` streams 120-column lines to a sink instead of building one string.
 */
#include "Corpora.hpp"

#include <array>
#include <cstdio>
#include <random>

namespace bench
{

namespace
{

// Screen-shaped corpora are drawn for a screen of this shape: 80x24, as full-screen programs commonly are,
// or the 120x40 the benchmarks' terminal has.
struct Shape
{
    // Default-constructed `{}` shapes passed in `throughputCorpora` get these 80x24 values.
    int columns = 80;
    int rows = 24;
};

// The doubled space makes spaces twice as likely as any other character when picked uniformly.
constexpr std::string_view kPrintable =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ  `~!@#$%^&*()_+-=[]{}\\|;:'\",<.>/?";

// Formats into a fixed stack buffer and returns the `n` characters `snprintf` reports, so callers
// keep each formatted piece short.
std::string format(const char* pattern, auto... values)
{
    char buffer[160];
    const int n = std::snprintf(buffer, sizeof buffer, pattern, values...);
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Appends whole copies of `piece` until at least `size` bytes, so the result can overshoot by up
// to `piece.size() - 1`, which the reservation covers; for example, "y\n" with size 5 gives
// "y\ny\ny\n", 6 bytes.
std::string repeated(const std::string& piece, std::size_t size)
{
    std::string out;
    out.reserve(size + piece.size());
    while (out.size() < size)
        out += piece;
    return out;
}

// Encodes one code point as UTF-8 by its range; for example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3,
// then 0x80|(0xE9&0x3F) = 0xA9.
std::string utf8(char32_t c)
{
    std::string out;
    if (c < 0x80)
        out += static_cast<char>(c);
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
    return out;
}

// Printable ASCII with newlines and tabs: plain `cat` of text.
std::string plainAscii(std::size_t size)
{
    // Seed 1 fixes the sequence; newline and tab are appended to the alphabet, so they are picked
    // as often as any single printable character.
    std::mt19937 random(1);
    const std::string alphabet = std::string(kPrintable) + "\n\t";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    out.reserve(size);
    while (out.size() < size)
        out += alphabet[pick(random)];
    return out;
}

// Short text between dense control sequences: SGR with sub-parameters, cursor and erase commands.
std::string sgrDense(std::size_t size)
{
    std::mt19937 random(2);
    const std::string alphabet = std::string(kPrintable) + "\n\t";
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(1, 72);
    const std::array<std::string, 6> sequences = {
        "\x1b[m\x1b[?1h\x1b[H", "\x1b[1;2;3;4:3;31m",           "\x1b[38:5:24;48:2:125:136:147m",
        "\x1b[58;5;44;2m",      "\x1b[m\x1b[10A\x1b[3E\x1b[2K", "\x1b[39m\x1b[10`a\x1b[100b\x1b[?1l",
    };
    // Seven weights summing to 100: outcome 0 (a run of 1 to 72 text characters) at 10%, and
    // outcomes 1 to 6 select `sequences[k - 1]` at 10% or 20% each.
    std::discrete_distribution<int> kind({10, 20, 10, 10, 10, 20, 20});
    std::string out;
    // The slack covers the last append, which is at most 72 characters or one sequence past
    // `size`.
    out.reserve(size + 100);
    while (out.size() < size)
    {
        const int k = kind(random);
        if (k == 0)
            for (int n = length(random); n > 0; --n)
                out += alphabet[pick(random)];
        else
            out += sequences[static_cast<std::size_t>(k - 1)];
    }
    return out;
}

// CJK lines, then a line of quotes, emoji, symbols, accented and combining letters.
std::string cjkAndEmoji(std::size_t size)
{
    std::string cjk;
    for (char32_t c :
         U"旦海司有幼雞讀松鼻種比門真目怪少扒裝虎怕您跑綠蝶黃位香法士錯乙音造活羽詞坡村目園尺封鳥朋")
        cjk += utf8(c);
    std::string mixed;
    for (char32_t c : U"‘’“”‹›«»‚„ 😀😛😇😈😉😍😎😮👍👎 —–§¶†‡©®™ →⇒•·°±−×÷¼½¾ …µ¢£€¿¡¨´¸ˆ˜ ÀÁÂÃÄÅÆÇÈÉ ")
        mixed += utf8(c);
    // Each base letter here is followed by one or more combining marks, so several code points
    // share a cell.
    for (char32_t c : U"u\u0300n\u0302oH\u0328a\u0320b\u0321\u0353\u0310c\u0321\u0353\u0310")
        mixed += utf8(c);
    std::string piece;
    // Six copies of the CJK text with no line break between them make one long line that wraps on
    // the screen.
    for (int i = 0; i < 6; ++i)
        piece += cjk;
    piece += "\n" + mixed + "\n\n\t";
    return repeated(piece, size);
}

std::string longOsc(std::size_t size)
{
    std::mt19937 random(3);
    std::uniform_int_distribution<std::size_t> pick(0, kPrintable.size() - 1);
    std::string piece = "\x1b]6;";
    // Each piece is one OSC string, opened by ESC ] 6 ; and ended by BEL, with a long random
    // printable payload.
    for (int i = 0; i < 8024; ++i)
        piece += kPrintable[pick(random)];
    piece += "\x07";
    return repeated(piece, size);
}

// Full screens of one letter, each drawn from the home position.
std::string lightCells(std::size_t size, Shape shape)
{
    std::string piece;
    for (char c = 'A'; c <= 'Z'; ++c)
        piece += "\x1b[H" + std::string(static_cast<std::size_t>(shape.rows * shape.columns), c);
    // The alternate-screen switch is written once, before the repeated redraws, and is not counted
    // towards `size`.
    return "\x1b[?1049h" + repeated(piece, size);
}

// Every cell with its own colours and styles: foreground and background both from the palette's last 156
// entries (an index past 255 would leave the default background).
std::string denseCells(std::size_t size, Shape shape)
{
    // Starts on the alternate screen, as `lightCells` does.
    std::string out = "\x1b[?1049h";
    out.reserve(size + (64 << 10));
    int offset = 0;
    while (out.size() < size)
    {
        for (char c = 'A'; c <= 'Z'; ++c)
        {
            out += "\x1b[H";
            for (int line = 1; line <= shape.rows; ++line)
                for (int column = 1; column <= shape.columns; ++column)
                {
                    const int i = line + column + offset;
                    out += format("\x1b[38;5;%d;48;5;%d;1;3;4m%c", i % 156 + 100, 255 - i % 156, c);
                }
            // Shifting the offset once per screen changes every cell's colours between successive
            // screens.
            ++offset;
        }
    }
    return out;
}

// Two bytes per line, so nearly every byte written forces a line feed and the screen scrolls.
std::string scrolling(std::size_t size) { return repeated("y\n", size); }

std::string fullScreenScrolling(std::size_t size, Shape shape)
{
    std::string piece;
    for (char c = 'A'; c <= 'Z'; ++c)
        piece += std::string(static_cast<std::size_t>(shape.columns), c) + "\n";
    return repeated(piece, size);
}

std::string scrollingRegion(std::size_t size, Shape shape)
{
    // At 80x24 this sets the scrolling region to rows 1 to 12, so the line feeds scroll only the
    // top half of the alternate screen.
    return "\x1b[?1049h" + format("\x1b[1;%dr", shape.rows / 2) + repeated("y\n", size);
}

// A letter along the top row, then down the right column, each placed by an absolute move.
std::string cursorMotion(std::size_t size, Shape shape)
{
    std::string piece;
    for (char c = 'A'; c <= 'Z'; ++c)
    {
        // Row 1 gets columns 1 to `columns - 1`; the next loop starts at row 1 in the last column,
        // so the top-right cell is written by it and the bottom row is never touched.
        for (int column = 1; column < shape.columns; ++column)
            piece += format("\x1b[1;%dH%c", column, c);
        for (int line = 1; line < shape.rows; ++line)
            piece += format("\x1b[%d;%dH%c", line, shape.columns, c);
    }
    return repeated(piece, size);
}

// Box drawing, emoji and CJK without line ends, so the screen scrolls through wrapping wide text.
std::string wideScrolling(std::size_t size)
{
    std::string piece;
    // Three whole Unicode blocks: 128 box-drawing characters, 80 emoticons and 128 CJK ideographs;
    // the emoji and CJK are double width.
    for (char32_t c = 0x2500; c < 0x2580; ++c)
        piece += utf8(c);
    for (char32_t c = 0x1F600; c < 0x1F650; ++c)
        piece += utf8(c);
    for (char32_t c = 0x4E00; c < 0x4E80; ++c)
        piece += utf8(c);
    return "\x1b[?1049h" + repeated(piece, size);
}

// A long listing of a large folder with the usual colours: folders, programs, links, archives, images.
std::string colourListing(std::size_t size)
{
    // Seed 5 makes the names, sizes and dates of the listing the same on every run.
    std::mt19937 random(5);
    const std::array<std::string_view, 16> stems = {"build",  "cache",  "config", "data",   "index",  "log",
                                                    "module", "object", "report", "sample", "source", "table",
                                                    "test",   "thumb",  "update", "vendor"};
    struct Kind
    {
        std::string_view mode, colour, suffix;
    };
    const std::array<Kind, 8> kinds = {{{"drwxr-xr-x", "01;34", ""},
                                        {"-rw-r--r--", "", ".txt"},
                                        {"-rw-r--r--", "", ".cpp"},
                                        {"-rwxr-xr-x", "01;32", ".sh"},
                                        {"lrwxrwxrwx", "01;36", ""},
                                        {"-rw-r--r--", "01;31", ".tar.gz"},
                                        {"-rw-r--r--", "01;35", ".png"},
                                        {"-rw-r--r--", "", ".json"}}};
    const std::array<std::string_view, 6> months = {"Jan", "Mar", "Jun", "Sep", "Nov", "Dec"};
    std::uniform_int_distribution<std::size_t> stem(0, stems.size() - 1), kind(0, kinds.size() - 1),
        month(0, months.size() - 1);
    std::uniform_int_distribution<int> number(0, 9999), bytes(0, 99999999), day(1, 28), hour(0, 23),
        minute(0, 59);
    std::string out;
    out.reserve(size + 4096);
    while (out.size() < size)
    {
        // Each block is a coloured prompt line, a total line and 2000 entries, all ended by CR LF
        // as a terminal emits them.
        out += "\x1b[01;32muser@host\x1b[00m:\x1b[01;34m~/src\x1b[00m$ ls --color -l\r\n";
        out += format("total %d\r\n", bytes(random) / 100);
        for (int entry = 0; entry < 2000; ++entry)
        {
            const Kind& k = kinds[kind(random)];
            const std::string name = std::string(stems[stem(random)]) + "-" + std::to_string(number(random)) +
                                     std::string(k.suffix);
            out += format("%s %3d user group %9d %s %2d %02d:%02d ", std::string(k.mode).c_str(),
                          number(random) % 40 + 1, bytes(random), std::string(months[month(random)]).c_str(),
                          day(random), hour(random), minute(random));
            // Plain files are printed bare; coloured kinds are wrapped in a reset, their SGR
            // colour and a closing reset.
            if (k.colour.empty())
                out += name;
            else
                out += "\x1b[0m\x1b[" + std::string(k.colour) + "m" + name + "\x1b[0m";
            // Only the link kind, whose mode starts with 'l', gets an arrow and a target name in
            // bold blue.
            if (k.mode[0] == 'l')
                out += " -> \x1b[01;34m" + std::string(stems[stem(random)]) + "\x1b[0m";
            out += "\r\n";
        }
    }
    return out;
}

// Diagnostics of a C++ build with colours: locations in bold, errors, warnings and notes with their
// source line and a coloured caret underline, between the build tool's progress lines.
std::string compilerErrors(std::size_t size)
{
    std::mt19937 random(6);
    const std::array<std::string_view, 6> files = {"src/net/Session.cpp", "src/ui/Window.cpp",
                                                   "src/core/Buffer.hpp", "src/store/Table.cpp",
                                                   "src/app/Main.cpp",    "include/core/Queue.hpp"};
    const std::array<std::string_view, 6> names = {"buffer", "count", "session", "handle", "offset", "queue"};
    std::uniform_int_distribution<std::size_t> file(0, files.size() - 1), name(0, names.size() - 1);
    // Kind 3 falls to the default case, which is an error too, so errors make half the diagnostics
    // and warnings and notes a quarter each.
    std::uniform_int_distribution<int> line(1, 900), column(1, 40), kind(0, 3), step(1, 400);
    // Every bold or reset is followed by ESC [ K, erase to end of line, as coloured compiler
    // output commonly adds.
    const std::string bold = "\x1b[01m\x1b[K", reset = "\x1b[m\x1b[K";
    std::string out;
    out.reserve(size + 4096);
    while (out.size() < size)
    {
        const std::string where = std::string(files[file(random)]);
        const std::string symbol = std::string(names[name(random)]);
        const int l = line(random);
        const int c = column(random);
        out += format("[%d/400] Building CXX object CMakeFiles/app.dir/", step(random)) + where + ".o\r\n";
        out += bold + where + ":" + reset + " In member function '" + bold + "void app::Thing::run(int)" +
               reset + "':\r\n";
        std::string label, colour;
        switch (kind(random))
        {
            case 0:
                label = "error: ";
                colour = "01;31";
                break;
            case 1:
                label = "warning: ";
                colour = "01;35";
                break;
            case 2:
                label = "note: ";
                colour = "01;36";
                break;
            default:
                label = "error: ";
                colour = "01;31";
                break;
        }
        out += bold + where + ":" + std::to_string(l) + ":" + std::to_string(c) + ":" + reset + " \x1b[" +
               colour + "m\x1b[K" + label + reset + "'" + bold + symbol + reset +
               "' was not declared in this scope";
        // Only warnings carry a bracketed flag after the message.
        if (label == "warning: ")
            out += " [\x1b[" + colour + "m\x1b[K-Wunused-variable" + reset + "]";
        out += "\r\n";
        // The source line prefix "%5d | " and the caret prefix "      | " are both 8 characters,
        // and the 16 spaces match "std::size_t n = ", so the caret lands under the symbol's first
        // letter.
        const std::string indent(static_cast<std::size_t>(c), ' ');
        out += format("%5d | ", l) + indent + "std::size_t n = \x1b[" + colour + "m\x1b[K" + symbol + reset +
               ".size();\r\n";
        out += "      | " + indent + "                \x1b[" + colour + "m\x1b[K^" +
               std::string(symbol.size() - 1, '~') + reset + "\r\n";
    }
    return out;
}

} // namespace

std::vector<Corpus> throughputCorpora(std::size_t size)
{
    return {
        {"ascii", plainAscii(size)},
        {"sgr", sgrDense(size)},
        {"cjk_emoji", cjkAndEmoji(size)},
        {"long_osc", longOsc(size)},
        {"light_cells", lightCells(size, {})},
        {"dense_cells", denseCells(size, {})},
        {"scrolling", scrolling(size)},
        {"scrolling_full", fullScreenScrolling(size, {})},
        {"scroll_region", scrollingRegion(size, {})},
        {"cursor_motion", cursorMotion(size, {})},
        {"wide_scrolling", wideScrolling(size)},
        {"ls_color", colourListing(size)},
        {"compiler", compilerErrors(size)},
    };
}

std::vector<Corpus> wideScreenCorpora(std::size_t size)
{
    // Only the three generators that depend on the screen shape are redrawn for 120x40.
    constexpr Shape shape{120, 40};
    return {
        {"dense_cells_120x40", denseCells(size, shape)},
        {"scroll_region_120x40", scrollingRegion(size, shape)},
        {"cursor_motion_120x40", cursorMotion(size, shape)},
    };
}

void colouredLines(int count, std::size_t piece, const std::function<void(std::string_view)>& sink)
{
    // Seed 7 fixes the word, weight and colour choices.
    std::mt19937 random(7);
    const std::array<std::string_view, 10> words = {"alpha", "beta", "gamma", "delta", "epsilon",
                                                    "zeta",  "eta",  "theta", "iota",  "kappa"};
    std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
    std::uniform_int_distribution<int> bold(0, 1), colour(1, 7);
    std::string out;
    out.reserve(piece + 1024);
    for (int n = 0; n < count; ++n)
    {
        std::size_t column = 0;
        // Each line is filled to exactly 120 visible columns; escape bytes do not count towards
        // the column.
        while (column < 120)
        {
            // The last word is cut to fit: at column 117, "gamma" becomes "gam" and column reaches
            // 120, so no space follows it.
            const std::string_view w = words[word(random)].substr(0, 120 - column);
            out += format("\x1b[%d;3%dm", bold(random), colour(random));
            out += w;
            out += "\x1b[0m";
            column += w.size();
            if (column < 120)
            {
                out += ' ';
                ++column;
            }
        }
        out += "\r\n";
        // The buffer is handed off once it reaches `piece` bytes, so each chunk is at least
        // `piece` and at most one line over.
        if (out.size() >= piece)
        {
            sink(out);
            out.clear();
        }
    }
    // Whatever is left after the last line is sent as a final, shorter chunk.
    if (!out.empty())
        sink(out);
}

} // namespace bench
