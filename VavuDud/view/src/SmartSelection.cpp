/*
 * Finds text ranges around a UTF-16 index for smart selection. paragraphRange bounds the search by
 * line ends. rangeOfMatch runs an ICU regex over that paragraph and returns the first match
 * containing the index. smartSelectionRange tries the named patterns in a fixed order, while
 * enclosedRange picks a pattern keyed by the bracket or quote under the index. Pattern strings and
 * the pair table are built once in function-local statics, but every call compiles its regex
 * afresh.
 */
#include <VavuDud/SmartSelection.hpp>

#include <unicode/uregex.h>

#include <map>
#include <memory>
#include <string>

namespace vavudud::view
{

namespace
{

// Unix line separators and Unicode word boundaries.
constexpr std::uint32_t PatternOptions = UREGEX_UNIX_LINES | UREGEX_UWORD;

// Lets Regex own the ICU handle so every return path closes it.
struct RegexCloser
{
    void operator()(URegularExpression* regex) const { uregex_close(regex); }
};
using Regex = std::unique_ptr<URegularExpression, RegexCloser>;

// Any failure status yields an empty Regex, which callers treat as no match.
Regex compile(std::u16string_view pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    Regex regex(uregex_open(pattern.data(), static_cast<int32_t>(pattern.size()), PatternOptions, &parseError,
                            &status));
    if (U_FAILURE(status))
        return nullptr;
    return regex;
}

// The characters a shell path escapes: a blank and the shell's special characters.
constexpr std::u16string_view ShellSpecial = u" !\"$&'()*,:;<=>?@\\[\\]^`{|}\\\\";

const std::u16string& unixPathPattern()
{
    // NUL and LF are the raw characters, not escapes.
    static const std::u16string Pattern = [] {
        std::u16string p = u"([^";
        p.push_back(u'\0');
        p.push_back(u'\n');
        p.append(ShellSpecial);
        p.append(u"]|(\\\\[");
        p.append(ShellSpecial);
        p.append(u"]))+");
        return p;
    }();
    return Pattern;
}

// Both characters of a pair key the same pattern, so either end finds the whole span with
// backslash escapes skipped; for quotes whose two ends are the same unit, the second emplace
// inserts nothing.
const std::map<char16_t, std::u16string_view>& enclosingPairPatterns()
{
    static const std::map<char16_t, std::u16string_view> Table = [] {
        std::map<char16_t, std::u16string_view> t;
        auto pair = [&](char16_t open, char16_t close, std::u16string_view pattern) {
            t.emplace(open, pattern);
            t.emplace(close, pattern);
        };
        pair(u'[', u']', uR"re(\[(?:[^\[\]\\]|\\.)*\])re");
        pair(u'(', u')', uR"re(\((?:[^\(\)\\]|\\.)*\))re");
        pair(u'{', u'}', uR"re(\{(?:[^\{\}\\]|\\.)*\})re");
        pair(u'<', u'>', uR"re(<(?:[^<>\\]|\\.)*>)re");
        pair(u'"', u'"', uR"re("(?:[^"\\]|\\.)*")re");
        pair(u'\'', u'\'', uR"re('(?:[^'\\]|\\.)*')re");
        pair(u'\u201C', u'\u201D', uR"re(“(?:[^“”\\]|\\.)*”)re");
        pair(u'\u2018', u'\u2019', uR"re(‘(?:[^‘’\\]|\\.)*’)re");
        return t;
    }();
    return Table;
}

// Tried in this order; the first pattern with a match covering the index wins.
constexpr std::string_view PatternNames[] = {"url", "mailto", "unix-path"};

bool isLineEnd(char16_t c) { return c == u'\n' || c == u'\r' || c == u'\u2028' || c == u'\u2029'; }

} // namespace

// An unknown name gives an empty view, which smartSelectionRange skips.
std::u16string_view smartSelectionPattern(std::string_view name)
{
    if (name == "url")
        return uR"re((?i)\b((?:[a-z][\w-]+:(?:/{1,3}|[a-z0-9%])|www\d{0,3}[.]|[a-z0-9.\-]+[.][a-z]{2,4}/)(?:[^\s()<>]+|\(([^\s()<>]+|(\([^\s()<>]+\)))*\))+(?:\(([^\s()<>]+|(\([^\s()<>]+\)))*\)|[^\s`!()\[\]{};:'".,<>?«»“”‘’])))re";
    if (name == "mailto")
        return uR"re(\b[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,6}\b)re";
    if (name == "unix-path")
        return unixPathPattern();
    return {};
}

