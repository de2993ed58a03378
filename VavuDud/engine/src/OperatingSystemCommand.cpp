// OSC interpretation and X11 colour specifications.

#include <VavuDudEngine/TokenScanner.hpp>

#include <Misc/Utf8.hpp>

#include "ControlSequence.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace vavudud
{

namespace
{

using K = Token::Kind;

// x11Color's binary search depends on these entries being in name order.
constexpr NamedColor X11Colors[] = {
#include "X11ColorNames.inc"
};

// Always yields at least one part: an empty text gives one empty part, and "a;;b" gives "a", ""
// and "b". A trailing separator adds an empty last part.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;)
    {
        const auto at = text.find(separator, from);
        // When no separator is left, substr with npos takes the rest of the text.
        parts.push_back(text.substr(from, at == std::string_view::npos ? at : at - from));
        if (at == std::string_view::npos)
            return parts;
        from = at + 1;
    }
}

// A decimal integer with an optional sign.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text)
{
    // from_chars accepts a leading minus but not a plus, so the plus is dropped first; a lone "+"
    // becomes empty and fails.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing characters, so "12x" gives nothing rather than 12.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The cast keeps a negative char away from isxdigit, which is undefined for such values.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether the text is a well-formed URL (no blanks, controls or characters URLs never hold) whose
// scheme is "file".
bool isFileUrl(std::string_view text)
{
    // The scheme is compared without regard to case, so "FILE:" is accepted too.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string scheme(text.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "file")
        return false;
    constexpr std::string_view Forbidden = " \"<>\\^`{|}";
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        // Every byte is checked, the scheme included; any byte at or above 0x7f fails, so
        // non-ASCII text has to arrive percent-encoded.
        if (c <= 0x20 || c >= 0x7f || Forbidden.find(static_cast<char>(c)) != std::string_view::npos)
            return false;
        // A percent sign needs two hex digits after it: "%20" passes, while "%2" at the end or
        // "%zz" fails.
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
            return false;
    }
    return true;
}

// Standard Base64 (RFC 4648) with padding; nothing is skipped, so blanks and line breaks fail.
std::optional<std::string> decodeBase64(std::string_view text)
{
    // An empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0)
        return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4)
    {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k)
        {
            const char c = text[i + static_cast<std::size_t>(k)];
            // Padding is allowed only in the final group and only in its third or fourth place.
            if (c == '=' && last && k >= 2)
            {
                ++padding;
                v[k] = 0;
                continue;
            }
            // Once padding has started, any other character in the group fails, so a group like
            // "ab=c" is rejected.
            v[k] = padding > 0 ? -1 : value(c);
            if (v[k] < 0)
                return std::nullopt;
        }
        // Four 6-bit values form 24 bits; for v = {19, 16, 0, 0} with two padding characters,
        // triple >> 16 is 77 and only that byte is kept.
        const unsigned triple =
            unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | unsigned(v[3]);
        out.push_back(static_cast<char>(triple >> 16 & 0xff));
        if (padding < 2)
            out.push_back(static_cast<char>(triple >> 8 & 0xff));
        if (padding < 1)
            out.push_back(static_cast<char>(triple & 0xff));
    }
    return out;
}

TokenList paletteTokens(const std::vector<std::string_view>& parts, bool special)
{
    TokenList tokens;
    if (parts.size() < 3)
        return tokens;
    // parts[0] is the command, then index and spec pairs follow: six parts give (6 - 1) / 2 = 2
    // pairs, and the unpaired last part is ignored.
    const std::size_t pairs = (parts.size() - 1) / 2;
    for (std::size_t k = 0; k < pairs; ++k)
    {
        const auto index = parseSignedDecimal(parts[1 + 2 * k]);
        const auto spec = parts[2 + 2 * k];
        // A bad or out-of-range index skips only its own pair; the remaining pairs are still read.
        if (!index || *index < 0 || *index > (special ? 4 : 260))
            continue;
        // Special entries are placed after the 256 ordinary ones, so special index 2 becomes entry
        // 258.
        const std::int64_t entry = special ? 256 + *index : *index;
        if (spec == "?")
            tokens.push_back(Token::number(K::reportColorPalette, entry));
        else if (auto color = colorFromSpec(spec))
            tokens.push_back(Token::changeColorPalette(entry, *color));
    }
    return tokens;
}

std::optional<TokenList> namedCommand(std::string_view argument)
{
    auto one = [](const Token& token) { return std::optional<TokenList>(TokenList{token}); };
    if (argument == "UserReset")
        return one(Token::fullReset(true, false));
    if (argument == "ClearScreen")
        return one(Token(K::clearScreen));
    if (argument == "ClearScrollback")
        return one(Token(K::clearScrollback));
    if (argument == "ClearToStart")
        return one(Token(K::clearToStart));
    // Anything after the first ';' has already been cut off by the caller, so only the first
    // argument is matched.
    const auto pieces = split(argument, '=');
    if (pieces.size() < 2 || pieces[0] != "CursorShape")
        return std::nullopt;
    // A shape value other than 0, 1 or 2 still produces a cursor-shape token, with no shape set.
    std::optional<CursorShape> shape;
    if (pieces[1] == "0")
        shape = CursorShape::block;
    else if (pieces[1] == "1")
        shape = CursorShape::beam;
    else if (pieces[1] == "2")
        shape = CursorShape::underline;
    return one(Token::cursorShape(shape, false));
}

