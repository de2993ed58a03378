#pragma once
// Small text rules kept in one place, so that every caller (and both programs where two must agree)
// trims and names alike. All take UTF-8 and may be called from any thread.

#include <string>
#include <string_view>

namespace misc
{

// The blanks and line breaks of the C locale's isspace.
inline constexpr std::string_view AsciiWhitespace = " \t\n\r\v\f";

// The text without any of the given bytes at either end.
[[nodiscard]] std::string_view trimmed(std::string_view text, std::string_view bytes = AsciiWhitespace);

// The text without white space and line breaks at either end, Unicode's as well as ASCII's: NEL, the
// no-break spaces, U+1680, U+2000–U+200A, the line and paragraph separators, U+205F and U+3000. Bytes that
// are not valid UTF-8 are content.
[[nodiscard]] std::string_view trimmedUnicodeWhitespace(std::string_view text);

// The text without line breaks at either end ("\n", "\r", "\v", "\f" and NEL); blanks stay. NEL (U+0085)
// is two bytes in UTF-8 and goes only whole: a lone 0x85 byte ends other characters ("Å" is C3 85).
[[nodiscard]] std::string_view trimmedLineBreaks(std::string_view text);

// The local name of a downloaded remote item: its last path component, trailing slashes ignored; "root"
// for "/", "", "." and "..". The application names a download's package after it and the worker writes the
// item under it, so both must use this one rule.
[[nodiscard]] std::string downloadItemName(std::string_view remotePath);

} // namespace misc
