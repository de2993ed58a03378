#include <ZaviDodeZaz/Url.hpp>

#include <algorithm>

namespace zavidodezaz
{
namespace
{

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved, general and sub-delimiters: what may stand in a URL unescaped.
bool isUrlCharacter(char c)
{
    if (isAlpha(c) || isDigit(c))
        return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The length of the scheme before the first ":", when the text starts with one; 0 otherwise.
std::size_t schemeLength(std::string_view text)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0]))
        return 0;
    const auto end = text.find_first_of("/?#");
    if (end != std::string_view::npos && end < colon)
        return 0;
    const bool valid =
        std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
                    [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
    return valid ? colon : 0;
}

} // namespace

std::optional<Url> Url::parse(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%')
        {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
                return std::nullopt;
            i += 2;
        }
        else if (!isUrlCharacter(text[i]))
            return std::nullopt;
    }
    if (std::count(text.begin(), text.end(), '#') > 1)
        return std::nullopt;
    // A relative reference's first segment cannot hold a ":": it would read as a scheme.
    if (schemeLength(text) == 0)
    {
        const auto colon = text.find(':');
        if (colon != std::string_view::npos && colon < text.find_first_of("/?#"))
            return std::nullopt;
    }
    return Url(std::string(text));
}

std::optional<std::string_view> Url::scheme() const
{
    if (const auto length = schemeLength(text_))
        return std::string_view(text_).substr(0, length);
    return std::nullopt;
}

} // namespace zavidodezaz
