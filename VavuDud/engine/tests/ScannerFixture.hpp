#pragma once
// Byte-stream fixture: scan a stream whole, byte by byte and split at every point, and compare.

#include <VavuDudEngine/TokenScanner.hpp>

#include <string>
#include <vector>

namespace vavudud::testing
{

using K = Token::Kind;

// Also checks that the text the scanner wrote beside the Tokens is what they print.
TokenList scanChunks(const std::vector<std::string>& chunks);
TokenList scanWhole(const std::string& bytes);

// Adds a test failure when `printed` is not the text, tabs and line ends among `tokens`.
void expectPrintedAsTokensSay(const TokenList& tokens, const std::string& printed);

// Adjacent runs of the same text kind (ascii, mbcs, skip) joined: how a run split across chunks reads.
TokenList joinRuns(const TokenList& tokens);

// Scans the stream whole, byte by byte and in two pieces at every split point; adds a test failure
// naming the split when the joined Tokens differ. Returns the whole stream's Tokens.
TokenList expectSplitInvariant(const std::string& bytes);

// Names table cases after their `name` field.
struct CaseName
{
    template <class Param>
    std::string operator()(const Param& param) const
    {
        return param.param.name;
    }
};

// Short names for expected Tokens.
inline Token tok(K kind) { return Token(kind); }
inline Token::Owned ascii(std::string text) { return Token::ascii(std::move(text)); }
inline Token::Owned mbcs(std::string text) { return Token::mbcs(std::move(text)); }
inline Token::Owned bytes(K kind, std::string raw) { return Token::text(kind, std::move(raw)); }
inline Token num(K kind, std::int64_t n) { return Token::number(kind, n); }
inline Token flag(K kind, bool on) { return Token::flag(kind, on); }

} // namespace vavudud::testing
