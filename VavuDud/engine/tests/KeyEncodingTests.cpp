// Key and mouse encodings: the bytes sent for keys under each mode and modifier, and the mouse reports
// of every tracking mode and format.

#include <VavuDudEngine/KeyEncoding.hpp>
#include <VavuDudEngine/MouseTracker.hpp>

#include <gtest/gtest.h>

using namespace vavudud;

namespace
{

namespace F = ModifierFlag;
// Short aliases keep the case tables readable; each Option alias pairs the generic Option bit with
// a side bit, which matches what OptionKeyState reports for a known side.
constexpr std::uint32_t Shift = F::Shift;
constexpr std::uint32_t Control = F::Control;
constexpr std::uint32_t Command = F::Command;
constexpr std::uint32_t Pad = F::NumericPad;
constexpr std::uint32_t LeftOption = F::Option | F::LeftOption;
constexpr std::uint32_t RightOption = F::Option | F::RightOption;
// Both side bits set means both Option keys are held at once, not the "both are Meta" setting.
constexpr std::uint32_t BothOptions = F::Option | F::LeftOption | F::RightOption;
// Meta-key settings as plain ints, the type KeyContext takes; 0 means no Option key acts as Meta,
// so Option+letter is left to compose text.
constexpr int Both = static_cast<int>(MetaKey::bothOptions);
constexpr int Left = static_cast<int>(MetaKey::leftOption);
constexpr int Right = static_cast<int>(MetaKey::rightOption);

// ESC, the prefix of every expected escape sequence below.
const std::string E = "\x1b";

// One row of the table: a key event fed to keySequence and the exact result expected.
struct KeyCase
{
    const char* name;
    std::uint32_t flags;
    char32_t key;
    // The text the platform produced for the key, or none for special keys that have no text.
    std::optional<std::string_view> characters;
    KeyContext context;
    // none means keySequence declines the key and sends nothing, leaving it to other handling.
    std::optional<std::string> expected;
};

// The second KeyContext field selects the alternate screen, where Shift with navigation keys is
// sent rather than scrolling the view.
KeyContext alternate(int metaKey = 0, TerminalFlags flags = TerminalFlags::none)
{
    // The third field is true in both helpers; the keypad cases show false suppresses the
    // application-keypad form while std::nullopt does not.
    return KeyContext{flags, true, true, metaKey};
}
KeyContext primary(int metaKey = 0, TerminalFlags flags = TerminalFlags::none)
{
    return KeyContext{flags, false, true, metaKey};
}

// Empty fixture; all behaviour lives in the KeyCase rows.
class KeySequenceTest : public ::testing::TestWithParam<KeyCase>
{
};

// Compares whole optionals, so declining (none) and sending an empty string count as different
// results.
TEST_P(KeySequenceTest, Encodes)
{
    const auto& c = GetParam();
    EXPECT_EQ(keySequence(c.context, c.flags, c.key, c.characters), c.expected);
}

// Aliases for the special-key codes; F1 + n is used for F(n+1).
const std::uint32_t Up = FunctionKeyCode::UpArrow;
const std::uint32_t PageUp = FunctionKeyCode::PageUp;
const std::uint32_t Home = FunctionKeyCode::Home;
const std::uint32_t F1 = FunctionKeyCode::F1;
constexpr auto none = std::nullopt;
constexpr auto appCursor = TerminalFlags::applicationCursorKeys;
constexpr auto appKeypad = TerminalFlags::applicationKeypad;

// The name generator uses each row's name, so names must stay unique and valid identifiers.
// Modifier numbers in the expected sequences are 1 plus Shift 1, Alt 2, Control 4: ESC[15;2~ for
// Shift+F5, ESC[1;5A for Control+Up, ESC[1;8C for Control+Shift+Alt+Right (1+1+2+4).
INSTANTIATE_TEST_SUITE_P(
    Keys, KeySequenceTest,
    ::testing::Values(
        KeyCase{"ControlSpace", Control, U' ', " ", primary(), std::string(1, '\0')},
        KeyCase{"Control2", Control, U'2', "2", primary(), std::string(1, '\0')},
        KeyCase{"ControlShift2", Control | Shift, U'2', "@", primary(), std::string(1, '\0')},
        KeyCase{"ControlBracket", Control, U'[', "[", primary(), E},
        KeyCase{"ControlA", Control, U'a', "a", primary(), "\x01"},
        KeyCase{"ControlZ", Control, U'z', "z", primary(), "\x1a"},
        KeyCase{"ControlBackslash", Control, U'\\', "\\", primary(), "\x1c"},
        KeyCase{"ControlShiftA", Control | Shift, U'A', "\x01", primary(), "\x01"},
        KeyCase{"ControlQuestionFallsBack", Control, U'?', "?", primary(), "?"},
        KeyCase{"ControlWithCapsLockDeclined", Control | F::CapsLock, U'?', "?", primary(), none},
        KeyCase{"ControlNonAsciiDeclined", Control, U'é', "é", primary(), none},
        KeyCase{"PlainLetterDeclined", 0, U'a', "a", primary(), none},
        KeyCase{"BothOptionsMetaA", LeftOption, U'a', "å", primary(Both), E + "a"},
        KeyCase{"BothOptionsMetaShiftA", LeftOption | Shift, U'A', "Å", primary(Both), E + "A"},
        KeyCase{"LeftMetaRightComposes", RightOption, U'a', "å", primary(Left), none},
        KeyCase{"LeftMetaLeftKey", LeftOption, U'a', "å", primary(Left), E + "a"},
        KeyCase{"RightMetaRightKey", RightOption, U'a', "å", primary(Right), E + "a"},
        KeyCase{"LeftMetaBothKeysHeld", BothOptions, U'a', "å", primary(Left), E + "a"},
        KeyCase{"NoMetaOptionComposes", LeftOption, U'a', "å", primary(0), none},
        KeyCase{"MetaControlLetterDeclined", LeftOption | Control, U'a', "\x01", primary(Both), none},
        KeyCase{"ShiftF5", Shift, F1 + 4, none, primary(), E + "[15;2~"},
        KeyCase{"OptionF1NoMeta", LeftOption, F1, none, primary(0), E + "[1;3P"},
        KeyCase{"OptionF1AsMeta", LeftOption, F1, none, primary(Both), E + "[1;3P"},
        KeyCase{"F1", 0, F1, none, primary(), E + "OP"},
        KeyCase{"F12", 0, F1 + 11, none, primary(), E + "[24~"},
        KeyCase{"F20", 0, F1 + 19, none, primary(), E + "[34~"},
        // Alt on special keys is the Alt bit even where it is Meta for characters.
        KeyCase{"MetaUpSendsAlt", LeftOption | Pad, Up, none, primary(Both), E + "[1;3A"},
        KeyCase{"ControlUp", Control | Pad, Up, none, primary(), E + "[1;5A"},
        KeyCase{"OptionUpNoMeta", LeftOption | Pad, Up, none, primary(0), E + "[1;3A"},
        KeyCase{"ShiftUp", Shift | Pad, Up, none, primary(), E + "[1;2A"},
        KeyCase{"ControlLeft", Control | Pad, FunctionKeyCode::LeftArrow, none, primary(), E + "[1;5D"},
        KeyCase{"ControlShiftAltRight", Control | Shift | LeftOption | Pad, FunctionKeyCode::RightArrow, none,
                primary(Both), E + "[1;8C"},
        KeyCase{"ModifiedUpIgnoresApplicationCursor", Control | Pad, Up, none, primary(0, appCursor),
                E + "[1;5A"},
        KeyCase{"Up", Pad, Up, none, primary(), E + "[A"},
        KeyCase{"UpApplicationCursor", Pad, Up, none, primary(0, appCursor), E + "OA"},
        KeyCase{"HomeApplicationCursorAlternate", 0, Home, none, alternate(0, appCursor), E + "OH"},
        KeyCase{"PageUpPrimary", 0, PageUp, none, primary(), E + "[5~"},
        KeyCase{"HomePrimary", 0, Home, none, primary(), E + "[H"},
        KeyCase{"EndPrimaryApplicationCursor", 0, FunctionKeyCode::End, none, primary(0, appCursor),
                E + "OF"},
        KeyCase{"DeletePrimary", 0, FunctionKeyCode::DeleteForward, none, primary(), E + "[3~"},
        KeyCase{"ControlPageDownPrimary", Control, FunctionKeyCode::PageDown, none, primary(), E + "[6;5~"},
        KeyCase{"ControlHomePrimary", Control, Home, none, primary(), E + "[1;5H"},
        // Shift alone scrolls the primary screen's view; the alternate screen has nothing to scroll.
        KeyCase{"ShiftPageUpPrimaryScrolls", Shift, PageUp, none, primary(), none},
        KeyCase{"ShiftEndPrimaryScrolls", Shift, FunctionKeyCode::End, none, primary(), none},
        KeyCase{"ShiftPageUpAlternate", Shift, PageUp, none, alternate(), E + "[5;2~"},
        KeyCase{"ShiftHomeAlternate", Shift, Home, none, alternate(), E + "[1;2H"},
        KeyCase{"ShiftDeletePrimary", Shift, FunctionKeyCode::DeleteForward, none, primary(), E + "[3;2~"},
        KeyCase{"InsertPrimary", 0, FunctionKeyCode::Insert, none, primary(), E + "[2~"},
        KeyCase{"PageUpAlternate", 0, PageUp, none, alternate(), E + "[5~"},
        KeyCase{"ControlPageUpAlternate", Control, PageUp, none, alternate(), E + "[5;5~"},
        KeyCase{"Keypad5Normal", Pad, U'5', "5", primary(), none},
        KeyCase{"Keypad5Application", Pad, U'5', "5", primary(0, appKeypad), E + "Ou"},
        KeyCase{"KeypadEnterApplication", Pad, FunctionKeyCode::KeypadEnter, "\x03", primary(0, appKeypad),
                E + "OM"},
        KeyCase{"KeypadNotAllowed", Pad, U'5', "5", KeyContext{appKeypad, false, false, 0}, none},
        KeyCase{"KeypadTerminalGone", Pad, U'5', "5", KeyContext{appKeypad, false, std::nullopt, 0},
                E + "Ou"},
        KeyCase{"MetaKeypad5", Pad | LeftOption, U'5', "5", primary(Both, appKeypad), E + "5"},
        KeyCase{"MetaKeypad5NotAllowed", Pad | LeftOption, U'5', "5",
                KeyContext{appKeypad, false, false, Both}, E + "5"},
        KeyCase{"CommandDeclined", Command, U'a', "a", primary(Both), none},
        KeyCase{"CommandF1Declined", Command, F1, none, primary(), none}),
    [](const ::testing::TestParamInfo<KeyCase>& c) { return std::string(c.param.name); });

// For Option, the Meta setting decides the bit: Meta adds 8, plain Alt adds 2. For example
// LeftOption with Both gives 1+8 = 9; Control+Shift+RightOption with Both gives 1+4+1+8 = 14;
// BothOptions with Left gives 1+8 for the left key plus 2 for the right key = 11. keySequence
// still sends 3 for Meta+Up (MetaUpSendsAlt), so special keys do not use this Meta bit.
TEST(ModifierParameter, FollowsTheMetaKeySetting)
{
    struct Case
    {
        std::uint32_t flags;
        int metaKey;
        int expected;
    };
    const Case cases[] = {
        {0, 0, 1},
        {Shift, 0, 2},
        {LeftOption, 0, 3},
        {Control, 0, 5},
        {Shift | Control, 0, 6},
        {LeftOption, Both, 9},
        {Shift | LeftOption, Both, 10},
        {Control | Shift | RightOption, Both, 14},
        {LeftOption, Left, 9},
        {RightOption, Left, 3},
        {BothOptions, Left, 11},
        {BothOptions, Right, 11},
        {F::Option, Left, 1}, // the platform did not say which key: neither Meta nor Alt
        {LeftOption | Shift | Control, 0, 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(modifierParameter(c.flags, c.metaKey), c.expected) << c.flags << " " << c.metaKey;
}

// Tracks which Alt keys are down from key presses, because the modifier mask alone only says that
// Alt is held.
TEST(OptionKeyState, TellsTheAltKeysApart)
{
    OptionKeyState state;
    // The argument says whether Alt is held; false gives no flags whatever keys were recorded.
    EXPECT_EQ(state.modifierFlags(false), 0u);
    // Alt held with no recorded press yields the bare Option bit, which counts as neither Meta nor
    // Alt.
    EXPECT_EQ(state.modifierFlags(true), F::Option) << "a press before focus: Alt held, side unknown";
    state.keyPressed(OptionKeyState::AltRightKeysym);
    EXPECT_EQ(state.modifierFlags(true), RightOption);
    // With the left Option key as Meta, the right one stays Alt: Alt-a is left to the text system.
    EXPECT_EQ(keySequence(primary(Left), state.modifierFlags(true), U'a', "a"), std::nullopt);
    // Pressing left while right is still down gives both side bits.
    state.keyPressed(OptionKeyState::AltLeftKeysym);
    EXPECT_EQ(state.modifierFlags(true), BothOptions);
    state.keyReleased(OptionKeyState::AltRightKeysym);
    // With the right key released only the left key remains, which is Meta under Left, so Alt-a
    // becomes ESC a.
    EXPECT_EQ(keySequence(primary(Left), state.modifierFlags(true), U'a', "a"), E + "a");
    state.keyPressed(0xFE03); // AltGr is not an Option key
    // reset clears every recorded key, so the left press no longer shows and only the bare Option
    // bit remains.
    state.reset();
    EXPECT_EQ(state.modifierFlags(true), F::Option);
}

// The size checks pin the table contents, so adding or removing a key means updating these counts.
TEST(SequenceBuilder, TablesAreComplete)
{
    EXPECT_EQ(SequenceBuilder::functionKeyMap().size(), 30u);
    EXPECT_EQ(SequenceBuilder::keypadSequences().size(), 22u);
    EXPECT_EQ(SequenceBuilder::functionKeySequences().size(), 20u);
    // Insert has no unmodified cursor-key form, which is why it is sent as ESC[2~ from another
    // table.
    EXPECT_EQ(SequenceBuilder::cursorKeySequence(DudeveSpecialKey::insert).normal, "");
    // The modified template carries a %u slot where the modifier parameter goes, e.g. 5 for
    // Control gives ESC[1;5F.
    EXPECT_EQ(SequenceBuilder::cursorKeySequence(DudeveSpecialKey::end).modified, E + "[1;%uF");
    EXPECT_EQ(SequenceBuilder::keypadSequences().at(U' ').application, E + "O ");
    EXPECT_EQ(SequenceBuilder::keypadSequences().at(U'9').application, E + "Oy");
    // No uppercase letter has its own control sequence; Control with a shifted letter arrives as
    // the control character already (ControlShiftA).
    for (char32_t c = U'A'; c <= U'Z'; ++c)
        EXPECT_EQ(SequenceBuilder::controlSequence(c), "");
    EXPECT_TRUE(SequenceBuilder::isViewNavigationKey(FunctionKeyCode::PageDown));
    EXPECT_FALSE(SequenceBuilder::isViewNavigationKey(FunctionKeyCode::Insert));
    // An out-of-range code such as -1 is simply not a navigation key.
    EXPECT_FALSE(SequenceBuilder::isViewNavigationKey(-1));
}

// Converts a scroll delta into arrow-key presses: positive is Up, negative Down, and the count is
// rounded, so 0.4 sends nothing and 2.5 sends three Ups.
TEST(ArrowKeySequence, RoundsTheDelta)
{
    EXPECT_EQ(arrowKeySequence(0, TerminalFlags::none), std::nullopt);
    EXPECT_EQ(arrowKeySequence(0.4, TerminalFlags::none), std::nullopt);
    EXPECT_EQ(arrowKeySequence(2.5, TerminalFlags::none), E + "[A" + E + "[A" + E + "[A");
    // Application cursor mode switches the prefix to ESC O, so one step down is ESC O B.
    EXPECT_EQ(arrowKeySequence(-1, appCursor), E + "OB");
}

// --- Mouse ---------------------------------------------------------------------------------------------

using Kind = MouseTracker::EventKind;

// A tracker with only mode and format set; every other field keeps its initial value.
MouseTracker tracker(MouseTrackingMode mode, MouseTrackingFormat format)
{
    MouseTracker t;
    t.mode = mode;
    t.format = format;
    return t;
}

struct ClickCase
{
    MouseTrackingFormat format;
    std::string press;
    std::string release;
};

// In normal and utf8 form the button byte is 32 + button (release is button 3, '#') and each
// coordinate is 33 + the 0-based value, so '!' is cell 0. SGR keeps the button and ends a release
// with lowercase m, and urxvt writes 32 + button in decimal.
TEST(MouseTracker, LeftClickAtTopLeftInEveryFormat)
{
    const ClickCase cases[] = {
        {MouseTrackingFormat::normal, "\x1b[M !!", "\x1b[M#!!"},
        {MouseTrackingFormat::utf8, "\x1b[M !!", "\x1b[M#!!"},
        {MouseTrackingFormat::sgr, "\x1b[<0;1;1M", "\x1b[<0;1;1m"},
        {MouseTrackingFormat::urxvt, "\x1b[32;1;1M", "\x1b[35;1;1M"},
    };
    for (const auto& c : cases)
    {
        auto t = tracker(MouseTrackingMode::click, c.format);
        EXPECT_EQ(t.reportEvent(Kind::press, MouseTracker::leftButton, 0, 0, 0), c.press);
        // The press is remembered, so the matching release can be reported.
        EXPECT_TRUE(t.reportingMouseClick);
        EXPECT_EQ(t.reportEvent(Kind::release, MouseTracker::leftButton, 0, 0, 0), c.release);
        EXPECT_FALSE(t.reportingMouseClick);
        // A second release has no press to end.
        EXPECT_EQ(t.reportEvent(Kind::release, MouseTracker::leftButton, 0, 0, 0), std::nullopt);
    }
}

// Disabled, x10 and hilite report none of these events here; only click, drag and allMotion do.
TEST(MouseTracker, ModesDecideWhatIsReported)
{
    for (auto mode : {MouseTrackingMode::disabled, MouseTrackingMode::x10, MouseTrackingMode::hilite})
    {
        auto t = tracker(mode, MouseTrackingFormat::sgr);
        EXPECT_EQ(t.reportEvent(Kind::press, 0, 0, 1, 1), std::nullopt);
        EXPECT_EQ(t.reportEvent(Kind::wheel, 4, 0, 1, 1, 1.0), std::nullopt);
        EXPECT_EQ(t.reportEvent(Kind::move, 3, 0, 2, 2), std::nullopt);
    }
    auto click = tracker(MouseTrackingMode::click, MouseTrackingFormat::sgr);
    ASSERT_TRUE(click.reportEvent(Kind::press, 0, 0, 1, 1));
    EXPECT_EQ(click.reportEvent(Kind::drag, 0, 0, 2, 1), std::nullopt) << "drags need drag mode";
    EXPECT_EQ(click.reportEvent(Kind::move, 3, 0, 2, 1), std::nullopt) << "motion needs allMotion";

    auto drag = tracker(MouseTrackingMode::drag, MouseTrackingFormat::sgr);
    // A drag is only reported after its press was reported.
    EXPECT_EQ(drag.reportEvent(Kind::drag, 0, 0, 2, 1), std::nullopt) << "no press reported";
    ASSERT_TRUE(drag.reportEvent(Kind::press, 2, 0, 1, 1));
    EXPECT_EQ(drag.reportEvent(Kind::drag, 2, 0, 1, 1), std::nullopt) << "same cell";
    // 34 is button 2 plus the motion bit 32, and cell (2,1) is sent 1-based as 3;2; the earlier
    // drag to (1,1) was dropped because the pointer had not left the press cell.
    EXPECT_EQ(drag.reportEvent(Kind::drag, 2, 0, 2, 1), "\x1b[<34;3;2M");

    auto motion = tracker(MouseTrackingMode::allMotion, MouseTrackingFormat::normal);
    // 'C' is 67 = no-button 3 + motion 32 + 32 offset, and the cell is recorded so the repeated
    // move to the same cell at 467 is dropped.
    EXPECT_EQ(motion.reportEvent(Kind::move, 3, 0, 0, 0), "\x1b[MC!!");
    EXPECT_EQ(motion.lastReportedCoord, (Coord{0, 0}));
    EXPECT_EQ(motion.reportEvent(Kind::move, 3, 0, 0, 0), std::nullopt);
}

TEST(MouseTracker, ModifiersAndWheel)
{
    // Mouse modifier bits differ from the key ones: Shift 4, Command 8, Control 16, and Option
    // adds nothing.
    EXPECT_EQ(MouseTracker::modifiers(Shift), 4);
    EXPECT_EQ(MouseTracker::modifiers(Command), 8);
    EXPECT_EQ(MouseTracker::modifiers(Control), 16);
    EXPECT_EQ(MouseTracker::modifiers(BothOptions), 0);

    auto t = tracker(MouseTrackingMode::click, MouseTrackingFormat::sgr);
    // Shift+Control is 4 + 16 = 20 in the SGR button field.
    EXPECT_EQ(t.reportEvent(Kind::press, 0, MouseTracker::modifiers(Shift | Control), 0, 0), "\x1b[<20;1;1M");

    auto wheel = tracker(MouseTrackingMode::click, MouseTrackingFormat::normal);
    // Wheel button 4 goes out as 64 + 32 = 96 and button 5 as 97, with 9 + 33 = 42 and 4 + 33 = 37
    // for the cell; a zero delta sends nothing.
    EXPECT_EQ(wheel.reportEvent(Kind::wheel, 4, 0, 9, 4, 1.0),
              std::string("\x1b[M") + char(96) + char(42) + char(37));
    EXPECT_EQ(wheel.reportEvent(Kind::wheel, 5, 0, 9, 4, -1.0),
              std::string("\x1b[M") + char(97) + char(42) + char(37));
    EXPECT_EQ(wheel.reportEvent(Kind::wheel, 4, 0, 9, 4, 0.0), std::nullopt);
    // {-1,-1} is the untouched initial value, so wheel reports neither record a cell nor start a
    // click.
    EXPECT_EQ(wheel.lastReportedCoord, (Coord{-1, -1})) << "wheel reports leave the tracker as it was";
    EXPECT_FALSE(wheel.reportingMouseClick);
}

TEST(MouseTracker, LargeCoordinates)
{
    // Normal format: one byte a value, so column 222 is the last one that can be reported.
    auto normal = tracker(MouseTrackingMode::click, MouseTrackingFormat::normal);
    // 222 + 33 = 255 fills the one byte; 223 or row 300 would overflow it, so nothing is sent.
    EXPECT_EQ(normal.report(0, 222, 0, false), std::string("\x1b[M ") + char(0xFF) + "!");
    EXPECT_EQ(normal.report(0, 223, 0, false), std::nullopt);
    EXPECT_EQ(normal.report(0, 0, 300, false), std::nullopt);

    auto utf8 = tracker(MouseTrackingMode::click, MouseTrackingFormat::utf8);
    // UTF-8 form encodes 33 + value as a code point, so values past 94 take two or three bytes:
    // 2100 + 33 = 2133 = U+0855.
    EXPECT_EQ(utf8.report(0, 95, 0, false), std::string("\x1b[M \xc2\x80!"));       // 95 + 33 = U+0080
    EXPECT_EQ(utf8.report(0, 2100, 0, false), std::string("\x1b[M \xe0\xa1\x95!")); // U+0855

    auto sgr = tracker(MouseTrackingMode::click, MouseTrackingFormat::sgr);
    // SGR writes decimal 1-based cells, so there is no upper limit here.
    EXPECT_EQ(sgr.report(0, 499, 299, false), "\x1b[<0;500;300M");
}

// After reset, mode, format, click state and the last cell all match a fresh tracker, with
// tracking disabled.
TEST(MouseTracker, ResetRestoresTheInitialState)
{
    auto t = tracker(MouseTrackingMode::allMotion, MouseTrackingFormat::sgr);
    ASSERT_TRUE(t.reportEvent(Kind::press, 0, 0, 3, 3));
    t.reset();
    EXPECT_EQ(t.mode, MouseTrackingMode::disabled);
    EXPECT_EQ(t.format, MouseTrackingFormat::normal);
    EXPECT_FALSE(t.reportingMouseClick);
    EXPECT_EQ(t.lastReportedCoord, (Coord{-1, -1}));
}

} // namespace
