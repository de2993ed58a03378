/*
 * Trims text at its ends and takes a file name from a remote path. The trims return views into the
 * caller's text; downloadItemName returns a copy. The Unicode trim decodes scalars with
 * utf8::decode and tests each one against the listed whitespace set. The byte trim and the
 * line-break trim compare raw bytes.
 */
#include "Misc/Strings.hpp"

#include "Misc/Utf8.hpp"

namespace misc
{
namespace
{

bool isUnicodeWhitespace(char32_t scalar)
{
    switch (scalar)
    {
        case U' ':
        case U'\t':
        case U'\n':
        case U'\r':
        case U'\v':
        case U'\f':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return scalar >= 0x2000 && scalar <= 0x200A;
    }
}

} // namespace

std::string_view trimmed(std::string_view text, std::string_view bytes)
{
    // If every byte is in bytes, or text is empty, the result is an empty view; otherwise
    // find_last_not_of is sure to succeed. For "  ab " with bytes " ", first is 2 and the last
    // kept byte is 3, giving "ab".
    const auto first = text.find_first_not_of(bytes);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(bytes) - first + 1);
}

std::string_view trimmedUnicodeWhitespace(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seenContent = false;
    for (std::size_t at = 0; at < text.size();)
    {
        const auto decoded = utf8::decode(text, at);
        if (!isUnicodeWhitespace(decoded.scalar))
        {
            if (!seenContent)
                begin = at;
            seenContent = true;
            // end marks the byte after the last non-whitespace scalar, so whitespace at either end
            // is cut while whitespace between content stays.
            end = at + decoded.length;
        }
        at += decoded.length;
    }
    return seenContent ? text.substr(begin, end - begin) : std::string_view();
}

std::string_view trimmedLineBreaks(std::string_view text)
{
    constexpr std::string_view Ascii = "\n\r\v\f";
    constexpr std::string_view Nel = "\u0085";
    for (;;)
    {
        if (!text.empty() && Ascii.find(text.front()) != std::string_view::npos)
            text.remove_prefix(1);
        else if (text.starts_with(Nel))
            text.remove_prefix(Nel.size());
        else
            break;
    }
    for (;;)
    {
        if (!text.empty() && Ascii.find(text.back()) != std::string_view::npos)
            text.remove_suffix(1);
        else if (text.ends_with(Nel))
            text.remove_suffix(Nel.size());
        else
            break;
    }
    return text;
}

std::string downloadItemName(std::string_view remotePath)
{
    // Trailing slashes go but a lone "/" is kept, so "a/b/" names "b", while "/" leaves an empty
    // name and so gives "root".
    while (remotePath.size() > 1 && remotePath.ends_with('/'))
        remotePath.remove_suffix(1);
    const auto slash = remotePath.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? remotePath : remotePath.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return "root";
    return std::string(name);
}

} // namespace misc
