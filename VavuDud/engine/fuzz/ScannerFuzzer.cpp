// libFuzzer target: any bytes, split at a point taken from the input, must scan without fault, and to the
// same Tokens as the whole stream (text runs cut at the split joined again). Linux console palette
// commands (OSC "P", OSC "R") count as ended at a chunk's end, so a stream holding one is only scanned.

#include <VavuDudEngine/TokenScanner.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using K = vavudud::Token::Kind;

std::vector<vavudud::Token> joinRuns(const std::vector<vavudud::Token>& tokens)
{
    std::vector<vavudud::Token> joined;
    for (const auto& token : tokens)
    {
        const auto kind = token.kind();
        const bool run = kind == K::ascii || kind == K::mbcs || kind == K::skip;
        if (run && !joined.empty() && joined.back().kind() == kind)
            joined.back() =
                vavudud::Token::text(kind, std::string(joined.back().text()) + std::string(token.text()));
        else
            joined.push_back(token);
    }
    return joined;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = bytes.empty() ? 0 : data[0] % bytes.size();
    vavudud::TokenScanner scanner;
    std::vector<vavudud::Token> pieces;
    scanner.scan(bytes.substr(0, split), pieces);
    scanner.scan(bytes.substr(split), pieces);
    if (bytes.find("]P") != std::string::npos || bytes.find("]R") != std::string::npos)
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
