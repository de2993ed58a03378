#include "ControlSequence.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace vavudud::detail
{

namespace
{

using K = Token::Kind;

// Whether v * 10 + digit stays within Int: one comparison for all but the largest values.
constexpr bool fitsAnotherDigit(std::uint64_t v, std::uint64_t digit)
{
    constexpr auto Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return v < Max / 10 || (v == Max / 10 && digit <= Max % 10);
}

enum class Number
{
    empty,
    value,
    bad,
};

// An unsigned decimal that fits in Int; anything else in a parameter makes the sequence invalid.
Number parseNumber(std::string_view text, std::int64_t& value)
{
    if (text.empty())
        return Number::empty;
    std::uint64_t v = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return Number::bad;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (!fitsAnotherDigit(v, digit))
            return Number::bad;
        v = v * 10 + digit;
    }
    value = static_cast<std::int64_t>(v);
    return Number::value;
}

// The parameters of one sequence: pieces split at ";"; a piece's ":" sub-parameters stay with it.
// One pass over the bytes splits the pieces, reads each main value and checks the sub-parameters, which
// few sequences carry; those are read into a list only when asked for.
class Parameters
{
  public:
    // Per piece in `parsed`: its main value (Empty or Bad when it has none), then whether it has ":". A
    // piece is Bad when any part of it does not parse, its sub-parameters too, so that its main value is
    // read without reading them again.
    static constexpr std::int64_t Empty = -1;
    static constexpr std::int64_t Bad = -2;

    Parameters(std::string_view text, DispatchScratch& scratch) : scratch_(scratch)
    {
        auto& pieces = scratch_.pieces;
        auto& parsed = scratch_.parsed;
        pieces.clear();
        parsed.clear();
        std::size_t from = 0;
        std::uint64_t value = 0, sub = 0;
        bool digits = false, bad = false, colon = false;
        for (std::size_t i = 0;; ++i)
        {
            if (i == text.size() || text[i] == ';')
            {
                pieces.push_back(text.substr(from, i - from));
                parsed.push_back(bad ? Bad : digits ? static_cast<std::int64_t>(value) : Empty);
                parsed.push_back(colon ? 1 : 0);
                if (i == text.size())
                    break;
                from = i + 1;
                value = 0;
                digits = bad = colon = false;
                continue;
            }
            const char c = text[i];
            if (c == ':')
            {
                colon = true;
                sub = 0;
            }
            else if (c >= '0' && c <= '9')
            {
                const auto digit = static_cast<std::uint64_t>(c - '0');
                std::uint64_t& number = colon ? sub : value;
                if (!fitsAnotherDigit(number, digit))
                    bad = true;
                else
                    number = number * 10 + digit;
                digits = digits || !colon;
            }
            else
                bad = true;
        }
    }

    // Parameters the scanner already read as plain numbers (Empty where left out), without ":".
    Parameters(const std::int64_t* values, std::size_t count, DispatchScratch& scratch) : scratch_(scratch)
    {
        scratch_.pieces.assign(count, std::string_view());
        scratch_.parsed.clear();
        for (std::size_t i = 0; i < count; ++i)
        {
            scratch_.parsed.push_back(values[i]);
            scratch_.parsed.push_back(0);
        }
    }

    [[nodiscard]] std::size_t size() const { return scratch_.pieces.size(); }

    // Main value and sub-parameters of piece i, split at ":". False when any part does not parse.
    bool piece(std::size_t i, std::int64_t defaultValue, bool zeroIsDefault, std::int64_t& main,
               std::vector<std::int64_t>* subs) const
    {
        if (!hasSubParameters(i) || !subs)
        {
            const std::int64_t read = scratch_.parsed[2 * i];
            if (read == Bad)
                return false;
            main = read == Empty || (read == 0 && zeroIsDefault) ? defaultValue : read;
            if (subs)
                subs->clear();
            return true;
        }
        std::string_view text = scratch_.pieces[i];
        const auto colon = text.find(':');
        std::string_view head = text.substr(0, colon);
        switch (parseNumber(head, main))
        {
            case Number::bad: return false;
            case Number::empty: main = defaultValue; break;
            case Number::value:
                if (main == 0 && zeroIsDefault)
                    main = defaultValue;
                break;
        }
        if (subs)
            subs->clear();
        if (colon == std::string_view::npos)
            return true;
        std::string_view rest = text.substr(colon + 1);
        for (;;)
        {
            const auto end = rest.find(':');
            std::int64_t v = 0;
            const auto result = parseNumber(rest.substr(0, end), v);
            if (result == Number::bad)
                return false;
            if (subs)
                subs->push_back(result == Number::empty ? -1 : v); // -1: left empty
            if (end == std::string_view::npos)
                break;
            rest = rest.substr(end + 1);
        }
        return true;
    }

    // The first n main values (n = count, or every piece when count is negative), missing ones defaulted.
    bool values(int count, std::int64_t defaultValue, bool zeroIsDefault)
    {
        auto& values = scratch_.values;
        values.clear();
        const std::size_t n = count < 0 ? size() : static_cast<std::size_t>(count);
        for (std::size_t i = 0; i < n; ++i)
        {
            std::int64_t v = defaultValue;
            if (i < size() && !piece(i, defaultValue, zeroIsDefault, v, nullptr))
                return false;
            values.push_back(v);
        }
        return true;
    }

    [[nodiscard]] std::int64_t operator[](std::size_t i) const { return scratch_.values[i]; }
    [[nodiscard]] const std::vector<std::int64_t>& valuesList() const { return scratch_.values; }
    [[nodiscard]] std::vector<std::int64_t>& subsScratch() { return scratch_.subs; }
    [[nodiscard]] bool hasSubParameters(std::size_t i) const { return scratch_.parsed[2 * i + 1] != 0; }
    // Main values of every piece, for SGR: an empty piece is 0.
    bool mainValues()
    {
        auto& values = scratch_.values;
        values.clear();
        for (std::size_t i = 0; i < size(); ++i)
        {
            std::int64_t v = 0;
            if (!piece(i, 0, false, v, nullptr))
                return false;
            values.push_back(v);
        }
        return true;
    }

  private:
    DispatchScratch& scratch_;
};

Token::Owned report(const char* text) { return Token::text(K::report, std::string(text)); }

void ansiModeTokens(const std::vector<std::int64_t>& values, bool set, TokenList& out)
{
    for (auto mode : values)
    {
        switch (mode)
        {
            case 4: out.push_back(Token::flag(K::insertMode, set)); break;
            case 12: out.push_back(Token::flag(K::localEcho, !set)); break; // set mode 12 turns echo off
            case 20: out.push_back(Token::flag(K::returnSendsCRLF, set)); break;
            default: break;
        }
    }
}

void decModeTokens(const std::vector<std::int64_t>& values, bool set, TokenList& out)
{
    auto flag = [&](K kind) { out.push_back(Token::flag(kind, set)); };
    auto tracking = [&](MouseTrackingMode mode) {
        out.push_back(Token::mouseTrackingMode(set ? mode : MouseTrackingMode::disabled));
    };
    auto format = [&](MouseTrackingFormat f) {
        out.push_back(Token::mouseTrackingFormat(set ? f : MouseTrackingFormat::normal));
    };
    for (auto mode : values)
    {
        switch (mode)
        {
            case 1: flag(K::applicationCursorKeys); break;
            case 3: flag(K::column132Mode); break;
            case 5: flag(K::reverseVideo); break;
            case 6: flag(K::originMode); break;
            case 7: flag(K::autoWrapMode); break;
            case 8: flag(K::autoRepeatMode); break;
            case 9: tracking(MouseTrackingMode::x10); break;
            case 25: flag(K::showCursor); break;
            case 40: flag(K::allowsColumnMode); break;
            case 41: flag(K::moreFix); break;
            case 45: flag(K::reverseAutoWrapMode); break;
            case 47: flag(K::alternateScreenMode); break;
            case 66: flag(K::applicationKeypad); break;
            case 69: flag(K::allowsLeftRightMargin); break;
            case 1000: tracking(MouseTrackingMode::click); break;
            case 1001: tracking(MouseTrackingMode::hilite); break;
            case 1002: tracking(MouseTrackingMode::drag); break;
            case 1003: tracking(MouseTrackingMode::allMotion); break;
            case 1004: flag(K::reportsFocusInOut); break;
            case 1005: format(MouseTrackingFormat::utf8); break;
            case 1006: format(MouseTrackingFormat::sgr); break;
            case 1015: format(MouseTrackingFormat::urxvt); break;
            case 1036: flag(K::metaSendsEscape); break;
            case 1039: flag(K::altSendsEscape); break;
            case 1047: flag(K::alternateScreenMode); break;
            case 1048: out.emplace_back(set ? K::saveContext : K::restoreContext); break;
            case 1049:
                if (set)
                {
                    out.emplace_back(K::saveContext);
                    out.push_back(Token::flag(K::alternateScreenMode, true));
                    out.emplace_back(K::clearScreen);
                    out.push_back(Token::text(K::title, std::string()));
                }
                else
                {
                    out.push_back(Token::flag(K::alternateScreenMode, false));
                    out.emplace_back(K::restoreContext);
                }
                break;
            case 2004: flag(K::bracketedPaste); break;
            default: break;
        }
    }
}

// A true colour from components the host sent; each is bounded to 0-255.
Color trueColor(std::int64_t red, std::int64_t green, std::int64_t blue)
{
    auto channel = [](std::int64_t v) {
        return static_cast<double>(std::clamp<std::int64_t>(v, 0, 255)) / 255.0;
    };
    return Color::fromRGBA(channel(red), channel(green), channel(blue), 1.0);
}

Token::Owned colorToken(bool background, Color color)
{
    return background ? Token::setBackgroundColor(color) : Token::setForegroundColor(color);
}

void appendIndex(TokenList& out, bool background, std::int64_t index)
{
    out.emplace_back(background ? K::setBackgroundColorIndex : K::setForegroundColorIndex, index, 0);
}

// The SGR codes that only add or remove styles, by code: looked up in one place rather than a switch
// case each, so that the style step is inlined once into the loop that every SGR parameter runs through.
struct StyleCode
{
    bool remove = false;
    int styles = 0; // none: not a style code
};
constexpr std::array<StyleCode, 30> StyleCodes = [] {
    std::array<StyleCode, 30> codes{};
    const auto add = [&](std::size_t code, TextStyles styles) {
        codes[code] = {false, static_cast<int>(styles)};
    };
    const auto remove = [&](std::size_t code, TextStyles styles) {
        codes[code] = {true, static_cast<int>(styles)};
    };
    add(1, TextStyles::bold);
    add(2, TextStyles::faint);
    add(3, TextStyles::italic);
    add(4, TextStyles::underline);
    add(21, TextStyles::underline);
    add(5, TextStyles::blink);
    add(7, TextStyles::inverse);
    add(8, TextStyles::hidden);
    add(9, TextStyles::strikethrough);
    add(10, TextStyles::bookmark);
    remove(20, TextStyles::bookmark);
    remove(22, TextStyles::bold | TextStyles::faint);
    remove(23, TextStyles::italic);
    remove(24, TextStyles::underline);
    remove(25, TextStyles::blink);
    remove(27, TextStyles::inverse);
    remove(28, TextStyles::hidden);
    remove(29, TextStyles::strikethrough);
    return codes;
}();

// Styles added (or removed) one after the other in one SGR go into one Token: added or removed together
// they come out the same, and a cell in many styles costs one Token for them, not one each. They wait here
// until another kind of Token comes or the sequence ends.
struct PendingStyles
{
    K kind = K::addTextStyles;
    int styles = 0;

    // Inlined: it is a test and a store on the way of every SGR parameter.
    [[gnu::always_inline]] void flush(TokenList& out)
    {
        if (styles != 0)
            out.emplace_back(kind, styles, 0);
        styles = 0;
    }
};

// SGR. Colon sub-parameters belong to their parameter: "4:3" is an underline style and "38:2::r:g:b" one
// colour. The semicolon forms 38;5;n and 38;2;r;g;b consume the following parameters. `values` are the
// main values (an empty one is 0); `subParameters` reads piece i's sub-parameters into `subs` and says
// whether it has any (none when the sequence has no ":" at all). Styles are left in `pending`.
template <class SubParameters>
void readTextStyles(const std::int64_t* values, std::size_t count, SubParameters&& subParameters,
                    std::vector<std::int64_t>& subs, PendingStyles& pending, TokenList& out)
{
    const auto styles = [&](K kind, TextStyles changed) {
        if (pending.styles != 0 && pending.kind != kind)
            pending.flush(out);
        pending.kind = kind;
        pending.styles |= static_cast<int>(changed);
    };
    // Where every other Token goes, after the styles before it.
    const auto others = [&]() -> TokenList& {
        pending.flush(out);
        return out;
    };
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::int64_t v = values[i];
        if (subParameters(i, subs))
        {
            auto sub = [&](std::size_t k) { return subs[k] < 0 ? 0 : subs[k]; };
            if (v == 4)
            {
                const auto style = sub(0);
                if (style == 0)
                    styles(K::removeTextStyles, TextStyles::underline);
                else if (style <= 5)
                    styles(K::addTextStyles, TextStyles::underline);
                continue;
            }
            if (v == 38 || v == 48)
            {
                const bool background = v == 48;
                if (sub(0) == 5 && subs.size() >= 2)
                    appendIndex(others(), background, sub(1));
                else if (sub(0) == 2 && subs.size() >= 5) // 2, colour space, r, g, b
                    others().push_back(colorToken(background, trueColor(sub(2), sub(3), sub(4))));
                else if (sub(0) == 2 && subs.size() == 4) // 2, r, g, b
                    others().push_back(colorToken(background, trueColor(sub(1), sub(2), sub(3))));
                continue;
            }
            // Sub-parameters of other attributes carry nothing we show; the attribute itself applies.
        }
        if (v >= 0 && v < static_cast<std::int64_t>(StyleCodes.size()))
        {
            if (const StyleCode code = StyleCodes[static_cast<std::size_t>(v)]; code.styles != 0)
            {
                styles(code.remove ? K::removeTextStyles : K::addTextStyles, TextStyles(code.styles));
                continue;
            }
        }
        switch (v)
        {
            case 0: others().emplace_back(K::resetTextAttributes); break;
            case 39: appendIndex(others(), false, -1); break;
            case 49: appendIndex(others(), true, -1); break;
            case 38:
            case 48: {
                const bool background = v == 48;
                if (i + 1 >= count)
                    return;
                const auto form = values[i + 1];
                if (form == 5)
                {
                    if (i + 2 >= count)
                        return;
                    appendIndex(others(), background, values[i + 2]);
                    i += 2;
                }
                else if (form == 2)
                {
                    if (i + 4 >= count)
                        return;
                    others().push_back(
                        colorToken(background, trueColor(values[i + 2], values[i + 3], values[i + 4])));
                    i += 4;
                }
                else
                {
                    i += 1;
                }
                break;
            }
            default:
                if (v >= 30 && v <= 37)
                    appendIndex(others(), false, v - 30);
                else if (v >= 40 && v <= 47)
                    appendIndex(others(), true, v - 40);
                else if (v >= 90 && v <= 97)
                    appendIndex(others(), false, v - 82);
                else if (v >= 100 && v <= 107)
                    appendIndex(others(), true, v - 92);
                break;
        }
    }
}

