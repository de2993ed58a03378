// The key encoder against libvterm, the independent reference: every special key and control or Alt
// chord libvterm encodes, under every modifier combination, in normal and application cursor mode, must
// give the same bytes.

#include <VavuDudEngine/KeyEncoding.hpp>

#include <gtest/gtest.h>
#include <vterm.h>

#include <memory>

using namespace vavudud;

namespace
{

namespace F = ModifierFlag;
constexpr int BothAlts = static_cast<int>(MetaKey::bothOptions);

struct VTermDeleter
{
    void operator()(VTerm* vt) const { vterm_free(vt); }
};

// A libvterm instance whose keyboard output is read back after each key.
class Reference
{
  public:
    // `setup`: host output that sets the modes under test.
    explicit Reference(std::string_view setup) : vt_(vterm_new(24, 80))
    {
        vterm_set_utf8(vt_.get(), 1);
        vterm_obtain_state(vt_.get());
        feed(setup);
        drain();
    }

    std::string key(VTermKey key, VTermModifier mods)
    {
        vterm_keyboard_key(vt_.get(), key, mods);
        return drain();
    }
    std::string character(char32_t c, VTermModifier mods)
    {
        vterm_keyboard_unichar(vt_.get(), c, mods);
        return drain();
    }

  private:
    void feed(std::string_view bytes) { vterm_input_write(vt_.get(), bytes.data(), bytes.size()); }
    std::string drain()
    {
        std::string out(vterm_output_get_buffer_current(vt_.get()), '\0');
        out.resize(vterm_output_read(vt_.get(), out.data(), out.size()));
        return out;
    }
    std::unique_ptr<VTerm, VTermDeleter> vt_;
};

struct Modifiers
{
    std::uint32_t flags;
    VTermModifier mods;
};

// Alt is the left Alt key: with both Alt keys as Meta it is Meta, which special keys report as Alt.
const Modifiers allModifiers[] = {
    {0, VTERM_MOD_NONE},
    {F::Shift, VTERM_MOD_SHIFT},
    {F::Control, VTERM_MOD_CTRL},
    {F::Option | F::LeftOption, VTERM_MOD_ALT},
    {F::Shift | F::Control, VTermModifier(VTERM_MOD_SHIFT | VTERM_MOD_CTRL)},
    {F::Shift | F::Option | F::LeftOption, VTermModifier(VTERM_MOD_SHIFT | VTERM_MOD_ALT)},
    {F::Control | F::Option | F::LeftOption, VTermModifier(VTERM_MOD_CTRL | VTERM_MOD_ALT)},
    {F::Shift | F::Control | F::Option | F::LeftOption, VTermModifier(VTERM_ALL_MODS_MASK)},
};

std::string printable(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes)
        out += c == 0x1b  ? std::string("ESC")
               : c < 0x20 ? "^" + std::string(1, char(c + 0x40))
                          : std::string(1, char(c));
    return out;
}

