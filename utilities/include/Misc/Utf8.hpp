#pragma once
// The one UTF-8 module: validity, sanitising, UTF-8 <-> UTF-16 and UTF-32, and user-perceived
// characters (extended grapheme clusters, from utf8proc).
//
// Ill-formed input never fails: each maximal subpart of an ill-formed sequence becomes one U+FFFD, as
// the Unicode standard recommends (so "\xE2\x82" is one replacement, "\xC0\xAF" two, "\xED\xA0\x80"
// three). A lone UTF-16 surrogate becomes U+FFFD too.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace misc::utf8
{

inline constexpr char32_t ReplacementCharacter = 0xFFFD;

// One step through UTF-8 text: a scalar and the bytes it took; an ill-formed subpart decodes as
// U+FFFD with `wellFormed` false.
struct Decoded
{
    char32_t scalar = ReplacementCharacter;
    std::size_t length = 1;
    bool wellFormed = false;
};

// Decodes the sequence that starts at `at` (< text.size()).
[[nodiscard]] Decoded decode(std::string_view text, std::size_t at);

// A well-formed sequence of two, three or four bytes at `s` (`left` bytes there): its scalar and length;
// length 0 for anything else, which the full decoder then deals with. Inlined where text is converted
// or checked character by character.
[[nodiscard, gnu::always_inline]] inline Decoded decodeWellFormed(const unsigned char* s, std::size_t left)
{
    const unsigned b0 = s[0];
    const auto continuation = [&](std::size_t i) { return (s[i] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && continuation(1))
        return {(char32_t(b0 & 0x1F) << 6) | (s[1] & 0x3F), 2, true};
    // Three bytes, leaving the first bytes whose second byte has a narrower range to the full decoder.
    if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && left >= 3 && continuation(1) && continuation(2))
        return {(char32_t(b0 & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F), 3, true};
    // Four bytes: F1-F3, and F0 with its narrower second byte (where emoji are), are taken here.
    if (left >= 4 &&
        ((b0 >= 0xF1 && b0 <= 0xF3 && continuation(1)) || (b0 == 0xF0 && s[1] >= 0x90 && s[1] <= 0xBF)) &&
        continuation(2) && continuation(3))
        return {(char32_t(b0 & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) |
                    (s[3] & 0x3F),
                4, true};
    return {0, 0, false};
}

// Whether every byte is ASCII (below 0x80).
[[nodiscard]] inline bool isASCII(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The sequence at `s` in text known to be well-formed (checked where it came in), read from its first
// byte alone: its scalar and length. Anything else is undefined; `decodeWellFormed` is for text not
// checked.
[[nodiscard, gnu::always_inline]] inline Decoded decodeKnownWellFormed(const unsigned char* s)
{
    const char32_t b0 = s[0];
    if (b0 < 0x80)
        return {b0, 1, true};
    if (b0 < 0xE0)
        return {((b0 & 0x1F) << 6) | (s[1] & 0x3F), 2, true};
    if (b0 < 0xF0)
        return {((b0 & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F), 3, true};
    return {((b0 & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) |
                (s[3] & 0x3F),
            4, true};
}

// Bytes before the first ill-formed subpart (text.size() when the text is well-formed). A sequence cut
// off by the end of the text counts as ill-formed.
[[nodiscard]] std::size_t wellFormedPrefix(std::string_view text);
[[nodiscard]] inline bool isValid(std::string_view text) { return wellFormedPrefix(text) == text.size(); }

// True when `text` is well-formed: `out` is then left untouched, so a caller that can use the bytes as
// they are allocates nothing. Otherwise `out` becomes the sanitised text and the answer is false.
[[nodiscard]] bool sanitize(std::string_view text, std::string& out);
[[nodiscard]] std::string sanitized(std::string_view text);

// Every letter in its small form, beyond ASCII too ("ÄPFEL" gives "äpfel"); ill-formed bytes become U+FFFD.
[[nodiscard]] std::string lowercased(std::string_view text);

// Calls f(scalar) for every scalar, U+FFFD for every ill-formed subpart.
template <class F>
void forEachScalar(std::string_view text, F&& f)
{
    for (std::size_t at = 0; at < text.size();)
    {
        const Decoded d = decode(text, at);
        f(d.scalar);
        at += d.length;
    }
}

// Encoding. A value that is no scalar (a surrogate, above U+10FFFF) is written as U+FFFD.
void append(std::string& out, char32_t scalar);
[[nodiscard]] std::string encode(char32_t scalar);
[[nodiscard]] std::string fromUtf32(std::u32string_view scalars);
[[nodiscard]] std::string fromUtf16(std::u16string_view text);

[[nodiscard]] std::u32string toUtf32(std::string_view text);
[[nodiscard]] std::u16string toUtf16(std::string_view text);
// The same into `out` (replacing what it held), so that a caller converting piece after piece keeps
// one buffer.
void toUtf16(std::string_view text, std::u16string& out);

// UTF-16: one scalar appended (a surrogate pair above U+FFFF), and the scalar at `i`, advancing past it.
void appendUtf16(std::u16string& out, char32_t scalar);
[[nodiscard]] char32_t nextUtf16(std::u16string_view text, std::size_t& i);

// One user-perceived character of UTF-8 text: bytes [begin, end) and its first scalar. An ill-formed
// subpart is a character of its own whose first scalar is U+FFFD.
struct Character
{
    std::size_t begin;
    std::size_t end;
    char32_t first;
};
[[nodiscard]] std::vector<Character> characters(std::string_view text);

// (start, length) in UTF-16 units of every composed character sequence.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> graphemeClusters(std::u16string_view text);
// The same into `out` (replacing what it held).
void graphemeClusters(std::u16string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out);
// UTF-16 length of the text's leading part that would combine with a character before it.
[[nodiscard]] std::size_t leadingCombiningLength(std::u16string_view text);

} // namespace misc::utf8
