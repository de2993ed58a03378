/*
 * Converts between UTF-8, UTF-16 and UTF-32, and finds extended grapheme cluster boundaries in
 * UTF-16 text, using utf8proc for UTF-8 decoding, UTF-8 encoding and the break rules. UTF-16 is
 * read one scalar at a time by next, so UTF-8 to UTF-16 and UTF-16 to UTF-8 both pass through
 * scalars. Ill-formed input becomes U+FFFD instead of stopping the conversion. Cluster offsets and
 * lengths are counted in UTF-16 units.
 */
#include "Unicode.hpp"

#include <utf8proc.h>

namespace vavudud::unicode
{

namespace
{
// Decodes the scalar at `i` and advances past it; a lone surrogate reads as U+FFFD.
char32_t next(std::u16string_view text, std::size_t& i)
{
    const char16_t unit = text[i++];
    // A high surrogate followed by a low one combines into one scalar: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
        return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
               (static_cast<char32_t>(text[i++]) - 0xDC00);
    // An unpaired surrogate has consumed only its own unit, so whatever follows it is decoded on
    // its own.
    if (unit >= 0xD800 && unit <= 0xDFFF)
        return 0xFFFD;
    return unit;
}
} // namespace

void appendUtf16(std::u16string& out, char32_t c)
{
    if (c >= 0x10000)
    {
        // This is the reverse of next: U+1F600 leaves 0xF600, which splits into 0xD800 + 0x3D and
        // 0xDC00 + 0x200.
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
    else
        out.push_back(static_cast<char16_t>(c));
}

std::u32string utf32(std::string_view utf8)
{
    std::u32string out;
    // Each scalar takes at least one byte, so the byte count bounds the output length.
    out.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    auto left = static_cast<utf8proc_ssize_t>(utf8.size());
    while (left > 0)
    {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t used = utf8proc_iterate(bytes, left, &c);
        // On a decoding error, one byte is skipped so the loop still advances.
        if (used <= 0)
        {
            c = 0xFFFD;
            used = 1;
        }
        out.push_back(static_cast<char32_t>(c));
        bytes += used;
        left -= used;
    }
    return out;
}

std::u16string utf16(std::string_view utf8)
{
    std::u16string out;
    out.reserve(utf8.size());
    // All-ASCII input is widened byte by byte, with no decoding.
    bool ascii = true;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80)
        {
            ascii = false;
            break;
        }
    if (ascii)
    {
        for (char c : utf8)
            out.push_back(static_cast<char16_t>(c));
        return out;
    }
    for (char32_t c : utf32(utf8))
        appendUtf16(out, c);
    return out;
}

std::string utf8(std::u32string_view scalars)
{
    std::string out;
    for (char32_t c : scalars)
    {
        utf8proc_uint8_t buffer[4];
        const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return out;
}

std::string utf8(std::u16string_view text)
{
    std::u32string scalars;
    for (std::size_t i = 0; i < text.size();)
        scalars.push_back(next(text, i));
    return utf8(scalars);
}

std::vector<std::pair<std::size_t, std::size_t>> graphemeClusters(std::u16string_view text)
{
    std::vector<std::pair<std::size_t, std::size_t>> clusters;
    utf8proc_int32_t state = 0;
    char32_t previous = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t at = i;
        const char32_t c = next(text, i);
        // No break is asked for before the first scalar. The state is carried between calls so
        // that rules spanning several scalars, such as paired regional indicators, can see the
        // earlier ones.
        if (at > 0 && utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                       static_cast<utf8proc_int32_t>(c), &state))
        {
            clusters.emplace_back(start, at - start);
            start = at;
        }
        previous = c;
    }
    // Closes the last cluster; empty text yields no clusters.
    if (start < text.size())
        clusters.emplace_back(start, text.size() - start);
    return clusters;
}

std::size_t leadingCombiningLength(std::u16string_view text)
{
    utf8proc_int32_t state = 0;
    // Taking a space as the previous scalar makes the first break mark the end of what would
    // attach to a space. For example, "e" returns 0, and U+0301 followed by "a" returns 1.
    char32_t previous = U' ';
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t at = i;
        const char32_t c = next(text, i);
        if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                             static_cast<utf8proc_int32_t>(c), &state))
            return at;
        previous = c;
    }
    return text.size();
}

} // namespace vavudud::unicode
