#include "ControlSequence.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>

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

} // namespace

void privateModeTokens(const std::int64_t* modes, std::size_t count, bool set, TokenList& out)
{
    auto flag = [&](K kind) { out.push_back(Token::flag(kind, set)); };
    auto tracking = [&](MouseTrackingMode mode) {
        out.push_back(Token::mouseTrackingMode(set ? mode : MouseTrackingMode::disabled));
    };
    auto format = [&](MouseTrackingFormat f) {
        out.push_back(Token::mouseTrackingFormat(set ? f : MouseTrackingFormat::normal));
    };
    for (std::size_t i = 0; i < count; ++i)
    {
        switch (modes[i])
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

namespace
{

// A true colour from components the host sent, each bounded to 0-255.
Token trueColor(bool background, std::int64_t red, std::int64_t green, std::int64_t blue)
{
    const auto channel = [](std::int64_t v) {
        return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
    };
    return Token::opaqueColor(background ? K::setBackgroundColor : K::setForegroundColor, channel(red),
                              channel(green), channel(blue));
}

// What an SGR code does, by code: one look-up in place of a switch, so that the loop every SGR parameter
// runs through stays small enough to keep its state in registers.
struct SgrCode
{
    enum Action : std::uint8_t
    {
        none,
        styles,   // add or remove (kind) the styles in `value`
        index,    // a palette index (`value`, -1 for the default colour) of the kind's layer
        extended, // 38 or 48: the index or true colour in the parameters after it, of the kind's layer
        reset,    // SGR 0
    };
    Action action = none;
    K kind = K::addTextStyles;
    std::int16_t value = 0;
};
constexpr std::array<SgrCode, 108> SgrCodes = [] {
    std::array<SgrCode, 108> codes{};
    const auto styles = [&](std::size_t code, K kind, TextStyles changed) {
        codes[code] = {SgrCode::styles, kind, static_cast<std::int16_t>(changed)};
    };
    const auto index = [&](std::size_t code, K kind, int value) {
        codes[code] = {SgrCode::index, kind, static_cast<std::int16_t>(value)};
    };
    constexpr K Add = K::addTextStyles, Remove = K::removeTextStyles;
    constexpr K Foreground = K::setForegroundColorIndex, Background = K::setBackgroundColorIndex;
    codes[0] = {SgrCode::reset, K::resetTextAttributes, 0};
    styles(1, Add, TextStyles::bold);
    styles(2, Add, TextStyles::faint);
    styles(3, Add, TextStyles::italic);
    styles(4, Add, TextStyles::underline);
    styles(21, Add, TextStyles::underline);
    styles(5, Add, TextStyles::blink);
    styles(7, Add, TextStyles::inverse);
    styles(8, Add, TextStyles::hidden);
    styles(9, Add, TextStyles::strikethrough);
    styles(10, Add, TextStyles::bookmark);
    styles(20, Remove, TextStyles::bookmark);
    styles(22, Remove, TextStyles::bold | TextStyles::faint);
    styles(23, Remove, TextStyles::italic);
    styles(24, Remove, TextStyles::underline);
    styles(25, Remove, TextStyles::blink);
    styles(27, Remove, TextStyles::inverse);
    styles(28, Remove, TextStyles::hidden);
    styles(29, Remove, TextStyles::strikethrough);
    for (int i = 0; i < 8; ++i)
    {
        index(30 + i, Foreground, i);
        index(40 + i, Background, i);
        index(90 + i, Foreground, 8 + i);
        index(100 + i, Background, 8 + i);
    }
    index(39, Foreground, -1);
    index(49, Background, -1);
    codes[38] = {SgrCode::extended, Foreground, 0};
    codes[48] = {SgrCode::extended, Background, 0};
    return codes;
}();

// SGR's Tokens. Colon sub-parameters belong to their parameter: "4:3" is an underline style and
// "38:2::r:g:b" one colour. The semicolon forms 38;5;n and 38;2;r;g;b consume the following parameters.
// `values` are the main values (an empty one is 0); `subParameters(i)` gives piece i's sub-parameters (-1
// where left empty), none when it has no ":" (a piece with one has at least one).
//
// Styles added (or removed) one after the other go into one Token: added or removed together they come
// out the same, and a cell in many styles costs one Token for them, not one each. They wait in two locals
// until another kind of Token comes or the sequence ends.
template <class SubParameters>
void textStyleTokens(const std::int64_t* values, std::size_t count, SubParameters&& subParameters,
                     TokenList& list)
{
    // A parameter makes one Token at most, its styles' share of one included.
    TokenList::Writer out(list, count);
    K pendingKind = K::addTextStyles;
    int pendingStyles = 0;
    const auto flush = [&] {
        if (pendingStyles != 0)
            out.emplace(pendingKind, pendingStyles, 0);
        pendingStyles = 0;
    };
    const auto addStyles = [&](K kind, int styles) {
        if (pendingStyles != 0 && pendingKind != kind)
            flush();
        pendingKind = kind;
        pendingStyles |= styles;
    };
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::int64_t v = values[i];
        if (const std::span<const std::int64_t> subs = subParameters(i); !subs.empty()) [[unlikely]]
        {
            auto sub = [&](std::size_t k) { return subs[k] < 0 ? 0 : subs[k]; };
            if (v == 4)
            {
                const auto style = sub(0);
                if (style == 0)
                    addStyles(K::removeTextStyles, static_cast<int>(TextStyles::underline));
                else if (style <= 5)
                    addStyles(K::addTextStyles, static_cast<int>(TextStyles::underline));
                continue;
            }
            if (v == 38 || v == 48)
            {
                const bool background = v == 48;
                if (sub(0) == 5 && subs.size() >= 2)
                {
                    flush();
                    out.emplace(background ? K::setBackgroundColorIndex : K::setForegroundColorIndex, sub(1),
                                0);
                }
                else if (sub(0) == 2 && subs.size() >= 5) // 2, colour space, r, g, b
                {
                    flush();
                    out.push(trueColor(background, sub(2), sub(3), sub(4)));
                }
                else if (sub(0) == 2 && subs.size() == 4) // 2, r, g, b
                {
                    flush();
                    out.push(trueColor(background, sub(1), sub(2), sub(3)));
                }
                continue;
            }
            // Sub-parameters of other attributes carry nothing we show; the attribute itself applies.
        }
        const SgrCode code = static_cast<std::uint64_t>(v) < SgrCodes.size()
                                 ? SgrCodes[static_cast<std::size_t>(v)]
                                 : SgrCode{};
        switch (code.action)
        {
            case SgrCode::none: break;
            case SgrCode::styles: addStyles(code.kind, code.value); break;
            case SgrCode::index:
                flush();
                out.emplace(code.kind, code.value, 0);
                break;
            case SgrCode::reset:
                flush();
                out.emplace(code.kind);
                break;
            case SgrCode::extended: {
                // A colour cut short ends the sequence: what remains of it is no code of its own.
                const auto form = i + 1 < count ? values[i + 1] : -1;
                if (form == 5)
                {
                    if (i + 2 >= count)
                    {
                        i = count;
                        break;
                    }
                    flush();
                    out.emplace(code.kind, values[i + 2], 0);
                    i += 2;
                }
                else if (form == 2)
                {
                    if (i + 4 >= count)
                    {
                        i = count;
                        break;
                    }
                    const bool background = code.kind == K::setBackgroundColorIndex;
                    flush();
                    out.push(trueColor(background, values[i + 2], values[i + 3], values[i + 4]));
                    i += 4;
                }
                else
                {
                    i += 1;
                }
                break;
            }
        }
    }
    flush();
    out.finish();
}

bool textStyleTokens(Parameters& parameters, TokenList& out)
{
    if (!parameters.mainValues())
        return false;
    const auto& values = parameters.valuesList();
    textStyleTokens(
        values.data(), values.size(),
        [&](std::size_t i) -> std::span<const std::int64_t> {
            if (!parameters.hasSubParameters(i))
                return {};
            auto& subs = parameters.subsScratch();
            std::int64_t ignored = 0;
            (void)parameters.piece(i, 0, false, ignored, &subs);
            return subs;
        },
        out);
    return true;
}

// SGR as the scanner read it with ":" (bit i of `subParameters`: value i is a sub-parameter of the
// parameter before it), split into the main values and each one's run of sub-parameters.
[[gnu::noinline]] void textStyleTokensWithSubParameters(const std::int64_t* values, std::size_t count,
                                                        std::uint64_t subParameters, TokenList& out)
{
    std::array<std::int64_t, PlainParameterLimit> main; // only the first `pieces` are read
    std::array<std::uint8_t, PlainParameterLimit> firstSub, subCount;
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        if ((subParameters >> i & 1) != 0) // never the first value
        {
            ++subCount[pieces - 1];
            continue;
        }
        main[pieces] = values[i] < 0 ? 0 : values[i];
        firstSub[pieces] = static_cast<std::uint8_t>(i + 1);
        subCount[pieces] = 0;
        ++pieces;
    }
    textStyleTokens(
        main.data(), pieces,
        [&](std::size_t i) { return std::span<const std::int64_t>(values + firstSub[i], subCount[i]); }, out);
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
            privateModeTokens(p.valuesList().data(), p.valuesList().size(), final == 'h', out);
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
                                  std::uint64_t subParameters, DispatchScratch& scratch, TokenList& out)
{
    switch (final)
    {
        case 'm': { // SGR, the most frequent: an empty parameter is 0
            const auto none = [](std::size_t) { return std::span<const std::int64_t>(); };
            if (count == 1 && values[0] <= 0) // "m" or "0m", the commonest: a reset
            {
                out.emplace_back(K::resetTextAttributes);
                return true;
            }
            if (subParameters != 0)
            {
                textStyleTokensWithSubParameters(values, count, subParameters, out);
                return true;
            }
            if (!anyLeftOut)
            {
                textStyleTokens(values, count, none, out);
                return true;
            }
            std::array<std::int64_t, PlainParameterLimit> main; // only the first `count` are read
            for (std::size_t i = 0; i < count; ++i)
                main[i] = values[i] < 0 ? 0 : values[i];
            textStyleTokens(main.data(), count, none, out);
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
