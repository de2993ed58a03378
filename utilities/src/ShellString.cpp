#include "Misc/ShellString.hpp"

#include "Misc/Account.hpp"
#include "Misc/Utf8.hpp"

#include <cstdlib>
#include <memory>
#include <utf8proc.h>

namespace misc
{

using utf8::Character;

bool isShellSpecial(char32_t scalar)
{
    // CR, LF, backslash, space, ( ) " & ' ! $ < > ; | * ? [ ] # ` tab { }
    constexpr std::u32string_view Special = U"\r\n\\ ()\"&'!$<>;|*?[]#`\t{}";
    static_assert(Special.size() == 24);
    return Special.find(scalar) != std::u32string_view::npos;
}

bool isAsciiLowercaseLetter(char32_t scalar) { return scalar >= U'a' && scalar <= U'z'; }
bool isAsciiUppercaseLetter(char32_t scalar) { return scalar >= U'A' && scalar <= U'Z'; }
bool isAsciiLetter(char32_t scalar)
{
    return isAsciiLowercaseLetter(scalar) || isAsciiUppercaseLetter(scalar);
}

namespace
{
bool containsScalar(std::string_view text, const Character& c, bool (*test)(char32_t))
{
    bool found = false;
    utf8::forEachScalar(text.substr(c.begin, c.end - c.begin), [&](char32_t s) { found = found || test(s); });
    return found;
}

bool isBackslash(char32_t s) { return s == U'\\'; }

std::string_view bytesOf(std::string_view text, const Character& c)
{
    return text.substr(c.begin, c.end - c.begin);
}

bool anyShellSpecial(std::string_view text)
{
    bool found = false;
    utf8::forEachScalar(text, [&](char32_t s) { found = found || isShellSpecial(s); });
    return found;
}
} // namespace

std::string shellEscaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const auto& c : utf8::characters(text))
    {
        if (containsScalar(text, c, isShellSpecial))
            out += '\\';
        out += bytesOf(text, c);
    }
    return out;
}

std::string shellUnescaped(std::string_view text)
{
    auto chars = utf8::characters(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < chars.size(); ++i)
    {
        bool drop = i + 1 < chars.size() && isShellSpecial(chars[i + 1].first) &&
                    containsScalar(text, chars[i], isBackslash);
        if (!drop)
            out += bytesOf(text, chars[i]);
    }
    return out;
}

std::string shellQuotedIfNeeded(std::string_view text)
{
    if (!anyShellSpecial(text))
        return std::string(text);
    // Single quotes, so that pasting the text runs nothing: inside them the shell expands nothing ($,
    // backquotes, backslashes and line ends stay literal). A single quote closes the run, is given
    // escaped and opens a new run. ssh reads an option value quoted this way the same.
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text)
    {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

TextRange fullNSRange(std::string_view text)
{
    std::size_t units = 0;
    utf8::forEachScalar(text, [&](char32_t s) { units += s > 0xFFFF ? 2 : 1; });
    return {0, units};
}

TextRange fullNSRange(std::u16string_view text) { return {0, text.size()}; }

namespace
{
std::string normalized(std::string_view text, bool fold)
{
    auto clean = utf8::sanitized(text);
    utf8proc_uint8_t* mapped = nullptr;
    int options = UTF8PROC_STABLE | UTF8PROC_COMPOSE | (fold ? UTF8PROC_CASEFOLD : 0);
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                          static_cast<utf8proc_ssize_t>(clean.size()), &mapped,
                          static_cast<utf8proc_option_t>(options));
    if (n < 0)
        return clean; // only on allocation failure: the text is valid UTF-8 by now
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
}
} // namespace

bool contains(std::string_view text, std::string_view other, bool caseSensitive)
{
    return normalized(text, !caseSensitive).find(normalized(other, !caseSensitive)) != std::string::npos;
}

namespace
{
// The home path without trailing slashes; empty for the root folder.
std::string_view trimmedHome(std::string_view home)
{
    while (!home.empty() && home.back() == '/')
        home.remove_suffix(1);
    return home;
}
} // namespace

std::string abbreviatingWithTilde(std::string_view text, std::string_view homePath)
{
    auto home = trimmedHome(homePath);
    // A root home folder would turn every absolute path into "~…": leave paths alone then.
    if (home.empty() || !text.starts_with(home))
        return std::string(text);
    auto rest = text.substr(home.size());
    if (!rest.empty() && rest.front() != '/')
        return std::string(text); // "/home/bobby" is not inside "/home/bob"
    return "~" + std::string(rest);
}

std::string abbreviatingWithTilde(std::string_view text)
{
    return abbreviatingWithTilde(text, homeDirectoryURL().native());
}

std::string expandingTilde(std::string_view text, std::string_view homePath)
{
    if (text == "~")
        return std::string(homePath);
    if (!text.starts_with("~/"))
        return std::string(text);
    return std::string(trimmedHome(homePath)) + "/" + std::string(text.substr(2));
}

std::string expandingTilde(std::string_view text)
{
    return expandingTilde(text, homeDirectoryURL().native());
}

} // namespace misc