// The SGR's Tokens, the styles flushed at its end however it ends: by hand, after the reading, rather than
// by a destructor, which would keep them in memory for its unwinding path instead of in registers.
template <class SubParameters>
void textStyleTokens(const std::int64_t* values, std::size_t count, SubParameters&& subParameters,
                     std::vector<std::int64_t>& subs, TokenList& out)
{
    PendingStyles pending;
    readTextStyles(values, count, subParameters, subs, pending, out);
    pending.flush(out);
}

bool textStyleTokens(Parameters& parameters, TokenList& out)
{
    if (!parameters.mainValues())
        return false;
    const auto& values = parameters.valuesList();
    textStyleTokens(
        values.data(), values.size(),
        [&](std::size_t i, std::vector<std::int64_t>& subs) {
            if (!parameters.hasSubParameters(i))
                return false;
            std::int64_t ignored = 0;
            (void)parameters.piece(i, 0, false, ignored, &subs);
            return true;
        },
        parameters.subsScratch(), out);
    return true;
}

bool windowOperation(Parameters& p, TokenList& out)
{
    if (!p.values(3, 0, false))
        return false;
    switch (p[0])
    {
        case 1: out.push_back(Token::flag(K::iconifyWindow, false)); break;
        case 2: out.push_back(Token::flag(K::iconifyWindow, true)); break;
        case 3: out.push_back(Token::moveWindowTo(p[1], p[2])); break;
        case 4: out.push_back(Token::resizeWindowTo(p[1], p[2])); break;
        case 5: out.push_back(Token::flag(K::orderFront, true)); break;
        case 6: out.push_back(Token::flag(K::orderFront, false)); break;
        case 8: {
            // A grid size holds 16-bit fields: larger values are not a size at all.
            constexpr std::int64_t Limit = 0xffff;
            if (p[1] > Limit || p[2] > Limit)
                break;
            winsize size{};
            size.ws_row = static_cast<unsigned short>(p[1]);
            size.ws_col = static_cast<unsigned short>(p[2]);
            out.push_back(Token::resizeGridTo(size));
            break;
        }
        case 11: out.emplace_back(K::reportWindowState); break;
        case 13: out.emplace_back(K::reportWindowPosition); break;
        case 14: out.emplace_back(K::reportWindowSize); break;
        case 18: out.emplace_back(K::reportTextAreaGridSize); break;
        case 19: out.emplace_back(K::reportDisplayGridSize); break;
        case 20:
        case 21: out.emplace_back(K::reportTitle); break;
        case 22: out.emplace_back(K::pushTitle); break;
        case 23: out.emplace_back(K::popTitle); break;
        default: break;
    }
    return true;
}

