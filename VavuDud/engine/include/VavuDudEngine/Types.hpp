#pragma once
// Small value types shared by the Token vocabulary, the Terminal and the view.

#include <VavuDudEngine/Color.hpp>
#include <VavuDudEngine/Font.hpp>
#include <VavuDudEngine/Theme.hpp>

#include <Misc/CursorShape.hpp>
#include <Misc/GridSize.hpp>

#include <sys/ioctl.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vavudud
{

// A cell coordinate: column x and row y, 0-based, ordered row first.
struct Coord
{
    std::int64_t x = 0;
    std::int64_t y = 0;

    friend bool operator==(const Coord&, const Coord&) = default;
    friend std::strong_ordering operator<=>(const Coord& a, const Coord& b)
    {
        if (auto c = a.y <=> b.y; c != 0)
            return c;
        return a.x <=> b.x;
    }
};

using CursorShape = misc::CursorShape;

// The cursor as the view shows it after a commit; shape nil means the view's default shape.
struct Cursor
{
    Coord coord;
    // Character offset in the storage of the character whose cells the cursor is drawn on: a wide
    // character's when the cursor stands on either half.
    std::int64_t location = 0;
    bool visible = true;
    std::optional<CursorShape> shape;
    bool blinking = false;

    friend bool operator==(const Cursor&, const Cursor&) = default;
};

// Which mouse events are reported to the host.
enum class MouseTrackingMode : std::uint8_t
{
    disabled,
    x10,
    click,
    hilite,
    drag,
    allMotion,
};

// How a mouse report is encoded.
enum class MouseTrackingFormat : std::uint8_t
{
    normal,
    utf8,
    sgr,
    urxvt,
};

// Declares the bit operators of an option set held in an enum class. Type names a type, which cannot
// stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VAVUDUD_OPTION_SET(Type)                                                                             \
    constexpr Type operator|(Type a, Type b) { return Type(static_cast<int>(a) | static_cast<int>(b)); }     \
    constexpr Type operator&(Type a, Type b) { return Type(static_cast<int>(a) & static_cast<int>(b)); }     \
    constexpr Type operator~(Type a) { return Type(~static_cast<int>(a)); }                                  \
    constexpr Type& operator|=(Type& a, Type b) { return a = a | b; }                                        \
    constexpr Type& operator&=(Type& a, Type b) { return a = a & b; }                                        \
    constexpr bool contains(Type set, Type member) { return (set & member) == member; }
// NOLINTEND(bugprone-macro-parentheses)

// Text style bits; bookmark marks the text of a bookmark line.
enum class TextStyles : int
{
    none = 0,
    bold = 0x1,
    faint = 0x2,
    italic = 0x4,
    underline = 0x8,
    blink = 0x10,
    inverse = 0x20,
    hidden = 0x40,
    strikethrough = 0x80,
    bookmark = 0x100,
};
VAVUDUD_OPTION_SET(TextStyles)

// The terminal modes; each Engine keeps its own set.
enum class TerminalFlags : int
{
    none = 0,
    insertMode = 0x1,
    reverseAutoWrapMode = 0x2,
    autoWrapMode = 0x4,
    autoRepeatMode = 0x8,
    moreFix = 0x10,
    originMode = 0x20,
    reverseVideo = 0x40,
    applicationCursorKeys = 0x80,
    applicationKeypad = 0x100,
    allowsColumnMode = 0x400,
    bracketedPaste = 0x800,
    returnSendsCRLF = 0x1000,
    localEcho = 0x2000,
    reportsFocusInOut = 0x4000,
};
VAVUDUD_OPTION_SET(TerminalFlags)

// Which Option key acts as Meta: the device-dependent modifier bits of a key event.
enum class MetaKey : int
{
    none = 0,
    leftOption = 0x20,
    rightOption = 0x40,
    bothOptions = 0x60,
};
VAVUDUD_OPTION_SET(MetaKey)

} // namespace vavudud
