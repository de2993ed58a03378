// libFuzzer target: one input is a host stream with split points and view resizes. The stream is fed to
// three view-less terminals: whole (cut only where a resize comes between), byte by byte, and cut at the
// input's split points; the view resizes each at the same byte positions. After every chunk (every few
// bytes when fed byte by byte) each terminal's engines must hold exactly what their storages show, one
// line per view row; at every resize and at the end the three screens (rows, cursor, resolved
// attributes) must be the same.
//
// Input: columns, rows, split count s, resize count r (one byte each); s split offsets (two bytes
// each); r resizes of two offset bytes, columns and rows; then the stream. Offsets are taken modulo the
// stream's length.
//
// The terminal lives in ViewlessTerminal.hpp and uses only the engine's public interface, so this target
// runs unchanged against any engine that keeps it.

#include "FeedingChecks.hpp"
#include "ViewlessTerminal.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace
{

using vavudud::fuzzing::checkModel;
using vavudud::fuzzing::compareScreens;
using vavudud::fuzzing::ViewlessTerminal;

// Byte by byte costs a chunk per byte: longer streams are left to the other feedings.
constexpr std::size_t MaxStream = 2048;
// A model check per byte would be where the time goes (a few inputs a second): fed byte by byte, the
// model is checked every few bytes and before every comparison; a fault that lasts shows there too.
constexpr std::size_t CheckEveryBytes = 16;

struct Input
{
    winsize grid{};
    std::set<std::size_t> splits;
    std::map<std::size_t, winsize> resizes; // applied before the byte at the offset
    std::string_view stream;
};

bool parse(const std::uint8_t* data, std::size_t size, Input& input)
{
    if (size < 4)
        return false;
    input.grid.ws_col = static_cast<unsigned short>(2 + data[0] % 120);
    input.grid.ws_row = static_cast<unsigned short>(1 + data[1] % 40);
    const std::size_t splits = data[2] % 17;
    const std::size_t resizes = data[3] % 5;
    const std::size_t header = 4 + splits * 2 + resizes * 4;
    if (size <= header)
        return false;
    input.stream = std::string_view(reinterpret_cast<const char*>(data + header), size - header);
    if (input.stream.size() > MaxStream)
        input.stream = input.stream.substr(0, MaxStream);
    // The console's palette commands (ESC ] P, ESC ] R) have no terminator and end where a chunk ends, as
    // does an APC read the same way (ESC _ P, ESC _ R): their screen rightly depends on where the stream
    // is cut.
    for (const std::string_view unterminated : {"\x1b]P", "\x1b]R", "\x1b_P", "\x1b_R"})
        if (input.stream.find(unterminated) != std::string_view::npos)
            return false;
    const std::size_t length = input.stream.size();
    const std::uint8_t* at = data + 4;
    for (std::size_t i = 0; i < splits; ++i, at += 2)
        input.splits.insert((static_cast<std::size_t>(at[0]) << 8 | at[1]) % length);
    for (std::size_t i = 0; i < resizes; ++i, at += 4)
    {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(2 + at[2] % 120);
        size.ws_row = static_cast<unsigned short>(1 + at[3] % 40);
        input.resizes[(static_cast<std::size_t>(at[0]) << 8 | at[1]) % length] = size;
    }
    return true;
}

// The three feedings in step: each terminal is fed up to the next resize (or the end) in its own
// chunks, then all three are compared and resized.
class Feedings
{
  public:
    explicit Feedings(const Input& input)
        : input_(input), whole_(input.grid), bytes_(input.grid), split_(input.grid)
    {
    }

    void run()
    {
        std::size_t from = 0;
        for (const auto& [offset, size] : input_.resizes)
        {
            feedUpTo(offset, from);
            compare(offset);
            for (ViewlessTerminal* terminal : {&whole_, &bytes_, &split_})
            {
                terminal->resize(size);
                checkModel(*terminal, "after a resize", offset);
            }
            from = offset;
        }
        feedUpTo(input_.stream.size(), from);
        compare(input_.stream.size());
    }

  private:
    void feedUpTo(std::size_t to, std::size_t from)
    {
        const std::string_view stream = input_.stream;
        if (to <= from)
            return;
        whole_.feed(stream.substr(from, to - from));
        checkModel(whole_, "whole", to);
        for (std::size_t at = from; at < to; ++at)
        {
            bytes_.feed(stream.substr(at, 1));
            if ((at + 1) % CheckEveryBytes == 0 || at + 1 == to)
                checkModel(bytes_, "byte by byte", at + 1);
        }
        std::size_t start = from;
        for (auto split = input_.splits.upper_bound(from); split != input_.splits.end() && *split < to;
             ++split)
        {
            split_.feed(stream.substr(start, *split - start));
            checkModel(split_, "split", *split);
            start = *split;
        }
        split_.feed(stream.substr(start, to - start));
        checkModel(split_, "split", to);
    }

    void compare(std::size_t offset)
    {
        const std::string whole = vavudud::testing::dump(whole_.shown());
        compareScreens(whole, bytes_, "byte by byte", offset);
        compareScreens(whole, split_, "split", offset);
    }

    const Input& input_;
    ViewlessTerminal whole_;
    ViewlessTerminal bytes_;
    ViewlessTerminal split_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input input;
    if (!parse(data, size, input))
        return 0;
    vavudud::fuzzing::streamFed() = input.stream;
    Feedings(input).run();
    return 0;
}