// The plain sequences of one count (left out or 0 meaning 1) or one selector (left out meaning 0), read
// from their first parameter (-1 when left out); they ignore the others. False for any other final byte.
// Out of line, so that the scanner's inlined steps for SGR and CUP stay as small as they are.
[[gnu::noinline]] bool oneParameterSequence(char final, std::int64_t first, TokenList& out)
{
    const std::int64_t n = first > 0 ? first : 1;
    const std::int64_t selector = first < 0 ? 0 : first;
    K kind{};
    bool thenCarriageReturn = false;
    switch (final)
    {
        case '@': kind = K::insertCells; break;         // ICH: insert characters
        case 'A': kind = K::cursorUp; break;            // CUU: cursor up
        case 'B': kind = K::cursorDown; break;          // CUD: cursor down
        case 'C': kind = K::cursorForward; break;       // CUF: cursor forward
        case 'D': kind = K::cursorBackward; break;      // CUB: cursor backward
        case 'I': kind = K::cursorToNextTabStop; break; // CHT: forward tabulation
        case 'L': kind = K::insertLines; break;         // IL: insert lines
        case 'M': kind = K::deleteLines; break;         // DL: delete lines
        case 'P': kind = K::deleteCells; break;         // DCH: delete characters
        case 'S': kind = K::scrollUp; break;            // SU: scroll up
        case 'X': kind = K::eraseCells; break;          // ECH: erase characters
        case 'Z': kind = K::cursorToPrevTabStop; break; // CBT: backward tabulation
        case 'a': kind = K::cursorForward; break;       // HPR: character position relative
        case 'b': kind = K::repeatCharacter; break;     // REP: repeat the last character
        case 'e': kind = K::cursorDown; break;          // VPR: line position relative
        case 'E':                                       // CNL: cursor next line
            kind = K::cursorDown;
            thenCarriageReturn = true;
            break;
        case 'F': // CPL: cursor previous line
            kind = K::cursorUp;
            thenCarriageReturn = true;
            break;
        case 'G': // CHA: cursor to column
        case '`': // HPA: character position absolute
            out.push_back(Token::cursorTo(-1, n));
            return true;
        case 'd': // VPA: line position absolute
            out.push_back(Token::cursorTo(n, -1));
            return true;
        case 'J': // ED: erase in display
            switch (selector)
            {
                case 0: out.emplace_back(K::eraseBelow); break;
                case 1: out.emplace_back(K::eraseAbove); break;
                case 2: out.emplace_back(K::eraseAll); break;
                case 3: out.emplace_back(K::clearScrollback); break;
                default: break;
            }
            return true;
        case 'K': // EL: erase in line
            switch (selector)
            {
                case 0: out.emplace_back(K::eraseToRight); break;
                case 1: out.emplace_back(K::eraseToLeft); break;
                case 2: out.emplace_back(K::eraseLine); break;
                default: break;
            }
            return true;
        default: return false;
    }
    out.emplace_back(kind, n, 0);
    if (thenCarriageReturn)
        out.emplace_back(K::carriageReturn);
    return true;
}

