#pragma once
// What the host printed, for the delegate's transcript: the text of the text Tokens, a tab for each move
// to the next tab stop and a line end for each line feed and next line, in Token order. The scanner
// writes it as it appends those Tokens, so that a chunk's Tokens are not read a second time for it;
// Terminal::printedText reads it from a list handed in whole.

#include <VavuDudEngine/Token.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vavudud::detail
{

enum class Printed : std::uint8_t
{
    nothing,
    text,
    tab,
    lineEnd,
};

// What a Token of `kind` prints: looked up rather than switched on, as most Tokens print nothing.
[[gnu::always_inline]] inline Printed printedBy(Token::Kind kind)
{
    using K = Token::Kind;
    static constexpr auto Table = [] {
        std::array<Printed, 256> printed{};
        printed[static_cast<std::size_t>(K::ascii)] = Printed::text;
        printed[static_cast<std::size_t>(K::mbcs)] = Printed::text;
        printed[static_cast<std::size_t>(K::cursorToNextTabStop)] = Printed::tab;
        printed[static_cast<std::size_t>(K::lineFeed)] = Printed::lineEnd;
        printed[static_cast<std::size_t>(K::nextLine)] = Printed::lineEnd;
        return printed;
    }();
    return Table[static_cast<std::uint8_t>(kind)];
}

// Appends to a string through a pointer into room made ahead rather than piece by piece: most pieces are
// one character between two sequences, where a string's append costs more than the character. The string
// holds exactly what was written once the writer is gone.
class PrintedWriter
{
  public:
    // `expected`: bytes likely to be written; more only cost a reallocation.
    PrintedWriter(std::string& out, std::size_t expected) : out_(out)
    {
        const std::size_t used = out.size();
        out.resize(used + expected + 16);
        at_ = out.data() + used;
        end_ = out.data() + out.size();
    }
    ~PrintedWriter() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }
    PrintedWriter(const PrintedWriter&) = delete;
    PrintedWriter& operator=(const PrintedWriter&) = delete;

    // The position moves on before the bytes are written, which may alias it and would have it read again.
    void put(char c)
    {
        if (at_ == end_) [[unlikely]]
            grow(1);
        *at_++ = c;
    }
    void put(const char* text, std::size_t length)
    {
        if (static_cast<std::size_t>(end_ - at_) < length) [[unlikely]]
            grow(length);
        char* const at = at_;
        at_ = at + length;
        if (length == 1)
            *at = *text;
        else if (length > 1)
            std::memcpy(at, text, length);
    }
    // What `token` prints, if anything.
    void put(const Token& token)
    {
        switch (printedBy(token.kind()))
        {
            case Printed::nothing: break;
            case Printed::text: {
                const std::string_view text = token.textOfTextKind();
                put(text.data(), text.size());
                break;
            }
            case Printed::tab: put('\t'); break;
            case Printed::lineEnd: put('\n'); break;
        }
    }

  private:
    // Four times the room: the scanner makes room for a quarter of a chunk ahead, and a chunk of plain
    // text prints about as many bytes as it has, which one step then reaches.
    [[gnu::noinline]] void grow(std::size_t length)
    {
        const std::size_t used = static_cast<std::size_t>(at_ - out_.data());
        out_.resize(std::max(out_.size() * 4, used + length));
        at_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    char* at_;
    char* end_;
};

} // namespace vavudud::detail
