// Control-sequence dispatch: which Tokens each CSI yields.

#include "ScannerFixture.hpp"

#include <VelkTestSupport/GridSize.hpp>

#include <gtest/gtest.h>

using namespace vavudud;
using namespace vavudud::testing;

namespace
{

// One table row: the bytes after ESC [ and the Tokens the scanner must produce for them.
struct Case
{
    const char* name;
    std::string sequence; // after ESC [
    TokenList expected;   // empty: the sequence is `unsupported`
};

class Dispatch : public ::testing::TestWithParam<Case>
{
};

// Every row is checked twice: once by comparing the whole-stream scan with the expected list, and
// once by expectSplitInvariant on the same stream.
TEST_P(Dispatch, YieldsItsTokens)
{
    const auto& c = GetParam();
    // The prefix is added here, so table strings hold only parameters, markers, intermediates and
    // the final byte. A row may still add further ESC [ sequences after its first one, as
    // AmongOtherSequences does.
    const std::string stream = "\x1b[" + c.sequence;
    // This is a copy, because GetParam returns a const reference and the unsupported case appends
    // to the list.
    auto expected = c.expected;
    // An unsupported Token carries the full stream, prefix included; for example, row "5J" expects
    // unsupported with the bytes "\x1b[5J".
    if (expected.empty())
        expected.push_back(bytes(K::unsupported, stream));
    EXPECT_EQ(scanWhole(stream), expected);
    expectSplitInvariant(stream);
}

// Channels are scaled from 0–255 to 0.0–1.0 with opaque alpha; for example, rgb(255, 0, 255) is
// (1.0, 0.0, 1.0, 1.0). TrueColourBounded relies on this to show that 999 and 256 both become 255.
Color rgb(int r, int g, int b) { return Color::fromRGBA(r / 255.0, g / 255.0, b / 255.0, 1.0); }

// SGR 1 on its own yields this single Token, and several rows expect it before or after other
// attributes.
const auto bold = Token::addTextStyles(TextStyles::bold);

// Concatenates the piece the given number of times; a count of zero or less gives an empty string.
// For example, "?" + repeated("1;", 31) + "25l" holds 32 mode numbers, which is exactly the
// one-pass limit.
std::string repeated(std::string_view piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// A count that is missing or zero reads as 1, as in A, T and b. E and F become a vertical move
// followed by a carriageReturn. G, the grave accent and d set only one coordinate and give -1 for
// the other, while H and f default each missing coordinate to 1. The final bytes a and e behave
// like C and B. T with five parameters is unsupported rather than read as a count.
INSTANTIATE_TEST_SUITE_P(
    Counts, Dispatch,
    ::testing::Values(
        Case{"InsertCells", "@", {num(K::insertCells, 1)}},
        Case{"CursorUpZeroIsOne", "0A", {num(K::cursorUp, 1)}},
        Case{"CursorDown", "7B", {num(K::cursorDown, 7)}},
        Case{"CursorForward", "3C", {num(K::cursorForward, 3)}},
        Case{"CursorBackward", "D", {num(K::cursorBackward, 1)}},
        Case{"NextLine", "2E", {num(K::cursorDown, 2), tok(K::carriageReturn)}},
        Case{"PrecedingLine", "F", {num(K::cursorUp, 1), tok(K::carriageReturn)}},
        Case{"Column", "5G", {Token::cursorTo(-1, 5)}}, Case{"ColumnGrave", "`", {Token::cursorTo(-1, 1)}},
        Case{"Home", "H", {Token::cursorTo(1, 1)}}, Case{"HomeZeros", "0;0H", {Token::cursorTo(1, 1)}},
        Case{"ColumnOnly", ";5H", {Token::cursorTo(1, 5)}},
        Case{"RowColumnF", "3;4f", {Token::cursorTo(3, 4)}}, Case{"Row", "9d", {Token::cursorTo(9, -1)}},
        Case{"Tabs", "2I", {num(K::cursorToNextTabStop, 2)}},
        Case{"BackTab", "Z", {num(K::cursorToPrevTabStop, 1)}}, Case{"Lines", "L", {num(K::insertLines, 1)}},
        Case{"DeleteLines", "4M", {num(K::deleteLines, 4)}},
        Case{"DeleteCells", "P", {num(K::deleteCells, 1)}}, Case{"ScrollUp", "S", {num(K::scrollUp, 1)}},
        Case{"ScrollDown", "T", {num(K::scrollDown, 1)}},
        Case{"ScrollDownZero", "0T", {num(K::scrollDown, 1)}}, Case{"ScrollDownMany", "1;2;3;4;5T", {}},
        Case{"EraseCells", "X", {num(K::eraseCells, 1)}}, Case{"Forward", "a", {num(K::cursorForward, 1)}},
        Case{"Down", "e", {num(K::cursorDown, 1)}}, Case{"Repeat", "3b", {num(K::repeatCharacter, 3)}},
        Case{"RepeatZeroIsOne", "0b", {num(K::repeatCharacter, 1)}}),
    CaseName());

// CUP has a reading of its own for its common form (short numbers, all in one chunk); everything around
// that form is read the general way, and the two must agree, whole and split at every byte.
INSTANTIATE_TEST_SUITE_P(
    CursorPosition, Dispatch,
    ::testing::Values(
        Case{"RowOnly", "7H", {Token::cursorTo(7, 1)}},
        Case{"RowAndColumn", "12;80H", {Token::cursorTo(12, 80)}},
        Case{"ColumnLeftOut", "5;H", {Token::cursorTo(5, 1)}},
        Case{"BothLeftOut", ";H", {Token::cursorTo(1, 1)}},
        Case{"LeadingZeros", "007;0080f", {Token::cursorTo(7, 80)}},
        Case{"NineDigits", "999999999;1H", {Token::cursorTo(999999999, 1)}},
        Case{"TenDigits", "1234567890;2H", {Token::cursorTo(1234567890, 2)}},
        Case{"TenDigitsOfZeros", "0000000003;0000000004H", {Token::cursorTo(3, 4)}},
        Case{"LargestNumber", "9223372036854775807;1H", {Token::cursorTo(9223372036854775807, 1)}},
        Case{"ThirdParameterIgnored", "1;2;3H", {Token::cursorTo(1, 2)}},
        Case{"ControlInside", "1;\r2H", {tok(K::carriageReturn), Token::cursorTo(1, 2)}},
        Case{"PrivateMarker", "?1;2H", {}}, Case{"Intermediate", "1;2 H", {}},
        // Whether other sequences came before changes which reading is tried first, not the Tokens.
        Case{"AmongOtherSequences",
             "1;31m\x1b[2;3H\x1b[4;5f\x1b[1m\x1b[6;7H",
             {bold, num(K::setForegroundColorIndex, 1), Token::cursorTo(2, 3), Token::cursorTo(4, 5), bold,
              Token::cursorTo(6, 7)}}),
    CaseName());

// J and K choose what to erase from their first parameter; unknown values such as 5 are
// unsupported. Primary device attributes answer only to an empty or zero parameter, and each known
// status request maps to fixed report bytes. Cursor position reports differ only in their flag:
// false for 6n and true for ?6n. A bare r gives margins (0, 0), and s is given one Token that
// covers both of its readings. The cursor style needs the space intermediate: 1 and 5 blink, 4
// does not, an empty parameter leaves the shape unset, and 7 is unsupported.
INSTANTIATE_TEST_SUITE_P(
    Selections, Dispatch,
    ::testing::Values(
        Case{"EraseBelow", "J", {tok(K::eraseBelow)}}, Case{"EraseAbove", "1J", {tok(K::eraseAbove)}},
        Case{"EraseAll", "2J", {tok(K::eraseAll)}}, Case{"EraseScrollback", "3J", {tok(K::clearScrollback)}},
        Case{"EraseUnknown", "5J", {}}, Case{"EraseRight", "K", {tok(K::eraseToRight)}},
        Case{"EraseLeft", "1K", {tok(K::eraseToLeft)}}, Case{"EraseLine", "2K", {tok(K::eraseLine)}},
        Case{"DeviceAttributes", "c", {bytes(K::report, "\x1b[?62;1c")}},
        Case{"DeviceAttributesOther", "1c", {}},
        Case{"SecondaryAttributes", ">c", {bytes(K::report, "\x1b[>1;256;0c")}},
        Case{"ClearTab", "g", {tok(K::clearTabStopAtCursor)}},
        Case{"ClearAllTabs", "3g", {tok(K::clearAllTabStops)}},
        Case{"Status", "5n", {bytes(K::report, "\x1b[0n")}},
        Case{"CursorReport", "6n", {flag(K::reportCursorPosition, false)}}, Case{"UnknownReport", "3n", {}},
        Case{"ExtendedCursorReport", "?6n", {flag(K::reportCursorPosition, true)}},
        Case{"PrinterStatus", "?15n", {bytes(K::report, "\x1b[?11n")}},
        Case{"UdkStatus", "?25n", {bytes(K::report, "\x1b[?21n")}},
        Case{"KeyboardStatus", "?26n", {bytes(K::report, "\x1b[?27;1;0;0n")}},
        Case{"LocatorStatus", "?53n", {bytes(K::report, "\x1b[?50n")}},
        Case{"Margins", "2;20r", {Token::topBottomMargin(2, 20)}},
        Case{"MarginsDefault", "r", {Token::topBottomMargin(0, 0)}},
        Case{"SaveOrMargins", "s", {Token::saveCursorOrLeftRightMargin(0, 0)}},
        Case{"Restore", "u", {tok(K::restoreContext)}},
        Case{"RestoreNotParsed", "1?u", {tok(K::restoreContext)}},
        Case{"SoftReset", "!p", {tok(K::softReset)}},
        Case{"CursorStyleDefault", " q", {Token::cursorShape(std::nullopt, false)}},
        Case{"CursorStyleBlinkBlock", "1 q", {Token::cursorShape(CursorShape::block, true)}},
        Case{"CursorStyleUnderline", "4 q", {Token::cursorShape(CursorShape::underline, false)}},
        Case{"CursorStyleBeam", "5 q", {Token::cursorShape(CursorShape::beam, true)}},
        Case{"CursorStyleUnknown", "7 q", {}}, Case{"MarkerAndIntermediate", "?1 q", {}},
        Case{"PlainQ", "q", {}}, Case{"UnknownFinal", "99Q", {}}),
    CaseName());

// The first parameter picks the window operation, and 3, 4 and 8 take two more. For 8 the
// parameters are rows then columns, while gridSize takes columns then rows, so "8;24;80t" expects
// gridSize(80, 24). A row count of 65535 is accepted and 70000 is unsupported; 9 is an unknown
// operation.
INSTANTIATE_TEST_SUITE_P(
    Window, Dispatch,
    ::testing::Values(
        Case{"Deiconify", "1t", {flag(K::iconifyWindow, false)}},
        Case{"Iconify", "2t", {flag(K::iconifyWindow, true)}},
        Case{"Move", "3;10;20t", {Token::moveWindowTo(10, 20)}},
        Case{"Resize", "4;300;400t", {Token::resizeWindowTo(300, 400)}},
        Case{"Raise", "5t", {flag(K::orderFront, true)}}, Case{"Lower", "6t", {flag(K::orderFront, false)}},
        Case{"Grid", "8;24;80t", {Token::resizeGridTo(velk::test::gridSize(80, 24))}},
        Case{"GridTooLarge", "8;70000;80t", {}},
        Case{"GridMaximum", "8;65535;2t", {Token::resizeGridTo(velk::test::gridSize(2, 65535))}},
        Case{"State", "11t", {tok(K::reportWindowState)}},
        Case{"Position", "13t", {tok(K::reportWindowPosition)}},
        Case{"Size", "14t", {tok(K::reportWindowSize)}},
        Case{"TextArea", "18t", {tok(K::reportTextAreaGridSize)}},
        Case{"Display", "19t", {tok(K::reportDisplayGridSize)}}, Case{"Title", "21t", {tok(K::reportTitle)}},
        Case{"Push", "22t", {tok(K::pushTitle)}}, Case{"Pop", "23t", {tok(K::popTitle)}},
        Case{"Unknown", "9t", {}}),
    CaseName());

// Without a marker only modes 4, 12 and 20 are known, and setting 12 turns localEcho off. With "?"
// each known mode in the list yields its own Tokens, in order, and unknown modes such as 7777 are
// dropped. 1049 wraps the switch in saving, clearing and an empty title on set, and in restoring
// on reset; 47 and 1047 only switch. Resetting any mouse mode, as 1002 does here, disables
// tracking, and resetting 1006 returns the format to normal. 1048 only saves or restores.
INSTANTIATE_TEST_SUITE_P(
    Modes, Dispatch,
    ::testing::Values(
        Case{"Insert", "4h", {flag(K::insertMode, true)}},
        Case{"LocalEchoIsInverted", "12h", {flag(K::localEcho, false)}},
        Case{"NewLine", "20l", {flag(K::returnSendsCRLF, false)}}, Case{"UnknownAnsi", "3h", {}},
        Case{"AlternateScreenSave",
             "?1049h",
             {tok(K::saveContext), flag(K::alternateScreenMode, true), tok(K::clearScreen),
              bytes(K::title, "")}},
        Case{"AlternateScreenRestore",
             "?1049l",
             {flag(K::alternateScreenMode, false), tok(K::restoreContext)}},
        Case{"SeveralModes",
             "?1;2004;7777h",
             {flag(K::applicationCursorKeys, true), flag(K::bracketedPaste, true)}},
        Case{"UnknownDec", "?7777h", {}},
        Case{"MouseOff", "?1002l", {Token::mouseTrackingMode(MouseTrackingMode::disabled)}},
        Case{"MouseModes",
             "?9;1000;1001;1002;1003h",
             {Token::mouseTrackingMode(MouseTrackingMode::x10),
              Token::mouseTrackingMode(MouseTrackingMode::click),
              Token::mouseTrackingMode(MouseTrackingMode::hilite),
              Token::mouseTrackingMode(MouseTrackingMode::drag),
              Token::mouseTrackingMode(MouseTrackingMode::allMotion)}},
        Case{"MouseFormats",
             "?1005;1006;1015h",
             {Token::mouseTrackingFormat(MouseTrackingFormat::utf8),
              Token::mouseTrackingFormat(MouseTrackingFormat::sgr),
              Token::mouseTrackingFormat(MouseTrackingFormat::urxvt)}},
        Case{"MouseFormatOff", "?1006l", {Token::mouseTrackingFormat(MouseTrackingFormat::normal)}},
        Case{"DecFlags",
             "?3;5;6;7;8;25;40;41;45;47;66;69;1004;1036;1039;1047l",
             {flag(K::column132Mode, false), flag(K::reverseVideo, false), flag(K::originMode, false),
              flag(K::autoWrapMode, false), flag(K::autoRepeatMode, false), flag(K::showCursor, false),
              flag(K::allowsColumnMode, false), flag(K::moreFix, false), flag(K::reverseAutoWrapMode, false),
              flag(K::alternateScreenMode, false), flag(K::applicationKeypad, false),
              flag(K::allowsLeftRightMargin, false), flag(K::reportsFocusInOut, false),
              flag(K::metaSendsEscape, false), flag(K::altSendsEscape, false),
              flag(K::alternateScreenMode, false)}},
        Case{"SaveCursorMode", "?1048h", {tok(K::saveContext)}},
        Case{"RestoreCursorMode", "?1048l", {tok(K::restoreContext)}}),
    CaseName());

// `resets` times mode 1 reset, then the cursor hidden.
TokenList cursorKeysResetThenHidden(int resets)
{
    // The count of applicationCursorKeys resets matches the number of "1;" pieces in the sequence
    // built with repeated, so 31 and 32 give lists on each side of the one-pass limit.
    TokenList tokens;
    for (int i = 0; i < resets; ++i)
        tokens.push_back(flag(K::applicationCursorKeys, false));
    tokens.push_back(flag(K::showCursor, false));
    return tokens;
}

// DECSET and DECRST have a reading of their own for their common form ("?", modes and ";", "h" or "l", in
// one chunk); everything around it is read the general way, and the two must agree.
INSTANTIATE_TEST_SUITE_P(
    PrivateModes, Dispatch,
    ::testing::Values(
        Case{"HideCursor", "?25l", {flag(K::showCursor, false)}},
        Case{"ShowCursor", "?25h", {flag(K::showCursor, true)}},
        Case{"Several",
             "?1;25;2004l",
             {flag(K::applicationCursorKeys, false), flag(K::showCursor, false),
              flag(K::bracketedPaste, false)}},
        // A control byte inside sends the same modes the general way.
        Case{"SeveralWithControlInside",
             "?1;25\r;2004l",
             {tok(K::carriageReturn), flag(K::applicationCursorKeys, false), flag(K::showCursor, false),
              flag(K::bracketedPaste, false)}},
        Case{"UnknownAmongKnown", "?7777;25;0h", {flag(K::showCursor, true)}}, Case{"Empty", "?h", {}},
        Case{"ZeroOnly", "?0l", {}}, Case{"EmptyPieces", "?;25;l", {flag(K::showCursor, false)}},
        Case{"LeadingZeros", "?0025h", {flag(K::showCursor, true)}},
        Case{"EighteenDigits",
             "?000000000000001049l",
             {flag(K::alternateScreenMode, false), tok(K::restoreContext)}},
        Case{"NineteenDigits", "?0000000000000000025l", {flag(K::showCursor, false)}},
        Case{"LargestNumber", "?9223372036854775807h", {}},
        Case{"TooLarge", "?9223372036854775808h", {bytes(K::invalid, "\x1b[?9223372036854775808h")}},
        Case{"Huge", "?25;99999999999999999999h", {bytes(K::invalid, "\x1b[?25;99999999999999999999h")}},
        // ":" is read the general way, which keeps the mode and ignores what follows it.
        Case{"Colon", "?25:1h", {flag(K::showCursor, true)}},
        Case{"ColonNotANumber", "?25:?h", {bytes(K::invalid, "\x1b[?25:?h")}},
        Case{"OtherMarkerAfter", "?25?h", {bytes(K::invalid, "\x1b[?25?h")}},
        Case{"Intermediate", "?25$h", {}}, Case{"ModeRequest", "?25$p", {}}, Case{"OtherFinal", "?25m", {}},
        Case{"OtherMarker", ">25l", {}},
        // 32 modes are read in one pass, 33 the general way: the same either way.
        Case{"UpToTheOnePassLimit", "?" + repeated("1;", 31) + "25l", cursorKeysResetThenHidden(31)},
        Case{"PastTheOnePassLimit", "?" + repeated("1;", 32) + "25l", cursorKeysResetThenHidden(32)}),
    CaseName());

// Consecutive additions merge into one Token, and a removal or another attribute starts a new one,
// so "1;3;22;23;4;1m" gives three Tokens. Basic colours map 30–37 to indices 0–7 and 90–97 to
// 8–15, with 39 and 49 giving -1. An indexed colour keeps values above 255, as 300 shows. With
// 38;7 the 7 is consumed, so the 1 after it reads as bold. True colour takes three values after
// semicolons and either three or four values after colons, with the colour space allowed empty.
// 4:0 removes underline, and other sub-parameters of 4 add it.
INSTANTIATE_TEST_SUITE_P(
    TextAttributes, Dispatch,
    ::testing::Values(
        Case{"ResetEmpty", "m", {tok(K::resetTextAttributes)}},
        // Styles added or removed one after the other come in one Token, in the order of the sequence.
        Case{"Styles",
             "1;2;3;4;5;7;8;9;10m",
             {Token::addTextStyles(TextStyles::bold | TextStyles::faint | TextStyles::italic |
                                   TextStyles::underline | TextStyles::blink | TextStyles::inverse |
                                   TextStyles::hidden | TextStyles::strikethrough | TextStyles::bookmark)}},
        Case{"DoubleUnderline", "21m", {Token::addTextStyles(TextStyles::underline)}},
        Case{"StylesOff",
             "20;22;23;24;25;27;28;29m",
             {Token::removeTextStyles(TextStyles::bookmark | TextStyles::bold | TextStyles::faint |
                                      TextStyles::italic | TextStyles::underline | TextStyles::blink |
                                      TextStyles::inverse | TextStyles::hidden | TextStyles::strikethrough)}},
        Case{"StylesOnOffOn",
             "1;3;22;23;4;1m",
             {Token::addTextStyles(TextStyles::bold | TextStyles::italic),
              Token::removeTextStyles(TextStyles::bold | TextStyles::faint | TextStyles::italic),
              Token::addTextStyles(TextStyles::underline | TextStyles::bold)}},
        Case{"StylesAroundColoursAndReset",
             "1;31;3;0;4;4:3m",
             {bold, num(K::setForegroundColorIndex, 1), Token::addTextStyles(TextStyles::italic),
              tok(K::resetTextAttributes), Token::addTextStyles(TextStyles::underline)}},
        Case{"Colours",
             "31;42;39;49;97;100m",
             {num(K::setForegroundColorIndex, 1), num(K::setBackgroundColorIndex, 2),
              num(K::setForegroundColorIndex, -1), num(K::setBackgroundColorIndex, -1),
              num(K::setForegroundColorIndex, 15), num(K::setBackgroundColorIndex, 8)}},
        Case{"OnlyIgnored", "6;11m", {}},
        Case{"IndexedColour", "38;5;300m", {num(K::setForegroundColorIndex, 300)}},
        Case{"IndexedColourMissing", "38;5m", {}}, Case{"UnknownColourForm", "38;7;1m", {bold}},
        Case{"TrueColourSemicolons", "48;2;1;2;3m", {Token::setBackgroundColor(rgb(1, 2, 3))}},
        Case{"TrueColourThenBold", "38;2;1;2;3;1m", {Token::setForegroundColor(rgb(1, 2, 3)), bold}},
        Case{"TrueColourTooFew", "38;2;1;2m", {}},
        Case{"TrueColourColons", "38:2:10:20:30m", {Token::setForegroundColor(rgb(10, 20, 30))}},
        Case{"TrueColourEmptyColourSpace",
             "38:2::10:20:30;1m",
             {Token::setForegroundColor(rgb(10, 20, 30)), bold}},
        Case{"TrueColourWithColourSpace", "48:2:0:10:20:30m", {Token::setBackgroundColor(rgb(10, 20, 30))}},
        Case{"TrueColourBounded", "38;2;999;0;256m", {Token::setForegroundColor(rgb(255, 0, 255))}},
        Case{"IndexedColourColons", "38:5:9m", {num(K::setForegroundColorIndex, 9)}},
        Case{"UnderlineStyle", "4:3m", {Token::addTextStyles(TextStyles::underline)}},
        Case{"UnderlineStyleOff", "4:0m", {Token::removeTextStyles(TextStyles::underline)}},
        Case{"SubParameterOfOtherAttribute", "1:5m", {bold}},
        Case{"SubParametersAmongPieces",
             "1;38:5:9;4:0;48:2::1:2:3;3m",
             {bold, num(K::setForegroundColorIndex, 9), Token::removeTextStyles(TextStyles::underline),
              Token::setBackgroundColor(rgb(1, 2, 3)), Token::addTextStyles(TextStyles::italic)}},
        Case{"SubParametersOfAnEmptyPiece", ":5;1m", {tok(K::resetTextAttributes), bold}},
        Case{"IndexedColourColonsTooFew", "38:5m", {}},
        // 32 numbers in all are read in one pass, 33 the general way: the same either way.
        Case{"SubParametersUpToTheOnePassLimit",
             "38:5:1" + repeated(":0", 29) + "m",
             {num(K::setForegroundColorIndex, 1)}},
        Case{"SubParametersPastTheOnePassLimit",
             "38:5:1" + repeated(":0", 29) + ";1m",
             {num(K::setForegroundColorIndex, 1), bold}}),
    CaseName());

// An invalid Token carries the whole sequence, prefix included, as the unsupported Token does.
// Besides pieces that are not numbers, a number above 9223372036854775807, the largest signed
// 64-bit value, also makes the sequence invalid.
TEST(DispatchErrors, UnparsableParametersAreInvalid)
{
    // A sub-parameter that does not parse, or does not fit, spoils its whole piece, wherever it stands.
    for (std::string sequence : {"\x1b[1?2h", "\x1b[4:?m", "\x1b[>1?c", "\x1b[1<A", "\x1b[1;38:5:9:?m",
                                 "\x1b[38:5:99999999999999999999m"})
        EXPECT_EQ(scanWhole(sequence), TokenList{bytes(K::invalid, sequence)}) << sequence.substr(1);
    // Pieces a final byte does not ask for are never read.
    EXPECT_EQ(scanWhole("\x1b[5;?A"), TokenList{num(K::cursorUp, 5)});
    // The sub-parameter that does not parse sits in the second piece, which A never reads, so the
    // count 5 stands.
    EXPECT_EQ(scanWhole("\x1b[5;4:?A"), TokenList{num(K::cursorUp, 5)});
    // Outside SGR a sub-parameter is no parameter of its own.
    EXPECT_EQ(scanWhole("\x1b[2:9A"), TokenList{num(K::cursorUp, 2)});
    // The 3 belongs to the first piece as its sub-parameter, so the second piece, 7, becomes the
    // column.
    EXPECT_EQ(scanWhole("\x1b[5:3;7H"), TokenList{Token::cursorTo(5, 7)});
}

} // namespace