bool plainSequence(char final, Parameters& p, TokenList& out)
{
    auto one = [&](std::int64_t def, bool zeroIsDefault) { return p.values(1, def, zeroIsDefault); };
    switch (final)
    {
        // One count or one selector: read as the scanner's plain path reads them, from the first value as
        // written (-1 when left out).
        case '@':
        case 'A':
        case 'B':
        case 'C':
        case 'D':
        case 'E':
        case 'F':
        case 'G':
        case '`':
        case 'I':
        case 'J':
        case 'K':
        case 'L':
        case 'M':
        case 'P':
        case 'S':
        case 'X':
        case 'Z':
        case 'a':
        case 'b':
        case 'd':
        case 'e':
            if (!p.values(1, -1, false))
                return false;
            return oneParameterSequence(final, p[0], out);
        case 'H': // CUP: cursor position
        case 'f': // HVP: horizontal and vertical position
            if (!p.values(2, 1, true))
                return false;
            out.push_back(Token::cursorTo(p[0], p[1]));
            return true;
        case 'T': // SD: scroll down
            if (!p.values(-1, 1, true))
                return false;
            if (p.size() == 1)
                out.push_back(Token::number(K::scrollDown, p[0]));
            return true;
        case 'c': // DA: primary device attributes
            if (!one(0, false))
                return false;
            if (p[0] == 0)
                out.push_back(report("\x1b[?62;1c"));
            return true;
        case 'g': // TBC: tab clear
            if (!one(0, false))
                return false;
            if (p[0] == 0)
                out.emplace_back(K::clearTabStopAtCursor);
            else if (p[0] == 3)
                out.emplace_back(K::clearAllTabStops);
            return true;
        case 'h': // SM: set mode
        case 'l': // RM: reset mode
            if (!p.values(-1, 0, false))
                return false;
            ansiModeTokens(p.valuesList(), final == 'h', out);
            return true;
        case 'm': return textStyleTokens(p, out); // SGR: character attributes
        case 'n':                                 // DSR: device status report
            if (!one(0, false))
                return false;
            if (p[0] == 5)
                out.push_back(report("\x1b[0n"));
            else if (p[0] == 6)
                out.push_back(Token::flag(K::reportCursorPosition, false));
            return true;
        case 'r': // DECSTBM: top and bottom margins
            if (!p.values(2, 0, false))
                return false;
            out.push_back(Token::topBottomMargin(p[0], p[1]));
            return true;
        case 's': // DECSLRM: left and right margins, or SCOSC: save cursor
            if (!p.values(2, 0, false))
                return false;
            out.push_back(Token::saveCursorOrLeftRightMargin(p[0], p[1]));
            return true;
        case 't': return windowOperation(p, out);                   // XTWINOPS: window operations
        case 'u': out.emplace_back(K::restoreContext); return true; // SCORC: restore cursor
        default: return true;
    }
}

