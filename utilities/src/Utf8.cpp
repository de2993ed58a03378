/*
 * Converts between UTF-8, UTF-16 and UTF-32 and splits text into user-perceived characters. decode
 * reads one scalar or one maximal ill-formed subpart; wellFormedPrefix, sanitize, toUtf16 and
 * characters build on it and try decodeWellFormed first where they can. The encoders replace
 * surrogates and values above U+10FFFF with ReplacementCharacter. Grapheme boundaries come from
 * graphemeBreak, whose state each caller starts at zero.
 */
#include "Misc/Utf8.hpp"

#include <cstdint>
#include <cstring>
#include <utf8proc.h>

namespace misc::utf8
{

namespace
{

// Written by sanitize in place of each ill-formed subpart.
constexpr std::string_view ReplacementBytes = "\xEF\xBF\xBD";

// True for code points up to U+10FFFF outside the surrogate range; append, appendUtf16 and toUtf16
// use it to decide when to write ReplacementCharacter.
bool isScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Characters that neither extend, join, come before nor continue anything, and are not pictographic:
// between two of them the text always breaks. Printable ASCII, box drawing and block elements, CJK
// ideographs.
bool breaksFromItsKind(char32_t c)
{
    return (c >= 0x20 && c < 0x7F) || (c >= 0x2500 && c < 0x25A0) || (c >= 0x3400 && c < 0x4DC0) ||
           (c >= 0x4E00 && c < 0xA000);
}

// Returns whether a boundary lies between previous and next, and updates state in place for the
// next call.
bool graphemeBreak(char32_t previous, char32_t next, utf8proc_int32_t& state)
{
    // What the library answers, and the state it leaves, for two such characters, or for one after
    // anything it already treats as one of them; asked only otherwise.
    if (breaksFromItsKind(next) && (state == UTF8PROC_BOUNDCLASS_OTHER ||
                                    (state == UTF8PROC_BOUNDCLASS_START && breaksFromItsKind(previous))))
    {
        state = UTF8PROC_BOUNDCLASS_OTHER;
        return true;
    }
    return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                            static_cast<utf8proc_int32_t>(next), &state);
}

} // namespace

// Reads the sequence that starts at byte at, which must be below text.size() because the first
// byte is read unchecked. A byte that starts no sequence gives a default Decoded. A sequence cut
// short by a bad or missing byte gives ReplacementCharacter, not well-formed, with its length set
// to the bytes that fitted.
Decoded decode(std::string_view text, std::size_t at)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const std::size_t left = text.size() - at;
    const unsigned char b0 = s[0];
    if (b0 < 0x80)
        return {b0, 1, true};
    // The well-formed byte sequences (Unicode table 3-7): the second byte's range depends on the first.
    std::size_t length = 0;
    // low and high bound only the second byte; every later byte must lie in 0x80 to 0xBF.
    unsigned char low = 0x80, high = 0xBF;
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        length = 2, value = b0 & 0x1F;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
    {
        length = 3, value = b0 & 0x0F;
        if (b0 == 0xE0)
            low = 0xA0; // no overlong forms
        else if (b0 == 0xED)
            high = 0x9F; // no surrogates
    }
    else if (b0 >= 0xF0 && b0 <= 0xF4)
    {
        length = 4, value = b0 & 0x07;
        if (b0 == 0xF0)
            low = 0x90; // no overlong forms
        else if (b0 == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    }
    if (length == 0)
        return {}; // a continuation byte or a byte that starts nothing: a subpart of its own
    std::size_t taken = 1;
    for (; taken < length && taken < left; ++taken)
    {
        const unsigned char b = s[taken];
        // For E0 80 the second byte is below low (A0), so the loop stops with taken 1 and one byte
        // is replaced. For E2 82 at the end of the text, the loop runs out of bytes with taken 2,
        // and both bytes form one replaced subpart.
        if (b < (taken == 1 ? low : 0x80) || b > (taken == 1 ? high : 0xBF))
            break;
        value = (value << 6) | (b & 0x3F);
    }
    if (taken < length)
        return {ReplacementCharacter, taken, false}; // the maximal subpart: every byte that still fitted
    return {value, length, true};
}

