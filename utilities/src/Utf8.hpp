#pragma once
// Walking UTF-8 text by scalars and by user-perceived characters (extended grapheme clusters).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace misc::detail
{

// One user-perceived character: bytes [begin, end) of the text and its first scalar. A byte that is
// not part of valid UTF-8 is a character of its own whose first scalar is U+FFFD.
struct Character
{
    std::size_t begin;
    std::size_t end;
    char32_t first;
};

std::vector<Character> characters(std::string_view text);

// Calls f(scalar) for every scalar; an invalid byte is U+FFFD.
template <class F>
void forEachScalar(std::string_view text, F&& f);

// The text with every invalid byte replaced by U+FFFD.
std::string sanitized(std::string_view text);

std::size_t decodeOne(std::string_view text, std::size_t at, char32_t& scalar);

template <class F>
void forEachScalar(std::string_view text, F&& f)
{
    std::size_t at = 0;
    while (at < text.size())
    {
        char32_t scalar;
        at += decodeOne(text, at, scalar);
        f(scalar);
    }
}

} // namespace misc::detail