bool privateSequence(char marker, char final, Parameters& p, TokenList& out)
{
    if (marker == '>' && final == 'c')
    {
        if (!p.values(1, 0, false))
            return false;
        if (p[0] == 0)
            out.push_back(report("\x1b[>1;256;0c"));
        return true;
    }
    if (marker != '?')
        return true;
    switch (final)
    {
        case 'h':
        case 'l':
            if (!p.values(-1, 0, false))
                return false;
            decModeTokens(p.valuesList(), final == 'h', out);
            return true;
        case 'n':
            if (!p.values(1, 0, false))
                return false;
            switch (p[0])
            {
                case 6: out.push_back(Token::flag(K::reportCursorPosition, true)); break;
                case 15: out.push_back(report("\x1b[?11n")); break;
                case 25: out.push_back(report("\x1b[?21n")); break;
                case 26: out.push_back(report("\x1b[?27;1;0;0n")); break;
                case 53: out.push_back(report("\x1b[?50n")); break;
                default: break;
            }
            return true;
        default: return true;
    }
}

bool intermediateSequence(char intermediate, char final, Parameters& p, TokenList& out)
{
    if (intermediate == ' ' && final == 'q')
    {
        if (!p.values(1, 0, false))
            return false;
        switch (p[0])
        {
            case 0: out.push_back(Token::cursorShape(std::nullopt, false)); break;
            case 1: out.push_back(Token::cursorShape(CursorShape::block, true)); break;
            case 2: out.push_back(Token::cursorShape(CursorShape::block, false)); break;
            case 3: out.push_back(Token::cursorShape(CursorShape::underline, true)); break;
            case 4: out.push_back(Token::cursorShape(CursorShape::underline, false)); break;
            case 5: out.push_back(Token::cursorShape(CursorShape::beam, true)); break;
            case 6: out.push_back(Token::cursorShape(CursorShape::beam, false)); break;
            default: break;
        }
        return true;
    }
    if (intermediate == '!' && final == 'p')
        out.emplace_back(K::softReset);
    return true;
}

} // namespace

