// libFuzzer target: any bytes, split at a point taken from the input, must scan without fault, and to the
// same Tokens as the whole stream (text runs cut at the split joined again). The one reading where a
// split may change the Tokens: an OSC or APC string still open where the first chunk ends, whose
// payload so far begins with "R", or with "P" and is at least 8 bytes long, counts as ended there (the
// Linux console's palette commands have no terminator); such inputs are only scanned. Either way the text
// the scanner writes beside the Tokens must be what they print.

#include <VavuDudEngine/Terminal.hpp>
#include <VavuDudEngine/TokenScanner.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace
{

using K = vavudud::Token::Kind;

vavudud::TokenList joinRuns(const vavudud::TokenList& tokens)
{
    vavudud::TokenList joined;
    for (const auto& token : tokens)
    {
        const auto kind = token.kind();
        const bool run = kind == K::ascii || kind == K::mbcs || kind == K::skip;
        if (run && !joined.empty() && joined.back().kind() == kind)
        {
            std::string text = std::string(joined.back().text()) + std::string(token.text());
            joined.pop_back();
            joined.push_back(vavudud::Token::text(kind, std::move(text)));
        }
        else
        {
            joined.push_back(token);
        }
    }
    return joined;
}

// Whether the first chunk's last Token is an OSC or APC string that the chunk's end ended: no
// terminator, and a payload (ESC "]" pairs drop out of it) that begins with "R", or with "P" and is at
// least 8 bytes long.
bool endedByChunkEnd(const vavudud::TokenList& firstChunk)
{
    if (firstChunk.empty())
        return false;
    const auto& last = firstChunk.back();
    if (last.kind() != K::invalid && last.kind() != K::unsupported)
        return false;
    const std::string_view bytes = last.text();
    if (bytes.size() < 3 || bytes[0] != '\x1b' || (bytes[1] != ']' && bytes[1] != '_'))
        return false;
    if (bytes.back() == '\x07' || (bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "\x1b\\"))
        return false;
    std::string payload;
    for (std::size_t i = 2; i < bytes.size(); ++i)
    {
        if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == ']')
            ++i;
        else
            payload += bytes[i];
    }
    return !payload.empty() && (payload[0] == 'R' || (payload[0] == 'P' && payload.size() >= 8));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = bytes.empty() ? 0 : data[0] % bytes.size();
    vavudud::TokenScanner scanner;
    vavudud::TokenList pieces;
    std::string printed;
    scanner.scan(bytes.substr(0, split), pieces, printed);
    const bool exempt = endedByChunkEnd(pieces);
    scanner.scan(bytes.substr(split), pieces, printed);
    std::string expected;
    vavudud::Terminal::printedText(pieces, expected);
    if (printed != expected)
    {
        std::fprintf(stderr, "the scanner wrote \"%s\" beside Tokens that print \"%s\"\n", printed.c_str(),
                     expected.c_str());
        std::abort();
    }
    if (exempt)
        return 0;
    vavudud::TokenScanner whole;
    if (joinRuns(pieces) != joinRuns(whole.scan(bytes)))
    {
        std::fprintf(stderr, "split at %zu scans differently from the whole stream\n", split);
        for (const auto& token : joinRuns(pieces))
            std::fprintf(stderr, "  split: %s\n", vavudud::describe(token).c_str());
        for (const auto& token : joinRuns(whole.scan(bytes)))
            std::fprintf(stderr, "  whole: %s\n", vavudud::describe(token).c_str());
        std::abort();
    }
    return 0;
}
