#pragma once
// The bytes the terminal sends for keys: special-key tables, the modifier parameter, control chords, the
// Option key as Meta and the numeric keypad. Pure functions of the event and the view's modes; the text
// views call them on the main thread and send what they return. The tables are built once, on first use,
// and are read-only afterwards.
//
// Key events arrive in one platform-neutral shape: modifier bits as below (the view maps its toolkit's
// modifiers onto them; on Linux Option is the Alt key, and the left/right Option bits are set where the
// platform tells the two keys apart), and the first character of the key's unmodified text, where the
// special keys carry the private-use codes of `FunctionKeyCode`.

#include <VavuDudEngine/Types.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vavudud
{

// Modifier flags of key and mouse events.
namespace ModifierFlag
{
inline constexpr std::uint32_t CapsLock = 0x10000;
inline constexpr std::uint32_t Shift = 0x20000;
inline constexpr std::uint32_t Control = 0x40000;
inline constexpr std::uint32_t Option = 0x80000;
inline constexpr std::uint32_t Command = 0x100000;
inline constexpr std::uint32_t NumericPad = 0x200000;
inline constexpr std::uint32_t Function = 0x800000;
// Device-dependent: which Option key is held.
inline constexpr std::uint32_t LeftOption = 0x20;
inline constexpr std::uint32_t RightOption = 0x40;
inline constexpr std::uint32_t DeviceIndependentMask = 0xFFFF0000;
} // namespace ModifierFlag

// The named C0 bytes, also as one-character strings.
namespace ControlCharacter
{
inline constexpr char Esc = 27;
inline constexpr char Ff = 12;
inline constexpr char Bel = 7;
inline constexpr char Bs = 8;
inline constexpr char Ht = 9;
inline constexpr char Can = 24;
inline constexpr char Cr = 13;
inline constexpr char Sub = 26;
inline constexpr char Del = 127;
inline constexpr std::string_view EscString{"\x1b", 1};
inline constexpr std::string_view FfString{"\x0c", 1};
inline constexpr std::string_view BelString{"\x07", 1};
inline constexpr std::string_view BsString{"\x08", 1};
inline constexpr std::string_view HtString{"\x09", 1};
inline constexpr std::string_view CanString{"\x18", 1};
inline constexpr std::string_view CrString{"\x0d", 1};
inline constexpr std::string_view SubString{"\x1a", 1};
inline constexpr std::string_view DelString{"\x7f", 1};
} // namespace ControlCharacter

// The special keys, in their fixed order. `deleteForward` is the forward-delete key, not Backspace.
enum class DudeveSpecialKey : std::uint8_t
{
    f1,
    f2,
    f3,
    f4,
    f5,
    f6,
    f7,
    f8,
    f9,
    f10,
    f11,
    f12,
    f13,
    f14,
    f15,
    f16,
    f17,
    f18,
    f19,
    f20,
    home,
    end,
    upArrow,
    downArrow,
    rightArrow,
    leftArrow,
    insert,
    deleteForward,
    pageUp,
    pageDown,
};

// The character codes that special keys carry (the view maps its toolkit's key codes onto them).
namespace FunctionKeyCode
{
inline constexpr std::uint32_t UpArrow = 0xF700;
inline constexpr std::uint32_t DownArrow = 0xF701;
inline constexpr std::uint32_t LeftArrow = 0xF702;
inline constexpr std::uint32_t RightArrow = 0xF703;
inline constexpr std::uint32_t F1 = 0xF704; // F1 + i is F(i + 1), up to F20
inline constexpr std::uint32_t Insert = 0xF727;
inline constexpr std::uint32_t DeleteForward = 0xF728;
inline constexpr std::uint32_t Home = 0xF729;
inline constexpr std::uint32_t End = 0xF72B;
inline constexpr std::uint32_t PageUp = 0xF72C;
inline constexpr std::uint32_t PageDown = 0xF72D;
// The character of keypad Enter.
inline constexpr char32_t KeypadEnter = 0x03;
} // namespace FunctionKeyCode

class SequenceBuilder
{
  public:
    struct CursorKeySequence
    {
        std::string normal;
        std::string application;
        std::string modified; // holds "%u" for the modifier parameter
    };
    struct KeySequence
    {
        std::string normal;
        std::string modified;
    };
    struct KeypadSequence
    {
        std::string normal;
        std::string application;
    };

    static const std::unordered_map<std::uint32_t, DudeveSpecialKey>& functionKeyMap();
    static const std::vector<DudeveSpecialKey>& viewNavigationKeys();
    static const std::unordered_map<DudeveSpecialKey, CursorKeySequence>& cursorKeySequences();
    static const std::unordered_map<DudeveSpecialKey, KeySequence>& editingKeySequences();
    static const std::unordered_map<DudeveSpecialKey, KeySequence>& functionKeySequences();
    static const std::unordered_map<char32_t, KeypadSequence>& keypadSequences();

    // The cursor-key row of `key`; three empty strings for a key that is not a cursor key.
    static CursorKeySequence cursorKeySequence(DudeveSpecialKey key);
    // Home, End, Page Up, Page Down and forward Delete: the keys that move through a document.
    static bool isViewNavigationKey(std::int64_t code);
    // The byte of a Control chord with `character`, or the empty string when it names none.
    static std::string controlSequence(char32_t character);
    // A modified template with its "%u" replaced by `parameter`.
    static std::string format(std::string_view modifiedTemplate, int parameter);
};

// The xterm-style modifier parameter (1 to 16; 1 = none) of `modifierFlags`, with `metaKey` naming the
// Option key(s) that act as Meta. Meta is active when the result lies from 9 to 16.
[[nodiscard]] int modifierParameter(std::uint32_t modifierFlags, int metaKey);

// Which Alt (Option) keys are held, from the key presses and releases the toolkit reports by keysym; it
// gives key and mouse events their left/right Option bits. Toolkits pass only "Alt held" with each event,
// so the view feeds every key press and release here and clears it when the window loses focus. AltGr
// (ISO_Level3_Shift) composes characters and is not an Option key. Main thread.
class OptionKeyState
{
  public:
    static constexpr std::uint32_t AltLeftKeysym = 0xFFE9;
    static constexpr std::uint32_t AltRightKeysym = 0xFFEA;

    void keyPressed(std::uint32_t keysym) { update(keysym, true); }
    void keyReleased(std::uint32_t keysym) { update(keysym, false); }
    void reset() { left_ = right_ = false; }
    // The Option flags of an event whose toolkit says whether Alt is held: Option plus the bit of each
    // Alt key seen going down (none when the press came before the window had focus).
    [[nodiscard]] std::uint32_t modifierFlags(bool altHeld) const;

  private:
    void update(std::uint32_t keysym, bool down);
    bool left_ = false;
    bool right_ = false;
};

// What the key encoder reads from the view besides the event.
struct KeyContext
{
    TerminalFlags flags = TerminalFlags::none; // the view's modes after the last commit
    bool usingAlternateScreenBuffer = false;
    // The Terminal's setting; none when the Terminal is gone.
    std::optional<bool> allowsApplicationKeypad;
    int metaKey = 0; // a MetaKey raw value; 0 without a delegate
};

// Shift alone with Home, End, Page Up or Page Down: on the primary screen these scroll the view instead of
// reaching the program (the alternate screen keeps no scrollback, so there they are encoded).
[[nodiscard]] bool isViewScrollingKey(std::uint32_t modifierFlags, std::uint32_t keyCharacter);

// The text to send for a key-down event, or none when the key is left to the toolkit's text input.
// `keyCharacter` is the first character of the unmodified key text, `characters` the event's text.
[[nodiscard]] std::optional<std::string> keySequence(const KeyContext& context, std::uint32_t modifierFlags,
                                                     char32_t keyCharacter,
                                                     std::optional<std::string_view> characters);

// Arrow keys for a vertical scroll delta (up for a positive delta), or none.
[[nodiscard]] std::optional<std::string> arrowKeySequence(double delta, TerminalFlags flags);

} // namespace vavudud
