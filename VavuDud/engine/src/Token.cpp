/*
 * Builds and reads Tokens, the 16-byte trivially copyable values handed between scanner and
 * terminal, and Owned, a Token that also keeps the heap storage its payload points at. A payload
 * is kept inline where it fits (a pair whose second value fits inline, or a colour whose
 * components survive the compact encoding) and otherwise in a Room holding text or a Box, with the
 * Token's word_ pointing into it. Accessors such as colorPayload, gridSize and theme decode
 * whichever form was chosen, operator== compares payloads by value across forms, and describe
 * turns a Token into text for dumps.
 */
#include <VavuDudEngine/Token.hpp>

#include "TokenBox.hpp"

#include <VavuDudEngine/Font.hpp>
#include <VavuDudEngine/Theme.hpp>

#include <Misc/Utf8.hpp>
#include <VelkCore/Fatal.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace vavudud
{

namespace
{

// kindName reads this table by a Kind's numeric value, so the names must stay in the enum's order.
constexpr std::array<std::string_view, Token::KindCount> KindNames = {
    "copyToClipboard",
    "ascii",
    "mbcs",
    "insertMode",
    "returnSendsCRLF",
    "localEcho",
    "charset",
    "setCharset",
    "title",
    "workingDirectory",
    "currentDocument",
    "iconifyWindow",
    "moveWindowTo",
    "resizeWindowTo",
    "resizeGridTo",
    "orderFront",
    "cursorUp",
    "cursorDown",
    "cursorForward",
    "cursorBackward",
    "cursorTo",
    "cursorToNextTabStop",
    "cursorToPrevTabStop",
    "insertLines",
    "deleteLines",
    "insertCells",
    "deleteCells",
    "eraseCells",
    "scrollUp",
    "scrollDown",
    "applicationCursorKeys",
    "column132Mode",
    "reverseVideo",
    "originMode",
    "autoWrapMode",
    "autoRepeatMode",
    "showCursor",
    "allowsColumnMode",
    "moreFix",
    "reverseAutoWrapMode",
    "alternateScreenMode",
    "applicationKeypad",
    "allowsLeftRightMargin",
    "mouseTrackingMode",
    "mouseTrackingFormat",
    "reportsFocusInOut",
    "metaSendsEscape",
    "altSendsEscape",
    "bracketedPaste",
    "addTextStyles",
    "removeTextStyles",
    "changeColorPalette",
    "setForegroundColorIndex",
    "setBackgroundColorIndex",
    "setForegroundColor",
    "setBackgroundColor",
    "fullReset",
    "saveCursorOrLeftRightMargin",
    "topBottomMargin",
    "report",
    "reportColorPalette",
    "reportCursorPosition",
    "cursorShape",
    "changeTheme",
    "changeFont",
    "useThinStrokes",
    "cathodeChangeGridSize",
    "repositionCursor",
    "insertBookmark",
    "skip",
    "unsupported",
    "invalid",
    "repeatCharacter",
    "bell",
    "backspace",
    "carriageReturn",
    "screenAlignmentTest",
    "lineFeed",
    "nextLine",
    "reverseLineFeed",
    "saveContext",
    "restoreContext",
    "pushTitle",
    "popTitle",
    "eraseBelow",
    "eraseAbove",
    "eraseAll",
    "eraseToRight",
    "eraseToLeft",
    "eraseLine",
    "setTabStopAtCursor",
    "clearTabStopAtCursor",
    "clearAllTabStops",
    "resetTextAttributes",
    "softReset",
    "reportWindowState",
    "reportWindowPosition",
    "reportWindowSize",
    "reportTextAreaGridSize",
    "reportDisplayGridSize",
    "reportTitle",
    "clearScreen",
    "clearScrollback",
    "clearToStart",
};

// winsize packed into one Int: rows, columns, pixel width, pixel height, 16 bits each.
std::int64_t packGridSize(winsize size)
{
    // Each field takes 16 bits, lowest first: 24 rows and 80 columns with no pixel sizes pack to
    // 24 | 80 << 16 = 5242904; a ypixel with its top bit set only makes the signed result
    // negative, which the unsigned cast in gridSize reverses.
    std::uint64_t v = std::uint64_t(size.ws_row) | std::uint64_t(size.ws_col) << 16 |
                      std::uint64_t(size.ws_xpixel) << 32 | std::uint64_t(size.ws_ypixel) << 48;
    return static_cast<std::int64_t>(v);
}

} // namespace

static_assert(sizeof(Token) == 16, "a Token is a quarter of a cache line");
static_assert(std::is_trivially_destructible_v<Token>, "a list of Tokens is dropped without destructors");
static_assert(std::is_trivially_copyable_v<Token>, "a list of Tokens grows by copying bytes");

// Heap storage for an Owned's payload: the Token points at text's bytes or at box, and since the
// Room sits behind a unique_ptr those addresses stay put when the Owned moves.
struct Token::Owned::Room
{
    std::string text;
    std::optional<Box> box;
};

// Reads the first value of a boxed payload: a wide pair's first member, a wide colour's index, and
// 0 for any other box such as a Theme or Font.
std::int64_t Token::boxedFirst() const
{
    if (const auto* p = std::get_if<Pair>(&word_.box->payload))
        return p->first;
    if (const auto* w = std::get_if<WideColored>(&word_.box->payload))
        return w->index;
    return 0;
}

// Only a boxed pair has a second value; every other box answers 0.
std::int64_t Token::boxedSecond() const
{
    const auto* p = std::get_if<Pair>(&word_.box->payload);
    return p ? p->second : 0;
}

// --- Owned ---------------------------------------------------------------------------------------------

Token::Owned::Owned(const Token& token) : Token(token)
{
    // An inline or payload-free Token is kept as copied; otherwise its text or box is copied into
    // a fresh Room and word_ is pointed there, so the copy no longer depends on the storage of the
    // Token it came from.
    if (token.ownsNothing())
        return;
    room_ = std::make_unique<Room>();
    if (rep_ == Rep::text)
    {
        room_->text.assign(token.text());
        word_.text = room_->text.data();
    }
    else
    {
        room_->box.emplace(*token.word_.box);
        word_.box = &*room_->box;
    }
}

// Adopts a Room the caller already filled and points the text or box at it; for any other
// representation the Room is only kept.
Token::Owned::Owned(const Token& token, std::unique_ptr<Room> room) : Token(token), room_(std::move(room))
{
    if (rep_ == Rep::text)
        word_.text = room_->text.data();
    else if (rep_ == Rep::boxed)
        word_.box = &*room_->box;
}

Token::Owned::Owned(Owned&& other) noexcept : Token(other), room_(std::move(other.room_))
{
    // The room moved with its address: this Token refers to it as the other did.
    other.rep_ = Rep::none;
}

// Builds a deep copy with the copying constructor and move-assigns it, so the old Room is released
// only once the new one exists.
Token::Owned& Token::Owned::operator=(const Owned& other)
{
    if (this != &other)
        *this = Owned(other);
    return *this;
}

// The Token's bytes are copied before the Room is taken over; the Room this object held is freed
// by the unique_ptr assignment, and other is left with no payload.
Token::Owned& Token::Owned::operator=(Owned&& other) noexcept
{
    if (this != &other)
    {
        Token::operator=(other);
        room_ = std::move(other.room_);
        other.rep_ = Rep::none;
    }
    return *this;
}

Token::Owned::~Owned() = default;

Token::Owned Token::text(Kind kind, std::string text)
{
    // Printing trusts what a text Token says of its bytes: ascii is ASCII, mbcs is well-formed UTF-8.
    if (kind == Kind::ascii && !misc::utf8::isASCII(text))
        kind = Kind::mbcs;
    // Only the mbcs kind is checked; when sanitize returns false, the text is replaced by what it
    // wrote into clean.
    if (std::string clean; kind == Kind::mbcs && !misc::utf8::sanitize(text, clean))
        text = std::move(clean);
    auto room = std::make_unique<Owned::Room>();
    room->text = std::move(text);
    // The Token borrows the Room's string after it is filled; moving the Room into the Owned
    // leaves that buffer where it is.
    const Token token(kind, Borrowed{room->text});
    return Owned(token, std::move(room));
}
Token::Owned Token::ascii(std::string text) { return Token::text(Kind::ascii, std::move(text)); }
Token::Owned Token::mbcs(std::string text) { return Token::text(Kind::mbcs, std::move(text)); }

Token::Owned Token::pair(Kind kind, std::int64_t first, std::int64_t second)
{
    // A second value that fits inline keeps the Token free of a Room, as with cursorTo(5, 10);
    // otherwise both values go into a boxed Pair.
    if (fitsInline(second))
        return Token(kind, first, static_cast<std::int32_t>(second));
    auto room = std::make_unique<Owned::Room>();
    room->box.emplace(Box{Pair{first, second}});
    const Box* kept = &*room->box;
    return Owned(Token(kind, kept), std::move(room));
}

namespace
{
// The denominators a compact colour component may have, by its two-bit scale.
constexpr std::array<double, 4> Denominators{255.0, 65535.0, 15.0, 4095.0};
} // namespace

// A kind whose Token must carry a payload cannot be made without one: asking for it is fatal.
Token::Token(Kind kind) : kind_(kind)
{
    if (hasPayload())
    {
        velk::fatal("Token {} needs a payload", kindName(kind));
    }
}

// For each of red, green, blue and alpha, tries the scales 255, 65535, 15 and 4095 in turn and
// keeps the first whose rounded numerator divides back to exactly the same double; numerators sit
// in 16-bit lanes, scales in 2-bit lanes. 1.0 takes scale 0 with numerator 255, while 0.5 fails
// all four (128/255, 32768/65535, 8/15, 2048/4095), so such a colour is boxed.
bool Token::compactColor(const Color& color, std::uint64_t& numerators, std::uint8_t& scales)
{
    const auto c = color.rgba();
    const std::array<double, 4> components{c.red, c.green, c.blue, c.alpha};
    numerators = 0;
    scales = 0;
    for (std::size_t i = 0; i < components.size(); ++i)
    {
        bool exact = false;
        for (std::size_t scale = 0; scale < Denominators.size() && !exact; ++scale)
        {
            const double scaled = components[i] * Denominators[scale];
            // Out-of-range components and NaN fail this test and skip the scale; it also keeps the
            // rounded value within 16 bits.
            if (!(scaled >= 0 && scaled <= Denominators[scale]))
                continue;
            const auto numerator = static_cast<std::uint16_t>(std::lround(scaled));
            // Kept compact only when decoding gives back the very same double.
            if (static_cast<double>(numerator) / Denominators[scale] == components[i])
            {
                numerators |= std::uint64_t(numerator) << (16 * i);
                scales = static_cast<std::uint8_t>(scales | scale << (2 * i));
                exact = true;
            }
        }
        if (!exact)
            return false;
    }
    return true;
}

Token::Owned Token::colored(Kind kind, std::int64_t index, const Color& color)
{
    std::uint64_t numerators = 0;
    std::uint8_t scales = 0;
    // Inline only when the index fits and all four components encode exactly; the index is kept as
    // the bits of an int32 in small_.
    if (fitsInline(index) && compactColor(color, numerators, scales))
    {
        Token token(kind, NoPayload{});
        token.word_.numerators = numerators;
        token.small_ = static_cast<std::uint32_t>(static_cast<std::int32_t>(index));
        token.scales_ = scales;
        token.rep_ = Rep::colored;
        return token;
    }
    // The boxed form keeps the index at full width and the RGBA doubles unchanged.
    auto room = std::make_unique<Owned::Room>();
    room->box.emplace(Box{WideColored{index, color.rgba()}});
    const Box* kept = &*room->box;
    return Owned(Token(kind, kept), std::move(room));
}

// Gives the index and RGBA of a colour Token: a boxed WideColored as stored, an inline one decoded
// lane by lane as numerator over the denominator its scale bits pick, and nothing for any other
// Token, boxed or not.
std::optional<std::pair<std::int64_t, Color::RGBA>> Token::colorPayload() const
{
    if (const Box* b = box())
    {
        if (const auto* wide = std::get_if<WideColored>(&b->payload))
            return std::pair{wide->index, wide->rgba};
        return std::nullopt;
    }
    if (rep_ != Rep::colored)
        return std::nullopt;
    std::array<double, 4> components{};
    for (std::size_t i = 0; i < components.size(); ++i)
        components[i] = static_cast<double>((word_.numerators >> (16 * i)) & 0xffffU) /
                        Denominators[(scales_ >> (2 * i)) & 3U];
    // small_ is read back as an int32 so a negative index keeps its sign.
    return std::pair{std::int64_t(static_cast<std::int32_t>(small_)),
                     Color::RGBA{components[0], components[1], components[2], components[3]}};
}

Token::Owned Token::moveWindowTo(std::int64_t x, std::int64_t y) { return pair(Kind::moveWindowTo, x, y); }
Token::Owned Token::resizeWindowTo(std::int64_t h, std::int64_t w)
{
    return pair(Kind::resizeWindowTo, h, w);
}
Token::Owned Token::cursorTo(std::int64_t row, std::int64_t column)
{
    return pair(Kind::cursorTo, row, column);
}
// The packed size goes in first and second is 0.
Token Token::resizeGridTo(winsize size) { return Token(Kind::resizeGridTo, packGridSize(size), 0); }
Token Token::mouseTrackingMode(MouseTrackingMode mode)
{
    return Token(Kind::mouseTrackingMode, static_cast<std::int64_t>(mode), 0);
}
Token Token::mouseTrackingFormat(MouseTrackingFormat format)
{
    return Token(Kind::mouseTrackingFormat, static_cast<std::int64_t>(format), 0);
}
Token::Owned Token::changeColorPalette(std::int64_t index, Color color)
{
    return colored(Kind::changeColorPalette, index, color);
}
Token::Owned Token::setForegroundColor(Color color) { return colored(Kind::setForegroundColor, 0, color); }
Token::Owned Token::setBackgroundColor(Color color) { return colored(Kind::setBackgroundColor, 0, color); }
Token::Owned Token::saveCursorOrLeftRightMargin(std::int64_t left, std::int64_t right)
{
    return pair(Kind::saveCursorOrLeftRightMargin, left, right);
}
Token::Owned Token::topBottomMargin(std::int64_t top, std::int64_t bottom)
{
    return pair(Kind::topBottomMargin, top, bottom);
}
Token::Owned Token::changeTheme(Theme theme)
{
    auto room = std::make_unique<Owned::Room>();
    room->box.emplace(Box{std::move(theme)});
    const Box* kept = &*room->box;
    return Owned(Token(Kind::changeTheme, kept), std::move(room));
}
Token::Owned Token::changeFont(Font font)
{
    auto room = std::make_unique<Owned::Room>();
    room->box.emplace(Box{std::move(font)});
    const Box* kept = &*room->box;
    return Owned(Token(Kind::changeFont, kept), std::move(room));
}
Token Token::cathodeChangeGridSize(winsize size)
{
    return Token(Kind::cathodeChangeGridSize, packGridSize(size), 0);
}
Token::Owned Token::repositionCursor(Coord coord) { return pair(Kind::repositionCursor, coord.x, coord.y); }

// Unpacks first() into the four 16-bit fields in the order packGridSize wrote them.
winsize Token::gridSize() const
{
    auto v = static_cast<std::uint64_t>(first());
    winsize size{};
    size.ws_row = static_cast<unsigned short>(v & 0xffff);
    size.ws_col = static_cast<unsigned short>(v >> 16 & 0xffff);
    size.ws_xpixel = static_cast<unsigned short>(v >> 32 & 0xffff);
    size.ws_ypixel = static_cast<unsigned short>(v >> 48 & 0xffff);
    return size;
}

Color Token::color() const
{
    if (const auto payload = colorPayload())
    {
        const auto& c = payload->second;
        return Color::fromRGBA(c.red, c.green, c.blue, c.alpha);
    }
    // A Token without a colour payload reads as black.
    return Color::black();
}

std::optional<CursorShape> Token::shape() const
{
    auto v = first();
    // Values below 0 or past underline give no shape rather than an out-of-range enum value.
    if (v < 0 || v > static_cast<std::int64_t>(CursorShape::underline))
        return std::nullopt;
    return CursorShape(v);
}

const Theme& Token::theme() const
{
    // A Token carrying no Theme yields this shared default-built Theme, so the returned reference
    // stays valid.
    static const Theme Empty;
    if (const Box* b = box())
        if (const auto* t = std::get_if<Theme>(&b->payload))
            return *t;
    return Empty;
}

const Font& Token::font() const
{
    static const Font Empty;
    if (const Box* b = box())
        if (const auto* f = std::get_if<Font>(&b->payload))
            return *f;
    return Empty;
}

// Kinds decide first; then colours compare as decoded values, so an inline and a boxed colour of
// equal value match; Themes and Fonts match only the same alternative; text matches only text with
// the same bytes; the rest compare first and second, two payload-free Tokens being equal and a
// payload-free one never equal to one with a payload.
bool operator==(const Token& a, const Token& b)
{
    if (a.kind_ != b.kind_)
        return false;
    // Payloads compare by value, however they are kept.
    if (const auto colour = a.colorPayload())
        return colour == b.colorPayload();
    const auto* ba = a.box();
    const auto* bb = b.box();
    const bool aTheme = ba && std::holds_alternative<Theme>(ba->payload);
    const bool aFont = ba && std::holds_alternative<Font>(ba->payload);
    if (aTheme || aFont)
    {
        if (!bb || ba->payload.index() != bb->payload.index())
            return false;
        return aTheme ? std::get<Theme>(ba->payload) == std::get<Theme>(bb->payload)
                      : std::get<Font>(ba->payload) == std::get<Font>(bb->payload);
    }
    const bool aText = a.rep_ == Token::Rep::text;
    const bool bText = b.rep_ == Token::Rep::text;
    if (aText || bText)
        return aText && bText && a.text() == b.text();
    return a.rep_ == b.rep_
               ? (a.rep_ == Token::Rep::none || (a.first() == b.first() && a.second() == b.second()))
               : (a.rep_ != Token::Rep::none && b.rep_ != Token::Rep::none && a.first() == b.first() &&
                  a.second() == b.second());
}

std::string_view kindName(Token::Kind kind) { return KindNames[static_cast<std::size_t>(kind)]; }

// Renders the kind name, then the payload in parentheses: cursorTo with 3 and 4 reads cursorTo(3,
// 4), and a kind without a payload is its name alone.
std::string describe(const Token& token)
{
    using K = Token::Kind;
    std::string out(kindName(token.kind()));
    if (!token.hasPayload())
        return out;
    auto num = [](std::int64_t v) { return std::to_string(v); };
    // With a dot whatever the user's locale: dumps are compared as text.
    auto colour = [](Color c) {
        std::string text = "rgba(";
        for (const double component : {c.red(), c.green(), c.blue(), c.alpha()})
        {
            char buf[32];
            // Four fixed decimals per component; text longer than the five characters of "rgba("
            // means a component is already written and needs a separator, giving rgba(1.0000,
            // 0.0000, 0.0000, 1.0000).
            const auto written = std::to_chars(buf, buf + sizeof buf, component, std::chars_format::fixed, 4);
            if (text.size() > 5)
                text += ", ";
            text.append(buf, written.ptr);
        }
        return text + ")";
    };
    std::string args;
    switch (token.kind())
    {
        case K::skip:
        case K::unsupported:
        case K::invalid: {
            // Two hex digits and the terminator fit in four bytes; the bytes print as lowercase
            // hex separated by spaces, such as 1b 5b.
            char buf[4];
            for (unsigned char c : token.text())
            {
                std::snprintf(buf, sizeof buf, "%02x", c);
                if (!args.empty())
                    args += ' ';
                args += buf;
            }
            break;
        }
        case K::copyToClipboard:
        case K::ascii:
        case K::mbcs:
        case K::title:
        case K::workingDirectory:
        case K::currentDocument:
        case K::report:
        case K::insertBookmark:
            for (unsigned char c : token.text())
            {
                // Control bytes and DEL become \x escapes, so 0x1b prints as \x1b; every other
                // byte, including those of UTF-8 sequences, is copied as is.
                if (c < 0x20 || c == 0x7f)
                {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    args += buf;
                }
                else
                {
                    args += static_cast<char>(c);
                }
            }
            args = '"' + args + '"';
            break;
        case K::resizeGridTo:
        case K::cathodeChangeGridSize: args = misc::description(token.gridSize()); break;
        case K::changeColorPalette: args = num(token.first()) + ", " + colour(token.color()); break;
        case K::setForegroundColor:
        case K::setBackgroundColor: args = colour(token.color()); break;
        case K::cursorShape:
            // An out-of-range shape prints nil, followed by whether the cursor blinks.
            args = token.shape() ? num(static_cast<int>(*token.shape())) : "nil";
            args += token.blinking() ? ", blinking" : ", steady";
            break;
        case K::changeTheme: args = "theme"; break;
        case K::changeFont: args = token.font().family + " " + std::to_string(token.font().pointSize); break;
        case K::setCharset:
        case K::moveWindowTo:
        case K::resizeWindowTo:
        case K::cursorTo:
        case K::fullReset:
        case K::saveCursorOrLeftRightMargin:
        case K::topBottomMargin:
        case K::repositionCursor: args = num(token.first()) + ", " + num(token.second()); break;
        // Remaining kinds with a payload show only their first value.
        default: args = num(token.first()); break;
    }
    return out + "(" + args + ")";
}

// Both print describe's text; the Owned overload is matched directly rather than through its Token
// base.
void PrintTo(const Token& token, std::ostream* os) { *os << describe(token); }
void PrintTo(const Token::Owned& token, std::ostream* os) { *os << describe(token); }

} // namespace vavudud
