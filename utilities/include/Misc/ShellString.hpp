#pragma once
// Text helpers that know about POSIX shells and the user's home folder. All take UTF-8 and work on
// user-perceived characters (extended grapheme clusters): CR LF is one character, and so is a base
// letter with its combining marks. Bytes that are not valid UTF-8 count as one character each and are
// passed through unchanged. Every function here may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace misc
{

// The 24 characters a POSIX shell treats specially: CR, LF, \, space, ( ) " & ' ! $ < > ; | * ? [ ] # `
// tab { }. Tilde, =, %, ^ and comma are not among them.
[[nodiscard]] bool isShellSpecial(char32_t scalar);
[[nodiscard]] bool isAsciiLowercaseLetter(char32_t scalar);
[[nodiscard]] bool isAsciiUppercaseLetter(char32_t scalar);
[[nodiscard]] bool isAsciiLetter(char32_t scalar);

// A backslash before every character that contains a shell-special scalar: "a b" -> "a\ b".
[[nodiscard]] std::string shellEscaped(std::string_view text);
// Each backslash removed whose next input character starts with a shell-special scalar. The input
// decides, so in a run of backslashes before a special character every backslash goes; a backslash
// before an ordinary character or at the very end stays.
[[nodiscard]] std::string shellUnescaped(std::string_view text);
// The text between single quotes when it contains any shell-special scalar ("it's" -> 'it'\''s'), so
// that the result pasted into a shell is one word and runs nothing; otherwise the text as it is.
[[nodiscard]] std::string shellQuotedIfNeeded(std::string_view text);

// A range in UTF-16 code units, the way the text system counts positions.
struct TextRange
{
    std::size_t location = 0;
    std::size_t length = 0;
    friend bool operator==(const TextRange&, const TextRange&) = default;
};
// The whole string, its length in UTF-16 code units (an invalid UTF-8 byte counts as one U+FFFD).
[[nodiscard]] TextRange fullNSRange(std::string_view text);
[[nodiscard]] TextRange fullNSRange(std::u16string_view text);

// True when `other` occurs in `text`; case-insensitive (Unicode case folding, the same in every
// locale) unless `caseSensitive`. Both sides are compared in canonically composed form.
[[nodiscard]] bool contains(std::string_view text, std::string_view other, bool caseSensitive = false);

// The home folder's path replaced by "~" when the text begins with it as whole path components:
// "/home/bob" -> "~", "/home/bob/x" -> "~/x"; "/home/bobby" stays as it is.
[[nodiscard]] std::string abbreviatingWithTilde(std::string_view text);
[[nodiscard]] std::string abbreviatingWithTilde(std::string_view text, std::string_view homePath);
// "~" alone gives the home path, "~/rest" the home path, one "/" and rest; anything else (also
// "~user/x", "" and "~~") stays as it is.
[[nodiscard]] std::string expandingTilde(std::string_view text);
[[nodiscard]] std::string expandingTilde(std::string_view text, std::string_view homePath);

// Calls `body` once with a null-terminated array of C strings made from `list` (the form the exec
// family takes) and returns what it returns. The strings lie one after the other in one buffer; both
// exist only during the call. A string holding a zero byte simply ends early on the C side.
template <class Body>
decltype(auto) withArrayOfCStrings(const std::vector<std::string>& list, Body&& body)
{
    std::vector<std::size_t> offsets;
    offsets.reserve(list.size() + 1);
    std::size_t total = 0;
    offsets.push_back(0);
    for (const auto& s : list)
    {
        total += s.size() + 1;
        offsets.push_back(total);
    }
    std::vector<char> buffer(total);
    std::vector<char*> pointers(list.size() + 1, nullptr);
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        list[i].copy(buffer.data() + offsets[i], list[i].size());
        buffer[offsets[i] + list[i].size()] = '\0';
        pointers[i] = buffer.data() + offsets[i];
    }
    return std::forward<Body>(body)(static_cast<char* const*>(pointers.data()));
}

} // namespace misc