std::optional<TokenList> clipboard(const std::vector<std::string_view>& parts)
{
    if (parts.size() < 3)
        return std::nullopt;
    constexpr std::string_view Selections = "cps01234567";
    // An empty selection field has no character outside the set, so it is accepted.
    if (parts[1].find_first_not_of(Selections) != std::string_view::npos)
        return std::nullopt;
    // A query for the clipboard's contents, or an empty payload, produces no token.
    if (parts[2] == "?" || parts[2].empty())
        return std::nullopt;
    auto text = decodeBase64(parts[2]);
    // Text that is not valid UTF-8 after decoding is dropped as a whole.
    if (!text || !misc::utf8::isValid(*text))
        return std::nullopt;
    return TokenList{Token::text(K::copyToClipboard, std::move(*text))};
}

} // namespace

std::optional<TokenList> operatingSystemCommandTokens(std::string_view payload)
{
    // The command and its first argument; the whole payload is split only for commands that take more.
    const auto separator = payload.find(';');
    // A payload with no ';' at all, such as "2", is rejected even for title commands.
    if (separator == std::string_view::npos)
        return std::nullopt;
    const auto command = payload.substr(0, separator);
    const auto rest = payload.substr(separator + 1);
    const auto argument = rest.substr(0, rest.find(';'));
    // An empty command is read as a title command.
    const bool title = command.empty() || command == "0" || command == "1" || command == "2";
    const bool palette = command == "4" || command == "5";
    const bool location = command == "6" || command == "7";
    const bool named = command == "50" || command == "1337";
    const bool clipboardCommand = command == "52";
    // An unknown command, or a location that is no file URL, is not read further, however long.
    if (!(title || palette || location || named || clipboardCommand) || (location && !isFileUrl(argument)) ||
        !misc::utf8::isValid(payload))
        return std::nullopt;
    if (title)
        return TokenList{Token::text(K::title, std::string(argument))};
    if (palette)
        return paletteTokens(split(payload, ';'), command == "5");
    if (location)
    {
        return TokenList{
            Token::text(command == "6" ? K::currentDocument : K::workingDirectory, std::string(argument))};
    }
    if (named)
        return namedCommand(argument);
    return clipboard(split(payload, ';'));
}

std::optional<Color> colorFromSpec(std::string_view spec)
{
    // "rgb:" form, case-insensitive, blanks around it allowed.
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::string_view trimmed = spec;
    while (!trimmed.empty() && isSpace(trimmed.front()))
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && isSpace(trimmed.back()))
        trimmed.remove_suffix(1);
    // Needs at least one character after "rgb:"; a malformed rgb form falls through to the name
    // lookup below.
    if (trimmed.size() > 4 && (trimmed[0] == 'r' || trimmed[0] == 'R') &&
        (trimmed[1] == 'g' || trimmed[1] == 'G') && (trimmed[2] == 'b' || trimmed[2] == 'B') &&
        trimmed[3] == ':')
    {
        const auto channels = split(trimmed.substr(4), '/');
        std::array<double, 3> rgb{};
        bool ok = channels.size() == 3;
        for (std::size_t i = 0; ok && i < 3; ++i)
        {
            const auto digits = channels[i];
            // Each channel takes one to four hex digits, and there must be exactly three channels.
            ok = !digits.empty() && digits.size() <= 4 && std::all_of(digits.begin(), digits.end(), isHex);
            if (!ok)
                break;
            unsigned value = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
            // Each channel is scaled by the largest value its width holds: "f" gives 15/15 = 1.0,
            // "80" gives 128/255, about 0.502, and "8000" gives 32768/65535, about 0.5.
            const double scale = double((1u << (4 * digits.size())) - 1);
            rgb[i] = value / scale;
        }
        if (ok)
            return Color::fromRGBA(rgb[0], rgb[1], rgb[2], 1.0);
    }
    // Built from the untrimmed spec; only plain spaces are removed before lowercasing, so "Light
    // Blue" becomes "lightblue", but a tab stays and the lookup fails.
    std::string folded;
    for (char c : spec)
    {
        if (c != ' ')
            folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (auto named = x11Color(folded))
        return Color::fromRGBA(named->red / 255.0, named->green / 255.0, named->blue / 255.0, 1.0);
    return std::nullopt;
}

std::size_t x11ColorNameCount() { return std::size(X11Colors); }

// The name must already be folded to lowercase with no spaces, because only an exact match in the
// table is accepted.
std::optional<NamedColor> x11Color(std::string_view foldedName)
{
    // The table is sorted by name at generation time: a binary search needs no construction at all.
    auto it =
        std::lower_bound(std::begin(X11Colors), std::end(X11Colors), foldedName,
                         [](const NamedColor& entry, std::string_view name) { return entry.name < name; });
    if (it == std::end(X11Colors) || it->name != foldedName)
        return std::nullopt;
    return *it;
}

} // namespace vavudud