// The returned range includes the paragraph's line end, and an index past the text is clamped to
// its length. In "ab\r\ncd", index 4 gives {4,2}; index 3 sits on the LF, so start steps back over
// the CR to 0 and end becomes 4, giving {0,4}.
TextRange paragraphRange(std::u16string_view text, std::int64_t index)
{
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t start = std::min(index, length);
    while (start > 0 && !isLineEnd(text[start - 1]))
        --start;
    // A CR LF pair ends one paragraph: starting between its halves belongs to the paragraph it ends.
    if (start > 0 && start < length && text[start - 1] == u'\r' && text[start] == u'\n')
    {
        --start;
        while (start > 0 && !isLineEnd(text[start - 1]))
            --start;
    }
    std::int64_t end = std::min(index, length);
    while (end < length && !isLineEnd(text[end]))
        ++end;
    if (end < length)
    {
        if (text[end] == u'\r' && end + 1 < length && text[end + 1] == u'\n')
            ++end;
        ++end;
    }
    return {start, end - start};
}

// The paragraph must lie within text; ICU offsets are relative to the paragraph slice, so each is
// shifted by paragraph.location back into whole-text offsets.
std::optional<TextRange> rangeOfMatch(std::u16string_view text, std::u16string_view pattern,
                                      TextRange paragraph, std::int64_t index)
{
    Regex regex = compile(pattern);
    if (!regex)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::u16string_view part =
        text.substr(static_cast<std::size_t>(paragraph.location), static_cast<std::size_t>(paragraph.length));
    uregex_setText(regex.get(), part.data(), static_cast<int32_t>(part.size()), &status);
    while (U_SUCCESS(status) && uregex_findNext(regex.get(), &status))
    {
        const std::int64_t start = uregex_start(regex.get(), 0, &status) + paragraph.location;
        const std::int64_t end = uregex_end(regex.get(), 0, &status) + paragraph.location;
        if (U_FAILURE(status))
            break;
        // The end is inclusive, so an index just past a match still selects it.
        if (start <= index && index <= end)
            return TextRange{start, end - start};
    }
    return std::nullopt;
}

// Lone surrogate units are refused because the table keys only single units; an index outside the
// text gives no range.
std::optional<TextRange> enclosedRange(std::u16string_view text, std::int64_t index)
{
    if (index < 0 || index >= static_cast<std::int64_t>(text.size()))
        return std::nullopt;
    const char16_t unit = text[static_cast<std::size_t>(index)];
    if (unit >= 0xD800 && unit <= 0xDFFF)
        return std::nullopt;
    const auto& table = enclosingPairPatterns();
    auto it = table.find(unit);
    if (it == table.end())
        return std::nullopt;
    return rangeOfMatch(text, it->second, paragraphRange(text, index), index);
}

// The paragraph is computed once and shared by every pattern tried.
std::optional<TextRange> smartSelectionRange(std::u16string_view text, std::int64_t index)
{
    if (index < 0 || index >= static_cast<std::int64_t>(text.size()))
        return std::nullopt;
    const TextRange paragraph = paragraphRange(text, index);
    for (std::string_view name : PatternNames)
    {
        std::u16string_view pattern = smartSelectionPattern(name);
        if (pattern.empty())
            continue;
        if (auto found = rangeOfMatch(text, pattern, paragraph, index))
            return found;
    }
    return std::nullopt;
}

// Only ICU's first match is checked: it must start at 0 and end at the word's size, and an empty
// word never matches.
bool matchesWhole(std::u16string_view pattern, std::u16string_view word)
{
    Regex regex = compile(pattern);
    if (!regex || word.empty())
        return false;
    UErrorCode status = U_ZERO_ERROR;
    uregex_setText(regex.get(), word.data(), static_cast<int32_t>(word.size()), &status);
    if (U_FAILURE(status) || !uregex_findNext(regex.get(), &status))
        return false;
    const auto start = uregex_start(regex.get(), 0, &status);
    const auto end = uregex_end(regex.get(), 0, &status);
    return U_SUCCESS(status) && start == 0 && end == static_cast<int32_t>(word.size());
}

} // namespace vavudud::view
