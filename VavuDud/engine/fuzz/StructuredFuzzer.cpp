// libFuzzer target: the input is a program that writes a host stream out of the pieces whose combinations
// made a screen depend on where a read ended (saved and restored cursors, insert mode, margins, wide
// characters and lone marks, host resizes, erases in a colour after vertical moves), so that mutations
// combine pieces rather than bytes. The stream is fed to view-less terminals whole, byte by byte and
// split in two at every point: fed whole, and byte by byte every few bytes, the engines must hold
// exactly what their storages show; every feeding must end on the screen of the whole.
//
// Input: columns and rows (one byte each), then operations: one byte chooses the operation, the bytes
// after it its parameters (a missing one reads as 0). The literal operation copies its bytes as they
// are, so that any stream, a find of another target for one, is a program too.

#include "FeedingChecks.hpp"
#include "ViewlessTerminal.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace
{

using vavudud::fuzzing::checkModel;
using vavudud::fuzzing::compareScreens;
using vavudud::fuzzing::ViewlessTerminal;

// Split at every point costs a terminal per byte, each fed the whole stream: short streams, many inputs.
constexpr std::size_t MaxStream = 96;
// As in the differential target: fed byte by byte, the model is checked every few bytes.
constexpr std::size_t CheckEveryBytes = 16;

class Program
{
  public:
    Program(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}

    [[nodiscard]] bool more() const { return at_ < end_; }
    std::uint8_t next() { return at_ < end_ ? *at_++ : 0; }
    // A number in [low, high].
    int in(int low, int high) { return low + next() % (high - low + 1); }
    template <std::size_t N>
    const char* pick(const std::array<const char*, N>& from)
    {
        return from[next() % N];
    }

  private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

std::string csi(const std::string& parameters) { return "\x1b[" + parameters; }
std::string number(int n) { return std::to_string(n); }

// One operation's bytes.
std::string operation(Program& p)
{
    static constexpr std::array<const char*, 6> wide = {"\xe4\xb8\xad",     "\xe6\x96\x87", "\xe3\x81\x82",
                                                        "\xf0\x9f\x98\x80", "\xef\xbc\xa1", "\xea\xb0\x80"};
    static constexpr std::array<const char*, 4> marks = {"\xcc\x81", "\xe2\x83\x9d", "\xcc\x88",
                                                         "\xe2\x80\x8d"};
    static constexpr std::array<const char*, 8> colours = {"41", "42", "43",       "44",
                                                           "45", "7",  "48;5;196", "48;2;1;2;3"};
    static constexpr std::array<const char*, 7> erases = {"K", "1K", "2K", "J", "1J", "2J", "X"};
    static constexpr std::array<const char*, 8> controls = {"\r",
                                                            "\n",
                                                            "\b",
                                                            "\t",
                                                            "\x1b"
                                                            "E",
                                                            "\x1b"
                                                            "M",
                                                            "\x1b"
                                                            "D",
                                                            "\r\n"};
    static constexpr std::array<const char*, 7> edits = {"@", "P", "L", "M", "S", "T", "X"};
    switch (p.next() % 17)
    {
        case 0:
            return p.next() % 2 ? "\x1b"
                                  "7"
                                : csi("s"); // save
        case 1:
            return p.next() % 2 ? "\x1b"
                                  "8"
                                : csi("u");             // restore
        case 2: return csi(p.next() % 2 ? "4h" : "4l"); // insert mode
        case 3: {                                       // top and bottom margins
            if (p.next() % 4 == 0)
                return csi("r");
            const int top = p.in(1, 12);
            return csi(number(top) + ";" + number(top + p.in(1, 12)) + "r");
        }
        case 4: { // left and right margins
            if (p.next() % 4 == 0)
                return csi("?69l");
            const int left = p.in(1, 40);
            return csi("?69h") + csi(number(left) + ";" + number(left + p.in(1, 40)) + "s");
        }
        case 5: return p.pick(wide);
        case 6: return std::string(p.next() % 3 ? "" : "e") + p.pick(marks); // a mark, lone or joining
        case 7: return csi("8;" + number(p.in(1, 30)) + ";" + number(p.in(2, 100)) + "t"); // host resize
        case 8: {                                                                          // colour erase
            std::string out = csi(std::string(p.pick(colours)) + "m");
            const int n = p.in(1, 8);
            switch (p.next() % 6)
            {
                case 0: out += csi(number(n) + "A"); break;
                case 1: out += csi(number(n) + "B"); break;
                case 2: out += csi(number(n) + "d"); break;
                case 3:
                    out += "\x1b"
                           "M";
                    break;
                case 4:
                    out += "\x1b"
                           "D";
                    break;
                default: out += "\n"; break;
            }
            const std::string erase = p.pick(erases);
            out += csi(erase == "X" ? number(p.in(1, 90)) + erase : erase);
            if (p.next() % 2)
                out += csi("0m");
            return out;
        }
        case 9: { // text, up to past a row's end
            const int n = p.in(1, 48);
            std::string out;
            const char first = static_cast<char>('a' + p.next() % 26);
            for (int i = 0; i < n; ++i)
                out += static_cast<char>(first + i % 3);
            return out;
        }
        case 10: return csi(number(p.in(1, 32)) + ";" + number(p.in(1, 110)) + "H");
        case 11: return p.pick(controls);
        case 12: return csi(number(p.in(1, 12)) + p.pick(edits));
        case 13: return csi(p.next() % 2 ? "?7h" : "?7l"); // auto-wrap
        case 14: return csi(p.next() % 2 ? "?1049h" : "?1049l");
        case 15: {
            const int n = p.in(1, 90);
            switch (p.next() % 3)
            {
                case 0: return csi(number(n) + "C");
                case 1: return csi(number(n) + "D");
                default: return csi(number(n) + "G");
            }
        }
        default: { // literal bytes
            const int n = p.in(1, 64);
            std::string out;
            for (int i = 0; i < n && p.more(); ++i)
                out += static_cast<char>(p.next());
            return out;
        }
    }
}

void feedEveryWay(winsize grid, std::string_view stream)
{
    ViewlessTerminal whole(grid);
    whole.feed(stream);
    checkModel(whole, "whole", stream.size());
    const std::string expected = vavudud::testing::dump(whole.shown());

    ViewlessTerminal bytes(grid);
    for (std::size_t at = 0; at < stream.size(); ++at)
    {
        bytes.feed(stream.substr(at, 1));
        if ((at + 1) % CheckEveryBytes == 0 || at + 1 == stream.size())
            checkModel(bytes, "byte by byte", at + 1);
    }
    compareScreens(expected, bytes, "byte by byte", stream.size());

    for (std::size_t at = 1; at < stream.size(); ++at)
    {
        ViewlessTerminal split(grid);
        split.feed(stream.substr(0, at));
        split.feed(stream.substr(at));
        compareScreens(expected, split, "split at " + std::to_string(at), stream.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    winsize grid{};
    grid.ws_col = static_cast<unsigned short>(2 + data[0] % 100);
    grid.ws_row = static_cast<unsigned short>(1 + data[1] % 30);
    Program program(data + 2, size - 2);
    std::string stream;
    while (program.more() && stream.size() < MaxStream)
        stream += operation(program);
    // The console's palette commands and an APC read the same way have no terminator and end where a
    // chunk ends: their screen rightly depends on where the stream is cut.
    for (const std::string_view unterminated : {"\x1b]P", "\x1b]R", "\x1b_P", "\x1b_R"})
        if (stream.find(unterminated) != std::string::npos)
            return 0;
    vavudud::fuzzing::streamFed() = stream;
    feedEveryWay(grid, stream);
    return 0;
}