TEST(KeyEncodingReference, SpecialKeysMatchLibvterm)
{
    struct Key
    {
        const char* name;
        std::uint32_t code;
        VTermKey vterm;
    };
    std::vector<Key> keys = {
        {"Up", FunctionKeyCode::UpArrow, VTERM_KEY_UP},
        {"Down", FunctionKeyCode::DownArrow, VTERM_KEY_DOWN},
        {"Left", FunctionKeyCode::LeftArrow, VTERM_KEY_LEFT},
        {"Right", FunctionKeyCode::RightArrow, VTERM_KEY_RIGHT},
        {"Home", FunctionKeyCode::Home, VTERM_KEY_HOME},
        {"End", FunctionKeyCode::End, VTERM_KEY_END},
        {"Insert", FunctionKeyCode::Insert, VTERM_KEY_INS},
        {"Delete", FunctionKeyCode::DeleteForward, VTERM_KEY_DEL},
        {"PageUp", FunctionKeyCode::PageUp, VTERM_KEY_PAGEUP},
        {"PageDown", FunctionKeyCode::PageDown, VTERM_KEY_PAGEDOWN},
    };
    // libvterm knows the function keys up to F12.
    for (int i = 0; i < 12; ++i)
        keys.push_back(
            {"F", FunctionKeyCode::F1 + static_cast<std::uint32_t>(i), VTermKey(VTERM_KEY_FUNCTION(i + 1))});

    for (bool applicationCursor : {false, true})
    {
        Reference reference(applicationCursor ? "\x1b[?1h" : ""); // DECCKM — application cursor keys
        const auto flags = applicationCursor ? TerminalFlags::applicationCursorKeys : TerminalFlags::none;
        for (bool alternateScreen : {false, true})
        {
            const KeyContext context{flags, alternateScreen, true, BothAlts};
            for (const auto& key : keys)
            {
                for (const auto& m : allModifiers)
                {
                    const std::string expected = reference.key(key.vterm, m.mods);
                    const auto ours = keySequence(context, m.flags, key.code, std::nullopt);
                    // Shift alone on these scrolls the primary screen's view instead.
                    if (!alternateScreen && isViewScrollingKey(m.flags, key.code))
                    {
                        EXPECT_EQ(ours, std::nullopt) << key.name;
                        continue;
                    }
                    ASSERT_TRUE(ours.has_value()) << key.name << " flags " << std::hex << m.flags;
                    EXPECT_EQ(printable(*ours), printable(expected))
                        << key.name << " (" << key.code - FunctionKeyCode::F1 << ") flags " << std::hex
                        << m.flags << " application cursor " << applicationCursor << " alternate "
                        << alternateScreen;
                }
            }
        }
    }
}

TEST(KeyEncodingReference, ControlAndAltChordsMatchLibvterm)
{
    Reference reference("");
    const KeyContext context{TerminalFlags::none, false, true, BothAlts};
    // Not Ctrl+i, j, m and [: libvterm sends them as CSI u to tell them from Tab, LF, Return and Escape,
    // where every terminal of this desktop (and the program's termios) expects the C0 byte.
    const std::string text = "abcdefghklnopqrstuvwxyz\\]";
    for (char c : text)
    {
        const std::string s(1, c);
        EXPECT_EQ(keySequence(context, F::Control, char32_t(c), s),
                  reference.character(char32_t(c), VTERM_MOD_CTRL))
            << "Ctrl+" << c;
    }
    for (char c : std::string("abfAB.1"))
    {
        const std::string s(1, c);
        EXPECT_EQ(keySequence(context, F::Option | F::LeftOption, char32_t(c), s),
                  reference.character(char32_t(c), VTERM_MOD_ALT))
            << "Alt+" << c;
    }
}

TEST(KeyEncodingReference, ApplicationKeypadMatchesLibvterm)
{
    Reference reference("\x1b="); // DECKPAM — application keypad
    const KeyContext context{TerminalFlags::applicationKeypad, false, true, BothAlts};
    struct Pad
    {
        char32_t c;
        VTermKey vterm;
    };
    const Pad pads[] = {
        {U'0', VTERM_KEY_KP_0},
        {U'5', VTERM_KEY_KP_5},
        {U'9', VTERM_KEY_KP_9},
        {U'*', VTERM_KEY_KP_MULT},
        {U'+', VTERM_KEY_KP_PLUS},
        {U'-', VTERM_KEY_KP_MINUS},
        {U'.', VTERM_KEY_KP_PERIOD},
        {U'/', VTERM_KEY_KP_DIVIDE},
        {U'=', VTERM_KEY_KP_EQUAL},
        {U',', VTERM_KEY_KP_COMMA},
        {FunctionKeyCode::KeypadEnter, VTERM_KEY_KP_ENTER},
    };
    for (const auto& pad : pads)
    {
        EXPECT_EQ(keySequence(context, F::NumericPad, pad.c, std::nullopt),
                  reference.key(pad.vterm, VTERM_MOD_NONE))
            << static_cast<std::uint32_t>(pad.c);
    }
}

} // namespace
