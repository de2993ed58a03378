#include "Utf8.hpp"

#include <cstdint>
#include <utf8proc.h>

namespace misc::detail
{

namespace
{
constexpr char32_t Replacement = 0xFFFD;
constexpr std::int32_t Invalid = -1;

// Bytes taken and the scalar, or Invalid for one byte that starts no valid sequence.
std::size_t decode(std::string_view text, std::size_t at, std::int32_t& scalar)
{
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at);
    auto n = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - at), &scalar);
    if (n <= 0)
    {
        scalar = Invalid;
        return 1;
    }
    return static_cast<std::size_t>(n);
}
} // namespace

std::size_t decodeOne(std::string_view text, std::size_t at, char32_t& scalar)
{
    std::int32_t cp;
    auto n = decode(text, at, cp);
    scalar = cp == Invalid ? Replacement : static_cast<char32_t>(cp);
    return n;
}

std::vector<Character> characters(std::string_view text)
{
    std::vector<Character> result;
    utf8proc_int32_t state = 0;
    std::int32_t previous = Invalid;
    std::size_t at = 0;
    while (at < text.size())
    {
        std::int32_t scalar;
        auto n = decode(text, at, scalar);
        bool startsNew = result.empty() || previous == Invalid || scalar == Invalid ||
                         utf8proc_grapheme_break_stateful(previous, scalar, &state);
        if (startsNew)
        {
            if (previous == Invalid || scalar == Invalid)
                state = 0;
            result.push_back({at, at + n, scalar == Invalid ? Replacement : static_cast<char32_t>(scalar)});
        }
        else
        {
            result.back().end = at + n;
        }
        previous = scalar;
        at += n;
    }
    return result;
}

std::string sanitized(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size())
    {
        std::int32_t scalar;
        auto n = decode(text, at, scalar);
        if (scalar == Invalid)
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(at, n));
        at += n;
    }
    return out;
}

} // namespace misc::detail
