/*
 * Runs a TokenScanner over a byte stream fed in chunks and checks that the chunking does not
 * change the result. scanChunks feeds every chunk to one scanner, collects its Tokens and the text
 * written beside them, and checks that text against what Terminal::printedText makes of the
 * Tokens. joinRuns merges adjacent text runs of the same kind, so that results cut at different
 * points can be compared. expectSplitInvariant compares the whole stream with byte-by-byte feeding
 * and with every two-piece split.
 */
#include "ScannerFixture.hpp"

#include <VavuDudEngine/Terminal.hpp>

#include <gtest/gtest.h>

namespace vavudud::testing
{

// A single scanner serves all the chunks, so a tail it holds back from one chunk completes with
// the next; the printed text is checked once, after the last chunk.
TokenList scanChunks(const std::vector<std::string>& chunks)
{
    TokenScanner scanner;
    TokenList out;
    std::string printed;
    for (const auto& chunk : chunks)
        scanner.scan(chunk, out, printed);
    expectPrintedAsTokensSay(out, printed);
    return out;
}

void expectPrintedAsTokensSay(const TokenList& tokens, const std::string& printed)
{
    std::string expected;
    Terminal::printedText(tokens, expected);
    EXPECT_EQ(printed, expected) << "the text written while scanning is not what the Tokens print";
}

TokenList scanWhole(const std::string& bytes) { return scanChunks({bytes}); }

// Only ascii, mbcs and skip runs of the same kind merge, since a chunk boundary can cut such a run
// in two: ascii "ab" then ascii "c" become ascii "abc", while controls and sequences stay
// separate.
TokenList joinRuns(const TokenList& tokens)
{
    TokenList joined;
    for (const auto& token : tokens)
    {
        const auto kind = token.kind();
        const bool run = kind == K::ascii || kind == K::mbcs || kind == K::skip;
        if (run && !joined.empty() && joined.back().kind() == kind)
        {
            std::string text(joined.back().text());
            text += token.text();
            joined.pop_back();
            joined.push_back(Token::text(kind, std::move(text)));
        }
        else
        {
            joined.push_back(token);
        }
    }
    return joined;
}

TokenList expectSplitInvariant(const std::string& bytes)
{
    const auto whole = scanWhole(bytes);
    const auto expected = joinRuns(whole);

    std::vector<std::string> single;
    for (char c : bytes)
        single.emplace_back(1, c);
    EXPECT_EQ(joinRuns(scanChunks(single)), expected) << "fed byte by byte";

    // Cut points run from 1 to size−1 so neither piece is empty: a 3-byte stream is tried as 1+2
    // and as 2+1.
    for (std::size_t at = 1; at < bytes.size(); ++at)
    {
        const auto split = joinRuns(scanChunks({bytes.substr(0, at), bytes.substr(at)}));
        EXPECT_EQ(split, expected) << "split at " << at;
        if (split != expected)
            break; // one report per stream is enough
    }
    return whole;
}

} // namespace vavudud::testing