// Returns how many leading bytes form valid UTF-8. This equals text.size() when all of it does;
// otherwise it is the offset of the first ill-formed subpart.
std::size_t wellFormedPrefix(std::string_view text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t at = 0;
    while (at < text.size())
    {
        // ASCII, the common case, eight bytes at a time.
        while (at + 8 <= text.size())
        {
            std::uint64_t word;
            std::memcpy(&word, s + at, sizeof word);
            // memcpy reads the word without alignment needs; any set top bit means a non-ASCII
            // byte, which the steps below handle one sequence at a time.
            if (word & 0x8080808080808080ULL)
                break;
            at += 8;
        }
        if (at == text.size())
            break;
        if (s[at] < 0x80)
        {
            ++at;
            continue;
        }
        // When decodeWellFormed yields a length above zero, the sequence is skipped; otherwise
        // decode decides whether the bytes are ill-formed.
        if (const Decoded fast = decodeWellFormed(s + at, text.size() - at); fast.length > 0)
        {
            at += fast.length;
            continue;
        }
        const Decoded d = decode(text, at);
        if (!d.wellFormed)
            return at;
        at += d.length;
    }
    return at;
}

// Returns true and leaves out untouched when text is already valid, so the caller must then use
// text itself. Otherwise out holds the valid prefix, then each well-formed sequence copied and
// each ill-formed subpart written as ReplacementBytes.
bool sanitize(std::string_view text, std::string& out)
{
    std::size_t at = wellFormedPrefix(text);
    if (at == text.size())
        return true;
    out.clear();
    out.reserve(text.size() + 2);
    out.append(text.substr(0, at));
    while (at < text.size())
    {
        const Decoded d = decode(text, at);
        if (d.wellFormed)
            out.append(text.substr(at, d.length));
        else
            out.append(ReplacementBytes);
        at += d.length;
    }
    return false;
}

// Copies text as it is when it is valid; otherwise returns the repaired copy.
std::string sanitized(std::string_view text)
{
    std::string out;
    if (sanitize(text, out))
        return std::string(text);
    return out;
}