bool dispatchPlainControlSequence(char final, const std::int64_t* values, std::size_t count, bool anyLeftOut,
                                  DispatchScratch& scratch, TokenList& out)
{
    switch (final)
    {
        case 'm': { // SGR, the most frequent: an empty parameter is 0
            const auto none = [](std::size_t, std::vector<std::int64_t>&) { return false; };
            if (!anyLeftOut)
            {
                textStyleTokens(values, count, none, scratch.subs, out);
                return true;
            }
            std::array<std::int64_t, PlainParameterLimit> main; // only the first `count` are read
            for (std::size_t i = 0; i < count; ++i)
                main[i] = values[i] < 0 ? 0 : values[i];
            textStyleTokens(main.data(), count, none, scratch.subs, out);
            return true;
        }
        case 'H': // CUP, HVP: row and column, left out or 0 meaning 1
        case 'f': {
            const auto at = [&](std::size_t i) { return i < count && values[i] > 0 ? values[i] : 1; };
            out.emplace_back(K::cursorTo, at(0), at(1));
            return true;
        }
        default: {
            // One count or one selector: the commonest sequences between SGRs in styled output.
            if (oneParameterSequence(final, count > 0 ? values[0] : -1, out))
                return true;
            Parameters parameters(values, count, scratch);
            return plainSequence(final, parameters, out);
        }
    }
}

bool dispatchControlSequence(const ControlSequence& sequence, DispatchScratch& scratch, TokenList& out)
{
    Parameters parameters(sequence.parameters, scratch);
    if (sequence.intermediate != 0)
    {
        if (sequence.marker != 0)
            return true;
        return intermediateSequence(sequence.intermediate, sequence.final, parameters, out);
    }
    if (sequence.marker != 0)
        return privateSequence(sequence.marker, sequence.final, parameters, out);
    return plainSequence(sequence.final, parameters, out);
}

} // namespace vavudud::detail
