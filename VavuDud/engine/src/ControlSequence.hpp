#pragma once
// Control-sequence dispatch: from a read CSI (marker, parameters, intermediate, final) to its Tokens.

#include <VavuDudEngine/Token.hpp>
#include <VavuDudEngine/TokenList.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vavudud::detail
{

struct ControlSequence
{
    char marker = 0; // "<", "=", ">", "?" or 0
    std::string_view parameters;
    char intermediate = 0; // 0x20-0x2F or 0
    char final = 0;        // 0x40-0x7E
};

// Reused between sequences so that dispatch does not allocate for every one.
struct DispatchScratch
{
    std::vector<std::string_view>& pieces;
    std::vector<std::int64_t>& values;
    std::vector<std::int64_t>& subs;
    std::vector<std::int64_t>& parsed;
};

// At most this many parameters take the plain path below.
inline constexpr std::size_t PlainParameterLimit = 32;

// A sequence without marker or intermediate whose parameters the scanner read as plain numbers as it went:
// values[i] is parameter i, or -1 where it was left out (`anyLeftOut` says whether one was);
// count <= PlainParameterLimit. Bit i of `subParameters` says that value i followed a ":" and belongs to
// the parameter before it; only SGR ("m") may have any. The same Tokens as dispatchControlSequence gives.
[[nodiscard]] bool dispatchPlainControlSequence(char final, const std::int64_t* values, std::size_t count,
                                                bool anyLeftOut, std::uint64_t subParameters,
                                                DispatchScratch& scratch, TokenList& out);

// DECSET ("?" modes "h", `set`) or DECRST ("?" modes "l"): each known mode's Tokens, in order; 0 and
// unknown modes have none.
void privateModeTokens(const std::int64_t* modes, std::size_t count, bool set, TokenList& out);

// Appends the sequence's own Tokens (possibly none). False when its parameters do not parse.
[[nodiscard]] bool dispatchControlSequence(const ControlSequence& sequence, DispatchScratch& scratch,
                                           TokenList& out);

} // namespace vavudud::detail