// Encodes one scalar as one to four bytes, chosen by its range. U+00E9 becomes C3 (C0 | E9 >> 6)
// and A9 (80 | 29).
void append(std::string& out, char32_t scalar)
{
    if (!isScalar(scalar))
        scalar = ReplacementCharacter;
    if (scalar < 0x80)
        out.push_back(static_cast<char>(scalar));
    else if (scalar < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
    else if (scalar < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

std::string encode(char32_t scalar)
{
    std::string out;
    append(out, scalar);
    return out;
}

std::string fromUtf32(std::u32string_view scalars)
{
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars)
        append(out, c);
    return out;
}

std::string fromUtf16(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
        append(out, nextUtf16(text, i));
    return out;
}

std::u32string toUtf32(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    forEachScalar(text, [&](char32_t c) { out.push_back(c); });
    return out;
}

std::u16string toUtf16(std::string_view text)
{
    std::u16string out;
    toUtf16(text, out);
    return out;
}

void toUtf16(std::string_view text, std::u16string& out)
{
    // Never more units than bytes (two units come only from four bytes), so the units are written
    // straight into room made beforehand: a push_back per unit is a call per unit.
    out.resize(text.size());
    char16_t* w = out.data();
    for (std::size_t at = 0; at < text.size();)
    {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) // most text: one unit per byte
        {
            *w++ = byte;
            ++at;
            continue;
        }
        const Decoded fast =
            decodeWellFormed(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at);
        if (fast.length > 0 && fast.scalar < 0x10000) // one unit, never a surrogate
        {
            *w++ = static_cast<char16_t>(fast.scalar);
            at += fast.length;
            continue;
        }
        // Reaching here, the sequence is either four well-formed bytes or is left to decode, whose
        // ill-formed subparts come back as ReplacementCharacter and take one unit.
        const Decoded d = fast.length > 0 ? fast : decode(text, at);
        char32_t scalar = isScalar(d.scalar) ? d.scalar : ReplacementCharacter;
        if (scalar >= 0x10000)
        {
            // Subtracting 0x10000 leaves 20 bits, split between two surrogates: U+1F600 leaves
            // F600, which gives D83D and DE00.
            scalar -= 0x10000;
            *w++ = static_cast<char16_t>(0xD800 + (scalar >> 10));
            *w++ = static_cast<char16_t>(0xDC00 + (scalar & 0x3FF));
        }
        else
            *w++ = static_cast<char16_t>(scalar);
        at += d.length;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
}

void appendUtf16(std::u16string& out, char32_t scalar)
{
    if (!isScalar(scalar))
        scalar = ReplacementCharacter;
    if (scalar >= 0x10000)
    {
        scalar -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
    }
    else
        out.push_back(static_cast<char16_t>(scalar));
}

// Reads one scalar and advances i by one or two units; i must be below text.size(). A high
// surrogate followed by a low one combines; any other surrogate yields ReplacementCharacter after
// one unit.
char32_t nextUtf16(std::u16string_view text, std::size_t& i)
{
    const char16_t unit = text[i++];
    if (unit >= 0xD800 && unit <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
        return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
               (static_cast<char32_t>(text[i++]) - 0xDC00);
    if (unit >= 0xD800 && unit <= 0xDFFF)
        return ReplacementCharacter;
    return unit;
}

// Each ill-formed subpart is a character of its own, and no character joins across one. Otherwise
// a new character starts wherever graphemeBreak reports a boundary.
std::vector<Character> characters(std::string_view text)
{
    std::vector<Character> result;
    utf8proc_int32_t state = 0;
    bool previousWellFormed = false;
    char32_t previous = 0;
    for (std::size_t at = 0; at < text.size();)
    {
        const Decoded d = decode(text, at);
        const bool startsNew = result.empty() || !previousWellFormed || !d.wellFormed ||
                               graphemeBreak(previous, d.scalar, state);
        if (startsNew)
        {
            // The break state is reset after an ill-formed subpart, because that subpart ended
            // whatever sequence the state described. The first character also resets it, because
            // previousWellFormed starts false.
            if (!previousWellFormed || !d.wellFormed)
                state = 0;
            result.push_back({at, at + d.length, d.scalar});
        }
        else
            result.back().end = at + d.length;
        previous = d.scalar;
        previousWellFormed = d.wellFormed;
        at += d.length;
    }
    return result;
}

std::vector<std::pair<std::size_t, std::size_t>> graphemeClusters(std::u16string_view text)
{
    std::vector<std::pair<std::size_t, std::size_t>> clusters;
    graphemeClusters(text, clusters);
    return clusters;
}

// Clears clusters and fills it with (start, length) pairs in UTF-16 units; an empty text gives no
// pairs, and the first scalar always opens the first cluster.
void graphemeClusters(std::u16string_view text, std::vector<std::pair<std::size_t, std::size_t>>& clusters)
{
    clusters.clear();
    utf8proc_int32_t state = 0;
    char32_t previous = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t at = i;
        const char32_t c = nextUtf16(text, i);
        if (at > 0 && graphemeBreak(previous, c, state))
        {
            clusters.emplace_back(start, at - start);
            start = at;
        }
        previous = c;
    }
    if (start < text.size())
        clusters.emplace_back(start, text.size() - start);
}

// Counts the units at the front of text that would not break from a preceding space, meaning those
// that would join the character before them. Returns 0 when the first scalar stands alone.
std::size_t leadingCombiningLength(std::u16string_view text)
{
    utf8proc_int32_t state = 0;
    char32_t previous = U' ';
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t at = i;
        const char32_t c = nextUtf16(text, i);
        if (graphemeBreak(previous, c, state))
            return at;
        previous = c;
    }
    return text.size();
}

// Maps each scalar through utf8proc_tolower one for one, so the result has exactly as many scalars
// as forEachScalar yields.
std::string lowercased(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    forEachScalar(text, [&](char32_t scalar) {
        append(result, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(scalar))));
    });
    return result;
}

} // namespace misc::utf8
