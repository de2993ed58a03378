#pragma once
// TokenScanner: turns the host's byte stream into Tokens, one list per chunk.
//
// The only state between calls is the held-back tail: a chunk that ends inside an escape sequence or a
// multi-byte character keeps those bytes, and the next call scans them again from their first byte
// together with the new chunk. A string sequence (OSC, DCS, PM, APC) that runs past the chunk keeps its
// bytes too, but the next call resumes reading it where this one stopped: a long string arriving in
// many chunks is read once, not once per chunk. Malformed input never fails: it becomes `skip`,
// `unsupported` or `invalid` Tokens carrying its bytes.
//
// It has no lock: its terminal scans one chunk at a time, under the terminal's own lock.

#include <VavuDudEngine/Token.hpp>
#include <VavuDudEngine/TokenList.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vavudud
{

namespace detail
{
class PrintedWriter;
}

class TokenScanner
{
  public:
    // Control sequences longer than this are given up as `invalid`, so that a stream that never
    // completes one (a binary file, a hostile host) cannot grow the held-back tail without bound.
    static constexpr std::size_t MaxControlSequenceLength = 4096;
    // The same for OSC, DCS, PM and APC strings; a clipboard text sent by the host may be large.
    static constexpr std::size_t MaxStringSequenceLength = std::size_t(1) << 20;

    // Scans one chunk; the Tokens refer to the chunk's bytes, which their list keeps, without copying them.
    [[nodiscard]] TokenList scan(std::string chunk);
    // Appends the chunk's Tokens to `out`, which keeps the chunk's bytes until it is cleared.
    void scan(std::string chunk, TokenList& out);
    // The same, and appends what those Tokens print to `printed` (Terminal::printedText), written as
    // they are found rather than read from them again.
    void scan(std::string chunk, TokenList& out, std::string& printed);
    // Drops whatever is held back.
    void reset()
    {
        held_.clear();
        skipping_ = Skipping::Nothing;
        string_ = PendingString{};
    }
    // Bytes held back for the next chunk.
    [[nodiscard]] std::size_t heldBytes() const { return held_.size(); }

    // What is being skipped after a sequence passed its cap: the rest of it, up to its end, shows nothing.
    enum class Skipping : std::uint8_t
    {
        Nothing,
        ControlSequence,  // up to the final byte
        String,           // DCS, PM: up to BEL or ST
        StringOscFraming, // OSC, APC: up to BEL or ST; any other ESC ends it too
    };

    // Where reading stopped inside a string sequence that the chunk ended in: its held bytes are not read
    // again.
    struct PendingString
    {
        bool active = false;
        bool oscFraming = false;   // OSC, APC
        bool keepsPayload = false; // OSC: its payload is interpreted at the end
        bool afterEscape = false;  // the last byte read was an ESC inside the string
        unsigned char first = 0;   // the payload's first byte
        std::size_t length = 0;    // payload bytes so far
        std::string payload;       // kept only when keepsPayload
    };

  private:
    void scan(std::string chunk, TokenList& out, detail::PrintedWriter* printed);

    Skipping skipping_ = Skipping::Nothing;
    // The held-back tail; while string_ is active, exactly the bytes of that string read so far.
    std::string held_;
    PendingString string_;
    // Scratch space reused by the control-sequence dispatch.
    std::vector<std::string_view> pieces_;
    std::vector<std::int64_t> values_;
    std::vector<std::int64_t> subs_;
    std::vector<std::int64_t> parsed_;
};

// From an OSC payload to its Tokens; nullopt when the command is not recognised. An empty list means:
// understood, nothing to do.
[[nodiscard]] std::optional<TokenList> operatingSystemCommandTokens(std::string_view payload);

// An X11 colour specification: "rgb:r/g/b" with 1-4 hexadecimal digits a channel, or a colour name of the
// X11 colour database (case and blanks ignored). Alpha is 1.
[[nodiscard]] std::optional<Color> colorFromSpec(std::string_view spec);

// The X11 colour database, names folded to lower case without blanks; built once.
struct NamedColor
{
    std::string_view name;
    std::uint8_t red, green, blue;
};
[[nodiscard]] std::size_t x11ColorNameCount();
[[nodiscard]] std::optional<NamedColor> x11Color(std::string_view foldedName);

} // namespace vavudud
