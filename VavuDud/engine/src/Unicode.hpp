#pragma once
// Text conversions and composed character sequences (extended grapheme clusters) for printing.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vavudud::unicode
{

// Ill-formed UTF-8 becomes U+FFFD.
std::u32string utf32(std::string_view utf8);
std::u16string utf16(std::string_view utf8);
std::string utf8(std::u32string_view scalars);
std::string utf8(std::u16string_view text);
// One scalar appended in UTF-16 (a surrogate pair above U+FFFF).
void appendUtf16(std::u16string& out, char32_t scalar);
// (start, length) in UTF-16 units of every composed character sequence.
std::vector<std::pair<std::size_t, std::size_t>> graphemeClusters(std::u16string_view text);
// UTF-16 length of the text's leading part that would combine with a space before it.
std::size_t leadingCombiningLength(std::u16string_view text);

} // namespace vavudud::unicode
