#pragma once
// What a double-click selects beyond a word: a bracketed or quoted group, a web or e-mail address, a
// shell path. ICU regular expressions (Unix line separators, Unicode word boundaries) over the paragraph
// holding the clicked character; positions are UTF-16 offsets into the whole text.

#include <VavuDudEngine/AttributedString.hpp>

#include <optional>
#include <string_view>

namespace vavudud::view
{

// The named patterns, tried in this order by smartSelectionRange; "url" and "mailto" also decide
// whether a Command-double-clicked word opens as a link.
[[nodiscard]] std::u16string_view smartSelectionPattern(std::string_view name);

// The paragraph (its terminator included) holding `index`: lines end at LF, CR, CR LF, U+2028, U+2029.
[[nodiscard]] TextRange paragraphRange(std::u16string_view text, std::int64_t index);
// The first match of `pattern` inside `paragraph` that contains `index`, the position just after its
// end included; none when the pattern does not compile.
[[nodiscard]] std::optional<TextRange> rangeOfMatch(std::u16string_view text, std::u16string_view pattern,
                                                    TextRange paragraph, std::int64_t index);
// The bracketed or quoted group whose delimiter is at `index`.
[[nodiscard]] std::optional<TextRange> enclosedRange(std::u16string_view text, std::int64_t index);
// The address or path around `index`.
[[nodiscard]] std::optional<TextRange> smartSelectionRange(std::u16string_view text, std::int64_t index);
// True when the first match of `pattern` in `word` is the whole word.
[[nodiscard]] bool matchesWhole(std::u16string_view pattern, std::u16string_view word);

} // namespace vavudud::view
