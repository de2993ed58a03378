/*
 * Turns key presses into the bytes a terminal program reads. Fixed tables are built on first use:
 * key codes map to special keys, and special keys map to their plain, application and modified
 * escape sequences. modifierParameter folds the modifier flags and the Meta setting into one
 * number. keySequence then tries, in order, the Command and view-scrolling passes, the keypad,
 * special keys, control characters and Meta-prefixed characters. OptionKeyState records which Alt
 * key is down so that modifierFlags can report left and right Option, and arrowKeySequence repeats
 * one arrow sequence a rounded number of times.
 */
#include <VavuDudEngine/KeyEncoding.hpp>

#include <Misc/Utf8.hpp>

#include <cmath>

namespace vavudud
{

namespace
{

using Key = DudeveSpecialKey;

std::string esc(std::string_view rest)
{
    std::string s(ControlCharacter::EscString);
    s += rest;
    return s;
}

// True only when every bit of `flag` is set, so a flag of several bits needs all of them.
bool has(std::uint32_t flags, std::uint32_t flag) { return (flags & flag) == flag; }

// The modifier parameter with Meta counted as Alt (the bit 8 becomes the bit 2).
int specialKeyParameter(int p)
{
    // Example: Meta+Shift gives p = 10, so bits = 9; the Meta bit 8 is cleared and Alt 2 is set,
    // giving 3, and the result is 4 (Shift+Alt). When Meta and Alt are both set, the result is the
    // same as Alt alone.
    int bits = p - 1;
    if (bits & 8)
        bits = (bits & ~8) | 2;
    return bits + 1;
}

} // namespace

const std::unordered_map<std::uint32_t, DudeveSpecialKey>& SequenceBuilder::functionKeyMap()
{
    // Built once, on the first call; the initialization of a function-local static is thread-safe.
    static const auto Map = [] {
        std::unordered_map<std::uint32_t, Key> m{
            {FunctionKeyCode::Home, Key::home},
            {FunctionKeyCode::End, Key::end},
            {FunctionKeyCode::UpArrow, Key::upArrow},
            {FunctionKeyCode::DownArrow, Key::downArrow},
            {FunctionKeyCode::RightArrow, Key::rightArrow},
            {FunctionKeyCode::LeftArrow, Key::leftArrow},
            {FunctionKeyCode::Insert, Key::insert},
            {FunctionKeyCode::DeleteForward, Key::deleteForward},
            {FunctionKeyCode::PageUp, Key::pageUp},
            {FunctionKeyCode::PageDown, Key::pageDown},
        };
        // Relies on the twenty codes from F1 and the keys from f1 each being consecutive.
        for (std::uint32_t i = 0; i < 20; ++i)
            m.emplace(FunctionKeyCode::F1 + i, Key(static_cast<int>(Key::f1) + static_cast<int>(i)));
        return m;
    }();
    return Map;
}

const std::vector<DudeveSpecialKey>& SequenceBuilder::viewNavigationKeys()
{
    // The keys isViewNavigationKey accepts once a code has been mapped to a key.
    static const std::vector<Key> Keys{Key::home, Key::end, Key::pageUp, Key::pageDown, Key::deleteForward};
    return Keys;
}

const std::unordered_map<DudeveSpecialKey, SequenceBuilder::CursorKeySequence>& SequenceBuilder::
    cursorKeySequences()
{
    static const auto Map = [] {
        std::unordered_map<Key, CursorKeySequence> m;
        // Each row yields the plain form, the application form and a modified template. For
        // upArrow these are ESC [A, ESC OA and ESC [1;%uA, with %u filled in by format.
        const std::pair<Key, char> rows[] = {{Key::home, 'H'},       {Key::end, 'F'},
                                             {Key::upArrow, 'A'},    {Key::downArrow, 'B'},
                                             {Key::rightArrow, 'C'}, {Key::leftArrow, 'D'}};
        for (auto [key, final] : rows)
        {
            m.emplace(key, CursorKeySequence{esc(std::string("[") + final), esc(std::string("O") + final),
                                             esc(std::string("[1;%u") + final)});
        }
        return m;
    }();
    return Map;
}

const std::unordered_map<DudeveSpecialKey, SequenceBuilder::KeySequence>& SequenceBuilder::
    editingKeySequences()
{
    // The modified templates put the modifier parameter before the final '~', e.g. Shift+Delete
    // becomes ESC [3;2~.
    static const std::unordered_map<Key, KeySequence> Map{
        {Key::insert, {esc("[2~"), esc("[2;%u~")}},
        {Key::deleteForward, {esc("[3~"), esc("[3;%u~")}},
        {Key::pageUp, {esc("[5~"), esc("[5;%u~")}},
        {Key::pageDown, {esc("[6~"), esc("[6;%u~")}},
    };
    return Map;
}

const std::unordered_map<DudeveSpecialKey, SequenceBuilder::KeySequence>& SequenceBuilder::
    functionKeySequences()
{
    static const auto Map = [] {
        std::unordered_map<Key, KeySequence> m;
        // F1 to F4 use the final letters P to S: ESC O P unmodified, ESC [1;%uP modified.
        const char finals[] = {'P', 'Q', 'R', 'S'};
        for (int i = 0; i < 4; ++i)
        {
            m.emplace(Key(static_cast<int>(Key::f1) + i),
                      KeySequence{esc(std::string("O") + finals[i]), esc(std::string("[1;%u") + finals[i])});
        }
        // F5 onwards: the numbers skip 16, 22, 27 and 30.
        const int numbers[] = {15, 17, 18, 19, 20, 21, 23, 24, 25, 26, 28, 29, 31, 32, 33, 34};
        // Sixteen keys, f5 to f20, take the numbers in order, e.g. F5 sends ESC [15~ and F6 sends
        // ESC [17~.
        for (int i = 0; i < 16; ++i)
        {
            const auto n = std::to_string(numbers[i]);
            m.emplace(Key(static_cast<int>(Key::f5) + i),
                      KeySequence{esc("[" + n + "~"), esc("[" + n + ";%u~")});
        }
        return m;
    }();
    return Map;
}

const std::unordered_map<char32_t, SequenceBuilder::KeypadSequence>& SequenceBuilder::keypadSequences()
{
    // Keyed by the character the keypad key produced. The plain form is that character itself, and
    // the application form is ESC O followed by a letter.
    static const auto Map = [] {
        std::unordered_map<char32_t, KeypadSequence> m{
            {FunctionKeyCode::KeypadEnter, {std::string(ControlCharacter::CrString), esc("OM")}},
            {U' ', {" ", esc("O ")}},
            {U'\t', {"\t", esc("OI")}},
            {U'\n', {"\n", esc("OJ")}},
            {U'\r', {"\r", esc("OM")}},
            {U'*', {"*", esc("Oj")}},
            {U'+', {"+", esc("Ok")}},
            {U',', {",", esc("Ol")}},
            {U'-', {"-", esc("Om")}},
            {U'.', {".", esc("On")}},
            {U'/', {"/", esc("Oo")}},
            {U'=', {"=", esc("OX")}},
        };
        // Digits map to 'p' onward, e.g. '3' gives 'p' + 3 = 's', so ESC Os.
        for (char d = '0'; d <= '9'; ++d)
            m.emplace(char32_t(d),
                      KeypadSequence{std::string(1, d), esc(std::string("O") + char('p' + (d - '0')))});
        return m;
    }();
    return Map;
}

SequenceBuilder::CursorKeySequence SequenceBuilder::cursorKeySequence(DudeveSpecialKey key)
{
    const auto& table = cursorKeySequences();
    auto it = table.find(key);
    // A key with no cursor row yields three empty strings.
    return it == table.end() ? CursorKeySequence{} : it->second;
}

bool SequenceBuilder::isViewNavigationKey(std::int64_t code)
{
    // Codes outside the 32-bit range are rejected before the cast could wrap them onto a real key
    // code.
    if (code < 0 || code > 0xFFFFFFFF)
        return false;
    const auto& map = functionKeyMap();
    auto it = map.find(static_cast<std::uint32_t>(code));
    if (it == map.end())
        return false;
    for (auto key : viewNavigationKeys())
    {
        if (key == it->second)
            return true;
    }
    return false;
}

bool isViewScrollingKey(std::uint32_t modifierFlags, std::uint32_t keyCharacter)
{
    namespace F = ModifierFlag;
    // Only these four modifiers count, and only Shift alone qualifies: Shift+Control+Page Up is
    // not a scrolling key.
    const std::uint32_t held = modifierFlags & (F::Shift | F::Control | F::Option | F::Command);
    if (held != F::Shift)
        return false;
    switch (keyCharacter)
    {
        case FunctionKeyCode::Home:
        case FunctionKeyCode::End:
        case FunctionKeyCode::PageUp:
        case FunctionKeyCode::PageDown: return true;
        default: return false;
    }
}

std::string SequenceBuilder::controlSequence(char32_t character)
{
    // Control chords that map to ASCII control codes, e.g. Control-Space, Control-2 and Control-@
    // all give NUL.
    switch (character)
    {
        case U' ':
        case U'2':
        case U'@': return std::string(1, '\0');
        case U'-':
        case U'_': return "\x1f";
        case U'6':
        case U'^': return "\x1e";
        case U'[': return std::string(ControlCharacter::EscString);
        case U'\\': return "\x1c";
        case U']': return "\x1d";
        default: break;
    }
    // Lowercase letters map to 1 to 26, e.g. 'c' gives 3. Anything else, uppercase included, gives
    // an empty string, which keySequence treats as no match.
    if (character >= U'a' && character <= U'z')
        return std::string(1, static_cast<char>(character - U'a' + 1));
    return {};
}

std::string SequenceBuilder::format(std::string_view modifiedTemplate, int parameter)
{
    std::string out(modifiedTemplate);
    // Only the first %u is replaced; a template without one comes back unchanged.
    if (auto at = out.find("%u"); at != std::string::npos)
        out.replace(at, 2, std::to_string(parameter));
    return out;
}

void OptionKeyState::update(std::uint32_t keysym, bool down)
{
    // Keysyms other than the two Alt keys leave the state untouched.
    if (keysym == AltLeftKeysym)
        left_ = down;
    else if (keysym == AltRightKeysym)
        right_ = down;
}

std::uint32_t OptionKeyState::modifierFlags(bool altHeld) const
{
    // The left and right bits are reported only while Alt is held, and always together with
    // Option.
    if (!altHeld)
        return 0;
    return ModifierFlag::Option | (left_ ? ModifierFlag::LeftOption : 0) |
           (right_ ? ModifierFlag::RightOption : 0);
}

int modifierParameter(std::uint32_t modifierFlags, int metaKey)
{
    namespace F = ModifierFlag;
    // The parameter is 1 plus the bits Shift 1, Alt 2, Control 4 and Meta 8. Example:
    // Control+Option with bothOptions as Meta gives (4 | 8) + 1 = 13.
    int base = 0;
    if (has(modifierFlags, F::Shift))
        base |= 1;
    if (has(modifierFlags, F::Control))
        base |= 4;
    const bool option = has(modifierFlags, F::Option);
    const bool left = has(modifierFlags, F::LeftOption);
    const bool right = has(modifierFlags, F::RightOption);
    int meta = 0;
    int alt = 0;
    // Values of metaKey that none of the named cases matches fall to default, where Option counts
    // as Alt.
    switch (MetaKey(metaKey))
    {
        case MetaKey::bothOptions:
            if (option)
                meta = 8;
            break;
        // The chosen Option key is Meta and the other stays Alt. Holding both sets both bits.
        case MetaKey::leftOption:
            if (option && left)
                meta = 8;
            if (option && right)
                alt = 2;
            break;
        case MetaKey::rightOption:
            if (option && right)
                meta = 8;
            if (option && left)
                alt = 2;
            break;
        default:
            if (option)
                alt = 2;
            break;
    }
    return (base | meta | alt) + 1;
}

std::optional<std::string> keySequence(const KeyContext& context, std::uint32_t modifierFlags,
                                       char32_t keyCharacter, std::optional<std::string_view> characters)
{
    namespace F = ModifierFlag;
    const auto k = static_cast<std::uint32_t>(keyCharacter);

    // Menu key equivalents and the text system take Command chords.
    if (has(modifierFlags, F::Command))
        return std::nullopt;
    // Shift with Home, End, Page Up or Page Down scrolls the primary screen's view; otherwise these keys
    // belong to the program, as every terminal of this desktop sends them.
    if (!context.usingAlternateScreenBuffer && isViewScrollingKey(modifierFlags, k))
        return std::nullopt;

    const int p = modifierParameter(modifierFlags, context.metaKey);
    // A parameter from 9 to 16 means the Meta bit is set.
    const bool meta = p >= 9 && p <= 16;

    if (has(modifierFlags, F::NumericPad))
    {
        const auto& keypad = SequenceBuilder::keypadSequences();
        if (auto it = keypad.find(keyCharacter); it != keypad.end())
        {
            // With Meta, a keypad key sends ESC followed by its character. Without Meta, only
            // application keypad mode (allowed when allowsApplicationKeypad is unset or true)
            // produces a sequence here.
            if (meta)
                return esc(misc::utf8::encode(keyCharacter));
            if (context.allowsApplicationKeypad.value_or(true) &&
                contains(context.flags, TerminalFlags::applicationKeypad))
                return it->second.application;
            return std::nullopt;
        }
    }

    const auto& functionKeys = SequenceBuilder::functionKeyMap();
    if (auto mapped = functionKeys.find(k); mapped != functionKeys.end())
    {
        const Key key = mapped->second;
        // Special keys carry Alt as the Alt bit even where Alt is Meta for characters: programs read
        // ESC [1;3D as Alt+Left, and no terminal of this desktop sends the Meta bit for them.
        const int sp = specialKeyParameter(p);
        // sp < 2 means no modifier is left. Plain Delete sends ESC [3~, and Shift+Delete, with sp
        // = 2, sends ESC [3;2~.
        if (auto it = SequenceBuilder::editingKeySequences().find(key);
            it != SequenceBuilder::editingKeySequences().end())
            return sp < 2 ? it->second.normal : SequenceBuilder::format(it->second.modified, sp);
        if (auto it = SequenceBuilder::cursorKeySequences().find(key);
            it != SequenceBuilder::cursorKeySequences().end())
        {
            // Only unmodified cursor keys follow application cursor key mode.
            if (sp == 1)
            {
                return contains(context.flags, TerminalFlags::applicationCursorKeys) ? it->second.application
                                                                                     : it->second.normal;
            }
            // Every modifier goes to the program: there are no text-field motions in a terminal.
            return SequenceBuilder::format(it->second.modified, sp);
        }
        if (auto it = SequenceBuilder::functionKeySequences().find(key);
            it != SequenceBuilder::functionKeySequences().end())
        {
            return sp < 2 ? it->second.normal : SequenceBuilder::format(it->second.modified, sp);
        }
    }

    // p of 5 or 6 means Control, with or without Shift, and no Alt or Meta. Control-a then sends
    // 0x01.
    if (p == 5 || p == 6)
    {
        if (auto control = SequenceBuilder::controlSequence(keyCharacter); !control.empty())
            return control;
    }
    else if (p >= 9 && p <= 12)
    {
        // The character comes unmodified except for Shift, so Meta-Shift-a sends ESC "A".
        return esc(misc::utf8::encode(keyCharacter));
    }

    // Shift is added, so the test matches Control with or without Shift. It passes through the
    // single ASCII character the caller supplied for a Control chord that controlSequence did not
    // map.
    const std::uint32_t independent = (modifierFlags & F::DeviceIndependentMask) | F::Shift;
    if (independent == (F::Shift | F::Control) && characters && characters->size() == 1 &&
        static_cast<unsigned char>((*characters)[0]) < 0x80)
    {
        return std::string(*characters);
    }
    return std::nullopt;
}

std::optional<std::string> arrowKeySequence(double delta, TerminalFlags flags)
{
    // Zero, NaN and infinite deltas give nothing. A magnitude below 0.5 rounds to zero and gives
    // nothing as well.
    if (delta == 0 || !std::isfinite(delta))
        return std::nullopt;
    const auto n = static_cast<std::int64_t>(std::lround(std::fabs(delta)));
    if (n == 0)
        return std::nullopt;
    // Positive deltas send Up and negative ones Down. Example: -2.6 rounds to 3, giving ESC [B
    // three times, or ESC OB in application cursor key mode.
    const auto row = SequenceBuilder::cursorKeySequence(delta > 0 ? DudeveSpecialKey::upArrow
                                                                  : DudeveSpecialKey::downArrow);
    const auto& one = contains(flags, TerminalFlags::applicationCursorKeys) ? row.application : row.normal;
    std::string out;
    out.reserve(one.size() * static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        out += one;
    return out;
}

} // namespace vavudud
